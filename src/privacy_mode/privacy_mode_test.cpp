/*
 * Drives the process-wide current backend against simulated displays and event taps, so the effect
 * of each switch can be read from display 1 as well as from the returned results. Calls go through
 * with_backend, which holds the backend's lock while a test's lambda runs. Ownership lives in that
 * shared backend and outlasts a single lambda, so a later block in the same test sees what an
 * earlier one left.
 */
#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include "libs/testing/apple/main_queue_control.h"
#include "libs/testing/apple_displays/displays_control.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"

namespace vodozarezuv::privacy_mode {
namespace {

namespace ctl = zvk_testing::apple_displays;
using namespace std::chrono_literals;

// The test's main thread is the process's main thread, so the native switch
// runs in place; one display shows whether privacy mode is on.
class PrivacyBackend : public ::testing::Test {
 protected:
  // Display 1 has to exist before on() or off() is called, since both read its tables.
  void SetUp() override {
    zvk_testing::apple::set_sync_deadline(10s);
    ctl::add_display(ctl::display(1));
  }
  // Not the plain opposite of off(): a zeroed table without an active tap, or a live tap with a
  // normal table, satisfies neither, so a half-finished switch fails both checks.
  static bool on() { return ctl::all_zero(*ctl::display_tables(1)) && ctl::tap_active(); }
  static bool off() { return !ctl::all_zero(*ctl::display_tables(1)) && ctl::live_taps() == 0; }

  template <class F>
  static decltype(auto) with_backend(F&& f) {
    return CURRENT_PRIVACY_BACKEND().with([&](std::unique_ptr<PrivacyModeBackend>& b) -> decltype(auto) {
      EXPECT_TRUE(b);
      return f(*b);
    });
  }

