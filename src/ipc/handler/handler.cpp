#include "src/ipc/handler/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/handler/effects.h"
#include "src/ipc/handler/sync.h"

namespace vodozarezuv::ipc {

namespace {

namespace asio = boost::asio;
namespace data = zvk_common::ipc_data::data;
using zvk_common::ipc_data::Data;

constexpr const char* kLogTarget = "vodozarezuv::ipc";

template <class T, class V>
struct VariantIndex;
template <class T, class... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    ((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
    return i;
  }();
};
template <class T>
constexpr std::size_t kIndex = VariantIndex<T, decltype(Data::value)>::value;

// Runs one job on the blocking pool and waits for it; a job that throws ended
// abnormally and becomes an error like any other.
template <class R, class F>
asio::awaitable<zvk_common::Result<R>> run_blocking(BlockingPool& pool, F job) {
  auto on_pool = [job = std::move(job)]() mutable -> asio::awaitable<zvk_common::Result<R>> { co_return job(); };
  try {
    co_return co_await asio::co_spawn(pool, std::move(on_pool), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return zvk_common::fail(std::string("configuration job failed: ") + e.what());
  } catch (...) {
    co_return zvk_common::fail("configuration job failed");
  }
}

// A failed reply is the peer's business: it is logged and the request's
// remaining steps still run.
asio::awaitable<void> send_reply(IpcConnection& connection, const Data& reply,
                                 std::source_location where = std::source_location::current()) {
  auto sent = co_await connection.send(reply);
  if (!sent) LOG_DEBUG(kLogTarget, "{}, {} {}:{}", sent.error().text(), kLogTarget, where.file_name(), where.line());
}

// Runs the option-change effects of a configuration write exactly once: after
// the reply, or when the request is torn down before it got there.
class PendingEffects {
 public:
  explicit PendingEffects(WatchedOptionSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  ~PendingEffects() { run(); }
  PendingEffects(const PendingEffects&) = delete;
  PendingEffects& operator=(const PendingEffects&) = delete;
  void run() {
    if (auto s = std::exchange(snapshot_, std::nullopt)) apply_option_change_effects(std::move(*s));
  }

 private:
  std::optional<WatchedOptionSnapshot> snapshot_;
};

asio::awaitable<void> sync_config_read(IpcConnection& connection, BlockingPool& blocking) {
  auto load = [] { return load_synced_config2(); };
  auto config2 = co_await run_blocking<zvk_common::config::Config2>(blocking, std::move(load));
  // Replies are named before they are awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  if (!config2) {
    const Data reply{data::SecurityConfigError{config2.error().text()}};
    co_await send_reply(connection, reply);
    co_return;
  }
  data::SyncConfig sync;
  sync.value.emplace(zvk_common::config::config_snapshot(), std::move(*config2));
  const Data reply{std::move(sync)};
  co_await send_reply(connection, reply);
}

asio::awaitable<void> sync_config_write(IpcConnection& connection,
                                        std::pair<zvk_common::config::Config, zvk_common::config::Config2> pair,
                                        BlockingPool& blocking) {
  PendingEffects effects(snapshot_watched_options());
  auto store = [pair = std::move(pair)]() mutable {
    return store_synced_config(std::move(pair.first), std::move(pair.second));
  };
  auto stored = co_await run_blocking<void>(blocking, std::move(store));
  const Data reply = stored ? Data{data::SyncConfig{}} : Data{data::SecurityConfigError{stored.error().text()}};
  co_await send_reply(connection, reply);
  effects.run();
}

}  // namespace

asio::awaitable<void> handle_ipc_message(IpcConnection& connection, Data request, BlockingPool& blocking) {
  switch (request.index()) {
    case kIndex<data::SyncConfig>: {
      auto& sync = *request.get<data::SyncConfig>();
      if (sync.value) {
        co_await sync_config_write(connection, std::move(*sync.value), blocking);
      } else {
        co_await sync_config_read(connection, blocking);
      }
      co_return;
    }

    // Settings, status, session, server-probe, switch-sides, hardware-codec,
    // trusted-device and close requests. Their arms are not part of this
    // service yet; until they are, such a request gets no reply.
    case kIndex<data::SystemInfo>:
    case kIndex<data::ClickTime>:
    case kIndex<data::MouseMoveTime>:
    case kIndex<data::Close>:
    case kIndex<data::OnlineStatus>:
    case kIndex<data::Config>:
    case kIndex<data::Options>:
    case kIndex<data::NatType>:
    case kIndex<data::ConfirmedKey>:
    case kIndex<data::Socks>:
    case kIndex<data::TestRendezvousServer>:
    case kIndex<data::Deployed>:
    case kIndex<data::SwitchSidesRequest>:
    case kIndex<data::SwitchSidesUuid>:
    case kIndex<data::ControlledSessionCount>:
    case kIndex<data::TemporaryPassword>:
    case kIndex<data::CheckHwcodec>:
    case kIndex<data::VideoConnCount>:
    case kIndex<data::WaylandScreencastRestoreToken>:
    case kIndex<data::HwCodecConfig>:
    case kIndex<data::TrustedDeviceManagement>:
    case kIndex<data::ControllingSessionCount>:
    case kIndex<data::SocksWs>:
    case kIndex<data::HasNoActiveConns>:
    case kIndex<data::ControlPermissionsRemoteModify>:
      co_return;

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
      co_return;
  }
}

}  // namespace vodozarezuv::ipc
