/*
 * Joins the ICE, DTLS and SCTP transports and the SDP code into a peer connection that carries
 * data channels. A shared Core holds the state; the asynchronous operations run on its strand and
 * use its mutex, and transport callbacks are posted to that strand before they touch it. Handlers
 * for states, candidates, channels and opening go through one queue and run in turn. An offer,
 * ours or the peer's, creates the transports, setting a local description starts gathering, and
 * the description that brings signaling to Stable starts the DTLS and SCTP session. Closing tells
 * the peer first and shuts the sockets 20 ms later.
 */
#include "libs/zvk_common/src/webrtc/stack/peer_connection/peer_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <deque>
#include <limits>
#include <mutex>

#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/stack/dtls/certificate.h"
#include "libs/zvk_common/src/webrtc/stack/dtls/transport.h"
#include "libs/zvk_common/src/webrtc/stack/ice/ice_transport.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/sctp_transport.h"
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

namespace zvk_common::webrtc::stack::peer_connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zvk_common::webrtc::stack::peer_connection";

// Host names of ICE servers are resolved here, off the network strands.
asio::any_io_executor resolver_executor() {
  // Allocated once and never deleted, because the pool's destructor would join its thread at exit
  // and could wait there for a slow lookup. The single thread is shared by all peer connections,
  // so lookups run one after another.
  static asio::thread_pool& pool = *new asio::thread_pool(1);
  return pool.get_executor();
}

Result<ice::IceServer> check_server(const IceServer& s) {
  ice::IceServer out{{}, s.username, s.credential};
  for (const auto& url : s.urls) {
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    bool known = scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns";
    // Without a colon the scheme is empty and therefore unknown, so the length test is not reached
    // with colon at npos. "turn:" fails because nothing follows the colon; "stun:h" passes, as the
    // host and port are not examined here.
    if (!known || colon + 1 >= url.size()) return fail("invalid ICE server URL: " + url);
    // Only TURN entries need both values; a STUN entry may leave them empty. The first bad URL
    // rejects the whole server entry.
    if ((scheme == "turn" || scheme == "turns") && (s.username.empty() || s.credential.empty()))
      return fail(fmt::format("TURN server {} needs a username and a credential", url));
    out.urls.push_back(url);
  }
  return out;
}

class TextCandidate final : public IceCandidate {
 public:
  explicit TextCandidate(std::string t) : text_(std::move(t)) {}
  Result<std::string> text() const override { return text_; }

 private:
  std::string text_;
};

// The ICE path as DTLS sees it, with its state also reported to the peer
// connection: a path has one state handler, and DTLS takes it.
class PathTap final : public ice::DatagramPath, public std::enable_shared_from_this<PathTap> {
 public:
  PathTap(std::shared_ptr<ice::IceTransport> ice, std::function<void(ice::PathState)> observer)
      : ice_(std::move(ice)), observer_(std::move(observer)) {}
  asio::any_io_executor executor() const override { return ice_->executor(); }
  ice::PathState state() const override { return ice_->state(); }
  void send(std::span<const std::uint8_t> d) override { ice_->send(d); }
  void on_receive(ReceiveHandler h) override { ice_->on_receive(std::move(h)); }
  // Puts the one handler on the ICE transport, so the observer hears nothing until DTLS calls
  // this. The inner handler is stored first, so that a state reported right after the installation
  // already finds it.
  void on_state(StateHandler h) override {
    {
      std::lock_guard lock(mutex_);
      inner_ = std::move(h);
    }
    // The tap owns the ICE transport, which will hold this lambda. A strong pointer here would
    // close a cycle and keep both alive.
    std::weak_ptr<PathTap> weak = weak_from_this();
    ice_->on_state([weak](ice::PathState s) {
      auto t = weak.lock();
      if (!t) return;
      // The inner handler is copied under the lock and called after it, so a handler that sets a
      // new one does not block on the same mutex.
      StateHandler inner;
      {
        std::lock_guard lock(t->mutex_);
        inner = t->inner_;
      }
      // The peer connection hears of the state before DTLS reacts to it.
      if (t->observer_) t->observer_(s);
      if (inner) inner(s);
    });
  }
  void close() override { ice_->close(); }

 private:
  std::shared_ptr<ice::IceTransport> ice_;
  std::function<void(ice::PathState)> observer_;
  // Guards inner_ alone; the other two members are set in the constructor and do not change.
  std::mutex mutex_;
  StateHandler inner_;
};

struct Core;

