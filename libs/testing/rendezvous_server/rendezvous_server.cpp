#include "libs/testing/rendezvous_server/rendezvous_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/envelope/envelope.h"
#include "libs/zvk_common/src/tcp/cipher.h"
#include "src/common/key_params_tag.h"

namespace zvk_testing::rendezvous {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using zvk_common::tcp::FrameCipher;
using zvk_common::tcp::FrameKey;

void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("sodium_init failed");
}

// One frame channel: the frame codec over TCP, or WebSocket binary messages.
class Channel {
 public:
  virtual ~Channel() = default;
  // The next frame; nothing when the peer closed or the read failed.
  virtual std::optional<Bytes> read_frame() = 0;
  virtual bool write_frame(const Bytes& payload) = 0;
};

class TcpChannel final : public Channel {
 public:
  explicit TcpChannel(int fd) : fd_(fd) {}
  std::optional<Bytes> read_frame() override {
    std::uint8_t first = 0;
    if (!read_exact(&first, 1)) return std::nullopt;
    std::size_t header = (first & 3u) + 1;
    std::uint32_t value = first;
    for (std::size_t i = 1; i < header; ++i) {
      std::uint8_t b = 0;
      if (!read_exact(&b, 1)) return std::nullopt;
      value |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    Bytes payload(value >> 2);
    if (!payload.empty() && !read_exact(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }
  bool write_frame(const Bytes& payload) override {
    out_.clear();
    if (!zvk_common::bytes_codec::encode_frame(false, payload, out_)) return false;
    return write_all(out_.data(), out_.size());
  }

 private:
  // Reads go through a buffer: a frame usually arrives in one piece, and its
  // header bytes then cost no read of their own.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (begin_ == end_) {
        // Large payloads go straight to their place.
        if (n >= sizeof buffer_) {
          ssize_t r = ::recv(fd_, p, n, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          p += r;
          n -= static_cast<std::size_t>(r);
          continue;
        }
        ssize_t r = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(r);
      }
      const std::size_t take = std::min(n, end_ - begin_);
      std::memcpy(p, buffer_ + begin_, take);
      begin_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
  std::uint8_t buffer_[16384];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Bytes out_;
};

class WsChannel final : public Channel {
 public:
  explicit WsChannel(int fd) : ws_(io_) {
    boost::system::error_code ec;
    ws_.next_layer().assign(asio::ip::tcp::v4(), ::dup(fd), ec);
    if (!ec) ws_.accept(ec);
    ok_ = !ec;
    ws_.binary(true);
  }
  std::optional<Bytes> read_frame() override {
    if (!ok_) return std::nullopt;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    return Bytes(p, p + data.size());
  }
  bool write_frame(const Bytes& payload) override {
    if (!ok_) return false;
    boost::system::error_code ec;
    ws_.write(asio::buffer(payload), ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  bool ok_ = false;
};

Bytes encode(const envelope::ServerEnvelope& e) {
  auto bytes = zvk_common::envelope::write_server_envelope(e);
  if (!bytes) throw std::runtime_error("envelope does not encode");
  return std::move(*bytes);
}

template <class T>
envelope::ServerEnvelope wrap(T message) {
  envelope::ServerEnvelope e;
  e.payload = std::move(message);
  return e;
}

const Bytes kGarbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

int listen_on(std::uint16_t port) {
  // Non-blocking: a connection that goes between the poll and the accept
  // must not leave the accepting thread stuck.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SigningKeys::SigningKeys() {
  init_sodium();
  crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string SigningKeys::public_key_text() const {
  char out[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, public_key.data(), public_key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

Bytes sign_combined(const SigningKeys& keys, const Bytes& message) {
  Bytes out(message.size() + crypto_sign_BYTES);
  unsigned long long n = 0;
  crypto_sign(out.data(), &n, message.data(), message.size(), keys.secret_key.data());
  out.resize(n);
  return out;
}

envelope::LinkKeyBundle make_bundle(const SigningKeys& signer, Bytes box_public_key, std::uint32_t version,
                                    const BundleFaults& faults) {
  static const SigningKeys other;
  const SigningKeys& key_signer = faults.signed_by_other ? other : signer;
  Bytes signed_message = box_public_key;
  if (faults.long_key) signed_message.push_back(0x42);
  envelope::LinkKeyBundle bundle;
  bundle.version = version;
  for (std::size_t i = 0; i < faults.key_count; ++i) bundle.keys.push_back(sign_combined(key_signer, signed_message));

  envelope::KeyExchangeParams params;
  params.public_key = box_public_key;
  params.version = version;
  switch (faults.params) {
    case SignedParams::None:
      return bundle;
    case SignedParams::OtherVersion:
      params.version = version + 1;
      break;
    case SignedParams::OtherKey:
      params.public_key = Bytes(32, 0x5A);
      break;
    case SignedParams::ShortKey:
      params.public_key.pop_back();
      break;
    default:
      break;
  }
  auto encoded = zvk_common::envelope::write_key_exchange_params(params);
  if (!encoded) throw std::runtime_error("params do not encode");
  const auto& tag = vodozarezuv::common::KEY_PARAMS_DOMAIN_TAG;
  const std::size_t tag_size = faults.params == SignedParams::NoTag ? 0 : tag.size();
  Bytes message(tag_size + encoded->size());
  std::memcpy(message.data(), tag.data(), tag_size);
  if (!encoded->empty()) std::memcpy(message.data() + tag_size, encoded->data(), encoded->size());
  if (faults.params == SignedParams::Unsigned) {
    bundle.signed_params = message;
  } else {
    bundle.signed_params = sign_combined(faults.params == SignedParams::SignedByOther ? other : signer, message);
  }
  return bundle;
}

std::optional<Bytes> open_session_key(const envelope::LinkKeyBundle& reply,
                                      const std::array<std::uint8_t, 32>& box_secret_key,
                                      const Bytes& box_public_key) {
  (void)box_public_key;
  if (reply.keys.size() != 2 || reply.keys[0].size() != crypto_box_PUBLICKEYBYTES ||
      reply.keys[1].size() != crypto_box_MACBYTES + 32)
    return std::nullopt;
  std::array<std::uint8_t, crypto_box_NONCEBYTES> nonce{};
  Bytes key(32);
  if (crypto_box_open_easy(key.data(), reply.keys[1].data(), reply.keys[1].size(), nonce.data(), reply.keys[0].data(),
                           box_secret_key.data()) != 0)
    return std::nullopt;
  return key;
}

RendezvousServer::RendezvousServer(ServerOptions options) {
  init_sodium();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 200 && listeners_.empty(); ++attempt) {
    auto r = static_cast<std::uint16_t>(pick(rng));
    std::vector<Listener> found;
    auto add = [&](std::uint16_t p, bool ws) {
      int fd = listen_on(p);
      if (fd >= 0) found.push_back({fd, ws});
      return fd >= 0;
    };
    bool ok = add(r, false) && (!options.nat_port || add(static_cast<std::uint16_t>(r - 1), false)) &&
              (!options.websocket || add(static_cast<std::uint16_t>(r + 2), true));
    if (ok) {
      listeners_ = std::move(found);
      port_ = r;
    } else {
      for (auto& l : found) ::close(l.fd);
    }
  }
  if (listeners_.empty()) throw std::runtime_error("no free ports for the rendezvous server");
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kStartWorkers; ++i) start_worker();
}

RendezvousServer::~RendezvousServer() {
  stopping_ = true;
  // The pipe is never drained: every thread that polls from now on sees it.
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // No thread starts another once stopping_ is set.
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
  for (auto& l : listeners_) ::close(l.fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RendezvousServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void RendezvousServer::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  default_behaviour_ = std::move(behaviour);
}

void RendezvousServer::push_behaviour(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(behaviour));
}

int RendezvousServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

std::vector<Connection> RendezvousServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool RendezvousServer::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(connections_.size()) >= n; });
}

bool RendezvousServer::wait_for_messages(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return i < connections_.size() && connections_[i].frames.size() >= n; });
}

bool RendezvousServer::wait_for_end(std::size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return i < connections_.size() && connections_[i].ended; });
}

