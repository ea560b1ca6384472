// The close steps and process flags, the hardware-codec and trusted-device
// requests and the privacy-backend switch of the options write.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "libs/glimsa/src/common/hwcodec/hwcodec.h"
#include "libs/testing/apple/events_control.h"
#include "libs/testing/apple/main_queue_control.h"
#include "libs/testing/apple_application/application_control.h"
#include "libs/testing/apple_displays/displays_control.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/handler/close.h"
#include "src/ipc/handler/desktop.h"
#include "src/ipc/handler/test_support.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/input_service/input_service.h"

namespace vodozarezuv::ipc {
namespace {

namespace data = zvk_common::ipc_data::data;
namespace cfg = zvk_common::config;
namespace displays = zvk_testing::apple_displays;
namespace pm = vodozarezuv::privacy_mode;
using testing::ConnectionTask;
using zvk_common::ipc_data::write_data_message;
using zvk_common::log::Capture;
using namespace std::chrono_literals;

std::string content_of(const Data& d) {
  const std::string json = write_data_message(d);
  const auto at = json.find("\"c\":");
  if (at == std::string::npos) return "<none>";
  return json.substr(at + 4, json.size() - at - 5);
}

TEST(ProcessArgumentFlags, FromTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool server, no_option;
  };
  // One dash is not enough to count as an option argument: "-x" and "-" leave
  // has_no_option_argument true, just like a bare program path. "--write-plists" clears it without
  // making the process a server, so both flags can be false together.
  const Case cases[] = {
      {{"/app/service"}, false, true},
      {{"/app/service", "--server"}, true, false},
      {{"/app/service", "-x"}, false, true},
      {{"/app/service", "-"}, false, true},
      {{"/app/service", "--write-plists"}, false, false},
      {{"/app/service", "--server", "\xff"}, true, false},  // later arguments are not looked at
  };
  for (const auto& c : cases) {
    auto flags = process_argument_flags(c.args);
    EXPECT_EQ(flags.is_server_process, c.server) << c.args.size() << " " << c.args.back();
    EXPECT_EQ(flags.has_no_option_argument, c.no_option) << c.args.size() << " " << c.args.back();
  }
}

TEST(ProcessArgumentFlagsDeathTest, AFirstArgumentThatIsNotUtf8IsFatal) {
  // The bad bytes are fatal in argument 0 and in argument 1, and the message names the index. The
  // table above accepts the same kind of byte in argument 2.
  EXPECT_DEATH(process_argument_flags({"/app/service", "\xff\xfe"}), "fatal: process argument 1 is not valid UTF-8");
  EXPECT_DEATH(process_argument_flags({"\xff\xfe"}), "fatal: process argument 0 is not valid UTF-8");
}

TEST(ProcessArgumentFlags, ThisTestProcessHasAnOptionArgument) {
  // ctest starts each case with "--gtest_filter=...".
  EXPECT_FALSE(IS_SERVER_PROCESS());
  EXPECT_FALSE(HAS_NO_OPTION_ARGUMENT());
}

TEST(CloseSteps, StuckKeysAreReleasedOnce) {
  zvk_testing::TempHome home;
  Capture capture;
  namespace is = vodozarezuv::server::input_service;
  is::record_key_state(is::PressedKey::numbered(4), true);
  is::record_key_state(is::PressedKey::numbered(10096), true);
  // The first release must also empty the record of pressed keys. Key 4 is then recorded as down
  // again, and the second call must still post nothing, so the two events and the single log line
  // below all come from this call.
  release_stuck_keys_at_close();
  is::record_key_state(is::PressedKey::numbered(4), true);
  release_stuck_keys_at_close();
  // The queue is pumped before the events are read, so that a release posted through it is
  // counted, a wrong second one included.
  zvk_testing::apple::pump_main_queue();
  std::vector<std::uint16_t> codes;
  for (const auto& e : zvk_testing::apple::posted_events()) {
    EXPECT_FALSE(e.key_down);
    codes.push_back(e.key_code);
  }
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{59, 0}));  // Control, Layout('a')
  EXPECT_EQ(capture.count("fix_key_down_timeout_at_exit"), 1u);
}

