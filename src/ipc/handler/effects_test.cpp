/*
 * Checks which signals an option change raises by writing options, taking a snapshot, writing
 * again and applying the effects. The signals, the TLS cache and the voice-call cell belong to the
 * process, so the tests set or reset them before relying on them. Log lines are counted as well,
 * because a flag alone cannot show that an effect ran twice.
 */
#include "src/ipc/handler/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace vodozarezuv::ipc {
namespace {

using zvk_common::config::SHARED_CONFIG2;
using zvk_common::log::Capture;
using zvk_common::tls::TlsType;

constexpr const char* kUrl = "https://api.example.net";

void set_options(const std::map<std::string, std::string>& options) {
  // Replaces the whole option map, so an option missing from the argument is really absent
  // afterwards.
  SHARED_CONFIG2().write([&](zvk_common::config::Config2& c) {
    c.options.clear();
    for (const auto& [k, v] : options) c.options[k] = v;
  });
}

// Raising only ever sets these flags, so without the reset one case would leave its signals to the
// next.
void reset_signals() {
  RENDEZVOUS_RESTART_SIGNAL().first.store(false);
  RENDEZVOUS_RESTART_SIGNAL().second.store(false);
  AUDIO_RESTART_FLAG().store(false);
}

class OptionEffects : public ::testing::Test {
 protected:
  zvk_testing::TempHome home;
};

TEST_F(OptionEffects, EachChangeRaisesItsOwnEffects) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before, after;
    bool restart, tls_cleared, audio;
  };
  const std::map<std::string, std::string> base = {
      {"stop-service", "N"}, {"allow-websocket", "N"}, {"disable-udp", "N"}, {"api-server", "https://a.example"},
      {"audio-input", "mic"}, {"allow-insecure-tls-fallback", "N"}, {"custom-rendezvous-server", "r1.example"}};
  // Builds the base options with some changes, where an empty text removes the option:
  // {"disable-udp", ""} leaves six of the seven entries.
  auto with = [&](std::map<std::string, std::string> changes) {
    auto m = base;
    for (auto& [k, v] : changes) {
      if (v.empty()) m.erase(k);
      else m[k] = v;
    }
    return m;
  };
  // Removing disable-udp counts as a change, since "N" and an absent option read differently. The
  // case with both the fallback and stop-service changed still expects one restart. The last case
  // shows that a restart does not hide the audio effect.
  const Case cases[] = {
      {"nothing", base, base, false, false, false},
      {"an unwatched option", base, with({{"theme", "dark"}}), false, false, false},
      {"stop-service", base, with({{"stop-service", "Y"}}), true, false, false},
      {"server list", base, with({{"custom-rendezvous-server", "r2.example"}}), true, false, false},
      {"allow-websocket", base, with({{"allow-websocket", "Y"}}), true, false, false},
      {"disable-udp", base, with({{"disable-udp", ""}}), true, false, false},
      {"api-server", base, with({{"api-server", "https://b.example"}}), true, false, false},
      {"insecure TLS fallback", base, with({{"allow-insecure-tls-fallback", "Y"}}), true, true, false},
      {"fallback and stop-service", base, with({{"allow-insecure-tls-fallback", "Y"}, {"stop-service", "Y"}}), true,
       true, false},
      {"audio-input only", base, with({{"audio-input", "line-in"}}), false, false, true},
      {"audio-input and api-server", base, with({{"audio-input", ""}, {"api-server", "x"}}), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_options(c.before);
    reset_signals();
    // A cached choice is put in place first, since an empty cache could not show whether it was
    // cleared.
    zvk_common::tls::store_tls_choice(kUrl, TlsType::PlatformTls, false);
    // Has to stand between the two writes: it holds the values before the change, and the effects
    // read the later ones themselves.
    auto snapshot = snapshot_watched_options();
    set_options(c.after);
    Capture capture;
    apply_option_change_effects(std::move(snapshot));

    EXPECT_EQ(RENDEZVOUS_RESTART_SIGNAL().first.load(), c.restart);
    EXPECT_EQ(RENDEZVOUS_RESTART_SIGNAL().second.load(), c.restart);
    EXPECT_EQ(capture.count("server restart"), c.restart ? 1u : 0u);
    // The choice must survive each case that leaves the fallback option alone, also those that
    // restart.
    EXPECT_EQ(zvk_common::tls::cached_tls_type(kUrl).has_value(), !c.tls_cleared);
    EXPECT_EQ(AUDIO_RESTART_FLAG().load(), c.audio);
    EXPECT_EQ(capture.count("restart the audio service, freezing now..."), c.audio ? 1u : 0u);
    if (c.restart) {
      auto records = capture.records();
      auto it = std::find_if(records.begin(), records.end(),
                             [](const auto& r) { return r.message == "server restart"; });
      ASSERT_NE(it, records.end());
      EXPECT_EQ(it->target, "vodozarezuv::rendezvous_mediator");
    }
  }
}

TEST_F(OptionEffects, VoiceCallInputActsThroughItsCell) {
  // A change to the value already in force does nothing.
  apply_voice_call_input(std::string("headset"));
  // Filling the cell has itself raised the audio flag, so the flags are cleared before the part
  // under test.
  reset_signals();
  // The option goes from speaker to headset while the cell already holds headset. The comparison
  // of options sees a change, the cell does not, and so nothing is raised.
  set_options({{"voice-call-input", "speaker"}});
  auto snapshot = snapshot_watched_options();
  set_options({{"voice-call-input", "headset"}});
  {
    Capture capture;
    apply_option_change_effects(std::move(snapshot));
    EXPECT_EQ(capture.count("restart the audio service"), 0u);
    EXPECT_FALSE(AUDIO_RESTART_FLAG().load());
    EXPECT_FALSE(RENDEZVOUS_RESTART_SIGNAL().first.load());
  }

  // Removing the option sets the cell to a present, empty text, which differs
  // from every device name.
  snapshot = snapshot_watched_options();
  set_options({});
  {
    Capture capture;
    apply_option_change_effects(std::move(snapshot));
    EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
    EXPECT_TRUE(AUDIO_RESTART_FLAG().load());
  }
  EXPECT_EQ(current_voice_call_input(), std::optional<std::string>(""));
}

TEST_F(OptionEffects, AnEmptyVoiceCallInputDiffersFromNone) {
  // Needs a process in which nothing has set the cell yet, because the cell lives as long as the
  // process.
  EXPECT_EQ(current_voice_call_input(), std::nullopt);
  Capture capture;
  apply_voice_call_input(std::string());
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
  EXPECT_TRUE(AUDIO_RESTART_FLAG().load());
  // Repeating the same empty text leaves the count at 1, and going back to no value is a change
  // again and takes it to 2.
  apply_voice_call_input(std::string());
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
  apply_voice_call_input(std::nullopt);
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 2u);
  EXPECT_EQ(current_voice_call_input(), std::nullopt);
}

TEST_F(OptionEffects, RaisingWakesWaiters) {
  auto& signal = RENDEZVOUS_RESTART_SIGNAL();
  std::thread waiter([&] {
    std::unique_lock lock(signal.mutex);
    // Passes in either order. If the waiter comes first, the notification wakes it; if the flags
    // are raised first, the predicate is already true and it does not block. A lost wake-up would
    // hang the join below.
    signal.changed.wait(lock, [&] { return signal.first.load() && signal.second.load(); });
  });
  raise_rendezvous_restart();
  waiter.join();  // returns only once woken with both flags set
  EXPECT_TRUE(signal.first.load());
}

}  // namespace
}  // namespace vodozarezuv::ipc
