/*
 * Drives the association and its channel set from DTLS records, a timer and application
 * coroutines, with one mutex around the shared state. An entry point that changes the association
 * takes the lock, makes its change and hands the lock to settle(). That turns the resulting events
 * into channel state, collects packets and handler calls, unlocks, and only then sends and posts
 * them. Coroutines that cannot go on yet wait for a version change and look at the state again
 * under the lock.
 */
#include "libs/zvk_common/src/webrtc/stack/sctp/sctp_transport.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::sctp {
namespace {
constexpr const char* kLog = "zvk_common::webrtc::stack::sctp";
}

std::shared_ptr<SctpTransport> SctpTransport::create(dtls::DtlsTransportPtr dtls, bool dtls_client,
                                                     AssociationConfig config) {
  std::shared_ptr<SctpTransport> t(new SctpTransport(dtls, dtls_client, config));
  std::weak_ptr<SctpTransport> weak = t;
  // The handlers hold weak pointers because this object owns the DTLS transport: strong ones would
  // form a cycle and keep both alive.
  dtls->on_data([weak](ByteView r) {
    if (auto self = weak.lock()) self->on_record(r);
  });
  dtls->on_state([weak](dtls::DtlsState s, const std::string& e) {
    if (auto self = weak.lock()) self->on_dtls_state(s, e);
  });
  // DTLS may have connected before the handlers were in place.
  if (dtls->state() == dtls::DtlsState::Connected) {
    boost::asio::post(dtls->executor(), [weak] {
      if (auto self = weak.lock()) self->on_dtls_state(dtls::DtlsState::Connected, {});
    });
  }
  return t;
}

// The order of the members matters: the first initializer empties the dtls argument, so timer_ has
// to read dtls_, and channels_ needs the association built before it.
SctpTransport::SctpTransport(dtls::DtlsTransportPtr dtls, bool dtls_client, AssociationConfig config)
    : dtls_(std::move(dtls)),
      association_(std::make_unique<Association>(config, dtls_client ? Role::Client : Role::Server, Clock::now())),
      channels_(std::make_unique<ChannelSet>(*association_, dtls_client)),
      timer_(dtls_->executor()) {
  auto [tx, rx] = Watch<std::uint64_t>::make(0);
  changes_tx_ = std::move(tx);
  changes_rx_ = std::move(rx);
}

SctpTransport::~SctpTransport() = default;

void SctpTransport::on_channel(ChannelHandler handler) {
  std::lock_guard lock(mutex_);
  channel_handler_ = std::move(handler);
}

void SctpTransport::on_state(StateHandler handler) {
  std::lock_guard lock(mutex_);
  state_handler_ = std::move(handler);
}

void SctpTransport::on_record(ByteView record) {
  std::unique_lock lock(mutex_);
  association_->handle_packet(record, Clock::now());
  settle(lock);
}

void SctpTransport::on_dtls_state(dtls::DtlsState s, const std::string& error) {
  std::unique_lock lock(mutex_);
  if (s == dtls::DtlsState::Connected) {
    association_->start(Clock::now());
  } else if (s == dtls::DtlsState::Closed || s == dtls::DtlsState::Failed) {
    // close_notify (or a failed DTLS) ends the association: nothing more can pass.
    association_->abort(s == dtls::DtlsState::Closed ? "DTLS closed" : "DTLS failed: " + error);
    // Discards what is queued so that settle() has nothing to send over the ended DTLS; it still
    // runs, to mark the channels ended and wake the waiters.
    association_->take_packets();
  }
  settle(lock);
}

void SctpTransport::on_timer() {
  std::unique_lock lock(mutex_);
  // Cleared before settle(), which arms only for a deadline earlier than armed_. With a fired
  // deadline of 100 ms left in place, a next one at 200 ms would never be armed.
  armed_.reset();
  if (association_->closed()) return;
  association_->handle_timeout(Clock::now());
  settle(lock);
}