template <class F>
void RendezvousServer::update(std::size_t index, F&& f) {
  {
    std::lock_guard lock(mutex_);
    f(connections_[index]);
  }
  changed_.notify_all();
}

void RendezvousServer::start_worker() {
  ++idle_;
  threads_.emplace_back([this] { worker_loop(); });
}

// Leader and followers: one idle thread at a time waits for a connection,
// and the thread that accepts it serves it itself, so a connection meets
// neither a thread start nor a hand-over. It passes the waiting on to the
// next thread once its opening is out (before it first waits on its client).
// Finished threads wait for the next connection; a new one starts only when
// none is left waiting.
void RendezvousServer::worker_loop() {
  std::vector<pollfd> fds;
  for (auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    int fd = -1;
    std::size_t index = 0;
    bool ws = false;
    Behaviour behaviour;
    std::unique_lock leader(accept_mutex_);
    while (fd < 0 && !stopping_) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (stopping_) break;
      for (std::size_t k = 0; k < listeners_.size() && fd < 0; ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        fd = ::accept4(listeners_[k].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        socklen_t llen = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
        Connection c;
        c.peer = SocketAddress(asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
        c.local_port = ntohs(local.sin_port);
        c.websocket = listeners_[k].websocket;
        ws = c.websocket;
        std::lock_guard lock(mutex_);
        // The destructor shuts down only the connections it can see.
        if (stopping_) {
          ::close(fd);
          fd = -1;
          break;
        }
        index = connections_.size();
        connections_.push_back(c);
        open_fds_.push_back(fd);
        if (!queued_.empty()) {
          behaviour = std::move(queued_.front());
          queued_.pop_front();
        } else {
          behaviour = default_behaviour_;
        }
        if (--idle_ == 0 && !stopping_) start_worker();
      }
    }
    if (fd < 0) return;
    changed_.notify_all();
    serve(fd, ws, index, std::move(behaviour), leader);
    if (leader.owns_lock()) leader.unlock();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++idle_;
  }
}

void RendezvousServer::serve(int fd, bool ws, std::size_t index, Behaviour behaviour,
                             std::unique_lock<std::mutex>& leader) {
  auto hand_over = [&] {
    if (leader.owns_lock()) leader.unlock();
  };
  std::unique_ptr<Channel> channel;
  if (ws) {
    // The WebSocket handshake waits on the client.
    hand_over();
    channel = std::make_unique<WsChannel>(fd);
  } else {
    channel = std::make_unique<TcpChannel>(fd);
  }
  std::optional<FrameCipher> cipher;
  std::uint16_t peer_port = 0;
  {
    std::lock_guard lock(mutex_);
    peer_port = connections_[index].peer.port();
  }

  auto send = [&](const Bytes& plain) {
    return channel->write_frame(cipher ? cipher->seal(plain) : plain);
  };
  // The next frame, opened and recorded; nothing at the end.
  auto next = [&]() -> std::optional<std::optional<envelope::ServerEnvelope>> {
    auto frame = channel->read_frame();
    if (!frame) return std::nullopt;
    std::string fault;
    if (cipher) {
      if (auto opened = cipher->open(*frame); !opened) fault = opened.error().message;
    }
    std::optional<envelope::ServerEnvelope> parsed;
    if (fault.empty()) {
      auto p = zvk_common::envelope::parse_server_envelope(*frame);
      if (p) {
        parsed = std::move(*p);
      } else {
        fault = std::string(p.error().text());
      }
    }
    update(index, [&](Connection& c) {
      c.frames.push_back(*frame);
      if (parsed) c.messages.push_back(*parsed);
      if (!fault.empty()) c.faults.push_back(fault);
    });
    return parsed;
  };

  auto answer = [&](const envelope::ServerEnvelope& request) -> bool {
    switch (behaviour.answer) {
      case Answer::Close:
        return false;
      case Answer::Silence:
        return true;
      case Answer::Garbage:
        return send(kGarbage);
      case Answer::OtherVariant: {
        envelope::NatCheckQuery q;
        q.serial = 1;
        return send(encode(wrap(q)));
      }
      case Answer::Serve:
        break;
    }
    if (std::holds_alternative<envelope::NatCheckQuery>(request.payload)) {
      envelope::NatCheckReply r;
      r.port = peer_port;
      return send(encode(wrap(r)));
    }
    if (const auto* req = std::get_if<envelope::TunnelHttpRequest>(&request.payload)) {
      envelope::TunnelHttpResponse resp;
      if (behaviour.tunnel) {
        resp = behaviour.tunnel(*req);
      } else {
        resp.status = 200;
        resp.body = {'o', 'k'};
      }
      return send(encode(wrap(resp)));
    }
    return true;
  };

  bool open = true;
  std::optional<envelope::ServerEnvelope> first_request;
  switch (behaviour.opening) {
    case Opening::Close:
      open = false;
      break;
    case Opening::Garbage:
      open = send(kGarbage);
      break;
    case Opening::NatCheckReply: {
      envelope::NatCheckReply r;
      r.port = peer_port;
      open = send(encode(wrap(r)));
      break;
    }
    case Opening::Silence:
      hand_over();
      while (channel->read_frame()) {
      }
      open = false;
      break;
    case Opening::Nothing:
      break;
    case Opening::KeyExchange: {
      Bytes box_pk(crypto_box_PUBLICKEYBYTES);
      std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> box_sk{};
      crypto_box_keypair(box_pk.data(), box_sk.data());
      if (behaviour.faults.low_order_key) box_pk.assign(32, 0);
      if (behaviour.faults.marker_bit) box_pk[31] |= 0x80;
      update(index, [&](Connection& c) { c.server_box_key = box_pk; });
      for (int i = 0; i < behaviour.bundles && open; ++i)
        open = send(encode(wrap(make_bundle(keys_, box_pk, behaviour.version, behaviour.faults))));
      if (!open) break;
      hand_over();
      auto reply = next();
      if (!reply) {
        open = false;
        break;
      }
      const auto* bundle = *reply ? std::get_if<envelope::LinkKeyBundle>(&(*reply)->payload) : nullptr;
      if (!bundle) {
        // Not an exchange: the link stays in the clear and this is a request.
        if (*reply) first_request = std::move(**reply);
        break;
      }
      auto key = open_session_key(*bundle, box_sk, box_pk);
      sodium_memzero(box_sk.data(), box_sk.size());
      update(index, [&](Connection& c) {
        c.reply = *bundle;
        if (key) c.session_key = *key;
      });
      if (!key) break;
      std::array<std::uint8_t, 32> raw;
      std::copy(key->begin(), key->end(), raw.begin());
      FrameKey session(raw);
      sodium_memzero(raw.data(), raw.size());
      if (bundle->version == 0) {
        cipher.emplace(FrameCipher::single_key(std::move(session)));
      } else {
        zvk_common::tcp::KeyExchangeTranscript t;
        t.public_key_a = bundle->keys[0];
        t.public_key_b = box_pk;
        t.value1 = behaviour.version;
        t.version = bundle->version;
        auto derived = zvk_common::tcp::derive_session_keys(std::move(session), false, t);
        if (derived) cipher.emplace(std::move(*derived));
      }
      update(index, [&](Connection& c) { c.secured = cipher.has_value(); });
      break;
    }
  }
  hand_over();
  if (open && first_request) open = answer(*first_request);
  while (open) {
    auto request = next();
    if (!request) break;
    if (*request) open = answer(**request);
  }
  channel.reset();
  {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    connections_[index].ended = true;
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace zvk_testing::rendezvous
