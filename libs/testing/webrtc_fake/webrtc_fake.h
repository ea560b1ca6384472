#pragma once
// An in-memory WebRtcStack. Peer connections and channels live in memory; a
// raw channel is a message queue. Nothing happens by itself: the test fires
// every event (states, remote channels, candidates, end of gathering, a
// channel opening, incoming messages) and can make any operation fail with a
// text, or throw.
//
// It keeps the stack's rules: operations run on the connection's strand and
// resume the caller on its own executor; handler tasks run one at a time, in
// event order, on the stack's executor; a replaced handler lives until its
// running task ends; an open handler set on an open channel runs at once;
// close() reports "closed" once, and so does the last handle going.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <thread>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_testing::webrtc_fake {

namespace stack = zvk_common::webrtc::stack;
using Bytes = std::vector<std::uint8_t>;

enum class Op {
  NewApi,
  NewPeerConnection,
  CreateDataChannel,
  CreateOffer,
  CreateAnswer,
  SetLocalDescription,
  SetRemoteDescription,
  AddIceCandidate,
  ClosePeer,
  CloseChannel,
  Detach,
  Read,
  Write,
};

// What an operation does instead of its work.
struct Failure {
  std::string text;
  bool throws = false;            // throw std::runtime_error(text) rather than return it
  std::optional<int> after;       // let this many calls succeed first
};

// Failures shared by a stack and everything it creates.
class Failures {
 public:
  void set(Op op, Failure f);
  void clear(Op op);
  // Throws or returns the failure text for this call, if one is due.
  std::optional<std::string> check(Op op);

 private:
  std::mutex mutex_;
  std::map<Op, Failure> failures_;
};

class FakeRawChannel;
class FakeDataChannel;
class FakePeerConnection;

class FakeRawChannel final : public stack::RawChannel {
 public:
  explicit FakeRawChannel(std::shared_ptr<Failures> failures);
  ~FakeRawChannel() override;

  stack::Task<zvk_common::Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> buffer) override;
  stack::Task<zvk_common::Result<void>> write(std::span<const std::uint8_t> message) override;

  // Test side.
  void deliver(Bytes message);
  void deliver_text(std::string_view text);
  void deliver_reset();  // the end: every later read gives 0
  // Writes wait until stall is lifted (a cancelled write is not recorded).
  void stall_writes(bool stall);
  // The peer's limit; 0 means none.
  void set_peer_max_message_size(std::uint64_t size);
  std::vector<Bytes> written() const;
  std::size_t write_count() const;
  // Writes of this channel become reads of `other`.
  void connect_to(const std::shared_ptr<FakeRawChannel>& other);
  std::size_t reads_waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeDataChannel final : public stack::DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  struct Core;
  FakeDataChannel(std::shared_ptr<Core> pc_core, std::string label, stack::DataChannelInit init,
                  std::optional<std::uint16_t> id);

  std::string label() const override;
  std::string protocol() const override;
  bool ordered() const override;
  std::optional<std::uint16_t> max_packet_lifetime_ms() const override;
  std::optional<std::uint16_t> max_retransmits() const override;
  std::optional<std::uint16_t> id() const override;
  stack::DataChannelState ready_state() const override;
  void on_open(OpenHandler handler) override;
  stack::Task<zvk_common::Result<stack::RawChannelPtr>> detach() override;
  stack::Task<zvk_common::Result<void>> close() override;

  // Test side: the channel opens (the open handler runs).
  void open();
  const std::shared_ptr<FakeRawChannel>& raw() const;
  bool closed() const;
  int close_calls() const;
  bool has_open_handler() const;

 private:
  std::shared_ptr<Core> core_;
};

class FakePeerConnection final : public stack::PeerConnection {
 public:
  struct Core;
  explicit FakePeerConnection(std::shared_ptr<Core> core);
  ~FakePeerConnection() override;

  void on_state_change(StateHandler handler) override;
  void on_data_channel(DataChannelHandler handler) override;
  void on_ice_candidate(CandidateHandler handler) override;
  stack::PeerConnectionState state() const override;
  stack::Task<zvk_common::Result<stack::DataChannelPtr>> create_data_channel(std::string label,
                                                                             stack::DataChannelInit init) override;
  stack::Task<zvk_common::Result<stack::SessionDescription>> create_offer() override;
  stack::Task<zvk_common::Result<stack::SessionDescription>> create_answer() override;
  stack::Task<zvk_common::Result<void>> set_local_description(stack::SessionDescription d) override;
  stack::Task<zvk_common::Result<void>> set_remote_description(stack::SessionDescription d) override;
  stack::Task<zvk_common::Result<void>> add_ice_candidate(std::optional<std::string> candidate) override;
  stack::Task<zvk_common::Result<void>> close() override;

  // Test side. Each event becomes one handler task, run in order.
  void fire_state(stack::PeerConnectionState state);
  std::shared_ptr<FakeDataChannel> fire_remote_channel(std::string label, stack::DataChannelInit init = {});
  void fire_candidate(std::string text);          // its text form, without "candidate:"
  void fire_failing_candidate(std::string error);  // a candidate whose text form fails
  void fire_end_of_gathering();
  // Waits (blocking the calling thread, which must not be the stack's) until
  // every event fired so far has been handled.
  void drain();

  std::vector<std::shared_ptr<FakeDataChannel>> local_channels() const;
  std::optional<stack::SessionDescription> local_description() const;
  std::optional<stack::SessionDescription> remote_description() const;
  std::vector<std::optional<std::string>> remote_candidates() const;
  int close_calls() const;
  int closed_reports() const;  // "closed" handed to the state handler
  // Handlers installed so far, and handlers still alive (not destroyed).
  int candidate_handlers_installed() const;
  const stack::Configuration& configuration() const;
  // close() takes this long before it closes.
  void delay_close(std::chrono::milliseconds delay);
  // Threads that ran handler tasks, and threads that called close().
  std::vector<std::thread::id> handler_threads() const;
  std::vector<std::thread::id> close_threads() const;

 private:
  std::shared_ptr<Core> core_;
};

struct FakeSettings {
  bool detach = false;
  stack::AddressFilter filter;
  std::optional<std::uint16_t> max_binding_requests;
};

class FakeStack final : public stack::WebRtcStack {
 public:
  FakeStack();
  std::unique_ptr<stack::SettingEngine> new_setting_engine() override;
  zvk_common::Result<stack::ApiPtr> new_api(std::unique_ptr<stack::SettingEngine> settings,
                                            boost::asio::any_io_executor executor) override;

  Failures& failures() { return *failures_; }
  const std::shared_ptr<Failures>& shared_failures() const { return failures_; }
  // Every peer connection made so far (weakly held).
  std::vector<std::shared_ptr<FakePeerConnection>> peer_connections() const;
  std::optional<FakeSettings> last_settings() const;

  // A bare peer connection on `executor`, for tests that need no API object.
  std::shared_ptr<FakePeerConnection> make_peer_connection(boost::asio::any_io_executor executor,
                                                           FakeSettings settings = {true, {}, {}});

 private:
  struct Shared;
  std::shared_ptr<Failures> failures_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zvk_testing::webrtc_fake
