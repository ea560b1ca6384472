/*
 * Answers one IPC request at a time by choosing, from the type of the message, a coroutine that
 * does the work and sends the reply. For many messages an absent value means a read and a present
 * one a write. Work on stored records goes to the blocking pool, while the runtime sends the
 * reply. Writes that can change watched options take a snapshot first and apply the effects after
 * the reply. A failed send is only logged.
 */
#include "src/ipc/handler/handler.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/glimsa/src/common/hwcodec/probe.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/local_settings/local_settings.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/network_tests.h"
#include "src/ipc/handler/blocking.h"
#include "src/ipc/handler/close.h"
#include "src/ipc/handler/desktop.h"
#include "src/ipc/handler/effects.h"
#include "src/ipc/handler/settings.h"
#include "src/ipc/handler/status.h"
#include "src/ipc/handler/switch_sides.h"
#include "src/ipc/handler/sync.h"
#include "src/trusted_devices/config.h"
#include "src/trusted_devices/management.h"
#include "src/trusted_devices/policy.h"
#include "src/zvks_http/sync/switch_grant.h"

namespace vodozarezuv::ipc {

namespace {

namespace asio = boost::asio;
namespace data = zvk_common::ipc_data::data;
namespace cfg = zvk_common::config;
using zvk_common::ipc_data::Data;

constexpr const char* kLogTarget = "vodozarezuv::ipc";

// Declared without a body, so using it with anything but a std::variant does not compile.
template <class T, class V>
struct VariantIndex;
template <class T, class... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  // Counts the alternatives in front of T. For B in variant<A, B, C>, A differs and raises i to 1,
  // then B matches and ends the fold, giving 1. A type that is not in the variant gives the number
  // of alternatives.
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    ((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};
// Gives the position of a message type as a constant, so the dispatch can use it as a case label.
template <class T>
constexpr std::size_t kIndex = VariantIndex<T, decltype(Data::value)>::value;

// A failed reply is the peer's business: it is logged and the request's
// remaining steps still run.
void log_unsent(const zvk_common::IoResult<void>& sent, const std::source_location& where) {
  if (!sent) LOG_DEBUG(kLogTarget, "{}, {} {}:{}", sent.error().text(), kLogTarget, where.file_name(), where.line());
}

// The default argument is evaluated where the call is written, so the log names the caller. The
// reply is taken by reference and has to live until the send is done.
asio::awaitable<void> send_reply(IpcConnection& connection, const Data& reply,
                                 std::source_location where = std::source_location::current()) {
  auto sent = co_await connection.send(reply);
  log_unsent(sent, where);
}

// A reply of its own coroutine: the caller's frame holds no message for it.
asio::awaitable<void> reply_with(IpcConnection& connection, Data reply,
                                 std::source_location where = std::source_location::current()) {
  // The message was moved into this frame, so the reference stays valid although the code that
  // built it has returned.
  co_await send_reply(connection, reply, where);
}

// Replies are named before they are awaited: g++ 12 may destroy a temporary
// of a co_await expression twice.
#define ZVK_REPLY(connection, ...)            \
  do {                                        \
    const Data reply_named_{__VA_ARGS__};     \
    co_await send_reply(connection, reply_named_); \
  } while (0)

// Runs the option-change effects of a configuration write exactly once: after
// the reply, or when the request is torn down before it got there.
class PendingEffects {
 public:
  explicit PendingEffects(WatchedOptionSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  ~PendingEffects() { run(); }
  PendingEffects(const PendingEffects&) = delete;
  PendingEffects& operator=(const PendingEffects&) = delete;
  void run() {
    // The snapshot is taken out before the effects run, so the destructor finds nothing left after
    // an explicit run.
    if (auto s = std::exchange(snapshot_, std::nullopt)) apply_option_change_effects(std::move(*s));
  }

 private:
  std::optional<WatchedOptionSnapshot> snapshot_;
};

// The options write's saved UDP-probing state and snapshot: after the reply,
// or in the tear-down of a request dropped before it got there, the network
// tests and then the option effects run, once.
class PendingOptionEffects {
 public:
  PendingOptionEffects(WatchedOptionSnapshot snapshot, bool udp_probing_allowed)
      : saved_(std::in_place, std::move(snapshot), udp_probing_allowed) {}
  ~PendingOptionEffects() { run(); }
  PendingOptionEffects(const PendingOptionEffects&) = delete;
  PendingOptionEffects& operator=(const PendingOptionEffects&) = delete;
  void run() {
    if (auto s = std::exchange(saved_, std::nullopt)) {
      // The tests receive the probing state saved before the write, since the current one may
      // already reflect the new options.
      common::start_network_tests(s->second);
      apply_option_change_effects(std::move(s->first));
    }
  }

 private:
  std::optional<std::pair<WatchedOptionSnapshot, bool>> saved_;
};

// The worker writes the Config2 half of the reply where it reads the record,
// so the runtime only writes the Config half and puts the message together.
// The half travels in the connection's spare buffer and back, so a steady
// stream of reads allocates nothing for it.
asio::awaitable<void> sync_config_read(IpcConnection& connection, BlockingPool& blocking) {
  // The spare buffer moves into the task and comes back as its result, so one thread at a time
  // holds it. If the task fails, the buffer is not handed back to the connection.
  auto load = [text = connection.take_spare_text()]() mutable -> zvk_common::Result<std::string> {
    if (auto written = write_synced_config2_json(text); !written) return std::unexpected(written.error());
    // The move is needed because text is a captured member: a plain return would copy the whole
    // configuration text.
    return std::move(text);
  };
  auto config2 = co_await blocking::run<std::string>(blocking, std::move(load));
  if (!config2) {
    // Its own coroutine, so that this frame holds no message for the rare error.
    auto replied = reply_with(connection, Data{data::SecurityConfigError{config2.error().text()}});
    co_await std::move(replied);
    co_return;
  }
  // Written under the record's read lock, without a copy of its secrets.
  const auto write = [&config2](std::string& out) {
    // The lock is held only while the text is written, not while it is sent.
    cfg::SHARED_CONFIG().read(
        [&](const cfg::Config& config) { zvk_common::ipc_data::write_sync_config_reply(config, *config2, out); });
  };
  auto sent = co_await connection.send_written(write);
  log_unsent(sent, std::source_location::current());
  // Given back only after the send, because the writer above reads from this text.
  connection.keep_spare_text(std::move(*config2));
}

asio::awaitable<void> sync_config_write(IpcConnection& connection, std::pair<cfg::Config, cfg::Config2> pair,
                                        BlockingPool& blocking) {
  // Taken before the store, which may change the watched options. If the coroutine is destroyed
  // while waiting, this object still applies the effects of whatever was stored.
  PendingEffects effects(snapshot_watched_options());
  auto store = [pair = std::move(pair)]() mutable {
    return store_synced_config(std::move(pair.first), std::move(pair.second));
  };
  auto stored = co_await blocking::run<void>(blocking, std::move(store));
  // Success is an empty SyncConfig and failure carries the error text. The effects run in both
  // cases, since they compare the values really in force and do nothing where none changed.
  const Data reply = stored ? Data{data::SyncConfig{}} : Data{data::SecurityConfigError{stored.error().text()}};
  co_await send_reply(connection, reply);
  effects.run();
}

// ---- Config by name ------------------------------------------------------

asio::awaitable<void> config_write(IpcConnection& connection, std::string name, std::string value,
                                   BlockingPool& blocking) {
  // Decides only the closing log line: each branch that refuses or fails sets it to false.
  bool updated = true;
  if (name == "id") {
    if (value.empty()) {
      LOG_WARN(kLogTarget, "Ignoring empty id write over IPC");
      updated = false;
    } else {
      // The confirmation is withdrawn before the new id is written, so the new id is not stored
      // next to a confirmation given for the old one.
      cfg::write_key_confirmed(false);
      cfg::write_device_id(value);
    }
  } else if (name == "unlock-pin") {
    cfg::write_unlock_pin(value);
  } else if (name == "temporary-password") {
    // The value sent is ignored: a write to this name only asks for a new password.
    cfg::refresh_temporary_password();
  } else if (name == "voice-call-input") {
    apply_voice_call_input(std::move(value));
  } else if (name == "salt") {
    // Compared here because the text moves into the task on the next line.
    const bool changed = value != cfg::stored_password_and_salt().second;
    auto task = [value = std::move(value), changed] { return set_salt_task(value, changed); };
    auto done = co_await blocking::run<void>(blocking, std::move(task));
    if (!done) {
      updated = false;
      // A salt write is answered only when it fails, so silence means success.
      ZVK_REPLY(connection, data::SecurityConfigError{done.error().text()});
    }
  } else if (name == "permanent-password") {
    bool accepted = false;
    if (cfg::password_change_disabled()) {
      LOG_WARN(kLogTarget, "Changing permanent password is disabled");
    } else {
      // Worked out before the text moves into the task, which gets the answer as a plain flag.
      const bool changed = permanent_password_would_change(value);
      auto task = [value = std::move(value), changed]() mutable {
        auto r = set_permanent_password_task(value, changed);
        // Wiped in the task because the text lives there after the move. Unlike a plain memset,
        // sodium_memzero is not optimized away.
        sodium_memzero(value.data(), value.size());
        return r;
      };
      auto done = co_await blocking::run<bool>(blocking, std::move(task));
      if (!done) LOG_ERROR(kLogTarget, "Password change rejected: {}", done.error().text());
      // Accepted only if the task ran without an error and also returned true. A disabled change,
      // an error and a refusal all end as "N".
      accepted = done && *done;
    }
    updated = accepted;
    // This branch always answers, with "Y" or "N" in the place of the value, so the password is
    // never sent back.
    ZVK_REPLY(connection, data::Config{name, std::string(accepted ? "Y" : "N")});
  } else {
    // An unknown name ends here without a reply and without the log line below.
    co_return;
  }
  // Wipes what this frame still holds, such as an id or an unlock PIN. Branches that moved the
  // text away have dealt with their own copy, and the check skips an empty string.
  if (!value.empty()) sodium_memzero(value.data(), value.size());
  // Logs the name only, never the value.
  if (updated) LOG_INFO(kLogTarget, "{} updated", name);
}

// ---- Options, proxy and stored settings -----------------------------------

asio::awaitable<void> options_write(IpcConnection& connection, cfg::StringMap options, BlockingPool& blocking) {
  // Both readings have to come before the write, because they describe the state that the effects
  // are compared with.
  PendingOptionEffects effects(snapshot_watched_options(), common::udp_probing_allowed());
  // The backend is switched before the options are stored and does not depend on whether storing
  // succeeds.
  if (auto key = privacy_mode_key_in_options(options)) select_privacy_mode_backend(*key);
  // Compares the options in force with the result of laying the new ones over them. A clone is
  // used because the original map still has to move into the task.
  const bool changed = trusted_devices::trusted_device_options_changed(
      cfg::effective_options(), trusted_devices::overlay_option_map(cfg::clone_option_map(options)));
  auto apply = [options = std::move(options), changed]() mutable -> zvk_common::Result<void> {
    auto r = trusted_devices::apply_trusted_device_options(std::move(options), changed);
    // Carries the error over as text, since the two result types differ.
    if (!r) return zvk_common::fail(r.error().text());
    return {};
  };
  auto applied = co_await blocking::run<void>(blocking, std::move(apply));
  const Data reply = applied ? Data{data::Options{}} : Data{data::SecurityConfigError{applied.error().text()}};
  co_await send_reply(connection, reply);
  effects.run();
}

// Runs entirely in the calling thread and sends nothing. The probing state is read first because
// the proxy setting may alter it.
void socks_write(cfg::Socks5Server proxy) {
  const bool udp_probing_allowed = common::udp_probing_allowed();
  // An empty proxy address means no proxy: the stored settings are removed rather than saved as an
  // empty entry.
  if (proxy.proxy.empty()) {
    cfg::write_proxy_settings(std::nullopt);
  } else {
    cfg::write_proxy_settings(std::move(proxy));
  }
  // Raised for every proxy write, also for one that repeats the current settings.
  raise_rendezvous_restart();
  LOG_INFO(kLogTarget, "socks updated");
  common::start_network_tests(udp_probing_allowed);
}

data::ConfirmedKey confirmed_key() {
  data::ConfirmedKey reply;
  // Until the key is confirmed the reply has no value, and the key pair is not even read.
  if (cfg::key_confirmed_flag()) {
    cfg::KeyPair pair = cfg::device_key_pair();
    // The reply carries the key as plain bytes: that is what the peer reads.
    reply.value.emplace(std::vector<std::uint8_t>(pair.secret_key.begin(), pair.secret_key.end()),
                        std::move(pair.public_key));
  }
  return reply;
}

// ---- Hardware codecs and trusted devices ---------------------------------

data::HwCodecConfig hwcodec_config_reply() {
  data::HwCodecConfig reply;
  // Without a current configuration the value stays absent, which the peer can tell apart from an
  // empty configuration.
  if (auto current = glimsa::common::hwcodec::current_ipc_hwcodec_config())
    reply.value = hwcodec_config_json_text(*current);
  return reply;
}

asio::awaitable<void> trusted_device_management(IpcConnection& connection,
                                                zvk_common::ipc_data::TrustedDeviceCommand command,
                                                BlockingPool& blocking) {
  using Reply = zvk_common::ipc_data::TrustedDeviceReply;
  // Two kinds of failure are nested here: the outer result tells whether the task ran, the inner
  // one whether the command succeeded.
  auto manage = [command = std::move(command)]() -> zvk_common::Result<std::expected<Reply, std::string>> {
    return trusted_device_result_text(trusted_devices::manage_trusted_devices(command));
  };
  auto done = co_await blocking::run<std::expected<Reply, std::string>>(blocking, std::move(manage));
  data::TrustedDeviceResponse response;
  if (done) {
    response.value = std::move(*done);
  } else {
    // A task that failed is reported in the same form as a refused command, so the peer has one
    // type of answer to handle.
    response.value = std::unexpected(done.error().text());
  }
  ZVK_REPLY(connection, std::move(response));
}

// ---- Switch sides ----------------------------------------------------------

// The registration runs as a task of its own on this runtime; its outcome
// shows only in its log.
asio::awaitable<void> spawn_switch_grant_registration(std::string uuid_text) {
  auto executor = co_await asio::this_coro::executor;
  // The text moves into the new coroutine, which can therefore outlive this one. Being detached,
  // it does not hold up the reply.
  asio::co_spawn(executor, zvks_http::sync::register_switch_grant(std::move(uuid_text)), asio::detached);
}

data::SwitchSidesUuid switch_sides_uuid_reply(data::SwitchSidesUuid request) {
  const auto uuid = parse_uuid_text(request.uuid);
  // Text that is not a UUID gives false without the check being made. The other fields go back as
  // they came, so the peer can match the answer to its question.
  request.result = uuid && check_switch_sides_uuid(*uuid, request.action, request.peer_id);
  return request;
}

// An arm that answers nothing.
asio::awaitable<void> no_reply() { co_return; }

asio::awaitable<void> switch_sides_request(IpcConnection& connection, std::string carried) {
  const Uuid uuid = new_uuid_v4();
  // Recorded before the reply leaves, so a check of this UUID that follows the reply at once
  // already finds it.
  record_switch_sides_uuid(std::move(carried), uuid);
  co_await spawn_switch_grant_registration(uuid_text(uuid));
  ZVK_REPLY(connection, data::SwitchSidesRequest{uuid_text(uuid)});
}

}  // namespace

// Not a coroutine itself: it picks the arm and hands back the arm's own
// coroutine, so a request holds the frame of its arm only, not one frame
// with room for every arm's values.
asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data request, BlockingPool& blocking) {
  // The request is destroyed when this function returns, before the returned coroutine has to run,
  // so arms move or copy what they need into it. The connection and the pool are passed by
  // reference and must outlive it. Work written directly in a case happens at the call, not when
  // the result is awaited.
  switch (request.index()) {
    case kIndex<data::SyncConfig>: {
      auto& sync = *request.get<data::SyncConfig>();
      if (sync.value) return sync_config_write(connection, std::move(*sync.value), blocking);
      return sync_config_read(connection, blocking);
    }

    case kIndex<data::SystemInfo>:
      return reply_with(connection, Data{data::SystemInfo{system_info_text()}});
    case kIndex<data::ClickTime>:
      return reply_with(connection, Data{data::ClickTime{LAST_CLICK_TIME().load(std::memory_order_acquire)}});
    case kIndex<data::MouseMoveTime>:
      return reply_with(connection,
                        Data{data::MouseMoveTime{LAST_MOUSE_MOVE_TIME().load(std::memory_order_acquire)}});
    case kIndex<data::Close>:
      return handle_close_request();
    case kIndex<data::OnlineStatus>: {
      data::OnlineStatus status;
      // Latency and confirmation travel as one pair, so the peer needs a single request for both.
      status.value.emplace(largest_server_latency(), cfg::key_confirmed_flag());
      return reply_with(connection, Data{std::move(status)});
    }
    case kIndex<data::Config>: {
      auto& config = *request.get<data::Config>();
      if (config.value) return config_write(connection, std::move(config.name), std::move(*config.value), blocking);
      // The name is copied, not moved, because the lookup in the same expression needs it too.
      return reply_with(connection, Data{data::Config{config.name, config_value_by_name(config.name)}});
    }
    case kIndex<data::Options>: {
      auto& options = *request.get<data::Options>();
      if (options.value) return options_write(connection, std::move(*options.value), blocking);
      return reply_with(connection, Data{data::Options{cfg::effective_options()}});
    }
    case kIndex<data::NatType>:
      return reply_with(connection, Data{data::NatType{cfg::stored_nat_type()}});
    case kIndex<data::ConfirmedKey>:
      // A message that brings a value is ignored, so this request can read the key but not replace
      // it.
      if (!request.get<data::ConfirmedKey>()->value) return reply_with(connection, Data{confirmed_key()});
      return no_reply();
    case kIndex<data::Socks>: {
      auto& socks = *request.get<data::Socks>();
      if (!socks.value) return reply_with(connection, Data{data::Socks{cfg::effective_proxy_settings()}});
      // Done before the return, so the new proxy is in force even before the empty coroutine is
      // awaited.
      socks_write(std::move(*socks.value));
      return no_reply();
    }
    case kIndex<data::TestRendezvousServer>:
      start_rendezvous_probe_thread();
      return no_reply();
    case kIndex<data::Deployed>:
      raise_rendezvous_restart();
      return no_reply();
    case kIndex<data::SwitchSidesRequest>:
      return switch_sides_request(connection, std::move(request.get<data::SwitchSidesRequest>()->value));
    case kIndex<data::SwitchSidesUuid>: {
      auto& check = *request.get<data::SwitchSidesUuid>();
      // Only a question, which has no result yet, is answered. A message with a result is already
      // an answer, and replying to it could send messages back and forth.
      if (!check.result) return reply_with(connection, Data{switch_sides_uuid_reply(std::move(check))});
      return no_reply();
    }
    case kIndex<data::ControlledSessionCount>:
      return reply_with(connection, Data{data::ControlledSessionCount{controlled_session_ids().size()}});
    case kIndex<data::TemporaryPassword>:
      return reply_with(connection, Data{data::TemporaryPassword{cfg::current_temporary_password()}});
    case kIndex<data::CheckHwcodec>:
      glimsa::common::hwcodec::launch_hwcodec_probe();
      return no_reply();
    case kIndex<data::VideoConnCount>:
      if (!request.get<data::VideoConnCount>()->value)
        return reply_with(connection, Data{data::VideoConnCount{video_connection_count()}});
      return no_reply();
    case kIndex<data::WaylandScreencastRestoreToken>: {
      // Both names refer into the request, so the replies below copy the key. A verb other than
      // "get" and "clear" is dropped in silence.
      auto& [key, verb] = request.get<data::WaylandScreencastRestoreToken>()->value;
      if (verb == "get")
        return reply_with(connection, Data{data::WaylandScreencastRestoreToken{{key, cfg::read_local_option(key)}}});
      if (verb == "clear") {
        // Clearing stores an empty text, and the empty value in the reply confirms it.
        cfg::write_local_option(key, "");
        return reply_with(connection, Data{data::WaylandScreencastRestoreToken{{key, std::string()}}});
      }
      return no_reply();
    }
    case kIndex<data::HwCodecConfig>: {
      auto& hwcodec = *request.get<data::HwCodecConfig>();
      if (!hwcodec.value) return reply_with(connection, Data{hwcodec_config_reply()});
      // Not answered even if the text is bad. A peer that wants to know the outcome has to read
      // the configuration afterwards.
      glimsa::common::hwcodec::apply_hwcodec_config_json(std::move(*hwcodec.value));
      return no_reply();
    }
    case kIndex<data::TrustedDeviceManagement>:
      return trusted_device_management(connection, std::move(request.get<data::TrustedDeviceManagement>()->value),
                                       blocking);
    case kIndex<data::ControllingSessionCount>:
      // The peer sends the full count, so it replaces the old one instead of being added. The
      // release order lets a reader that loads it with acquire also see what was written before
      // it.
      CONTROLLING_SESSION_COUNT().store(request.get<data::ControllingSessionCount>()->value,
                                        std::memory_order_release);
      return no_reply();
    case kIndex<data::SocksWs>:
      if (!request.get<data::SocksWs>()->value) {
        data::SocksWs reply;
        // The proxy settings and the websocket option come in one reply, which spares the peer a
        // second request.
        reply.value.emplace(cfg::effective_proxy_settings(), cfg::read_option("allow-websocket"));
        return reply_with(connection, Data{std::move(reply)});
      }
      return no_reply();
    case kIndex<data::HasNoActiveConns>:
      if (!request.get<data::HasNoActiveConns>()->value)
        return reply_with(connection, Data{data::HasNoActiveConns{has_no_active_connections()}});
      return no_reply();
    // Answered whatever the message carries, since the permission can only be read here.
    case kIndex<data::ControlPermissionsRemoteModify>:
      return reply_with(connection, Data{data::ControlPermissionsRemoteModify{remote_modify_permission()}});

    // Messages the service never acts on: the payload is dropped, no reply.
    case kIndex<data::Login>:
    case kIndex<data::ChatMessage>:
    case kIndex<data::SwitchPermission>:
    case kIndex<data::Authorize>:
    case kIndex<data::UserSid>:
    case kIndex<data::RawMessage>:
    case kIndex<data::FS>:
    case kIndex<data::Test>:
    case kIndex<data::ClipboardFileEnabled>:
    case kIndex<data::PrivacyModeState>:
    case kIndex<data::Keyboard>:
    case kIndex<data::KeyboardResponse>:
    case kIndex<data::Mouse>:
    case kIndex<data::Control>:
    case kIndex<data::Theme>:
    case kIndex<data::Language>:
    case kIndex<data::Empty>:
    case kIndex<data::Disconnected>:
    case kIndex<data::DataPortableService>:
    case kIndex<data::SwitchSidesBack>:
    case kIndex<data::UrlLink>:
    case kIndex<data::VoiceCallIncoming>:
    case kIndex<data::StartVoiceCall>:
    case kIndex<data::VoiceCallResponse>:
    case kIndex<data::CloseVoiceCall>:
    case kIndex<data::FileTransferLog>:
    case kIndex<data::CmErr>:
    case kIndex<data::ReadJobInitResult>:
    case kIndex<data::FileBlockFromCM>:
    case kIndex<data::FileReadDone>:
    case kIndex<data::FileReadError>:
    case kIndex<data::FileDigestFromCM>:
    case kIndex<data::AllFilesResult>:
    case kIndex<data::TrustedDeviceResponse>:
    case kIndex<data::SecurityConfigError>:
    case kIndex<data::InstallOption>:
    case kIndex<data::Whiteboard>:
      return no_reply();
  }
  // An index without a case above ends the same way, without a reply.
  return no_reply();
}

}  // namespace vodozarezuv::ipc
