#pragma once
// What a change of some options must pass on to long-lived parts of the host:
// the rendezvous side (restart signal), the audio side (restart flag, voice-call
// input) and the TLS choice cache. Requests that may change options take a
// snapshot first and hand it to apply_option_change_effects afterwards.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"

namespace vodozarezuv::ipc {

// The effective values of the watched options before a write.
struct WatchedOptionSnapshot {
  std::string stop_service;
  std::vector<std::string> server_list;
  std::string audio_input;
  std::string voice_call_input;
  std::string allow_websocket;
  std::string disable_udp;
  std::string allow_insecure_tls_fallback;
  std::string api_server;
};

WatchedOptionSnapshot snapshot_watched_options();

// Compares the snapshot with the values now in force and raises the effect of
// every change.
void apply_option_change_effects(WatchedOptionSnapshot snapshot);

// The rendezvous side restarts when this is raised. Nothing here clears the
// flags or waits; waiters use the flags as the predicate of `changed`.
struct RendezvousRestartSignal {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  std::mutex mutex;
  std::condition_variable changed;
};
RendezvousRestartSignal& RENDEZVOUS_RESTART_SIGNAL();

// Set when the audio input or the voice-call input changed.
std::atomic<bool>& AUDIO_RESTART_FLAG();

// The voice-call input device in force; absent at start.
zvk_common::Guarded<std::optional<std::string>>& VOICE_CALL_INPUT_CELL();

void raise_rendezvous_restart();
void apply_voice_call_input(std::optional<std::string> value);
std::optional<std::string> current_voice_call_input();

}  // namespace vodozarezuv::ipc
