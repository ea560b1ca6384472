/*
 * Turns differences between two readings of the options into signals for the parts that must
 * react. A caller takes a snapshot, writes the options, then hands the snapshot back, and every
 * comparison is made against the values in force at that moment. The signals, the audio flag and
 * the voice-call cell are process-wide, and nothing here lowers a raised flag.
 */
#include "src/ipc/handler/effects.h"

#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace vodozarezuv::ipc {

namespace {

constexpr const char* kAudioTarget = "vodozarezuv::server::audio_service";
constexpr const char* kRendezvousTarget = "vodozarezuv::rendezvous_mediator";

// Raising twice before the flag is taken leaves it simply set, but each call writes its own log
// line.
void raise_audio_restart() {
  LOG_INFO(kAudioTarget, "restart the audio service, freezing now...");
  auto& flag = AUDIO_RESTART_FLAG();
  if (!flag.load()) flag.store(true);
}

}  // namespace

RendezvousRestartSignal& RENDEZVOUS_RESTART_SIGNAL() {
  // Allocated once and never deleted, so threads still running at exit can go on using it.
  static RendezvousRestartSignal& s = *new RendezvousRestartSignal();
  return s;
}

std::atomic<bool>& AUDIO_RESTART_FLAG() {
  static std::atomic<bool>& f = *new std::atomic<bool>(false);
  return f;
}

zvk_common::Guarded<std::optional<std::string>>& VOICE_CALL_INPUT_CELL() {
  static auto& cell = *new zvk_common::Guarded<std::optional<std::string>>("Voice-call input lock is poisoned");
  return cell;
}

WatchedOptionSnapshot snapshot_watched_options() {
  using zvk_common::config::read_option;
  WatchedOptionSnapshot s;
  s.stop_service = read_option("stop-service");
  // The resulting server list is kept rather than one option, so a change from any source that
  // alters the list counts.
  s.server_list = zvk_common::config::rendezvous_server_candidates();
  s.audio_input = read_option("audio-input");
  s.voice_call_input = read_option("voice-call-input");
  s.allow_websocket = read_option("allow-websocket");
  s.disable_udp = read_option("disable-udp");
  s.allow_insecure_tls_fallback = read_option("allow-insecure-tls-fallback");
  s.api_server = read_option("api-server");
  return s;
}

void apply_option_change_effects(WatchedOptionSnapshot snapshot) {
  using zvk_common::config::read_option;
  bool restart = false;
  // A changed fallback makes cached TLS choices stale and already calls for a restart, so the
  // other comparisons are skipped.
  if (read_option("allow-insecure-tls-fallback") != snapshot.allow_insecure_tls_fallback) {
    zvk_common::tls::clear_tls_choice_cache();
    restart = true;
  } else {
    restart = read_option("stop-service") != snapshot.stop_service ||
              zvk_common::config::rendezvous_server_candidates() != snapshot.server_list ||
              read_option("allow-websocket") != snapshot.allow_websocket ||
              read_option("disable-udp") != snapshot.disable_udp ||
              read_option("api-server") != snapshot.api_server;
  }
  if (restart) raise_rendezvous_restart();

  if (read_option("audio-input") != snapshot.audio_input) raise_audio_restart();
  if (read_option("voice-call-input") != snapshot.voice_call_input)
    apply_voice_call_input(read_option("voice-call-input"));
}

void raise_rendezvous_restart() {
  auto& s = RENDEZVOUS_RESTART_SIGNAL();
  s.first.store(true);
  s.second.store(true);
  // Taking the mutex orders the stores before any waiter's predicate check.
  { std::lock_guard lock(s.mutex); }
  s.changed.notify_all();
  LOG_INFO(kRendezvousTarget, "server restart");
}

void apply_voice_call_input(std::optional<std::string> value) {
  bool changed = VOICE_CALL_INPUT_CELL().with([&](std::optional<std::string>& cell) {
    // Comparing and storing under one lock lets only the first of two equal writes report a
    // change. An empty text and no value count as different.
    if (cell == value) return false;
    cell = std::move(value);
    return true;
  });
  if (changed) raise_audio_restart();
}

std::optional<std::string> current_voice_call_input() {
  return VOICE_CALL_INPUT_CELL().with([](const std::optional<std::string>& cell) { return cell; });
}

}  // namespace vodozarezuv::ipc
