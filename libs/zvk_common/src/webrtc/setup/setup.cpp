#include "libs/zvk_common/src/webrtc/setup/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <stdexcept>

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/webrtc/peer_cache.h"
#include "libs/zvk_common/src/webrtc/runtime.h"
#include "libs/zvk_common/src/webrtc/setup/endpoint.h"
#include "libs/zvk_common/src/webrtc/setup/ice_servers.h"
#include "libs/zvk_common/src/webrtc/stack/sctp/congestion.h"

namespace zvk_common::webrtc {
namespace {

namespace asio = boost::asio;
constexpr const char* kTarget = "zvk_common::webrtc";

struct StackSlot {
  std::mutex mutex;
  StackFactory factory;
  std::shared_ptr<stack::WebRtcStack> made;
  std::shared_ptr<stack::WebRtcStack> replacement;
};

StackSlot& stack_slot() {
  static auto& slot = *new StackSlot();
  return slot;
}

IoError as_io(const Error& e) { return IoError{IoKind::Other, e.message}; }

const char* flag_text(bool b) { return b ? "true" : "false"; }

bool reusable(const WebRtcLink& link, bool relay_only) {
  return link.relay_only == relay_only && link.guard->abandoned.load(std::memory_order_acquire) == 0 &&
         !link.disconnected->load(std::memory_order_acquire) &&
         link.state.borrow().kind != WebRtcConnState::Kind::Closed;
}

// The peer connection is closed and the close awaited; its failure is
// ignored.
Task<void> close_now(const stack::PeerConnectionPtr& peer) {
  auto op = peer->close();
  auto closed = co_await std::move(op);
  (void)closed;
}

struct Negotiated {
  std::string endpoint;
  std::string peer_key;
};

Task<IoResult<Negotiated>> offer_side(stack::PeerConnection& pc, bool relay_only) {
  auto offer_op = pc.create_offer();
  auto offer = co_await std::move(offer_op);
  if (!offer) co_return std::unexpected(as_io(offer.error()));
  auto endpoint = encode_webrtc_endpoint(*offer, relay_only);
  if (!endpoint) co_return std::unexpected(as_io(endpoint.error()));
  auto set_op = pc.set_local_description(*offer);
  auto set = co_await std::move(set_op);
  if (!set) co_return std::unexpected(as_io(set.error()));
  LOG_DEBUG(kTarget, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), endpoint->size());
  auto key = sdp_fingerprint(offer->sdp);
  if (!key) co_return std::unexpected(as_io(key.error()));
  LOG_DEBUG(kTarget, "Start webrtc with local key: {}", *key);
  co_return Negotiated{std::move(*endpoint), std::move(*key)};
}

Task<IoResult<Negotiated>> answer_side(stack::PeerConnection& pc, const std::string& remote_json, bool relay_only) {
  auto remote = read_session_description_json(remote_json);
  if (!remote) co_return std::unexpected(as_io(remote.error()));
  auto set_remote_op = pc.set_remote_description(*remote);
  auto set_remote = co_await std::move(set_remote_op);
  if (!set_remote) co_return std::unexpected(as_io(set_remote.error()));
  auto answer_op = pc.create_answer();
  auto answer = co_await std::move(answer_op);
  if (!answer) co_return std::unexpected(as_io(answer.error()));
  auto endpoint = encode_webrtc_endpoint(*answer, relay_only);
  if (!endpoint) co_return std::unexpected(as_io(endpoint.error()));
  auto set_local_op = pc.set_local_description(*answer);
  auto set_local = co_await std::move(set_local_op);
  if (!set_local) co_return std::unexpected(as_io(set_local.error()));
  LOG_DEBUG(kTarget, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote->sdp.size(),
            endpoint->size());
  auto key = sdp_fingerprint(remote->sdp);
  if (!key) co_return std::unexpected(as_io(key.error()));
  LOG_DEBUG(kTarget, "Start webrtc with remote key: {}", *key);
  co_return Negotiated{std::move(*endpoint), std::move(*key)};
}

// What the set-up task hands to the waiting caller.
struct Outcome {
  std::optional<IoResult<SetupHandle>> result;
  std::string failure;  // the join failure, when the task did not end normally
};

}  // namespace