// Works on the process-wide privacy backend with one fake display. The helpers read its owner, its
// key and the state of the screen, so a test can tell a kept backend from a replaced one.
class Privacy : public ConnectionTask {
 protected:
  void SetUp() override {
    zvk_testing::apple::set_sync_deadline(10s);
    // black() dereferences the tables of display 1, so the display has to exist before a test body
    // runs.
    displays::add_display(displays::display(1));
  }
  // The screen counts as blacked out when the tables of display 1 are all zero.
  static bool black() { return displays::all_zero(*displays::display_tables(1)); }
  static pm::ConnId owner() {
    // -1 stands for no backend at all, which keeps it apart from the 0 the tests expect of a
    // backend that no connection owns.
    return pm::CURRENT_PRIVACY_BACKEND().with([](auto& b) { return b ? b->owner_conn_id() : -1; });
  }
  static std::string key() {
    return pm::CURRENT_PRIVACY_BACKEND().with([](auto& b) { return b ? b->backend_key() : std::string("<none>"); });
  }
  static void enable_for(pm::ConnId id) {
    // A missing backend, an error and a plain false all fail here. The assertion returns from the
    // lambda only, so the calling test goes on after a failure.
    pm::CURRENT_PRIVACY_BACKEND().with([&](auto& b) { ASSERT_TRUE(b && b->enable_for(id).value_or(false)); });
  }
};

TEST_F(Privacy, CloseSwitchesItOffWhoeverOwnsIt) {
  enable_for(7);
  ASSERT_TRUE(black());
  // The call takes no connection id: owner 7 is set aside without being named, the owner goes back
  // to 0 and the display tables are no longer all zero.
  turn_off_privacy_mode_for_close();
  EXPECT_EQ(owner(), 0);
  EXPECT_FALSE(black());
}

TEST_F(Privacy, AnOptionsWriteKeepsTheBackendOfTheSameOrAnUnknownKey) {
  serve();
  enable_for(7);
  // The first key names the backend already in force and the second is in no table. Neither may
  // disturb owner 7, because a replacement would reset the owner to 0 and light the screen again.
  for (const char* k : {"privacy_mode_impl_macos", "x"}) {
    auto reply = ask(Data{data::Options{cfg::StringMap{{"privacy-mode-impl-key", k}}}});
    // A successful options write is answered by an Options message without a value, which reads as
    // null.
    EXPECT_EQ(content_of(reply), "null") << k;
    EXPECT_EQ(owner(), 7) << k;
    EXPECT_EQ(key(), "privacy_mode_impl_macos") << k;
    EXPECT_TRUE(black()) << k;
    // The option is stored as sent even when its key selects nothing, so the stored text and the
    // key of the running backend can differ, as they do for "x".
    EXPECT_EQ(cfg::read_option("privacy-mode-impl-key"), k);
  }
}

TEST_F(Privacy, AnotherKeyOfTheTableReplacesTheBackend) {
  enable_for(7);
  PrivacyBackendTable table("test backend table");
  // The extra entry goes into a local copy of the real table, so the process-wide table stays as
  // it was. The factory passes its key on, which lets key() show which entry built the backend.
  table.with([](auto& t) {
    t = pm::privacy_backend_table().with([](auto& real) { return real; });
    t["second"] = [](std::string k) { return std::make_unique<pm::MacPrivacyModeBackend>(std::move(k)); };
  });
  select_privacy_mode_backend("second", pm::CURRENT_PRIVACY_BACKEND(), table);
  EXPECT_EQ(key(), "second");
  // The new backend starts without an owner, and the black screen that connection 7 had asked for
  // must not outlive the backend it belonged to.
  EXPECT_EQ(owner(), 0);
  EXPECT_FALSE(black());
  // Selecting the first key again shows that replacement works both ways, and it leaves the
  // process-wide backend under its former key.
  select_privacy_mode_backend("privacy_mode_impl_macos", pm::CURRENT_PRIVACY_BACKEND(), table);
  EXPECT_EQ(key(), "privacy_mode_impl_macos");
}

TEST(CloseSteps, TerminateReachesTheSharedApplication) {
  terminate_application();
  EXPECT_EQ(zvk_testing::apple_application::terminate_messages(), 1u);
  EXPECT_EQ(zvk_testing::apple_application::last_terminate_sender(), nullptr);
}

