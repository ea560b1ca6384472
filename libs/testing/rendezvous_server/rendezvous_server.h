#pragma once
// The tests' own rendezvous server (test-only; target vz_rendezvous_test_server).
//
// It listens on 127.0.0.1 (inside the test's private network): frames of the
// frame codec on port R, optionally the same service on R - 1 (the NAT test's
// second connection) and one binary WebSocket message per frame on R + 2 (the
// WebSocket port of an address literal). Every accepted connection is served
// on a thread of its own (threads are kept and reused once their connection
// has ended) with the Behaviour that was next in line for it:
//
//   RendezvousServer server({.websocket = true, .nat_port = true});
//   server.set_behaviour({.version = 7});                  // every connection
//   server.push_behaviour({.opening = Opening::Garbage});  // only the next one
//   ... connect to server.address(), trust server.public_key_text() ...
//   server.wait_for_messages(0, 1);
//   auto seen = server.connections();  // source address, reply bundle,
//                                      // session key, opened frames, messages
//
// The key exchange is the server's half: a LinkKeyBundle whose box key is
// signed with the server's long-term Ed25519 key (and signed parameters
// behind the domain tag when asked), the client's reply bundle opened with
// crypto_box_open_easy (zero nonce), and from then on the frame cipher as the
// non-initiator, one key (version 0) or one per direction (version 1).
// When the client's first frame is not a LinkKeyBundle the connection stays
// in the clear and that frame is served as a request.
//
// Requests served: NatCheckQuery gets a NatCheckReply whose port is the
// source port seen; TunnelHttpRequest gets the Behaviour's tunnel answer.
// Anything else is recorded and left unanswered.

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/zvk_common/src/envelope/messages.h"

namespace zvk_testing::rendezvous {

using Bytes = std::vector<std::uint8_t>;
using SocketAddress = boost::asio::ip::tcp::endpoint;
namespace envelope = zvk_common::envelope;

// An Ed25519 key pair; a fresh one by default.
struct SigningKeys {
  SigningKeys();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  // Standard padded Base64 of the public key: 44 characters.
  std::string public_key_text() const;
};

// Ed25519 in combined form: signature, then the message.
Bytes sign_combined(const SigningKeys& keys, const Bytes& message);

// What the server sends first.
enum class Opening {
  KeyExchange,    // a LinkKeyBundle (then the client's reply, or its first request)
  NatCheckReply,  // another variant; the link stays in the clear
  Garbage,        // a frame that is no envelope
  Close,          // closes at once
  Silence,        // sends nothing and answers nothing, until the client goes
  Nothing,        // sends nothing first and serves requests in the clear
};

// How the server answers requests.
enum class Answer {
  Serve,         // NatCheckReply / TunnelHttpResponse
  OtherVariant,  // a NatCheckQuery, whatever was asked
  Garbage,       // a frame that is no envelope
  Close,         // closes after reading the request
  Silence,       // reads on, answers nothing
};

enum class SignedParams {
  None,          // empty signed_params
  Valid,         // tag + KeyExchangeParams{box key, version}, signed
  OtherVersion,  // version + 1
  OtherKey,      // another 32-byte key
  ShortKey,      // the box key without its last byte
  NoTag,         // the params without the domain tag, signed
  Unsigned,      // tag + params, not signed
  SignedByOther, // signed with another long-term key
};

struct BundleFaults {
  std::size_t key_count = 1;          // 0, or 2 and more: a broken bundle
  bool signed_by_other = false;       // the key element signed with another key
  bool long_key = false;              // the signed message is 33 bytes
  bool marker_bit = false;            // top bit of byte 31 of the box key
  bool low_order_key = false;         // the box key is the all-zero point
  SignedParams params = SignedParams::None;
};

struct Behaviour {
  Opening opening = Opening::KeyExchange;
  std::uint32_t version = 1;          // the server's key-exchange version
  int bundles = 1;                    // KeyExchange: bundles sent before reading
  BundleFaults faults;
  Answer answer = Answer::Serve;
  // The tunnel's answer; by default status 200 and body "ok".
  std::function<envelope::TunnelHttpResponse(const envelope::TunnelHttpRequest&)> tunnel;
};

// A LinkKeyBundle for the box key as the server would send it.
envelope::LinkKeyBundle make_bundle(const SigningKeys& signer, Bytes box_public_key, std::uint32_t version,
                                    const BundleFaults& faults);

// The session key sealed in a reply bundle's second key, or nothing.
std::optional<Bytes> open_session_key(const envelope::LinkKeyBundle& reply,
                                      const std::array<std::uint8_t, 32>& box_secret_key,
                                      const Bytes& box_public_key);

// What one connection did, as recorded so far.
struct Connection {
  SocketAddress peer;
  std::uint16_t local_port = 0;
  bool websocket = false;
  Bytes server_box_key;                         // the key offered, as sent
  std::optional<envelope::LinkKeyBundle> reply; // the client's reply bundle
  Bytes session_key;                            // opened from the reply (empty when it did not open)
  bool secured = false;                         // frames are sealed from then on
  std::vector<Bytes> frames;                    // every frame after the opening, opened when secured
  std::vector<envelope::ServerEnvelope> messages;  // those frames that parsed
  std::vector<std::string> faults;              // frames that did not open or parse
  bool ended = false;                           // the client closed (or the server ended it)
};

struct ServerOptions {
  bool websocket = false;  // also on R + 2
  bool nat_port = false;   // also on R - 1
};

class RendezvousServer {
 public:
  explicit RendezvousServer(ServerOptions options = {});
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t nat_port() const { return port_ - 1; }
  std::uint16_t websocket_port() const { return port_ + 2; }
  // "127.0.0.1:R".
  std::string address() const;
  const SigningKeys& keys() const { return keys_; }
  std::string public_key_text() const { return keys_.public_key_text(); }

  // The behaviour of every connection that has none pushed for it.
  void set_behaviour(Behaviour behaviour);
  // The behaviour of the next connection only (in the order pushed).
  void push_behaviour(Behaviour behaviour);

  int connection_count() const;
  std::vector<Connection> connections() const;
  // Wait up to `timeout` for n connections, for n messages on connection i,
  // or for connection i to end.
  bool wait_for_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_messages(std::size_t i, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_end(std::size_t i, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Listener {
    int fd = -1;
    bool websocket = false;
  };
  static constexpr int kStartWorkers = 2;
  // Under mutex_.
  void start_worker();
  void worker_loop();
  // `leader` is the accept role, released once the connection's opening is out.
  void serve(int fd, bool websocket, std::size_t index, Behaviour behaviour, std::unique_lock<std::mutex>& leader);
  template <class F>
  void update(std::size_t index, F&& f);

  SigningKeys keys_;
  std::vector<Listener> listeners_;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Behaviour default_behaviour_;
  std::deque<Behaviour> queued_;
  std::vector<Connection> connections_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  int idle_ = 0;  // threads waiting for a connection
  std::mutex accept_mutex_;  // held by the one thread that waits in accept
};

}  // namespace zvk_testing::rendezvous
