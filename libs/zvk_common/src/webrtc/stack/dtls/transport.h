#pragma once
// DTLS over the ICE selected datagram path. Datagrams of the path go to the
// endpoint; records out go to the path; the endpoint's timer runs on the
// path's executor. Every method may be called from any thread; handlers run
// on the path's strand, never inside a call of the caller's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "libs/zvk_common/src/webrtc/stack/dtls/endpoint.h"
#include "libs/zvk_common/src/webrtc/stack/ice/datagram_path.h"

namespace zvk_common::webrtc::stack::dtls {

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  using DataHandler = std::function<void(ByteView record)>;
  // Every change of state, in order; the error text with Failed.
  using StateHandler = std::function<void(DtlsState state, const std::string& error)>;

  static Result<std::shared_ptr<DtlsTransport>> create(ice::DatagramPathPtr path, CertificatePtr certificate);
  ~DtlsTransport();

  // Set the handlers before start().
  void on_data(DataHandler handler);
  void on_state(StateHandler handler);
  // The remote description is known: the role and the fingerprint.
  void start(DtlsRole role, Fingerprint remote);
  // One record; fails unless connected.
  IoResult<void> send(ByteView data);
  // close_notify, then the transport is closed; the path stays.
  void close();

  DtlsState state() const;
  std::string error() const;
  std::optional<Fingerprint> remote_fingerprint() const;
  const CertificatePtr& certificate() const { return certificate_; }
  boost::asio::any_io_executor executor() const { return path_->executor(); }
  const ice::DatagramPathPtr& path() const { return path_; }

 private:
  DtlsTransport(ice::DatagramPathPtr path, CertificatePtr certificate, std::unique_ptr<DtlsEndpoint> endpoint);
  void on_datagram(ByteView datagram);
  void on_path_state(ice::PathState state);
  void on_timer();
  // Sends what the endpoint made, rearms the timer and runs the handlers;
  // called with the lock held, releases it.
  void settle(std::unique_lock<std::mutex>& lock);

  ice::DatagramPathPtr path_;
  CertificatePtr certificate_;
  mutable std::mutex mutex_;
  std::unique_ptr<DtlsEndpoint> endpoint_;
  boost::asio::steady_timer timer_;
  std::optional<TimePoint> armed_;
  DataHandler data_handler_;
  StateHandler state_handler_;
  bool path_up_ = false;
  std::optional<std::pair<DtlsRole, Fingerprint>> pending_start_;
};

using DtlsTransportPtr = std::shared_ptr<DtlsTransport>;

}  // namespace zvk_common::webrtc::stack::dtls