TEST(CloseStepsDeathTest, FatalConditions) {
  EXPECT_DEATH(
      {
        zvk_testing::apple_application::raise_on_terminate("refused");
        terminate_application();
      },
      "fatal: terminate: raised an exception: refused");
  // A negative, an infinite and a not-a-number duration have to be refused one by one. NaN
  // compares false with everything, so a lone check for values below zero would let it through.
  for (float bad : {-0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_DEATH(
        {
          boost::asio::io_context io;
          boost::asio::co_spawn(io, sleep_seconds(bad), boost::asio::detached);
          io.run();
        },
        "fatal: cannot sleep");
  }
}

TEST(CloseSteps, SleepSecondsSleeps) {
  boost::asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, sleep_seconds(0.05f), boost::asio::detached);
  io.run();
  // Only the lower bound is checked, since the upper one depends on the load of the machine. 0.05f
  // is slightly more than 0.05, so rounding cannot bring the sleep below 50ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(CloseSteps, TheMainSocketGoesThroughItsDirectoryOnly) {
  zvk_testing::TempHome home;
  const std::string socket = cfg::ipc_socket_path("");
  // The directory is the text before the last slash: /a/b/ipc gives /a/b.
  const std::string dir = socket.substr(0, socket.rfind('/'));
  std::filesystem::remove_all(dir);
  // A link in the directory's place is never followed.
  zvk_testing::TempDir elsewhere;
  zvk_testing::write_file(elsewhere / "ipc", "x");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir);
  // With the link in place the socket path leads to the file in the other directory. The removal
  // has to stop at the link, so that file must still be there.
  remove_user_main_socket();
  EXPECT_TRUE(zvk_testing::file_exists(elsewhere / "ipc"));
  // Removes the link itself and not its target, which frees the name for a real directory.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  zvk_testing::write_file(socket, "x");
  remove_user_main_socket();
  EXPECT_FALSE(zvk_testing::file_exists(socket));
  remove_user_main_socket();  // nothing there: ignored
  std::filesystem::remove_all(dir);
}

using Desktop = ConnectionTask;

TEST_F(Desktop, HwCodecConfigReadsAndSets) {
  serve();
  EXPECT_EQ(content_of(ask(Data{data::HwCodecConfig{}})), "null");
  struct Case {
    std::string set, read;
  };
  // Each reply is the configuration written out again, not the text that was sent: absent fields
  // come back as signature 0 and empty lists. "x" is not JSON and follows signature 7, so reading
  // 0 shows that bad text resets the configuration instead of keeping the old one. The quotes are
  // escaped because the reply carries JSON as a string.
  const Case cases[] = {
      {"{\"signature\":7}", R"("{\"signature\":7,\"ram_encode\":[],\"ram_decode\":[]}")"},
      {"x", R"("{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}")"},
      {R"({"ram_encode":[{"name":"h","format":"H265","priority":-1,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"}]})",
       R"("{\"signature\":0,\"ram_encode\":[{\"name\":\"h\",\"format\":\"H265\",\"priority\":-1,\"hwdevice\":\"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"}],\"ram_decode\":[]}")"},
  };
  for (const auto& c : cases) {
    // A set is not answered, so the read that follows on the same connection is what shows its
    // effect.
    ASSERT_TRUE(send(Data{data::HwCodecConfig{c.set}}));
    expect_no_reply(c.set);
    EXPECT_EQ(content_of(ask(Data{data::HwCodecConfig{}})), c.read) << c.set;
  }
}

TEST_F(Desktop, TrustedDeviceManagementReplies) {
  serve();
  using namespace zvk_common::ipc_data;
  struct Case {
    TrustedDeviceCommand command;
    std::string content;
  };
  // Clearing an empty list still succeeds, while renewing without any id is an error of the
  // command itself.
  const Case cases[] = {
      {TrustedDeviceCommand{trusted_device::List{}}, R"({"Ok":{"Devices":"{\"devices\":[]}"}})"},
      {TrustedDeviceCommand{trusted_device::Clear{}}, R"({"Ok":"Done"})"},
      {TrustedDeviceCommand{trusted_device::Renew{}}, R"({"Err":"Select at least one trusted device"})"},
  };
  for (const auto& c : cases) {
    auto reply = ask(Data{data::TrustedDeviceManagement{c.command}});
    // A failed command arrives as a TrustedDeviceResponse too, with the error inside it.
    EXPECT_TRUE(reply.is<data::TrustedDeviceResponse>());
    EXPECT_EQ(content_of(reply), c.content);
  }
  const std::string config2 = cfg::config_file_for_suffix("2");
  std::filesystem::remove(config2);
  // A directory in the place of the second configuration file makes it impossible to open as a
  // file, which brings about the storage error expected below.
  std::filesystem::create_directories(config2);
  RecordId id{};
  // One id is enough to get past the check for an empty selection seen above.
  id.fill(7);
  auto reply = ask(Data{data::TrustedDeviceManagement{TrustedDeviceCommand{trusted_device::Renew{{id}}}}});
  EXPECT_EQ(content_of(reply), R"({"Err":"Open trusted-device authentication settings"})");
}

}  // namespace
}  // namespace vodozarezuv::ipc
