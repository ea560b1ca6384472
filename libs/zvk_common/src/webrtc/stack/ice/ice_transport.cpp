/*
 * Drives an ICE agent over real sockets: it opens a UDP socket per local address, asks STUN and
 * TURN servers for further candidates, and moves bytes and events between sockets, TURN
 * allocations and the agent. The public methods post to one strand, where the protocol state
 * lives; getters read a small snapshot under a mutex. Every input (datagram, timer, remote
 * candidate, send) changes the agent or an allocation and is followed by pump(), which carries out
 * what they queued and rearms the single timer. Set the candidate handler before gather(), since
 * candidates are not replayed.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <deque>
#include <mutex>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/verifier/builtin_tls.h"
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"
#include "libs/zvk_common/src/webrtc/stack/stun/turn_client.h"

namespace zvk_common::webrtc::stack::ice {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr std::string_view kLog = "zvk_common::webrtc::stack::ice";
// Bases given to the agent below this value are indexes into hosts; from it upwards they are relay
// indexes plus 1000, so base 1002 is relays[2]. The number of host sockets has to stay below it.
constexpr int kRelayBase = 1000;
// Counts datagrams, not bytes. Once this many wait for a receive handler, later ones are dropped
// and the oldest are kept.
constexpr std::size_t kMaxEarlyData = 64;

struct ServerUrl {
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 3478;
};

// Splits "scheme:host[:port]", with or without "//". For example
// "turn:[2001:db8::1]:3479?transport=udp" gives scheme "turn", host "2001:db8::1" and port 3479.
// Without a port the default in ServerUrl stays.
std::optional<ServerUrl> parse_server_url(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  ServerUrl u;
  u.scheme = url.substr(0, colon);
  std::string rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.erase(0, 2);
  // Cut before the port is split off, so that a query never becomes part of the host or port.
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest.resize(q);
  std::string port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    // The last colon separates the port, which is why an IPv6 literal has to come in brackets.
    // With no colon, substr(0, npos) takes the whole rest as the host.
    const auto c = rest.rfind(':');
    u.host = rest.substr(0, c);
    if (c != std::string::npos) port = rest.substr(c + 1);
  }
  if (!port.empty()) {
    // stoul throws on text that does not start with a number and on overflow; both make the URL
    // unusable, as do port 0 and ports above 65535.
    try {
      const unsigned long p = std::stoul(port);
      if (p == 0 || p > 65535) return std::nullopt;
      u.port = static_cast<std::uint16_t>(p);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

// Hashes kind, base address and server into a foundation, so candidates that agree in all three
// share it and others normally differ. The "|" keeps neighbouring parts from running together.
std::string foundation_of(std::string_view kind, const asio::ip::address& base, std::string_view server) {
  std::string key = std::string(kind) + "|" + base.to_string() + "|" + std::string(server);
  return std::to_string(stun::crc32(stun::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size())));
}

}  // namespace

// Lists the addresses of interfaces that are up. Loopback addresses are returned only if there is
// nothing else, so a machine without a network can still connect to itself. The result is empty if
// the system call fails.
std::vector<asio::ip::address> host_addresses() {
  std::vector<asio::ip::address> up, loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id names the interface of a link-local address; without it the later bind could
      // not tell which link is meant.
      a = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : up).push_back(a);
  }
  ::freeifaddrs(list);
  return up.empty() ? loopback : up;
}

// Holds everything that pending handlers need. They capture a shared_ptr to it, so it outlives the
// IceTransport until the last of them has run. Apart from the snapshot guarded by mu, its mutable
// state is used on the strand only.
struct IceTransport::Impl : std::enable_shared_from_this<IceTransport::Impl> {
  // One UDP socket with its own receive buffer and sender address. A pending receive writes into
  // buffer and from, so the object must stay at one address; hosts therefore holds pointers, and
  // growing the vector does not move it.
  struct Host {
    udp::socket socket;
    Endpoint local;
    // Larger than any UDP payload, so no datagram is cut short.
    Bytes buffer = Bytes(65536);
    Endpoint from;
    explicit Host(const asio::strand<asio::any_io_executor>& s) : socket(s) {}
  };
  // A STUN binding request from one host socket to one server. done is set once its result has
  // been handled, so that it lowers pending_servers a single time.
  struct Query {
    std::size_t host;
    stun::BindingTransaction tx;
    std::string url;
    bool done = false;
  };
  // A TLS connection to a TURN server. It is shared with its asynchronous handlers, which may
  // still run after the link has failed; they look at dead first and then leave everything alone.
  struct TlsLink {
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::optional<asio::ssl::stream<tcp::socket>> stream;
    stun::StreamFramer framer;
    // The front element is the buffer of the write in progress and is removed only on completion.
    // A deque keeps references to it valid while more messages are appended.
    std::deque<Bytes> writes;
    bool writing = false;
    bool connected = false;
    bool dead = false;
    bool close_when_written = false;
    Bytes buffer = Bytes(16384);
  };
  // A TURN allocation with its way to the server: host is set for UDP, tls for "turns". done means
  // the server no longer holds up gathering; allocated means it did give an address, so a later
  // loss of the link is logged differently.
  struct Relay {
    std::string url;
    std::unique_ptr<stun::TurnAllocation> alloc;
    std::optional<std::size_t> host;  // UDP: the host socket it lives on
    std::shared_ptr<TlsLink> tls;
    std::size_t family_host = 0;      // the host whose address the allocation answers for
    bool done = false;
    bool allocated = false;
  };

  asio::strand<asio::any_io_executor> strand;
  // Declared before agent on purpose: members are initialised in this order, and the agent's
  // settings are read from config after cfg has been moved into it.
  IceConfig config;
  IceAgent agent;
  asio::steady_timer timer;
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<Query> queries;
  std::vector<std::unique_ptr<Relay>> relays;
  // Lookups, queries and allocations still open. Gathering ends when this reaches zero.
  std::size_t pending_servers = 0;
  bool gathering_started = false;
  bool gathering_ended = false;
  bool closed = false;

  CandidateHandler candidate_handler;
  ReceiveHandler receive_handler;
  StateHandler state_handler;
  std::deque<Bytes> early_data;

  mutable std::mutex mu;  // guards the snapshot below
  PathState snapshot_state = PathState::New;
  std::optional<std::pair<Candidate, Candidate>> snapshot_selected;
  bool snapshot_controlling = false;

  Impl(asio::any_io_executor ex, bool controlling, IceConfig cfg, Credentials local)
      : strand(asio::make_strand(ex)),
        config(std::move(cfg)),
        agent(controlling, with_policy(config), std::move(local)),
        timer(strand),
        snapshot_controlling(controlling) {}

  ~Impl() {
    // sodium_memzero is used because the compiler may drop an ordinary clearing of memory that is
    // about to be freed.
    for (auto& server : config.servers) sodium_memzero(server.credential.data(), server.credential.size());
  }

  static AgentSettings with_policy(const IceConfig& c) {
    // The transport policy overrides whatever relay_only value the caller put into the agent
    // settings.
    AgentSettings s = c.agent;
    s.relay_only = c.policy == TransportPolicy::Relay;
    return s;
  }

  TimePoint now() const { return Clock::now(); }

  void announce(const Candidate& c) {
    LOG_DEBUG(kLog, "local candidate {}", c.to_string());
    if (candidate_handler) candidate_handler(c.to_string());
  }

  // --- gathering ---------------------------------------------------------

  void gather() {
    // Gathering happens once; a second call, or one after close, does nothing.
    if (gathering_started || closed) return;
    gathering_started = true;
    std::uint16_t pref = 65535;
    for (const auto& a : host_addresses()) {
      if (config.address_filter && !config.address_filter(a)) continue;
      auto h = std::make_unique<Host>(strand);
      boost::system::error_code ec;
      // Port 0 lets the system choose a free port, which local_endpoint() reads back below.
      const Endpoint bind_to(a, 0);
      h->socket.open(bind_to.protocol(), ec);
      // Each address has its own socket, so an IPv6 one must not take IPv4 traffic as well.
      if (!ec && a.is_v6()) h->socket.set_option(asio::ip::v6_only(true), ec);
      if (!ec) h->socket.bind(bind_to, ec);
      // send_host() sends synchronously on the strand. On a blocking socket a full send buffer
      // would stall every handler.
      if (!ec) h->socket.non_blocking(true, ec);
      if (!ec) {
        // Data channels send bursts of up to a megabyte; default UDP buffers
        // would drop most of one at the receiver. The kernel may cap the size.
        boost::system::error_code ignored;
        h->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
        h->socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
      }
      // An address that cannot be bound is skipped before it is added to hosts, so indexes and
      // preferences stay without gaps.
      if (ec) {
        LOG_DEBUG(kLog, "no host socket on {}: {}", a.to_string(), ec.message());
        continue;
      }
      h->local = h->socket.local_endpoint(ec);
      const int base = static_cast<int>(hosts.size());
      Candidate c;
      c.type = CandidateType::Host;
      c.address = h->local;
      c.priority = candidate_priority(CandidateType::Host, pref);
      c.foundation = foundation_of("host", a, "");
      hosts.push_back(std::move(h));
      // The host must already be in the vector, since receive() looks it up by index.
      receive(static_cast<std::size_t>(base));
      if (agent.add_local_candidate(base, c, c.address, now())) announce(c);
      // Earlier addresses are preferred: the first socket gets 65535, the second 65534, and so on,
      // never below 1. add_reflexive() derives the same number from the index.
      if (pref > 1) --pref;
    }
    for (const auto& server : config.servers)
      for (const auto& url : server.urls) start_server(url, server.username, server.credential);
    // With no server to wait for, this ends gathering at once. Otherwise the last server to finish
    // does it.
    maybe_end_gathering();
    pump();
  }

  void start_server(const std::string& url, const std::string& user, const std::string& pass) {
    auto u = parse_server_url(url);
    if (!u) {
      LOG_WARN(kLog, "ICE server {} is not usable", url);
      return;
    }
    const bool turn = u->scheme == "turn" || u->scheme == "turns";
    // Under the relay policy a STUN server has nothing to offer, so it is not contacted.
    if (config.policy == TransportPolicy::Relay && !turn) return;
    if (u->scheme != "stun" && u->scheme != "turn" && u->scheme != "turns" && u->scheme != "stuns") return;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(u->host, ec);
    if (!ec) {
      use_server(*u, url, user, pass, {literal});
      return;
    }
    if (!config.blocking_executor) {
      LOG_WARN(kLog, "cannot resolve ICE server {}: no resolver", url);
      return;
    }
    // The lookup itself counts as pending; otherwise gathering could end before the server's
    // addresses are known.
    ++pending_servers;
    auto self = shared_from_this();
    // getaddrinfo blocks, so it runs on the other executor and touches only captured copies. The
    // result is posted back to the strand before any state is used.
    asio::post(*config.blocking_executor, [self, u = *u, url, user, pass] {
      std::vector<asio::ip::address> found;
      std::string error;
      addrinfo hints{};
      // Without a socket type getaddrinfo returns the same address once for each type.
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(u.host.c_str(), nullptr, &hints, &res);
      if (rc != 0) {
        error = ::gai_strerror(rc);
      } else {
        for (addrinfo* r = res; r; r = r->ai_next) {
          Endpoint e;
          // The system's address structure is copied straight into the endpoint, so one that would
          // not fit is left out.
          if (r->ai_addrlen <= e.capacity()) {
            std::memcpy(e.data(), r->ai_addr, r->ai_addrlen);
            found.push_back(e.address());
          }
        }
        ::freeaddrinfo(res);
      }
      asio::post(self->strand, [self, u, url, user, pass, found, error] {
        // The lookup's count is given back before use_server() adds one for each query or
        // allocation. The check for the end comes only after that, so a brief zero between the two
        // does no harm.
        --self->pending_servers;
        if (!error.empty()) LOG_WARN(kLog, "cannot resolve ICE server {}: {}", url, error);
        if (!self->closed) self->use_server(u, url, user, pass, found);
        self->maybe_end_gathering();
        self->pump();
      });
    });
  }

  void use_server(const ServerUrl& u, const std::string& url, const std::string& user, const std::string& pass,
                  const std::vector<asio::ip::address>& addresses) {
    for (std::size_t hi = 0; hi < hosts.size(); ++hi) {
      const auto& local = hosts[hi]->local.address();
      // The server of this host's family (first in resolver order); link-local
      // and loopback hosts reach only servers of their own kind.
      std::optional<asio::ip::address> target;
      for (const auto& a : addresses)
        if (a.is_v4() == local.is_v4() && a.is_loopback() == local.is_loopback() &&
            (!a.is_v6() || a.to_v6().is_link_local() == local.to_v6().is_link_local())) {
          target = a;
          break;
        }
      if (!target) continue;
      const Endpoint server(*target, u.port);
      if (u.scheme == "stun") {
        stun::BindingSettings s;
        s.interval = std::chrono::milliseconds(500);
        s.timeout = config.server_timeout;
        s.receive_buffer = 1500;
        queries.push_back(Query{hi, stun::BindingTransaction(server, s), url});
        Bytes req = queries.back().tx.start(now());
        send_host(hi, server, req);
        ++pending_servers;
      } else if (u.scheme == "turn" || u.scheme == "turns") {
        auto r = std::make_unique<Relay>();
        r->url = url;
        r->family_host = hi;
        const bool tls = u.scheme == "turns";
        stun::TurnSettings ts;
        ts.allocate_timeout = config.server_timeout;
        ts.stream_timeout = config.server_timeout;
        r->alloc = std::make_unique<stun::TurnAllocation>(server, user, pass, tls, ts);
        ++pending_servers;
        if (tls) {
          r->tls = std::make_shared<TlsLink>();
          // The relay is stored first because connect_tls() finds it by index.
          relays.push_back(std::move(r));
          connect_tls(relays.size() - 1, hi, server, u.host);
        } else {
          r->host = hi;
          relays.push_back(std::move(r));
        }
        // Starting does not need a finished TLS connection: pump() queues the messages on the
        // link, and tls_write() holds them until the handshake is done.
        relays.back()->alloc->start(now());
      }
      // "stuns:" would map a TCP connection, which says nothing about the UDP
      // sockets' addresses; it gives no candidate.
    }
  }

  void maybe_end_gathering() {
    // Safe to call after any step: it acts only when gathering has started, nothing is pending and
    // the end was not yet reported. The handler then gets nullopt, once, as the sign that no more
    // candidates follow.
    if (gathering_ended || !gathering_started || pending_servers > 0) return;
    gathering_ended = true;
    agent.local_gathering_done(now());
    LOG_DEBUG(kLog, "end of gathering");
    if (candidate_handler) candidate_handler(std::nullopt);
  }

  void server_done() {
    if (pending_servers > 0) --pending_servers;
    maybe_end_gathering();
  }

  // --- TLS links for "turns:" --------------------------------------------

  void connect_tls(std::size_t ri, std::size_t hi, const Endpoint& server, const std::string& name) {
    // The caller's TLS configuration is used directly. The built-in one is loaded on the blocking
    // executor, or right here on the strand if there is none.
    if (config.tls) return connect_tls_with(ri, hi, server, name, config.tls);
    // The built-in TLS reads its root files: that is blocking work.
    auto load = [] {
      auto c = verifier::builtin_tls_client_config(false);
      return c ? *c : platform::apple::TlsClientConfigPtr{};
    };
    if (!config.blocking_executor) return connect_tls_with(ri, hi, server, name, load());
    auto self = shared_from_this();
    asio::post(*config.blocking_executor, [self, ri, hi, server, name, load] {
      auto trust = load();
      asio::post(self->strand, [self, ri, hi, server, name, trust] {
        if (self->closed) return;
        self->connect_tls_with(ri, hi, server, name, trust);
      });
    });
  }

  void connect_tls_with(std::size_t ri, std::size_t hi, const Endpoint& server, const std::string& name,
                        const platform::apple::TlsClientConfigPtr& trust) {
    auto link = relays[ri]->tls;
    if (!trust || !trust->apply(link->ctx.native_handle())) {
      tls_failed(ri, "no TLS configuration");
      return;
    }
    // Created only after the context is configured, since an SSL object takes over the context's
    // settings when it is made.
    link->stream.emplace(strand, link->ctx);
    auto& sock = link->stream->next_layer();
    boost::system::error_code ec;
    // Binding to the host's address makes the connection leave from the interface this relay was
    // chosen for.
    const tcp::endpoint local(hosts[hi]->local.address(), 0);
    sock.open(local.protocol(), ec);
    if (!ec) sock.bind(local, ec);
    // The check uses the host name from the URL, not the address it resolved to.
    if (ec || !trust->apply(link->stream->native_handle(), name)) {
      tls_failed(ri, ec ? ec.message() : "cannot configure TLS");
      return;
    }
    auto self = shared_from_this();
    sock.async_connect(tcp::endpoint(server.address(), server.port()), [self, ri, link](boost::system::error_code ec) {
      // Closing the socket completes pending operations with an error. Checking dead first keeps
      // such a late completion from reporting a second failure.
      if (link->dead) return;
      if (ec) return self->tls_failed(ri, ec.message());
      link->stream->async_handshake(asio::ssl::stream_base::client, [self, ri, link](boost::system::error_code ec) {
        if (link->dead) return;
        if (ec) return self->tls_failed(ri, ssl_text(ec));
        // From here on tls_write() lets data through, so the messages queued during the handshake
        // are sent now.
        link->connected = true;
        self->tls_read(ri);
        self->tls_write(link);
      });
    });
  }

  static std::string ssl_text(const boost::system::error_code& ec) {
    std::string s = ec.message();
    // OpenSSL's reason code is unpacked so that a rejected certificate always gives the same plain
    // text in the log.
    if (ec.category() == asio::error::get_ssl_category()) {
      const long v = static_cast<long>(ERR_GET_REASON(static_cast<unsigned long>(ec.value())));
      if (v == SSL_R_CERTIFICATE_VERIFY_FAILED) s = "certificate verify failed";
    }
    return s;
  }

  // Ends a link after an error at any stage. If the server was still pending it is counted as
  // finished, so an unreachable server cannot hold up the end of gathering. After an allocation
  // the loss is only logged.
  void tls_failed(std::size_t ri, const std::string& why) {
    Relay& r = *relays[ri];
    if (r.tls) {
      r.tls->dead = true;
      if (r.tls->stream) {
        boost::system::error_code ec;
        r.tls->stream->next_layer().close(ec);
      }
    }
    if (!r.done) {
      LOG_WARN(kLog, "TURN server {} unreachable over TLS: {}", r.url, why);
      r.done = true;
      server_done();
    } else if (r.allocated) {
      LOG_WARN(kLog, "TURN server {} closed the TLS connection: {}", r.url, why);
    }
    pump();
  }

  void tls_read(std::size_t ri) {
    auto link = relays[ri]->tls;
    auto self = shared_from_this();
    link->stream->async_read_some(asio::buffer(link->buffer), [self, ri, link](boost::system::error_code ec, std::size_t n) {
      if (link->dead) return;
      if (ec) return self->tls_failed(ri, ssl_text(ec));
      // TCP keeps no message borders: one read may hold part of a message or several. The framer
      // stores the bytes and gives out whole messages until it needs more.
      link->framer.push(stun::ByteView(link->buffer.data(), n));
      while (auto m = link->framer.next()) self->relays[ri]->alloc->on_server_message(*m, self->now());
      if (link->framer.broken()) return self->tls_failed(ri, "the stream does not frame");
      self->pump();
      self->tls_read(ri);
    });
  }

  void tls_write(const std::shared_ptr<TlsLink>& link) {
    // Only one write may run on a TLS stream at a time. Further messages wait in the queue, and
    // the completion handler calls this again for the next one.
    if (!link->connected || link->writing || link->writes.empty() || link->dead) return;
    link->writing = true;
    auto self = shared_from_this();
    asio::async_write(*link->stream, asio::buffer(link->writes.front()),
                      [self, link](boost::system::error_code ec, std::size_t) {
                        link->writing = false;
                        if (ec || link->dead) return;
                        link->writes.pop_front();
                        // close() left this link open to empty its queue; the last completed write
                        // closes it.
                        if (link->close_when_written && link->writes.empty()) return shut(link);
                        self->tls_write(link);
                      });
  }

  // --- sockets -------------------------------------------------------------

  void send_host(std::size_t hi, Endpoint to, stun::ByteView bytes) {
    if (hi >= hosts.size()) return;
    auto& h = *hosts[hi];
    // A link-local peer is reached through the host socket's own interface.
    if (to.address().is_v6() && to.address().to_v6().is_link_local() && to.address().to_v6().scope_id() == 0 &&
        h.local.address().is_v6()) {
      auto v6 = to.address().to_v6();
      v6.scope_id(h.local.address().to_v6().scope_id());
      to.address(v6);
    }
    boost::system::error_code ec;
    // Best effort, as UDP is: a datagram that does not fit the send buffer is dropped without a
    // log line, and other errors are only traced.
    h.socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    if (ec && ec != asio::error::would_block) LOG_TRACE(kLog, "send to {} failed: {}", stun::endpoint_text(to), ec.message());
  }

  void receive(std::size_t hi) {
    auto self = shared_from_this();
    auto& h = *hosts[hi];
    h.socket.async_receive_from(asio::buffer(h.buffer), h.from, [self, hi](boost::system::error_code ec, std::size_t n) {
      // Close ends the receive loop. Any other error loses that one datagram, and the loop goes
      // on.
      if (self->closed || ec == asio::error::operation_aborted) return;
      auto& h = *self->hosts[hi];
      if (!ec) self->on_host_datagram(hi, h.from, stun::ByteView(h.buffer.data(), n));
      self->pump();
      // The next receive starts only after the datagram has been handled, because it reuses the
      // same buffer and sender address.
      self->receive(hi);
    });
  }

  void on_host_datagram(std::size_t hi, const Endpoint& from, stun::ByteView bytes) {
    // Servers and peers share one socket, so replies are sorted out here. A datagram belongs to a
    // query if server and transaction id match, then to a relay if it came from that relay's
    // server; everything else is the agent's. The id check lets one address act as both STUN and
    // TURN server.
    if (stun::looks_like_stun(bytes) || stun::read_channel_data(bytes)) {
      for (auto& q : queries) {
        if (q.done || q.host != hi || q.tx.server() != from) continue;
        auto m = stun::decode(bytes);
        if (!m || m->transaction_id != q.tx.transaction_id()) continue;
        q.tx.on_datagram(from, bytes);
        finish_query(q);
        return;
      }
      for (auto& r : relays)
        if (r->host && *r->host == hi && r->alloc->server() == from) {
          r->alloc->on_server_message(bytes, now());
          return;
        }
    }
    agent.on_datagram(static_cast<int>(hi), from, bytes, now());
  }

  void finish_query(Query& q) {
    // Called after a matching reply and again for every query at the end of pump(), which is how
    // timed-out queries are noticed. The done flag makes the repeated calls harmless.
    if (!q.tx.done() || q.done) return;
    q.done = true;
    const auto& r = *q.tx.result();
    if (r) {
      add_reflexive(q.host, *r, q.url);
    } else {
      LOG_WARN(kLog, "STUN server {} gave no address for {}: {}", q.url, stun::endpoint_text(hosts[q.host]->local),
               r.error().text());
    }
    server_done();
  }

  void add_reflexive(std::size_t hi, const Endpoint& mapped, const std::string& url) {
    // Checks for this candidate leave from the host socket, so that socket's address is both the
    // base and the related address.
    const Endpoint base = hosts[hi]->local;
    Candidate c;
    c.type = CandidateType::ServerReflexive;
    c.address = mapped;
    c.related = base;
    c.priority = candidate_priority(CandidateType::ServerReflexive,
                                    static_cast<std::uint16_t>(65535 - std::min<std::size_t>(hi, 65534)));
    c.foundation = foundation_of("srflx", base.address(), url);
    if (agent.add_local_candidate(static_cast<int>(hi), c, base, now())) announce(c);
  }

  // --- the core loop -------------------------------------------------------

  void pump() {
    // One side's output can be the other's input: an agent packet for a relay makes the allocation
    // produce a message to its server, and relayed data makes the agent produce answers. The loop
    // therefore repeats until a full round finds nothing.
    bool more = true;
    while (more) {
      more = false;
      for (std::size_t ri = 0; ri < relays.size(); ++ri) {
        Relay& r = *relays[ri];
        while (auto b = r.alloc->poll_transmit()) {
          more = true;
          if (r.host) {
            send_host(*r.host, r.alloc->server(), *b);
          } else if (r.tls && !r.tls->dead) {
            r.tls->writes.push_back(std::move(*b));
            tls_write(r.tls);
          }
        }
        while (auto e = r.alloc->poll_event()) {
          more = true;
          on_turn_event(ri, *e);
        }
      }
      while (auto t = agent.poll_transmit()) {
        more = true;
        // For example, base 1002 sends through relays[2], which wraps the bytes for its server;
        // base 2 sends directly from hosts[2].
        if (t->base >= kRelayBase) {
          const auto ri = static_cast<std::size_t>(t->base - kRelayBase);
          if (ri < relays.size()) relays[ri]->alloc->send_to(t->to, t->bytes, now());
        } else {
          send_host(static_cast<std::size_t>(t->base), t->to, t->bytes);
        }
      }
      while (auto e = agent.poll_event()) {
        more = true;
        on_agent_event(*e);
      }
    }
    for (auto& q : queries) finish_query(q);
    arm();
  }

  void on_turn_event(std::size_t ri, const stun::TurnEvent& e) {
    Relay& r = *relays[ri];
    if (auto* a = std::get_if<stun::TurnAllocated>(&e)) {
      r.allocated = true;
      Candidate c;
      c.type = CandidateType::Relay;
      c.address = a->relayed;
      c.related = a->mapped;
      c.priority = candidate_priority(CandidateType::Relay,
                                      static_cast<std::uint16_t>(65535 - std::min<std::size_t>(r.family_host, 65534)));
      c.foundation = foundation_of("relay", a->relayed.address(), r.url);
      // The relayed address is its own base, and the offset base number brings the agent's packets
      // back to this allocation.
      if (agent.add_local_candidate(kRelayBase + static_cast<int>(ri), c, a->relayed, now())) announce(c);
      // A UDP allocation also shows how the host socket appears from outside, which saves a STUN
      // query. Over TLS the mapped address belongs to the TCP connection, and under the relay
      // policy it is not offered.
      if (r.host && config.policy == TransportPolicy::All) add_reflexive(*r.host, a->mapped, r.url);
      if (!r.done) {
        r.done = true;
        server_done();
      }
    } else if (auto* f = std::get_if<stun::TurnFailed>(&e)) {
      // Code 0 stands for no answer; any other value is the error the server sent.
      if (f->code)
        LOG_WARN(kLog, "TURN server {} refused the allocation: {} {}", r.url, f->code, f->reason);
      else
        LOG_WARN(kLog, "TURN server {} did not answer the allocation", r.url);
      if (!r.done) {
        r.done = true;
        server_done();
      }
    } else if (auto* d = std::get_if<stun::TurnPeerData>(&e)) {
      // Data from a peer reaches the agent under the relay's base, just as if that relay were a
      // socket.
      agent.on_datagram(kRelayBase + static_cast<int>(ri), d->peer, d->bytes, now());
    } else if (auto* b = std::get_if<stun::TurnChannelBound>(&e)) {
      LOG_DEBUG(kLog, "TURN channel {} bound to {}", b->channel, stun::endpoint_text(b->peer));
    }
  }

  void on_agent_event(const AgentEvent& e) {
    if (auto* s = std::get_if<StateEvent>(&e)) {
      {
        // The lock covers only the copy. It is released before the handler runs, since a handler
        // that calls state() would otherwise lock the same mutex twice.
        std::lock_guard lock(mu);
        snapshot_state = s->state;
        snapshot_controlling = agent.controlling();
      }
      if (state_handler) state_handler(s->state);
    } else if (auto* sel = std::get_if<SelectedEvent>(&e)) {
      {
        std::lock_guard lock(mu);
        snapshot_selected = std::pair{sel->local, sel->remote};
        snapshot_controlling = agent.controlling();
      }
      // Once a relayed pair is selected, a channel is bound to the peer, as channel messages carry
      // a much smaller header than the default TURN indications.
      if (auto base = agent.selected_base(); base && *base >= kRelayBase)
        relays[static_cast<std::size_t>(*base - kRelayBase)]->alloc->bind_channel(*agent.selected_remote(), now());
    } else if (auto* d = std::get_if<DataEvent>(&e)) {
      if (receive_handler) {
        receive_handler(d->bytes);
      } else if (early_data.size() < kMaxEarlyData) {
        early_data.push_back(d->bytes);
      }
    }
  }

  void arm() {
    if (closed) return;
    // Finds the earliest deadline of agent, open queries and relays, so one timer serves them all.
    // With deadlines at 50, 20 and 500 ms it is set to 20 ms.
    std::optional<TimePoint> d = agent.next_deadline();
    auto take = [&](std::optional<TimePoint> t) {
      if (t && (!d || *t < *d)) d = t;
    };
    for (auto& q : queries)
      if (!q.done) take(q.tx.next_deadline());
    for (auto& r : relays) take(r->alloc->next_deadline());
    if (!d) {
      timer.cancel();
      return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then sees an error and returns.
    // Calling this after every pump() leaves one live wait.
    timer.expires_at(*d);
    auto self = shared_from_this();
    timer.async_wait([self](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->on_timer();
    });
  }

  void on_timer() {
    // One time is used for all, and each part decides for itself whether its deadline has passed,
    // so it does not matter whose deadline set the timer.
    const TimePoint t = now();
    for (auto& q : queries) {
      if (q.done) continue;
      if (auto again = q.tx.on_timer(t)) send_host(q.host, q.tx.server(), *again);
    }
    for (auto& r : relays) r->alloc->on_timer(t);
    agent.on_timer(t);
    pump();
  }

  void close() {
    if (closed) return;
    // The order matters: the agent and relays queue their last messages, pump() sends them, and
    // only then does closed stop the handlers and the sockets close.
    agent.close();
    for (auto& r : relays) r->alloc->close(now());
    // The Refresh of lifetime 0 goes out before the sockets close.
    pump();
    closed = true;
    timer.cancel();
    boost::system::error_code ec;
    for (auto& h : hosts) h->socket.close(ec);
    for (auto& r : relays) {
      if (!r->tls) continue;
      auto link = r->tls;
      // The closing Refresh may still be on its way out: the link closes
      // once its queue is written.
      link->close_when_written = true;
      // A write in progress closes the link from its completion handler. With none running, the
      // queue is either empty or cannot be sent because the handshake never finished, so the link
      // closes at once.
      if (!link->writing) shut(link);
    }
  }

  static void shut(const std::shared_ptr<TlsLink>& link) {
    // Set before the socket closes, so handlers woken by the closing find the link dead.
    link->dead = true;
    if (!link->stream) return;
    boost::system::error_code ec;
    link->stream->next_layer().close(ec);
  }
};

std::shared_ptr<IceTransport> IceTransport::create(asio::any_io_executor executor, bool controlling, IceConfig config) {
  std::shared_ptr<IceTransport> t(new IceTransport());
  // The credentials must exist first: the agent receives a copy, and local_ keeps the transport's
  // own.
  t->local_ = random_credentials();
  t->impl_ = std::make_shared<Impl>(std::move(executor), controlling, std::move(config), t->local_);
  return t;
}

IceTransport::~IceTransport() {
  sodium_memzero(local_.pwd.data(), local_.pwd.size());
  // The posted close holds its own reference to the implementation, so the destructor neither
  // waits for the strand nor leaves it with a dangling pointer.
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->close(); });
}

// Replaces the handler on the strand. Candidates found while none was set are not repeated, so
// this has to come before gather().
void IceTransport::on_local_candidate(CandidateHandler handler) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, handler = std::move(handler)]() mutable { impl->candidate_handler = std::move(handler); });
}

void IceTransport::gather() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] { impl->gather(); });
}

void IceTransport::set_remote_credentials(Credentials remote) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, remote = std::move(remote)]() mutable {
    impl->agent.set_remote_credentials(std::move(remote), impl->now());
    impl->pump();
  });
}

// The text is parsed on the caller's thread, so a bad one is reported by the return value. Success
// means it was accepted for posting; the agent sees it later on the strand.
Result<void> IceTransport::add_remote_candidate(const std::string& text) {
  auto c = read_remote_candidate(text);
  if (!c) return std::unexpected(c.error());
  // A valid result without a candidate means there is nothing to add, which is not an error.
  if (!*c) return {};
  auto impl = impl_;
  asio::post(impl->strand, [impl, cand = **c] {
    impl->agent.add_remote_candidate(cand, impl->now());
    impl->pump();
  });
  return {};
}

// Gives the pair last selected, or nullopt if there has been none. It is not cleared on disconnect
// or close, so read it together with state().
std::optional<std::pair<Candidate, Candidate>> IceTransport::selected_pair() const {
  std::lock_guard lock(impl_->mu);
  return impl_->snapshot_selected;
}

bool IceTransport::controlling() const {
  std::lock_guard lock(impl_->mu);
  return impl_->snapshot_controlling;
}

asio::any_io_executor IceTransport::executor() const { return impl_->strand; }

PathState IceTransport::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->snapshot_state;
}

void IceTransport::send(std::span<const std::uint8_t> datagram) {
  auto impl = impl_;
  // The bytes are copied because the caller's span may be gone by the time the strand runs this.
  asio::post(impl->strand, [impl, bytes = Bytes(datagram.begin(), datagram.end())] {
    if (impl->closed) return;
    impl->agent.send(bytes);
    impl->pump();
  });
}

void IceTransport::on_receive(ReceiveHandler handler) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, handler = std::move(handler)]() mutable {
    impl->receive_handler = std::move(handler);
    // Kept datagrams are handed over in order of arrival before this handler returns, so none
    // received later can overtake them. An empty handler leaves them queued.
    while (impl->receive_handler && !impl->early_data.empty()) {
      Bytes b = std::move(impl->early_data.front());
      impl->early_data.pop_front();
      impl->receive_handler(b);
    }
  });
}

void IceTransport::on_state(StateHandler handler) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, handler = std::move(handler)]() mutable {
    impl->state_handler = std::move(handler);
    // The new handler hears the current state at once, and as this runs on the strand, no change
    // can slip in between setting it and this call.
    if (impl->state_handler) impl->state_handler(impl->agent.state());
  });
}

void IceTransport::close() {
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    // Read before closing, so that only the call that really closes the transport writes the
    // snapshot. From then on state() returns Closed.
    const bool was_open = !impl->closed;
    impl->close();
    if (was_open) {
      {
        std::lock_guard lock(impl->mu);
        impl->snapshot_state = PathState::Closed;
      }
    }
  });
}

}  // namespace zvk_common::webrtc::stack::ice
