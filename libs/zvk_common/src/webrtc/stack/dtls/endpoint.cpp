/*
 * Runs the DTLS handshake and record layer in memory, without sockets or timers of its own.
 * Incoming datagrams are queued for OpenSSL, then drive() advances the handshake, reads any
 * application data and works out the next deadline. Output gathers in a second queue, so the owner
 * should collect datagrams, events and the deadline after each call that can change them. Nothing
 * is handed to OpenSSL until set_remote() has given the role and the expected fingerprint. Failed
 * and Closed are final: later datagrams and timeouts are ignored.
 */
#include "libs/zvk_common/src/webrtc/stack/dtls/endpoint.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::dtls {
namespace {

constexpr const char* kLog = "zvk_common::webrtc::stack::dtls";
// Both limits count datagrams, and those over a limit are dropped silently, as a network might do;
// DTLS resends lost handshake flights.
constexpr std::size_t kMaxEarly = 64;
constexpr std::size_t kMaxIncoming = 256;

}  // namespace

std::string_view dtls_state_name(DtlsState s) {
  switch (s) {
    case DtlsState::New: return "new";
    case DtlsState::Connecting: return "connecting";
    case DtlsState::Connected: return "connected";
    case DtlsState::Closed: return "closed";
    case DtlsState::Failed: return "failed";
  }
  return "?";
}

// The two memory BIOs, one datagram per write and per read: a plain memory
// BIO would join the datagrams of a flight into one.
struct DtlsEndpoint::Io {
  // Shared by both BIOs of an endpoint: the read side takes from the front of in, the write side
  // appends to out.
  std::deque<Bytes> in;
  std::vector<Bytes> out;