// State shared between a DataChannelImpl and the Core's list. The pointer back to the Core is
// weak, because the Core holds its channels and a strong one would form a cycle. The mutex covers
// the fields that change once the channel is shared; the label, the init values and the detach
// flag are set before that.
struct ChannelCore {
  std::weak_ptr<Core> pc;
  std::string label;
  DataChannelInit init;
  bool detach_enabled = false;
  mutable std::mutex mutex;
  DataChannelState state = DataChannelState::Connecting;
  // Null until the channel has opened, so code that closes or describes a channel has to test it.
  sctp::SctpChannelPtr sctp;
  std::uint64_t remote_max = 0;  // 0: no limit
  std::shared_ptr<const DataChannel::OpenHandler> open_handler;
  // Made by the first detach() and handed out again by later ones.
  RawChannelPtr raw;
};

class RawImpl final : public RawChannel {
 public:
  RawImpl(sctp::SctpChannelPtr c, std::uint64_t remote_max) : channel_(std::move(c)), remote_max_(remote_max) {}

  // Delivers one whole message per call. A message left over from an earlier call with too small a
  // buffer comes first. The lock is released before the co_await, since a suspended coroutine may
  // resume on another thread.
  Task<Result<std::optional<std::size_t>>> read(std::span<std::uint8_t> buffer) override {
    std::optional<sctp::ChannelMessage> m;
    {
      std::lock_guard lock(mutex_);
      if (pending_) m = std::move(pending_);
      // Moving from an optional leaves it engaged, so without the reset the emptied message would
      // be delivered a second time.
      pending_.reset();
    }
    if (!m) {
      auto r = co_await channel_->read();
      if (!r) co_return fail(r.error().message);
      // No message at all is passed on as success without a size, which keeps it distinct from an
      // empty message, whose size is 0.
      if (!*r) co_return std::optional<std::size_t>{};
      m = std::move(**r);
    }
    // For example, a 1500-byte message read into 1024 bytes fails with both sizes in the text, and
    // the next read with 2000 bytes returns all 1500.
    if (m->data.size() > buffer.size()) {
      auto n = m->data.size();
      std::lock_guard lock(mutex_);
      pending_ = std::move(m);  // never cut: it stays for a larger buffer
      co_return fail(fmt::format("message of {} bytes does not fit a {}-byte buffer", n, buffer.size()));
    }
    std::copy(m->data.begin(), m->data.end(), buffer.begin());
    co_return std::optional<std::size_t>(m->data.size());
  }

  Task<Result<void>> write(std::span<const std::uint8_t> message) override {
    // A message exactly as long as the peer's limit still goes out; a limit of 0 switches the
    // check off.
    if (remote_max_ != 0 && message.size() > remote_max_)
      co_return fail(
          fmt::format("message of {} bytes is over the peer's max-message-size of {}", message.size(), remote_max_));
    auto r = co_await channel_->write(message, true);
    if (!r) co_return fail(r.error().message);
    co_return Result<void>{};
  }

 private:
  sctp::SctpChannelPtr channel_;
  std::uint64_t remote_max_;
  std::mutex mutex_;
  std::optional<sctp::ChannelMessage> pending_;
};

struct Core : std::enable_shared_from_this<Core> {
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  Settings settings;
  std::vector<ice::IceServer> servers;
  IceTransportPolicy policy = IceTransportPolicy::All;
  dtls::CertificatePtr certificate;
  // Read when the peer connection is made, so the association uses the
  // flag the set-up wrote before creating it, whenever the session starts.
  sctp::CongestionSettings congestion = sctp::current_congestion_settings();

  // Not recursive. recompute_locked, the two ensure_ methods and start_session expect the caller
  // to hold it, while enqueue, report, refresh, end_channels, remote_channel and shut take it
  // themselves and must be called without it.
  mutable std::mutex mutex;
  std::shared_ptr<const PeerConnection::StateHandler> state_handler;
  std::shared_ptr<const PeerConnection::DataChannelHandler> channel_handler;
  std::shared_ptr<const PeerConnection::CandidateHandler> candidate_handler;
  PeerConnectionState reported = PeerConnectionState::New;
  sdp::SignalingState signaling = sdp::SignalingState::Stable;
  bool negotiated = false;
  bool offerer = false;
  // Set by the first accepted local description and not cleared, so gathering starts once per
  // connection.
  bool gathering = false;
  std::optional<sdp::LocalSession> local_session;
  std::optional<sdp::RemoteSession> remote_session;
  std::shared_ptr<ice::IceTransport> ice;
  std::shared_ptr<PathTap> path;
  dtls::DtlsTransportPtr dtls;
  sctp::SctpTransportPtr sctp;
  ice::PathState ice_state = ice::PathState::New;
  bool sctp_up = false;
  bool closed = false;
  std::vector<std::shared_ptr<ChannelCore>> channels;