void SctpTransport::settle(std::unique_lock<std::mutex>& lock) {
  TimePoint now = Clock::now();
  channels_->process(now);
  std::vector<std::function<void()>> calls;
  bool established_now = false;
  bool had_events = false;
  while (auto e = channels_->poll_event()) {
    had_events = true;
    if (std::holds_alternative<channel_event::Established>(*e)) {
      state_ = SctpState::Established;
      established_now = true;
    } else if (auto* r = std::get_if<channel_event::RemoteOpened>(&*e)) {
      auto c = SctpChannelPtr(new SctpChannel(weak_from_this(), r->id, r->params, false));
      open_[r->id] = c;
      if (channel_handler_) calls.push_back([h = channel_handler_, c] { h(c); });
    } else if (auto* m = std::get_if<channel_event::Message>(&*e)) {
      auto it = open_.find(m->id);
      if (it == open_.end()) {
        // Nobody can read this message any more, so its bytes are given back at once; otherwise
        // they would go on filling the receive window.
        association_->consume(m->wire_bytes, now);
      } else {
        it->second->inbox_.push_back(std::move(*m));
      }
    } else if (auto* c = std::get_if<channel_event::Closed>(&*e)) {
      auto it = open_.find(c->id);
      if (it != open_.end()) {
        // The application may still hold the channel after it leaves open_; read_on() then hands
        // out the rest of its inbox before it reports the end.
        it->second->ended_ = true;
        open_.erase(it);
      }
    } else if (auto* a = std::get_if<channel_event::AssociationClosed>(&*e)) {
      for (auto& [id, ch] : open_) ch->ended_ = true;
      open_.clear();
      state_ = SctpState::Closed;
      close_reason_ = a->reason;
      if (state_handler_) calls.push_back([h = state_handler_, reason = a->reason] { h(SctpState::Closed, reason); });
      // DTLS is closed after a local shutdown() or abort(), and after an end that was not an
      // abort. An abort that was not asked for here leaves DTLS as it is.
      if (close_dtls_when_closed_ || !a->aborted) calls.push_back([d = dtls_] { d->close(); });
    }
  }
  // Goes to the front so that Established is posted ahead of channels opened, or a close seen, in
  // the same pass.
  if (established_now && state_handler_) calls.insert(calls.begin(), [h = state_handler_] { h(SctpState::Established, {}); });
  // Taken after the event loop, since consume() and process() above can change what there is to
  // send and the next deadline.
  auto packets = association_->take_packets();
  auto deadline = association_->next_deadline();
  // A wait that ends early costs one empty wake-up; rearming on every packet
  // costs a cancel and a new wait each time. So only an earlier deadline
  // rearms; a later one is picked up when the armed wait ends.
  if (deadline && (!armed_ || *deadline < *armed_)) {
    armed_ = deadline;
    {
      timer_.expires_at(*deadline);
      timer_.async_wait([weak = weak_from_this(), at = *deadline](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard l(self->mutex_);
          // Rearming cannot cancel a wait whose handler is already queued; that handler arrives
          // without an error, and its old deadline no longer matches armed_. The lock is dropped
          // before on_timer(), which takes it again.
          if (self->armed_ != at) return;
        }
        self->on_timer();
      });
    }
  }
  // Waiters care about messages, channels, the state and room in the queue.
  std::size_t buffered = association_->buffered_amount();
  // Only a shrinking queue wakes waiters, as growth helps no writer. The value sent is not used by
  // them, just the fact that it changed.
  bool wake = had_events || buffered < last_buffered_;
  last_buffered_ = buffered;
  std::uint64_t v = wake ? ++version_ : version_;
  lock.unlock();
  for (const Bytes& p : packets) {
    // A failed send is only traced: to SCTP it is a lost packet, and retransmission covers the
    // data in it.
    if (auto r = dtls_->send(p); !r) LOG_TRACE(kLog, "SCTP packet not sent: {}", r.error().message);
  }
  if (wake) changes_tx_.send(v);
  for (auto& call : calls) boost::asio::post(dtls_->executor(), std::move(call));
}

Task<IoResult<SctpChannelPtr>> SctpTransport::open_channel(ChannelParams params) {
  auto self = shared_from_this();
  Watch<std::uint64_t>::Receiver rx = changes_rx_;
  for (;;) {
    // Marks the current version as seen before the state is checked. A change that comes between
    // the check and the wait then still ends the wait; in the other order it could be missed.
    rx.borrow_and_update();
    {
      std::unique_lock lock(mutex_);
      if (state_ == SctpState::Closed)
        co_return std::unexpected(IoError{IoKind::NotConnected, "SCTP association closed: " + close_reason_});
      if (state_ == SctpState::Established) {
        auto id = channels_->open(params, Clock::now());
        if (!id) {
          settle(lock);
          co_return std::unexpected(id.error());
        }
        auto c = SctpChannelPtr(new SctpChannel(weak_from_this(), *id, params, true));
        // Entered before settle(), whose event loop looks channels up by id and would drop a
        // message for one it does not find.
        open_[*id] = c;
        settle(lock);
        co_return c;
      }
    }
    auto w = co_await rx.changed();
    if (w != Watch<std::uint64_t>::Wait::Changed) co_return std::unexpected(IoError{IoKind::Interrupted, "data channel open cancelled"});
  }
}

