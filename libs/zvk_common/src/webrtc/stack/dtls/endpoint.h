#pragma once
// One DTLS 1.2 association as a sans-I/O core: OpenSSL on two datagram
// memory BIOs. Datagrams and the time go in; datagrams, the next deadline
// and events come out.
//
// The handshake takes any certificate; once it is done, the peer's
// certificate must match the remote fingerprint before any data passes,
// else the endpoint fails with "DTLS fingerprint mismatch (expected <a>, got
// <b>)". Datagrams that arrive before the remote side is known (its role and
// fingerprint) wait for it, up to a bound.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/dtls/certificate.h"

namespace zvk_common::webrtc::stack::dtls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// a=setup:active is the client.
enum class DtlsRole { Client, Server };

// Largest datagram we send: records within 1200 bytes.
inline constexpr std::size_t kMaxDatagram = 1200;
// What a record adds to its payload with AES-GCM (header, nonce, tag).
inline constexpr std::size_t kRecordOverhead = 13 + 8 + 16;

// RFC 7983: a first byte of 20 to 63 is DTLS.
inline bool is_dtls(ByteView datagram) { return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63; }

enum class DtlsState { New, Connecting, Connected, Closed, Failed };
std::string_view dtls_state_name(DtlsState s);

namespace dtls_event {
struct Connected {};
struct Data {
  Bytes bytes;
};
// The peer sent close_notify.
struct Closed {};
struct Failed {
  std::string error;
};
}  // namespace dtls_event
using DtlsEvent = std::variant<dtls_event::Connected, dtls_event::Data, dtls_event::Closed, dtls_event::Failed>;

class DtlsEndpoint {
 public:
  static Result<std::unique_ptr<DtlsEndpoint>> create(CertificatePtr certificate);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  // The role and the fingerprint the remote description gave; the client
  // starts its handshake now. Once only.
  void set_remote(DtlsRole role, Fingerprint remote, TimePoint now);
  void handle_datagram(ByteView datagram, TimePoint now);
  void handle_timeout(TimePoint now);
  std::optional<TimePoint> next_deadline() const { return deadline_; }

  std::vector<Bytes> take_datagrams();
  std::optional<DtlsEvent> poll_event();

  // One record of application data; only while connected.
  IoResult<void> write(ByteView data);
  // Sends close_notify and ends the endpoint.
  void close();

  DtlsState state() const { return state_; }
  const std::string& error() const { return error_; }
  // The peer's certificate fingerprint (with the remote's algorithm), once connected.
  const std::optional<Fingerprint>& remote_fingerprint() const { return remote_seen_; }

  struct Io;

 private:
  DtlsEndpoint() = default;
  void drive(TimePoint now);
  void after_handshake();
  void read_records();
  void fail_with(std::string error);
  void update_deadline(TimePoint now);

  CertificatePtr certificate_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Io> io_;
  DtlsState state_ = DtlsState::New;
  std::string error_;
  std::optional<DtlsRole> role_;
  Fingerprint expected_;
  std::optional<Fingerprint> remote_seen_;
  std::deque<Bytes> early_;  // datagrams before the remote side was known
  std::optional<TimePoint> deadline_;
  std::deque<DtlsEvent> events_;
};

}  // namespace zvk_common::webrtc::stack::dtls