  std::deque<std::function<Task<void>()>> events;
  bool running = false;

  Core(asio::any_io_executor ex, Settings s) : executor(ex), strand(asio::make_strand(ex)), settings(std::move(s)) {}

  // Appends a handler call and starts a runner only if none is active. With two events in a row,
  // the first starts the coroutine and the second just joins the queue, so handlers keep their
  // order and do not overlap.
  void enqueue(std::function<Task<void>()> event) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      if (!running) start = running = true;
    }
    // Spawned after the lock is released. The runner holds the Core itself, so events already
    // queued are still delivered when the last outside owner has gone.
    if (start) asio::co_spawn(strand, run_events(shared_from_this()), [](std::exception_ptr) {});
  }

  // Static, with the Core as a parameter, because the parameter lives in the coroutine frame and
  // keeps the object alive across each suspension.
  static Task<void> run_events(std::shared_ptr<Core> self) {
    for (;;) {
      std::function<Task<void>()> next;
      {
        std::lock_guard lock(self->mutex);
        // The empty test and the clearing of the flag share one lock. If they were apart, an event
        // added between them would see a runner that is about to leave and would stay in the
        // queue.
        if (self->events.empty()) {
          self->running = false;
          co_return;
        }
        next = std::move(self->events.front());
        self->events.pop_front();
      }
      try {
        // The captures of a coroutine lambda live in the function object and not in the coroutine,
        // so next has to outlast the awaited task. Its scope is the loop body for that reason.
        auto task = next();
        co_await std::move(task);
      } catch (const std::exception& e) {
        // A throwing handler costs only its own event; the loop goes on with the next one.
        LOG_DEBUG(kTarget, "peer connection handler failed: {}", e.what());
      }
    }
  }

  // Called with the lock held; reports a changed state.
  void recompute_locked(std::vector<PeerConnectionState>& out) {
    // The first matching case wins, so Closed covers a failure and a failure covers Disconnected.
    // Connected needs both ICE and the association: with ICE connected and sctp_up still false the
    // result is Connecting. A created association also turns New into Connecting while ICE itself
    // is still New.
    PeerConnectionState s;
    bool dtls_failed = dtls && dtls->state() == dtls::DtlsState::Failed;
    if (closed)
      s = PeerConnectionState::Closed;
    else if (ice_state == ice::PathState::Failed || dtls_failed)
      s = PeerConnectionState::Failed;
    else if (ice_state == ice::PathState::Disconnected)
      s = PeerConnectionState::Disconnected;
    else if (ice_state == ice::PathState::Connected && sctp_up)
      s = PeerConnectionState::Connected;
    else if (ice_state == ice::PathState::New && !sctp)
      s = PeerConnectionState::New;
    else
      s = PeerConnectionState::Connecting;
    if (s == reported) return;
    // Closed is final, and only close() reaches it.
    if (reported == PeerConnectionState::Closed) return;
    reported = s;
    out.push_back(s);
  }

  // Each state is captured by value, so the handler sees the whole sequence even if the connection
  // has moved on by then. The handler is looked up when the event runs, so one that was set after
  // the change still receives it.
  void report(const std::vector<PeerConnectionState>& states) {
    for (auto s : states) {
      auto self = shared_from_this();
      enqueue([self, s]() -> Task<void> {
        std::shared_ptr<const PeerConnection::StateHandler> h;
        {
          std::lock_guard lock(self->mutex);
          h = self->state_handler;
        }
        if (h && *h) co_await (*h)(s);
      });
    }
  }

  void refresh() {
    std::vector<PeerConnectionState> out;
    {
      std::lock_guard lock(mutex);
      recompute_locked(out);
    }
    report(out);
  }

  void run_open(const std::shared_ptr<const DataChannel::OpenHandler>& h) {
    if (!h || !*h) return;
    enqueue([h]() -> Task<void> { co_await (*h)(); });
  }

  // The session our descriptions carry, made on first use; the ICE
  // transport exists by then.
  void ensure_local_session() {
    // The first call fixes the session id, credentials and fingerprint, and later descriptions
    // repeat them. The caller holds the lock.
    if (local_session) return;
    sdp::LocalSession l;
    l.session_id = sdp::random_session_id();
    l.ice_ufrag = ice->local_credentials().ufrag;
    l.ice_pwd = ice->local_credentials().pwd;
    l.fingerprint = certificate->fingerprint().text();
    l.max_message_size = settings.max_message_size;
    local_session = l;
  }

  // Called with the lock held. Only the first call has an effect, so the role comes from whoever
  // created the transports: true from create_offer, false from a remote offer.
  Result<void> ensure_transports(bool controlling) {
    if (ice) return {};
    ice::IceConfig cfg;
    cfg.servers = servers;
    cfg.policy = policy == IceTransportPolicy::Relay ? ice::TransportPolicy::Relay : ice::TransportPolicy::All;
    cfg.address_filter = settings.address_filter;
    cfg.agent = settings.agent;
    // The separate setting, when present, wins over the value inside the agent settings.
    if (settings.max_binding_requests) cfg.agent.max_binding_requests = *settings.max_binding_requests;
    cfg.server_timeout = settings.server_timeout;
    cfg.blocking_executor = resolver_executor();
    ice = ice::IceTransport::create(executor, controlling, std::move(cfg));
    // The Core owns the transports and they keep these handlers, so a strong pointer would be a
    // cycle. If the Core is gone, a late callback does nothing.
    std::weak_ptr<Core> weak = weak_from_this();
    // Transport handlers hop to our strand before they touch our lock: a
    // transport may call them under its own, and we call it under ours.
    ice->on_local_candidate([weak](std::optional<std::string> text) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand, [self, text] { self->local_candidate(text); });
    });
    path = std::make_shared<PathTap>(ice, [weak](ice::PathState s) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand, [self, s] {
        {
          // The inner block ends before refresh(), which takes the same mutex.
          std::lock_guard lock(self->mutex);
          self->ice_state = s;
        }
        self->refresh();
      });
    });
    // DTLS is given the tap and not the ICE transport, since it takes the path's only state
    // handler and the observer would otherwise be cut off.
    auto d = dtls::DtlsTransport::create(path, certificate);
    if (!d) return std::unexpected(d.error());
    dtls = *d;
    return {};
  }

  // Runs on the strand. A missing text becomes a null candidate, which tells the handler that
  // gathering has ended.
  void local_candidate(const std::optional<std::string>& text) {
      auto self = shared_from_this();
      IceCandidatePtr c = text ? std::make_shared<TextCandidate>(*text) : nullptr;
      self->enqueue([self, c]() -> Task<void> {
        std::shared_ptr<const PeerConnection::CandidateHandler> h;
        {
          std::lock_guard lock(self->mutex);
          h = self->candidate_handler;
        }
        if (h && *h) co_await (*h)(c);
      });
  }

  // Both descriptions are known: the association and the DTLS handshake.
  Result<void> start_session() {
    // Needs the lock held and remote_session set. Both callers check or store the session before
    // they come here.
    const auto& remote = *remote_session;
    auto fp = dtls::parse_fingerprint(remote.fingerprint_algorithm + " " + remote.fingerprint);
    if (!fp) return std::unexpected(fp.error());
    // An answerer is always the DTLS client. An offerer is the client only if the answer says
    // passive: an answer with an active setup makes this false, so we wait as the server. The same
    // flag goes to the association.
    bool client = offerer ? remote.setup == sdp::Setup::Passive : true;
    sctp::AssociationConfig cfg;
    cfg.congestion = congestion;
    cfg.remote_port = remote.sctp_port;
    cfg.max_message_size = static_cast<std::size_t>(settings.max_message_size);
    // The peer's 0 means no limit, so it becomes the largest size_t; passed on as it is, it would
    // read as a limit of zero bytes.
    cfg.remote_max_message_size = remote.max_message_size == 0 ? std::numeric_limits<std::size_t>::max()
                                                               : static_cast<std::size_t>(remote.max_message_size);
    sctp = sctp::SctpTransport::create(dtls, client, cfg);
    std::weak_ptr<Core> weak = weak_from_this();
    sctp->on_channel([weak](sctp::SctpChannelPtr c) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand, [self, c] { self->remote_channel(c); });
    });
    // Both handlers are in place before dtls->start(), so neither an early state nor an early
    // channel can be missed.
    sctp->on_state([weak](sctp::SctpState s, const std::string& reason) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand, [self, s, reason] {
        if (s == sctp::SctpState::Established) {
          // This guard ends with the branch, so refresh() below can lock again.
          std::lock_guard lock(self->mutex);
          self->sctp_up = true;
        } else if (s == sctp::SctpState::Closed) {
          LOG_DEBUG(kTarget, "association closed: {}", reason);
          self->end_channels();
        }
        self->refresh();
      });
    });
    dtls->start(client ? dtls::DtlsRole::Client : dtls::DtlsRole::Server, *fp);
    // Channels created before the session existed have been waiting in the list; later ones are
    // opened by create_data_channel, which then finds sctp set.
    for (auto& c : channels)
      if (!c->sctp) open_local(c);
    return {};
  }

  // Copies the list under the Core's mutex and then locks each channel by itself, so the two kinds
  // of lock are not held together.
  void end_channels() {
    std::vector<std::shared_ptr<ChannelCore>> cs;
    {
      std::lock_guard lock(mutex);
      cs = channels;
    }
    for (auto& c : cs) {
      std::lock_guard lock(c->mutex);
      c->state = DataChannelState::Closed;
    }
  }

  // Opens a channel in a coroutine of its own, so the caller does not wait for it. The captured
  // pointers keep the Core and the channel alive until the attempt has ended.
  void open_local(std::shared_ptr<ChannelCore> c) {
    auto self = shared_from_this();
    auto task = [self, c]() -> Task<void> {
      sctp::ChannelParams p;
      p.label = c->label;
      p.protocol = c->init.protocol;
      p.ordered = c->init.ordered;
      // Limits that were not asked for stay unset in the parameters.
      if (c->init.max_retransmits) p.max_retransmits = *c->init.max_retransmits;
      if (c->init.max_packet_lifetime_ms) p.max_packet_lifetime_ms = *c->init.max_packet_lifetime_ms;
      auto transport = self->sctp;
      auto r = co_await transport->open_channel(p);
      std::shared_ptr<const DataChannel::OpenHandler> h;
      {
        std::lock_guard lock(c->mutex);
        // The channel may have been closed while the open was pending. close() had no SCTP channel
        // to close at that time, so the one that has just arrived is closed here.
        if (!r || c->state != DataChannelState::Connecting) {
          if (!r) LOG_DEBUG(kTarget, "data channel {} did not open: {}", c->label, r.error().message);
          if (r) (*r)->close();
          c->state = DataChannelState::Closed;
          co_return;
        }
        c->sctp = *r;
        c->remote_max = self->remote_session->max_message_size;
        c->state = DataChannelState::Open;
        // Taken under the same lock that sets Open. A handler stored earlier is found here, and
        // one stored later sees Open in on_open() and is run from there, so it runs once either
        // way.
        h = c->open_handler;
      }
      self->run_open(h);
    };
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr) {});
  }

  void remote_channel(sctp::SctpChannelPtr s);

  // Closes everything at once; false when already closed.
  bool shut() {
    std::vector<std::shared_ptr<ChannelCore>> cs;
    sctp::SctpTransportPtr assoc;
    dtls::DtlsTransportPtr d;
    std::vector<PeerConnectionState> out;
    {
      // The flag and the snapshot are taken together, so only the first caller goes on. The
      // transports are called after the lock is released.
      std::lock_guard lock(mutex);
      if (closed) return false;
      closed = true;
      cs = channels;
      assoc = sctp;
      d = dtls;
      recompute_locked(out);
    }
    for (auto& c : cs) {
      sctp::SctpChannelPtr s;
      {
        std::lock_guard lock(c->mutex);
        // Marked before the SCTP channel is closed, so an open still in progress finds Closed and
        // drops its result.
        c->state = DataChannelState::Closed;
        s = c->sctp;
      }
      if (s) s->close();
    }
    // Before a session exists there is no association to abort, and DTLS is closed directly. The
    // ICE sockets stay open here; the callers close them after a delay so that these last messages
    // can leave.
    if (assoc)
      assoc->abort("peer connection closed");  // ABORT, then close_notify
    else if (d)
      d->close();
    // The Closed event goes through the queue like the others, and the event itself holds the
    // Core, so it is delivered even from the destructor.
    report(out);
    return true;
  }
};