  zvk_testing::TempHome home;
};

// Maps success to "<ok>", so a call that unexpectedly succeeds shows up as a text mismatch and
// error() isn't read from a successful result.
std::string error_of(const zvk_common::Result<bool>& r) { return r ? std::string("<ok>") : r.error().text(); }
std::string error_of(const zvk_common::Result<void>& r) { return r ? std::string("<ok>") : r.error().text(); }

TEST_F(PrivacyBackend, AnUnsetKeySelectsTheMacBackend) {
  EXPECT_EQ(with_backend([](auto& b) { return b.backend_key(); }), "privacy_mode_impl_macos");
  EXPECT_EQ(with_backend([](auto& b) { return b.owner_conn_id(); }), 0);
  EXPECT_TRUE(off());
}

TEST_F(PrivacyBackend, AnUnknownKeySelectsTheMacBackend) {
  // Set before the backend is first used, because the key is read only when the backend is made.
  zvk_common::config::OVERRIDE_OPTION_MAP().write([](auto& m) { m["privacy-mode-impl-key"] = "privacy_mode_impl_x"; });
  EXPECT_EQ(with_backend([](auto& b) { return b.backend_key(); }), "privacy_mode_impl_macos");
  EXPECT_EQ(DEFAULT_PRIVACY_IMPL_KEY(), "privacy_mode_impl_macos");
  EXPECT_EQ(privacy_backend_table().with([](auto& t) { return t.size(); }), 1u);
}

TEST_F(PrivacyBackend, OneOwnerAtATime) {
  with_backend([&](PrivacyModeBackend& b) {
    EXPECT_TRUE(b.startup().has_value());
    EXPECT_FALSE(b.flag_query());
    // Connection 0 is "nobody": it owns nothing and switches nothing on.
    EXPECT_EQ(b.enable_for(0), zvk_common::Result<bool>(true));
    EXPECT_EQ(b.check_enable_for(0), zvk_common::Result<bool>(true));
    // False reports that 5 could take ownership; asking doesn't claim it, as the check that
    // privacy mode is off confirms.
    EXPECT_EQ(b.check_enable_for(5), zvk_common::Result<bool>(false));
    EXPECT_TRUE(off());

    EXPECT_EQ(b.enable_for(7), zvk_common::Result<bool>(true));
    EXPECT_TRUE(on());
    EXPECT_EQ(b.owner_conn_id(), 7);
    // An unchanged count proves that the owner's second request returns before it reaches the
    // native switch.
    const auto writes = ctl::table_writes().size();
    EXPECT_EQ(b.enable_for(7), zvk_common::Result<bool>(true));
    EXPECT_EQ(ctl::table_writes().size(), writes);
    EXPECT_EQ(error_of(b.enable_for(8)), "Privacy occupied by another one.");
    EXPECT_EQ(error_of(b.check_enable_for(8)), "Privacy occupied by another one.");
    EXPECT_EQ(b.check_enable_for(7), zvk_common::Result<bool>(true));
    EXPECT_EQ(error_of(b.disable_for(8, std::nullopt)), "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_EQ(error_of(b.check_disable_for(8)), "Failed to turn off privacy mode that belongs to someone else.");
    EXPECT_TRUE(on());
    EXPECT_EQ(b.owner_conn_id(), 7);

    EXPECT_TRUE(b.check_disable_for(0).has_value());
    // Id 0 releases privacy mode although 7 owns it.
    EXPECT_TRUE(b.disable_for(0, PrivacyOffState::OffByPeer).has_value());
    EXPECT_TRUE(off());
    EXPECT_EQ(b.owner_conn_id(), 0);
    // Without an owner anyone may switch off.
    EXPECT_TRUE(b.disable_for(9, std::nullopt).has_value());
  });
}

TEST_F(PrivacyBackend, AFailedSwitchOnLeavesNoOwnerAFailedSwitchOffKeepsIt) {
  // Without a tap the native switch-on fails, and since the owner is stored only after success, it
  // stays 0.
  ctl::fail_tap_creation();
  with_backend([&](PrivacyModeBackend& b) {
    EXPECT_EQ(error_of(b.enable_for(3)), "Failed to turn on privacy mode");
    EXPECT_EQ(b.owner_conn_id(), 0);
  });
  ctl::fail_tap_creation(false);
  with_backend([&](PrivacyModeBackend& b) {
    ASSERT_EQ(b.enable_for(3), zvk_common::Result<bool>(true));
    // The saved table cannot be written back.
    ctl::set_display_errors(1, std::nullopt, platform::apple::displays::kErrorFailure);
    EXPECT_EQ(error_of(b.disable_for(3, std::nullopt)), "Failed to turn off privacy mode");
    // Had the owner been cleared here, another connection could claim privacy mode before 3 tried
    // again.
    EXPECT_EQ(b.owner_conn_id(), 3);
    // The retry finds privacy mode off and clears the owner.
    EXPECT_TRUE(b.disable_for(3, std::nullopt).has_value());
    EXPECT_EQ(b.owner_conn_id(), 0);
  });
}

TEST_F(PrivacyBackend, ResetAndReleaseSwitchOffWhoeverOwnsIt) {
  with_backend([&](PrivacyModeBackend& b) {
    ASSERT_EQ(b.enable_for(4), zvk_common::Result<bool>(true));
    // Here b is the backend itself, so this calls its own reset(), which keeps the object usable
    // for the next request.
    EXPECT_TRUE(b.reset());
    EXPECT_EQ(b.owner_conn_id(), 0);
    EXPECT_TRUE(off());
    ASSERT_EQ(b.enable_for(6), zvk_common::Result<bool>(true));
  });
  EXPECT_TRUE(on());
  // Here b is the owning pointer, so reset() destroys the backend, and its destructor switches
  // privacy mode off while 6 still owns it. The pointer is null afterwards.
  CURRENT_PRIVACY_BACKEND().with([](std::unique_ptr<PrivacyModeBackend>& b) { b.reset(); });
  EXPECT_TRUE(off());
}

}  // namespace
}  // namespace vodozarezuv::privacy_mode
