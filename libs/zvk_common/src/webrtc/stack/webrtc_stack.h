#pragma once
// The WebRTC stack as the rest of the system sees it: a setting engine, an
// API object built from it on an executor, peer connections, data channels
// and the raw (detached) form of an open data channel. The real stack
// (peer_connection/) and the in-memory fake of the tests implement it.
//
// Threads and handlers, binding on every implementation:
// - A peer connection and its channels live on one strand of the executor
//   given to the API object. An operation may be started from any thread and
//   executor; it runs on that strand and resumes its caller on the caller's
//   own executor. No lock is held across an await.
// - Handler tasks run on the stack's executor, one at a time per peer
//   connection, in the order of the events. Installing a handler replaces the
//   old one; the old one is destroyed once none of its tasks runs, so what it
//   captured never dangles.
// - An open handler installed on a channel that is already open runs at once.
// - close() of a peer connection reports "closed" to its state handler once;
//   the last handle of a peer connection going closes it the same way.
// - Errors are values carrying the stack's text; nothing throws across this
//   interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"

namespace zvk_common::webrtc::stack {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed", "Unspecified".
std::string_view peer_connection_state_name(PeerConnectionState state);

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };
// "offer", "pranswer", "answer", "rollback", "Unspecified".
std::string_view sdp_type_name(SdpType type);
std::optional<SdpType> sdp_type_from_name(std::string_view name);

struct SessionDescription {
  SdpType type = SdpType::Unspecified;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { All, Relay };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;
};

// Options of a new data channel; the defaults are ordered and fully
// reliable, negotiated in band, no sub-protocol.
struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_lifetime_ms;
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

// A gathered local candidate. Its text form is the candidate attribute's
// value without the "candidate:" prefix; producing it may fail.
class IceCandidate {
 public:
  virtual ~IceCandidate() = default;
  virtual Result<std::string> text() const = 0;
};
using IceCandidatePtr = std::shared_ptr<const IceCandidate>;

// The byte-level form of an open data channel: whole messages in and out.
class RawChannel {
 public:
  virtual ~RawChannel() = default;

  // One whole message into `buffer`: its length (0 for an empty message), or
  // nullopt at the end (the channel reset, or the association gone). A
  // message longer than the buffer fails with "message of <n> bytes does not
  // fit a <m>-byte buffer" and stays unread. Text messages arrive as their
  // bytes. A cancelled read takes none.
  virtual Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> buffer) = 0;

  // One binary message. Over the peer's limit it fails with
  // "message of <n> bytes is over the peer's max-message-size of <m>".
  virtual Task<Result<void>> write(std::span<const std::uint8_t> message) = 0;
};
using RawChannelPtr = std::shared_ptr<RawChannel>;

class DataChannel {
 public:
  using OpenHandler = std::function<Task<void>()>;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual std::string protocol() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<std::uint16_t> max_packet_lifetime_ms() const = 0;
  virtual std::optional<std::uint16_t> max_retransmits() const = 0;
  virtual std::optional<std::uint16_t> id() const = 0;
  virtual DataChannelState ready_state() const = 0;

  virtual void on_open(OpenHandler handler) = 0;

  // The raw form; fails with "data channel detaching is not enabled" or
  // "data channel is not open". A second detach gives the same raw channel.
  virtual Task<Result<RawChannelPtr>> detach() = 0;

  // Resets the channel; idempotent.
  virtual Task<Result<void>> close() = 0;
};
using DataChannelPtr = std::shared_ptr<DataChannel>;

// A channel that never opens: it stands in the answering side's slot until a
// remote channel is accepted. Closing it does nothing.
class PlaceholderChannel final : public DataChannel {
 public:
  std::string label() const override { return {}; }
  std::string protocol() const override { return {}; }
  bool ordered() const override { return true; }
  std::optional<std::uint16_t> max_packet_lifetime_ms() const override { return std::nullopt; }
  std::optional<std::uint16_t> max_retransmits() const override { return std::nullopt; }
  std::optional<std::uint16_t> id() const override { return std::nullopt; }
  DataChannelState ready_state() const override { return DataChannelState::Connecting; }
  void on_open(OpenHandler handler) override;
  Task<Result<RawChannelPtr>> detach() override;
  Task<Result<void>> close() override;

 private:
  OpenHandler handler_;  // kept, never run
};

class PeerConnection {
 public:
  using StateHandler = std::function<Task<void>(PeerConnectionState)>;
  using DataChannelHandler = std::function<Task<void>(DataChannelPtr)>;
  // A gathered candidate, or nullptr for the end of gathering.
  using CandidateHandler = std::function<Task<void>(IceCandidatePtr)>;

  virtual ~PeerConnection() = default;

  virtual void on_state_change(StateHandler handler) = 0;
  virtual void on_data_channel(DataChannelHandler handler) = 0;
  virtual void on_ice_candidate(CandidateHandler handler) = 0;

  virtual PeerConnectionState state() const = 0;

  virtual Task<Result<DataChannelPtr>> create_data_channel(std::string label, DataChannelInit init) = 0;
  virtual Task<Result<SessionDescription>> create_offer() = 0;
  virtual Task<Result<SessionDescription>> create_answer() = 0;
  // Setting the local description starts gathering.
  virtual Task<Result<void>> set_local_description(SessionDescription description) = 0;
  virtual Task<Result<void>> set_remote_description(SessionDescription description) = 0;
  // A remote candidate ("candidate:..." as in the attribute), or nullopt for
  // the end of the remote candidates. For tests and tools.
  virtual Task<Result<void>> add_ice_candidate(std::optional<std::string> candidate) = 0;

  // Closes channels and transports, bounded; idempotent.
  virtual Task<Result<void>> close() = 0;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;
using PeerConnectionWeak = std::weak_ptr<PeerConnection>;

using AddressFilter = std::function<bool(const boost::asio::ip::address&)>;

class SettingEngine {
 public:
  virtual ~SettingEngine() = default;
  // Data channels are used through their raw form.
  virtual void detach_data_channels() = 0;
  // Local addresses a candidate may use.
  virtual void set_address_filter(AddressFilter filter) = 0;
  // At most this many binding requests per candidate pair.
  virtual void set_max_binding_requests(std::uint16_t count) = 0;
};

class Api {
 public:
  virtual ~Api() = default;
  // "invalid ICE server URL: <url>", "TURN server <url> needs a username and a credential".
  virtual Task<Result<PeerConnectionPtr>> new_peer_connection(Configuration configuration) = 0;
};
using ApiPtr = std::shared_ptr<Api>;

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  virtual std::unique_ptr<SettingEngine> new_setting_engine() = 0;
  // The API object; its peer connections live on `executor`.
  virtual Result<ApiPtr> new_api(std::unique_ptr<SettingEngine> settings,
                                 boost::asio::any_io_executor executor) = 0;
};

}  // namespace zvk_common::webrtc::stack