// A handle on a ChannelCore. Dropping it does not close the channel, because the Core's list still
// holds the shared state.
class DataChannelImpl final : public DataChannel {
 public:
  explicit DataChannelImpl(std::shared_ptr<ChannelCore> c) : c_(std::move(c)) {}
  std::string label() const override { return c_->label; }
  std::string protocol() const override { return c_->init.protocol; }
  bool ordered() const override { return c_->init.ordered; }
  std::optional<std::uint16_t> max_packet_lifetime_ms() const override { return c_->init.max_packet_lifetime_ms; }
  std::optional<std::uint16_t> max_retransmits() const override { return c_->init.max_retransmits; }
  std::optional<std::uint16_t> id() const override {
    std::lock_guard lock(c_->mutex);
    if (!c_->sctp) return std::nullopt;
    return c_->sctp->id();
  }
  DataChannelState ready_state() const override {
    std::lock_guard lock(c_->mutex);
    // The SCTP channel can end without our state being told, so an open state is confirmed with
    // the channel itself.
    if (c_->state == DataChannelState::Open && c_->sctp && !c_->sctp->is_open()) return DataChannelState::Closed;
    return c_->state;
  }
  // Also works after the channel has opened: the handler is then queued at once. Storing it and
  // reading the state under one lock keeps it from being missed or run twice by open_local().
  void on_open(OpenHandler handler) override {
    auto h = std::make_shared<const OpenHandler>(std::move(handler));
    bool open;
    {
      std::lock_guard lock(c_->mutex);
      c_->open_handler = h;
      open = c_->state == DataChannelState::Open;
    }
    if (open)
      if (auto pc = c_->pc.lock()) pc->run_open(h);
  }
  Task<Result<RawChannelPtr>> detach() override {
    auto c = c_;
    if (!c->detach_enabled) co_return fail("data channel detaching is not enabled");
    std::lock_guard lock(c->mutex);
    if (c->state != DataChannelState::Open || !c->sctp) co_return fail("data channel is not open");
    // Repeated calls return the same object. A second RawImpl would not know of a message that the
    // first is keeping for a larger buffer.
    if (!c->raw) c->raw = std::make_shared<RawImpl>(c->sctp, c->remote_max);
    co_return c->raw;
  }
  Task<Result<void>> close() override {
    auto c = c_;
    sctp::SctpChannelPtr s;
    {
      std::lock_guard lock(c->mutex);
      if (c->state == DataChannelState::Closed) co_return Result<void>{};
      c->state = DataChannelState::Closed;
      // Null while the channel is still connecting; open_local() then sees Closed and closes the
      // channel that it receives.
      s = c->sctp;
    }
    if (s) s->close();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<ChannelCore> c_;
};

// Runs on the strand for a channel the peer opened. It starts out Open, so the handler can detach
// it straight away.
void Core::remote_channel(sctp::SctpChannelPtr s) {
  auto c = std::make_shared<ChannelCore>();
  c->pc = weak_from_this();
  const auto& p = s->params();
  c->label = p.label;
  c->init.protocol = p.protocol;
  c->init.ordered = p.ordered;
  // The public fields have 16 bits, so a larger value is cut to the maximum: 70000 becomes 65535
  // instead of wrapping to 4464.
  auto clamp = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
  if (p.max_retransmits) c->init.max_retransmits = clamp(*p.max_retransmits);
  if (p.max_packet_lifetime_ms) c->init.max_packet_lifetime_ms = clamp(*p.max_packet_lifetime_ms);
  c->detach_enabled = settings.detach;
  c->sctp = s;
  c->state = DataChannelState::Open;
  {
    std::lock_guard lock(mutex);
    // shut() has already taken its copy of the list, so a channel that arrives now would be closed
    // by no one else.
    if (closed) {
      s->close();
      return;
    }
    c->remote_max = remote_session ? remote_session->max_message_size : 0;
    channels.push_back(c);
  }
  DataChannelPtr channel = std::make_shared<DataChannelImpl>(c);
  auto self = shared_from_this();
  // An on_open handler set inside this callback finds the channel open and is queued behind it, so
  // it runs after the callback has finished.
  enqueue([self, channel]() -> Task<void> {
    std::shared_ptr<const PeerConnection::DataChannelHandler> h;
    {
      std::lock_guard lock(self->mutex);
      h = self->channel_handler;
    }
    if (h && *h) co_await (*h)(channel);
  });
}

class PeerConnectionImpl final : public PeerConnection {
 public:
  explicit PeerConnectionImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // A destructor cannot wait, so a timer closes the sockets. After an explicit close(), shut()
  // returns false and nothing is left to do.
  ~PeerConnectionImpl() override {
    if (core_->shut()) close_sockets_later(core_);
  }