  static BIO_METHOD* method() {
    // Built once, on first use, and shared by all endpoints; the state of each one hangs on its
    // BIOs through BIO_set_data.
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram memory");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
        auto* io = static_cast<Io*>(BIO_get_data(b));
        io->out.emplace_back(data, data + len);
        return len;
      });
      BIO_meth_set_read(bm, [](BIO* b, char* data, int len) -> int {
        auto* io = static_cast<Io*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (io->in.empty()) {
          // The retry flag makes OpenSSL report "want read" for an empty queue. Without it, the -1
          // would count as a fatal I/O error.
          BIO_set_retry_read(b);
          return -1;
        }
        Bytes d = std::move(io->in.front());
        io->in.pop_front();
        // A datagram longer than the buffer is cut and its rest discarded, as with a UDP socket;
        // the next read starts at the next datagram.
        int n = std::min<int>(len, int(d.size()));
        std::copy(d.begin(), d.begin() + n, data);
        return n;
      });
      BIO_meth_set_ctrl(bm, [](BIO* b, int cmd, long, void*) -> long {
        auto* io = static_cast<Io*>(BIO_get_data(b));
        switch (cmd) {
          case BIO_CTRL_FLUSH:
          case BIO_CTRL_DGRAM_SET_CONNECTED:
          case BIO_CTRL_DGRAM_SET_PEER:
            return 1;
          case BIO_CTRL_PENDING:
            // Gives the size of the next datagram alone, because one read never returns more than
            // that.
            return io && !io->in.empty() ? long(io->in.front().size()) : 0;
          case BIO_CTRL_WPENDING:
            // Written datagrams go straight to the out queue, so none are ever pending inside the
            // BIO.
            return 0;
          case BIO_CTRL_DGRAM_QUERY_MTU:
          case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
            return long(kMaxDatagram);
          default:
            return 0;
        }
      });
      BIO_meth_set_create(bm, [](BIO* b) -> int {
        // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
};

Result<std::unique_ptr<DtlsEndpoint>> DtlsEndpoint::create(CertificatePtr certificate) {
  std::unique_ptr<DtlsEndpoint> e(new DtlsEndpoint());
  e->certificate_ = std::move(certificate);
  e->io_ = std::make_unique<Io>();
  e->ctx_ = SSL_CTX_new(DTLS_method());
  if (!e->ctx_) return zvk_common::fail("cannot create the DTLS context: " + openssl_error_text());
  SSL_CTX* ctx = e->ctx_;
  // Equal minimum and maximum pin the version to DTLS 1.2. The certificate is loaded before its
  // key so that the final check can confirm that the two belong together.
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "P-256:X25519:P-384") != 1 ||
      SSL_CTX_use_certificate(ctx, e->certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, e->certificate_->key()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return zvk_common::fail("cannot configure DTLS: " + openssl_error_text());
  // With MTU queries off, OpenSSL splits its handshake flights by the value given to SSL_set_mtu
  // below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Any certificate passes the handshake; the fingerprint decides after it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_read_ahead(ctx, 1);
  e->ssl_ = SSL_new(ctx);
  if (!e->ssl_) return zvk_common::fail("cannot create the DTLS session: " + openssl_error_text());
  BIO* rbio = BIO_new(Io::method());
  BIO* wbio = BIO_new(Io::method());
  if (!rbio || !wbio) return zvk_common::fail("cannot create the DTLS BIOs: " + openssl_error_text());
  BIO_set_data(rbio, e->io_.get());
  BIO_set_data(wbio, e->io_.get());
  // The session now owns both BIOs. They keep a plain pointer to the Io, which therefore has to
  // outlive the session.
  SSL_set_bio(e->ssl_, rbio, wbio);
  SSL_set_mtu(e->ssl_, long(kMaxDatagram));
  return e;
}

DtlsEndpoint::~DtlsEndpoint() {
  // Frees the BIOs along with the session while io_ still exists, since members are destroyed only
  // after this body.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void DtlsEndpoint::fail_with(std::string error) {
  // The first ending wins, so a later error can neither replace its text nor queue a second final
  // event.
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  LOG_DEBUG(kLog, "DTLS failed: {}", error);
  state_ = DtlsState::Failed;
  error_ = error;
  deadline_.reset();
  // Only the input is dropped. The output stays, so an alert OpenSSL has already written can still
  // be collected and sent.
  io_->in.clear();
  events_.push_back(dtls_event::Failed{std::move(error)});
}

void DtlsEndpoint::set_remote(DtlsRole role, Fingerprint remote, TimePoint now) {
  // A repeated call, or one after close(), changes nothing.
  if (role_ || state_ != DtlsState::New) return;
  role_ = role;
  expected_ = std::move(remote);
  state_ = DtlsState::Connecting;
  if (role == DtlsRole::Client) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  // The early datagrams go in by order of arrival before the first drive, so a server can answer a
  // waiting ClientHello at once.
  for (Bytes& d : early_) io_->in.push_back(std::move(d));
  early_.clear();
  drive(now);
}

void DtlsEndpoint::handle_datagram(ByteView datagram, TimePoint now) {
  if (!is_dtls(datagram)) return;
  if (state_ == DtlsState::New) {
    if (early_.size() < kMaxEarly) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return;
  if (io_->in.size() >= kMaxIncoming) return;
  io_->in.emplace_back(datagram.begin(), datagram.end());
  drive(now);
}

// Called after anything that may let OpenSSL progress. Wanting more input is the normal pause of a
// handshake; other errors end the endpoint. The state is tested again after the handshake step
// because application data may already be queued behind the peer's last flight, and no further
// call might come to read it.
void DtlsEndpoint::drive(TimePoint now) {
  if (state_ == DtlsState::Connecting) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      after_handshake();
    } else {
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fail_with("DTLS handshake failed: " + openssl_error_text());
        return;
      }
    }
  }
  if (state_ == DtlsState::Connected) read_records();
  update_deadline(now);
}

