/*
 * Joins a DTLS endpoint, which only takes in and gives out bytes, to a datagram path and a timer.
 * Datagrams, path changes and timeouts reach the endpoint under mutex_, and settle() then collects
 * its output, rearms the timer and, with the mutex released, sends and calls the handlers. start()
 * and close() are posted to the path's executor, and a start that comes before the path is up
 * waits in pending_start_. send() works directly on the caller's thread and skips settle().
 */
#include "libs/zvk_common/src/webrtc/stack/dtls/transport.h"

#include <boost/asio/post.hpp>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::dtls {

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::create(ice::DatagramPathPtr path, CertificatePtr certificate) {
  auto endpoint = DtlsEndpoint::create(certificate);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::shared_ptr<DtlsTransport> t(new DtlsTransport(std::move(path), std::move(certificate), std::move(*endpoint)));
  // The path stores these callbacks and the transport owns the path, so a strong pointer here
  // would form a cycle that frees neither.
  std::weak_ptr<DtlsTransport> weak = t;
  t->path_->on_receive([weak](ByteView d) {
    if (auto self = weak.lock()) self->on_datagram(d);
  });
  t->path_->on_state([weak](ice::PathState s) {
    if (auto self = weak.lock()) self->on_path_state(s);
  });
  return t;
}

DtlsTransport::DtlsTransport(ice::DatagramPathPtr path, CertificatePtr certificate,
                             std::unique_ptr<DtlsEndpoint> endpoint)
    : path_(std::move(path)),
      certificate_(std::move(certificate)),
      endpoint_(std::move(endpoint)),
      timer_(path_->executor()) {}

DtlsTransport::~DtlsTransport() = default;

void DtlsTransport::on_data(DataHandler handler) {
  std::lock_guard lock(mutex_);
  data_handler_ = std::move(handler);
}

void DtlsTransport::on_state(StateHandler handler) {
  std::lock_guard lock(mutex_);
  state_handler_ = std::move(handler);
}

void DtlsTransport::start(DtlsRole role, Fingerprint remote) {
  // Runs on the path's strand like everything else that drives the endpoint.
  boost::asio::post(path_->executor(), [self = shared_from_this(), role, remote = std::move(remote)]() mutable {
    std::unique_lock lock(self->mutex_);
    // A second start() before the path is up replaces the pending one, since emplace overwrites
    // it.
    if (self->path_up_) self->endpoint_->set_remote(role, std::move(remote), Clock::now());
    else self->pending_start_.emplace(role, std::move(remote));
    self->settle(lock);
  });
}

void DtlsTransport::on_path_state(ice::PathState s) {
  std::unique_lock lock(mutex_);
  // Disconnected counts as up too, and path_up_ is not cleared later, so this branch uses a
  // pending start once.
  if (s == ice::PathState::Connected || s == ice::PathState::Disconnected) {
    if (!path_up_) {
      path_up_ = true;
      // The client's first flight goes once a pair is selected, not into nothing.
      if (pending_start_) {
        endpoint_->set_remote(pending_start_->first, std::move(pending_start_->second), Clock::now());
        pending_start_.reset();
      }
    }
  } else if (s == ice::PathState::Failed || s == ice::PathState::Closed) {
    if (endpoint_->state() != DtlsState::Failed && endpoint_->state() != DtlsState::Closed) {
      // The path is gone: nothing of ours can pass any more.
      endpoint_->close();
      // Drops what close() queued, so settle() has only events to hand on.
      endpoint_->take_datagrams();
    }
  }
  settle(lock);
}

void DtlsTransport::on_datagram(ByteView d) {
  std::unique_lock lock(mutex_);
  endpoint_->handle_datagram(d, Clock::now());
  settle(lock);
}

void DtlsTransport::on_timer() {
  std::unique_lock lock(mutex_);
  // The wait has ended; without the reset, an unchanged deadline would equal armed_ in settle()
  // and no new wait would begin.
  armed_.reset();
  endpoint_->handle_timeout(Clock::now());
  settle(lock);
}

IoResult<void> DtlsTransport::send(ByteView data) {
  std::unique_lock lock(mutex_);
  auto r = endpoint_->write(data);
  auto out = endpoint_->take_datagrams();
  // Sending happens unlocked, and datagrams taken here go out even when write() failed.
  lock.unlock();
  for (const Bytes& d : out) path_->send(d);
  return r;
}

void DtlsTransport::close() {
  boost::asio::post(path_->executor(), [self = shared_from_this()] {
    std::unique_lock lock(self->mutex_);
    self->endpoint_->close();
    self->settle(lock);
  });
}

void DtlsTransport::settle(std::unique_lock<std::mutex>& lock) {
  auto out = endpoint_->take_datagrams();
  std::vector<DtlsEvent> events;
  while (auto e = endpoint_->poll_event()) events.push_back(std::move(*e));
  auto deadline = endpoint_->next_deadline();
  if (deadline != armed_) {
    armed_ = deadline;
    if (deadline) {
      timer_.expires_at(*deadline);
      std::weak_ptr<DtlsTransport> weak = weak_from_this();
      timer_.async_wait([weak, at = *deadline](const boost::system::error_code& ec) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        {
          // A wait that completed before expires_at() could cancel it arrives without an error:
          // one set for 100 ms finds armed_ at 150 ms and stops. The scope ends before on_timer(),
          // which locks the same non-recursive mutex.
          std::lock_guard l(self->mutex_);
          if (self->armed_ != at) return;  // rearmed since
        }
        self->on_timer();
      });
    } else {
      timer_.cancel();
    }
  }
  // Copied under the lock and called after it, so a handler may call send() or state() without
  // deadlock.
  DataHandler data = data_handler_;
  StateHandler state = state_handler_;
  lock.unlock();
  for (const Bytes& d : out) path_->send(d);
  for (DtlsEvent& e : events) {
    if (auto* d = std::get_if<dtls_event::Data>(&e)) {
      if (data) data(d->bytes);
    } else if (std::holds_alternative<dtls_event::Connected>(e)) {
      if (state) state(DtlsState::Connected, {});
    } else if (std::holds_alternative<dtls_event::Closed>(e)) {
      if (state) state(DtlsState::Closed, {});
    } else if (auto* f = std::get_if<dtls_event::Failed>(&e)) {
      if (state) state(DtlsState::Failed, f->error);
    }
  }
}

DtlsState DtlsTransport::state() const {
  std::lock_guard lock(mutex_);
  return endpoint_->state();
}

std::string DtlsTransport::error() const {
  std::lock_guard lock(mutex_);
  return endpoint_->error();
}

std::optional<Fingerprint> DtlsTransport::remote_fingerprint() const {
  std::lock_guard lock(mutex_);
  return endpoint_->remote_fingerprint();
}

}  // namespace zvk_common::webrtc::stack::dtls