  void on_state_change(StateHandler handler) override {
    // Held by shared pointer so that an event which is already running keeps the old handler alive
    // when a new one replaces it.
    auto h = std::make_shared<const StateHandler>(std::move(handler));
    std::lock_guard lock(core_->mutex);
    core_->state_handler = std::move(h);
  }
  void on_data_channel(DataChannelHandler handler) override {
    auto h = std::make_shared<const DataChannelHandler>(std::move(handler));
    std::lock_guard lock(core_->mutex);
    core_->channel_handler = std::move(h);
  }
  void on_ice_candidate(CandidateHandler handler) override {
    auto h = std::make_shared<const CandidateHandler>(std::move(handler));
    std::lock_guard lock(core_->mutex);
    core_->candidate_handler = std::move(h);
  }
  PeerConnectionState state() const override {
    std::lock_guard lock(core_->mutex);
    return core_->reported;
  }
  std::string pem() const { return core_->certificate->pem(); }

  Task<Result<DataChannelPtr>> create_data_channel(std::string label, DataChannelInit init) override {
    // The copy keeps the Core alive if the peer connection object is destroyed while the coroutine
    // is suspended.
    auto core = core_;
    auto body = [core, label, init]() -> Task<Result<DataChannelPtr>> {
      if (init.negotiated_id) co_return fail("negotiated data channels are not supported");
      auto c = std::make_shared<ChannelCore>();
      c->pc = core;
      c->label = label;
      c->init = init;
      c->detach_enabled = core->settings.detach;
      bool open_now;
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return fail("peer connection is closed");
        core->channels.push_back(c);
        // Decided under the same lock that adds the channel to the list. If the association exists
        // it is opened here, otherwise start_session() finds it in the list.
        open_now = core->sctp != nullptr;
      }
      if (open_now) core->open_local(c);
      co_return DataChannelPtr(std::make_shared<DataChannelImpl>(c));
    };
    // The body runs on the Core's strand, and the caller then resumes on its own executor with the
    // result.
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Task<Result<SessionDescription>> create_offer() override {
    auto core = core_;
    auto body = [core]() -> Task<Result<SessionDescription>> {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return fail("peer connection is closed");
      if (core->negotiated) co_return fail("renegotiation is not supported");
      if (core->signaling == sdp::SignalingState::HaveRemoteOffer)
        co_return fail("cannot create an offer in state have-remote-offer");
      // Remembered for the choice of the DTLS role. Signaling does not change here; it moves when
      // the offer is set as the local description.
      core->offerer = true;
      if (auto r = core->ensure_transports(true); !r) co_return std::unexpected(r.error());
      core->ensure_local_session();
      co_return SessionDescription{SdpType::Offer, sdp::write_offer(*core->local_session)};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Task<Result<SessionDescription>> create_answer() override {
    auto core = core_;
    auto body = [core]() -> Task<Result<SessionDescription>> {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return fail("peer connection is closed");
      // This state is reached only after a remote offer has been accepted, and that created the
      // ICE transport which ensure_local_session() reads.
      if (core->signaling != sdp::SignalingState::HaveRemoteOffer || !core->remote_session)
        co_return fail(fmt::format("cannot create an answer in state {}", sdp::signaling_state_name(core->signaling)));
      core->ensure_local_session();
      co_return SessionDescription{SdpType::Answer, sdp::write_answer(*core->local_session, *core->remote_session)};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // Only the type of the given description is used; its SDP text is not read, and the session
  // comes from the one stored by create_offer or create_answer.
  Task<Result<void>> set_local_description(SessionDescription d) override {
    auto core = core_;
    auto body = [core, d]() -> Task<Result<void>> {
      bool gather = false;
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return fail("peer connection is closed");
        // The next state is worked out first and stored last, so a failure on the way leaves the
        // signaling state as it was.
        auto next = sdp::check_local(core->signaling, core->negotiated, d.type);
        if (!next) co_return std::unexpected(next.error());
        if (!core->local_session || !core->ice) co_return fail("no local description was created");
        if (*next == sdp::SignalingState::Stable) {
          if (auto r = core->start_session(); !r) co_return std::unexpected(r.error());
          core->negotiated = true;
        }
        core->signaling = *next;
        gather = !core->gathering;
        core->gathering = true;
      }
      // Called after the lock has been released, and only for the first local description.
      if (gather) core->ice->gather();
      co_return Result<void>{};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Task<Result<void>> set_remote_description(SessionDescription d) override {
    auto core = core_;
    auto body = [core, d]() -> Task<Result<void>> {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return fail("peer connection is closed");
      auto next = sdp::check_remote(core->signaling, core->negotiated, d.type);
      if (!next) co_return std::unexpected(next.error());
      // Parsed before anything is changed, so unreadable SDP leaves the connection as it was.
      auto session = sdp::read_remote(d.type, d.sdp);
      if (!session) co_return std::unexpected(session.error());
      // An answer needs no transports made here, because the offer it replies to created them in
      // create_offer.
      if (d.type == SdpType::Offer) {
        if (auto r = core->ensure_transports(false); !r) co_return std::unexpected(r.error());
      }
      // Stored before start_session(), which takes the fingerprint, port and setup role from it.
      core->remote_session = *session;
      core->ice->set_remote_credentials({session->ice_ufrag, session->ice_pwd});
      for (const auto& c : session->candidates) {
        // One bad candidate in a description is logged and the rest are still added.
        // add_ice_candidate() differs and returns the error to its caller.
        if (auto r = core->ice->add_remote_candidate(c); !r)
          LOG_DEBUG(kTarget, "remote candidate skipped: {}", r.error().text());
      }
      if (*next == sdp::SignalingState::Stable) {
        if (auto r = core->start_session(); !r) co_return std::unexpected(r.error());
        core->negotiated = true;
      }
      core->signaling = *next;
      co_return Result<void>{};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Task<Result<void>> add_ice_candidate(std::optional<std::string> candidate) override {
    auto core = core_;
    auto body = [core, candidate]() -> Task<Result<void>> {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return fail("peer connection is closed");
      // Candidates that arrive ahead of the remote description are refused and not stored, so the
      // caller has to hold them back.
      if (!core->ice || !core->remote_session) co_return fail("no remote description");
      if (!candidate) co_return Result<void>{};  // the end: nothing more to wait for
      auto r = core->ice->add_remote_candidate(*candidate);
      if (!r) co_return std::unexpected(r.error());
      co_return Result<void>{};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  Task<Result<void>> close() override {
    auto core = core_;
    auto body = [core]() -> Task<Result<void>> {
      // A second close() returns at once and does not wait for the first one's delay.
      if (!core->shut()) co_return Result<void>{};
      // Let the ABORT and close_notify leave before the sockets go.
      asio::steady_timer t(core->strand, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      // Null when no offer or answer was ever begun, as the transport is created only then.
      if (core->ice) core->ice->close();
      co_return Result<void>{};
    };
    auto op = asio::co_spawn(core->strand, std::move(body), asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  // The handler holds the timer and the Core, so both last until it fires although the peer
  // connection is already gone.
  static void close_sockets_later(std::shared_ptr<Core> core) {
    auto t = std::make_shared<asio::steady_timer>(core->strand, std::chrono::milliseconds(20));
    t->async_wait([t, core](boost::system::error_code) {
      if (core->ice) core->ice->close();
    });
  }
  std::shared_ptr<Core> core_;
};

class ApiImpl final : public Api {
 public:
  ApiImpl(Settings s, asio::any_io_executor ex) : settings_(std::move(s)), ex_(std::move(ex)) {}

  // Every server entry is checked before the certificate is generated, and one bad entry fails the
  // call. Each connection gets its own certificate. No socket opens here, since the transports
  // come with the first description.
  Task<Result<PeerConnectionPtr>> new_peer_connection(Configuration configuration) override {
    std::vector<ice::IceServer> servers;
    for (const auto& s : configuration.ice_servers) {
      auto checked = check_server(s);
      if (!checked) co_return std::unexpected(checked.error());
      servers.push_back(std::move(*checked));
    }
    auto cert = dtls::Certificate::generate();
    if (!cert) co_return std::unexpected(cert.error());
    auto core = std::make_shared<Core>(ex_, settings_);
    core->servers = std::move(servers);
    core->policy = configuration.ice_transport_policy;
    core->certificate = *cert;
    co_return PeerConnectionPtr(std::make_shared<PeerConnectionImpl>(core));
  }

 private:
  Settings settings_;
  asio::any_io_executor ex_;
};

class StackImpl final : public WebRtcStack {
 public:
  std::unique_ptr<SettingEngine> new_setting_engine() override { return std::make_unique<Settings>(); }
  Result<ApiPtr> new_api(std::unique_ptr<SettingEngine> settings, asio::any_io_executor executor) override {
    // The cast gives null for a null pointer as well as for an engine of another type, and both
    // end in the error. The settings are copied into the Api, because the engine is destroyed when
    // this call returns.
    auto* s = dynamic_cast<Settings*>(settings.get());
    if (!s) return fail("setting engine of another stack");
    return ApiPtr(std::make_shared<ApiImpl>(*s, std::move(executor)));
  }
};

}  // namespace

std::shared_ptr<WebRtcStack> make_webrtc_stack() { return std::make_shared<StackImpl>(); }

// Returns an empty string for a null peer or one made by another implementation.
std::string certificate_pem(const PeerConnectionPtr& peer) {
  auto* impl = dynamic_cast<const PeerConnectionImpl*>(peer.get());
  return impl ? impl->pem() : std::string();
}

}  // namespace zvk_common::webrtc::stack::peer_connection