void provide_webrtc_stack(StackFactory factory) {
  auto& slot = stack_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.factory) slot.factory = std::move(factory);
}

std::shared_ptr<stack::WebRtcStack> current_webrtc_stack() {
  auto& slot = stack_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.replacement) return slot.replacement;
  if (!slot.made && slot.factory) slot.made = slot.factory();
  return slot.made;
}

ScopedWebRtcStack::ScopedWebRtcStack(std::shared_ptr<stack::WebRtcStack> stack) {
  auto& slot = stack_slot();
  std::lock_guard lock(slot.mutex);
  previous_ = std::exchange(slot.replacement, std::move(stack));
}

ScopedWebRtcStack::~ScopedWebRtcStack() {
  auto& slot = stack_slot();
  std::lock_guard lock(slot.mutex);
  slot.replacement = std::move(previous_);
}

bool webrtc_candidate_address_allowed(const asio::ip::address& address) {
  if (address.is_v4()) return true;
  auto b = address.to_v6().to_bytes();
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

Task<IoResult<SetupHandle>> webrtc_setup_task(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  LOG_DEBUG(kTarget, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::string remote_json;
  if (!endpoint.empty()) {
    auto decoded = decode_webrtc_endpoint(endpoint);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    remote_json = std::move(*decoded);
  }
  const bool offering = remote_json.empty();
  const std::string role = offering ? "offer" : "answer";

  if (!offering) {
    auto remote = read_session_description_json(remote_json);
    if (!remote) co_return std::unexpected(as_io(remote.error()));
    auto fingerprint = sdp_fingerprint(remote->sdp);
    if (!fingerprint) co_return std::unexpected(as_io(fingerprint.error()));
    std::optional<SetupHandle> cached;
    std::optional<bool> ignored_flag;
    WebRtcPeerCache::instance().with_map([&](WebRtcPeerCache::Map& map) {
      auto it = map.find("answer:" + *fingerprint);
      if (it == map.end()) return;
      if (reusable(it->second, relay_only)) {
        it->second.guard->outstanding.fetch_add(1, std::memory_order_acq_rel);
        cached = SetupHandle::adopt(it->second);
      } else {
        ignored_flag = it->second.relay_only;
      }
    });
    if (cached) {
      LOG_DEBUG(kTarget, "Start webrtc with cached peer");
      co_return std::move(*cached);
    }
    if (ignored_flag)
      LOG_DEBUG(kTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", flag_text(*ignored_flag),
                flag_text(relay_only));
  }

  auto webrtc_stack = current_webrtc_stack();
  if (!webrtc_stack) co_return io_fail(IoKind::Unsupported, "WebRTC stack unavailable");
  auto engine = webrtc_stack->new_setting_engine();
  engine->detach_data_channels();
  engine->set_address_filter(webrtc_candidate_address_allowed);
  if (!endpoint.empty()) engine->set_max_binding_requests(WEBRTC_MAX_BINDING_REQUESTS);
  // Read by each SCTP association of the new connection when it is set up.
  stack::sctp::WEBRTC_CONGESTION_FLAG.store(config::read_option("allow-webrtc-congestion-control") == "Y" ? 0 : 1,
                                            std::memory_order_relaxed);
  auto* runtime = webrtc_io_runtime();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (runtime) executor = runtime->executor();
  auto api = webrtc_stack->new_api(std::move(engine), executor);
  if (!api) co_return std::unexpected(as_io(api.error()));

  stack::Configuration configuration;
  configuration.ice_servers = ice_servers_from_config(config::read_option("ice-servers"));
  configuration.ice_transport_policy = relay_only ? stack::IceTransportPolicy::Relay : stack::IceTransportPolicy::All;
  auto created_op = (*api)->new_peer_connection(std::move(configuration));
  auto created = co_await std::move(created_op);
  if (!created) co_return std::unexpected(as_io(created.error()));
  stack::PeerConnectionPtr pc = std::move(*created);

  stack::DataChannelPtr channel;
  if (offering) {
    auto made_op = pc->create_data_channel("bootstrap", stack::DataChannelInit{});
    auto made = co_await std::move(made_op);
    if (!made) {
      co_await close_now(pc);
      co_return std::unexpected(as_io(made.error()));
    }
    channel = std::move(*made);
  } else {
    channel = std::make_shared<stack::PlaceholderChannel>();
  }
  LinkParts parts = make_link_parts({}, pc, channel, {}, timeout_ms, relay_only);
  install_link_handlers(parts, offering);

  auto negotiation = offering ? offer_side(*pc, relay_only) : answer_side(*pc, remote_json, relay_only);
  auto negotiated = co_await std::move(negotiation);
  if (!negotiated) {
    co_await close_now(pc);
    co_return std::unexpected(std::move(negotiated.error()));
  }
  if (negotiated->endpoint.size() > WEBRTC_UDP_BUDGET)
    LOG_WARN(kTarget, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
             negotiated->endpoint.size(), WEBRTC_UDP_BUDGET);

  WebRtcLink link = std::move(parts.link);
  link.peer_key = negotiated->peer_key;
  link.local_endpoint = std::make_shared<const std::string>(std::move(negotiated->endpoint));

  std::optional<SetupHandle> result;
  bool discard = false;
  WebRtcPeerCache::instance().with_map([&](WebRtcPeerCache::Map& map) {
    const std::string key = role + ":" + link.peer_key;
    auto it = map.find(key);
    if (it != map.end() && reusable(it->second, relay_only)) {
      it->second.guard->outstanding.fetch_add(1, std::memory_order_acq_rel);
      result = SetupHandle::adopt(it->second);
      discard = true;
      return;
    }
    map.insert_or_assign(key, link);
    link.guard->outstanding.fetch_add(1, std::memory_order_acq_rel);
    result = SetupHandle::adopt(link);
  });
  // Another set-up of the same offer registered first: its session is the
  // one, and this one's peer connection goes.
  if (discard) spawn_peer_close(link);
  co_return std::move(*result);
}

Task<IoResult<WebRtcLink>> spawn_webrtc_setup(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  auto* runtime = webrtc_io_runtime();
  if (!runtime) co_return io_fail(IoKind::Other, "WebRTC I/O runtime unavailable");
  auto [sender, receiver] = stack::Queue<Outcome>::make();
  auto task = webrtc_setup_task(std::string(endpoint), timeout_ms, relay_only);
  // The task runs on; a caller that stops waiting closes the queue, and the
  // hand-off it would have received is dropped unclaimed.
  asio::co_spawn(asio::make_strand(runtime->executor()), std::move(task),
                 [tx = std::move(sender)](std::exception_ptr e, IoResult<SetupHandle> r) mutable {
                   Outcome outcome;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       outcome.failure = ex.what();
                     } catch (...) {
                       outcome.failure = "unknown exception";
                     }
                   } else {
                     outcome.result.emplace(std::move(r));
                   }
                   tx.send(std::move(outcome));
                 });
  auto [status, outcome] = co_await receiver.receive();
  if (status == stack::Queue<Outcome>::Receiver::Status::Cancelled)
    co_return io_fail(IoKind::Interrupted, "WebRTC setup wait cancelled");
  if (!outcome || !outcome->result)
    co_return io_fail(IoKind::Other,
                      "WebRTC setup task failed: " + (outcome ? outcome->failure : std::string("task dropped")));
  auto& result = *outcome->result;
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto link = result->claim();
  if (!link) co_return io_fail(IoKind::Other, "WebRTC setup handoff was empty");
  co_return std::move(*link);
}

}  // namespace zvk_common::webrtc
