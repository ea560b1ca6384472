#pragma once
// The data channels' SCTP association over a DTLS transport: the sans-I/O
// association and channel set driven by the DTLS records, a timer on the
// DTLS executor, and channels that coroutines on any executor write to and
// read from.
//
// Writes queue whole messages: a write waits while more than 1 MiB of the
// association is queued unsent, and a write cancelled while it waits queues
// nothing. Reads take whole messages; the end of a channel (both directions
// reset, or the association gone) reads as nullopt after every earlier
// message. Handlers run on the DTLS executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/dtls/transport.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/channels.h"

namespace zvk_common::webrtc::stack::sctp {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::size_t kMaxQueuedUnsent = 1048576;

struct ChannelMessage {
  bool binary = true;
  Bytes data;
};

class SctpTransport;

class SctpChannel {
 public:
  std::uint16_t id() const { return id_; }
  const ChannelParams& params() const { return params_; }
  bool local() const { return local_; }
  // Open until closed here, by the peer, or with the association.
  bool is_open() const;

  Task<IoResult<void>> write(std::span<const std::uint8_t> message, bool binary = true);
  Task<IoResult<std::optional<ChannelMessage>>> read();
  // Resets our direction; reads go on until the peer's end.
  void close();

 private:
  friend class SctpTransport;
  SctpChannel(std::weak_ptr<SctpTransport> t, std::uint16_t id, ChannelParams p, bool local)
      : transport_(std::move(t)), id_(id), params_(std::move(p)), local_(local) {}
  std::weak_ptr<SctpTransport> transport_;
  std::uint16_t id_;
  ChannelParams params_;
  bool local_;
  // Guarded by the transport's mutex.
  std::deque<channel_event::Message> inbox_;
  bool ended_ = false;
  bool closing_ = false;
};
using SctpChannelPtr = std::shared_ptr<SctpChannel>;

enum class SctpState { Connecting, Established, Closed };

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  using ChannelHandler = std::function<void(SctpChannelPtr)>;
  using StateHandler = std::function<void(SctpState state, const std::string& reason)>;

  // The association takes `config` (with the congestion settings of the
  // moment it is made) and starts once DTLS is connected; the DTLS client
  // sends the INIT.
  static std::shared_ptr<SctpTransport> create(dtls::DtlsTransportPtr dtls, bool dtls_client,
                                               AssociationConfig config = {});
  ~SctpTransport();

  // Channels the peer opens. Set before the DTLS transport connects.
  void on_channel(ChannelHandler handler);
  void on_state(StateHandler handler);

  // Waits for the association, then opens a channel.
  Task<IoResult<SctpChannelPtr>> open_channel(ChannelParams params);
  // SHUTDOWN after what is queued; abort() ends at once. Both close DTLS after.
  void shutdown();
  void abort(std::string_view reason);

  SctpState state() const;
  AssociationStats stats() const;
  std::size_t buffered_amount() const;

 private:
  friend class SctpChannel;
  SctpTransport(dtls::DtlsTransportPtr dtls, bool dtls_client, AssociationConfig config);
  void on_record(ByteView record);
  void on_dtls_state(dtls::DtlsState s, const std::string& error);
  void on_timer();
  // Runs the channel events, sends the packets, rearms the timer and wakes
  // the waiters; takes the lock held, releases it.
  void settle(std::unique_lock<std::mutex>& lock);
  Task<IoResult<void>> write_on(SctpChannel& c, std::span<const std::uint8_t> message, bool binary);
  Task<IoResult<std::optional<ChannelMessage>>> read_on(SctpChannel& c);
  void close_channel(SctpChannel& c);

  dtls::DtlsTransportPtr dtls_;
  mutable std::mutex mutex_;
  std::unique_ptr<Association> association_;
  std::unique_ptr<ChannelSet> channels_;
  std::map<std::uint16_t, SctpChannelPtr> open_;
  boost::asio::steady_timer timer_;
  std::optional<TimePoint> armed_;
  SctpState state_ = SctpState::Connecting;
  std::string close_reason_;
  bool close_dtls_when_closed_ = false;
  ChannelHandler channel_handler_;
  StateHandler state_handler_;
  std::uint64_t version_ = 0;
  std::size_t last_buffered_ = 0;
  Watch<std::uint64_t>::Sender changes_tx_;
  Watch<std::uint64_t>::Receiver changes_rx_;
};
using SctpTransportPtr = std::shared_ptr<SctpTransport>;

}  // namespace zvk_common::webrtc::stack::sctp