// The message is a view that is read only after any wait, so the caller keeps both its bytes and
// the channel alive until the write completes.
Task<IoResult<void>> SctpTransport::write_on(SctpChannel& c, std::span<const std::uint8_t> message, bool binary) {
  Watch<std::uint64_t>::Receiver rx = changes_rx_;
  for (;;) {
    rx.borrow_and_update();
    {
      std::unique_lock lock(mutex_);
      if (c.ended_ || c.closing_)
        co_return std::unexpected(IoError{IoKind::BrokenPipe, fmt::format("data channel {} is closed", c.id_)});
      // The bound is tested before the message is added, whatever its size: with exactly 1048576
      // bytes queued, a 200000-byte message still goes in whole.
      if (association_->buffered_amount() <= kMaxQueuedUnsent) {
        auto r = channels_->send(c.id_, message, binary, Clock::now());
        settle(lock);
        co_return r;
      }
    }
    auto w = co_await rx.changed();
    if (w != Watch<std::uint64_t>::Wait::Changed)
      co_return std::unexpected(IoError{IoKind::Interrupted, "data channel write cancelled"});
  }
}

Task<IoResult<std::optional<ChannelMessage>>> SctpTransport::read_on(SctpChannel& c) {
  Watch<std::uint64_t>::Receiver rx = changes_rx_;
  for (;;) {
    rx.borrow_and_update();
    {
      std::unique_lock lock(mutex_);
      // The inbox comes before ended_, so messages that arrived ahead of the end are not lost.
      // closing_ is not tested, because reads go on after a local close.
      if (!c.inbox_.empty()) {
        channel_event::Message m = std::move(c.inbox_.front());
        c.inbox_.pop_front();
        // Bytes are given back when read, not when received, so a slow reader shuts the peer's
        // window.
        association_->consume(m.wire_bytes, Clock::now());
        settle(lock);
        co_return std::optional<ChannelMessage>(ChannelMessage{m.binary, std::move(m.data)});
      }
      if (c.ended_) co_return std::optional<ChannelMessage>();
    }
    auto w = co_await rx.changed();
    if (w != Watch<std::uint64_t>::Wait::Changed)
      co_return std::unexpected(IoError{IoKind::Interrupted, "data channel read cancelled"});
  }
}

void SctpTransport::close_channel(SctpChannel& c) {
  std::unique_lock lock(mutex_);
  if (c.closing_ || c.ended_) return;
  c.closing_ = true;
  channels_->close(c.id_, Clock::now());
  settle(lock);
}

void SctpTransport::shutdown() {
  std::unique_lock lock(mutex_);
  close_dtls_when_closed_ = true;
  association_->shutdown(Clock::now());
  settle(lock);
}

void SctpTransport::abort(std::string_view reason) {
  std::unique_lock lock(mutex_);
  // Set before settle(), which may already see the association close in this very call. It sends
  // the queued packets before it posts the DTLS close.
  close_dtls_when_closed_ = true;
  association_->abort(reason);
  settle(lock);
}

SctpState SctpTransport::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

AssociationStats SctpTransport::stats() const {
  std::lock_guard lock(mutex_);
  return association_->stats();
}

std::size_t SctpTransport::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return association_->buffered_amount();
}

bool SctpChannel::is_open() const {
  auto t = transport_.lock();
  if (!t) return false;
  std::lock_guard lock(t->mutex_);
  return !ended_ && !closing_;
}

Task<IoResult<void>> SctpChannel::write(std::span<const std::uint8_t> message, bool binary) {
  auto t = transport_.lock();
  if (!t) co_return std::unexpected(IoError{IoKind::BrokenPipe, fmt::format("data channel {} is closed", id_)});
  // t stays in this coroutine's frame and keeps the transport alive while write_on() waits.
  auto r = co_await t->write_on(*this, message, binary);
  co_return r;
}

Task<IoResult<std::optional<ChannelMessage>>> SctpChannel::read() {
  auto t = transport_.lock();
  if (!t) co_return std::optional<ChannelMessage>();
  auto r = co_await t->read_on(*this);
  co_return r;
}

void SctpChannel::close() {
  if (auto t = transport_.lock()) t->close_channel(*this);
}

}  // namespace zvk_common::webrtc::stack::sctp