// Decides whether a finished handshake counts. The peer's certificate must be present and match
// the expected fingerprint, and the extended master secret must have been negotiated. Only then
// does the state become Connected, which is what lets drive() read data and write() accept it.
void DtlsEndpoint::after_handshake() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    fail_with("DTLS handshake failed: the peer sent no certificate");
    return;
  }
  // The digest uses the algorithm the remote description named, as digests of different algorithms
  // could never compare equal. The certificate reference is ours and is released right after.
  auto got = fingerprint_of(peer, expected_.algorithm);
  X509_free(peer);
  if (!got) {
    fail_with(got.error().message);
    return;
  }
  remote_seen_ = *got;
  if (*got != expected_) {
    // Tell the peer too: it took our certificate and would wait for data.
    SSL_shutdown(ssl_);
    fail_with(fmt::format("DTLS fingerprint mismatch (expected {}, got {})", expected_.text(), got->text()));
    return;
  }
  if (SSL_get_extms_support(ssl_) != 1) {
    fail_with("DTLS handshake failed: the peer does not use the extended master secret");
    return;
  }
  state_ = DtlsState::Connected;
  LOG_DEBUG(kLog, "DTLS connected as {} with {}", *role_ == DtlsRole::Client ? "client" : "server",
            SSL_get_cipher_name(ssl_));
  events_.push_back(dtls_event::Connected{});
}

// Reads until OpenSSL wants more input, because several records may be waiting and nothing else
// would wake the endpoint for them. SSL_read returns data from one record at a time, so each
// record becomes its own Data event.
void DtlsEndpoint::read_records() {
  std::uint8_t buf[16384 + 256];
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      events_.push_back(dtls_event::Data{Bytes(buf, buf + n)});
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    // The peer ended the association in an orderly way with close_notify, so this is a close and
    // not a failure.
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = DtlsState::Closed;
      deadline_.reset();
      events_.push_back(dtls_event::Closed{});
      return;
    }
    fail_with("DTLS read failed: " + openssl_error_text());
    return;
  }
}

void DtlsEndpoint::update_deadline(TimePoint now) {
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) {
    deadline_.reset();
    return;
  }
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    // OpenSSL gives the time remaining, which is made absolute here: 0 s and 250000 µs put the
    // deadline 250 ms after now. When no retransmission is pending there is no deadline.
    deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else {
    deadline_.reset();
  }
}

void DtlsEndpoint::handle_timeout(TimePoint now) {
  // Calls that come early or without a deadline do nothing, so the owner's timer may fire loosely.
  if (!deadline_ || now < *deadline_) return;
  deadline_.reset();
  if (state_ != DtlsState::Connecting && state_ != DtlsState::Connected) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    fail_with("DTLS handshake timed out: " + openssl_error_text());
    return;
  }
  // The retransmitted flight is already in the output queue; driving again also sets the next
  // deadline.
  drive(now);
}

// Leaves an empty queue behind, so each datagram is handed out once.
std::vector<Bytes> DtlsEndpoint::take_datagrams() { return std::exchange(io_->out, {}); }

std::optional<DtlsEvent> DtlsEndpoint::poll_event() {
  if (events_.empty()) return std::nullopt;
  DtlsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

IoResult<void> DtlsEndpoint::write(ByteView data) {
  if (state_ != DtlsState::Connected) return io_fail(IoKind::NotConnected, "DTLS is not connected");
  // Succeeds without sending a record, as SSL_write is not defined for a length of zero.
  if (data.empty()) return {};
  // The overhead is 37 bytes, so a payload of 1163 just fits into 1200 and one of 1164 is refused.
  if (data.size() + kRecordOverhead > kMaxDatagram)
    return io_fail(IoKind::InvalidInput, fmt::format("DTLS record of {} bytes is over the datagram limit", data.size()));
  ERR_clear_error();
  int n = SSL_write(ssl_, data.data(), int(data.size()));
  if (n != int(data.size())) return io_fail(IoKind::Other, "DTLS write failed: " + openssl_error_text());
  return {};
}

void DtlsEndpoint::close() {
  if (state_ == DtlsState::Connected) {
    ERR_clear_error();
    // Only queues the close_notify, so the owner has to take the datagrams once more after
    // closing.
    SSL_shutdown(ssl_);
  }
  // An endpoint that has already ended keeps its state, so calling this twice queues a single
  // Closed event.
  if (state_ != DtlsState::Failed && state_ != DtlsState::Closed) {
    state_ = DtlsState::Closed;
    events_.push_back(dtls_event::Closed{});
  }
  deadline_.reset();
}

}  // namespace zvk_common::webrtc::stack::dtls
