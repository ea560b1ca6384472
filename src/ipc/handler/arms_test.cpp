// The settings, options, proxy, switch-sides and status arms, served over a
// socket pair as the connection task serves them.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>

#include <cctype>
#include <thread>

#include "libs/testing/net/netns.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/servers/servers.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/common/ipv6_discovery.h"
#include "src/ipc/handler/effects.h"
#include "src/ipc/handler/settings.h"
#include "src/ipc/handler/status.h"
#include "src/ipc/handler/switch_sides.h"
#include "src/ipc/handler/test_support.h"
#include "src/zvks_http/sync/feature_flag.h"
#include "src/trusted_devices/authority.h"
#include "src/trusted_devices/management.h"
#include "src/trusted_devices/storage.h"

namespace vodozarezuv::ipc {
namespace {

namespace cfg = zvk_common::config;
namespace td = vodozarezuv::trusted_devices;
namespace data = zvk_common::ipc_data::data;
using testing::ConnectionTask;
using zvk_common::ipc_data::SwitchUuidAction;
using zvk_common::ipc_data::write_data_message;
using zvk_common::log::Capture;

// The "c" member of a message's JSON form.
std::string content_of(const Data& d) {
  const std::string json = write_data_message(d);
  // The search takes the first match and the cut assumes "c" is the last member. For a text ending
  // in "c":0} the tail is 6 characters, so 6 - 5 = 1 character is taken, starting 4 past the
  // match: the value without the closing brace.
  const auto at = json.find("\"c\":");
  if (at == std::string::npos) return "<none>";
  return json.substr(at + 4, json.size() - at - 5);
}

// A Config without a value asks for the setting, and one with a value writes it. The same holds
// for Options: Data{data::Options{}} reads the map.
Data config_read(const std::string& name) { return Data{data::Config{name, std::nullopt}}; }
Data config_write(const std::string& name, const std::string& value) { return Data{data::Config{name, value}}; }
Data options_write(cfg::StringMap map) { return Data{data::Options{std::move(map)}}; }

std::optional<std::string> value_of(const Data& reply) {
  // A reply of another type fails the expectation but still returns nullopt, the same as a Config
  // without a value. A caller that expects nullopt therefore relies on this check to tell the two
  // apart.
  auto* c = reply.get<data::Config>();
  EXPECT_TRUE(c) << zvk_common::ipc_data::data_variant_name(reply);
  return c ? c->value : std::nullopt;
}

using Arms = ConnectionTask;

// Requests that start the network tests or the probe: a private network, the
// IPv6 discovery and the rendezvous server on loopback ports nobody serves.
class NetworkArms : public ConnectionTask {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_PRIVATE_NETWORK();
    // Held in a member so that the override lasts for the whole test and ends with the fixture.
    discovery_.emplace(common::Ipv6DiscoverySettings{
        {"stun:[::1]:" + std::to_string(zvk_testing::net::free_port())}, boost::asio::ip::address_v6::loopback(),
        std::chrono::milliseconds(200)});
    cfg::write_option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(zvk_testing::net::free_port()));
  }
  // The NAT type the handler answers, once it is `want` (10 s at most).
  std::int32_t nat_type_becomes(std::int32_t want) {
    // -1 stands for a reply of another type or one without a value, which keeps both apart from
    // the 0 that a fresh host answers.
    std::int32_t got = -1;
    // The network tests run in the background, so the answer is polled: 200 rounds of 50 ms make
    // the 10 s.
    for (int i = 0; i < 200; ++i) {
      auto reply = ask(Data{data::NatType{}});
      got = reply.get<data::NatType>() ? reply.get<data::NatType>()->value.value_or(-1) : -1;
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout this is the last value seen, so the caller's EXPECT_EQ shows what the
    // handler was still answering.
    return got;
  }
  std::optional<common::ScopedIpv6DiscoveryDefaults> discovery_;
};

// Each row is a request and the JSON text its answer must carry. All rows share one connection and
// one state, so a row that writes affects what is read after it.
TEST_F(Arms, AFreshHostAnswersEachRequest) {
  serve();
  struct Case {
    Data request;
    std::string content;
  };
  // Absent values appear as null and several fields as an array. The options write stands last
  // because the read after the loop looks for its entry.
  const Case cases[] = {
      {Data{data::NatType{}}, "0"},
      {Data{data::ClickTime{}}, "0"},
      {Data{data::MouseMoveTime{}}, "0"},
      {Data{data::ControlledSessionCount{}}, "0"},
      {Data{data::OnlineStatus{}}, "[0,false]"},
      {Data{data::Socks{}}, "null"},
      {Data{data::SocksWs{}}, "[null,\"\"]"},
      {Data{data::ConfirmedKey{}}, "null"},
      {Data{data::HasNoActiveConns{}}, "true"},
      {Data{data::VideoConnCount{}}, "0"},
      {Data{data::ControlPermissionsRemoteModify{}}, "null"},
      {config_read("x"), "[\"x\",null]"},
      {Data{data::WaylandScreencastRestoreToken{{"k", "get"}}}, "[\"k\",\"\"]"},
      {Data{data::WaylandScreencastRestoreToken{{"k", "clear"}}}, "[\"k\",\"\"]"},
      {Data{data::SwitchSidesUuid{"x", "p", SwitchUuidAction::Check, std::nullopt}}, "[\"x\",\"p\",\"Check\",false]"},
      {options_write({{"a", "b"}}), "null"},
  };
  for (const auto& c : cases) {
    const Data reply = ask(c.request);
    // An answer is the same message type as its request, so the variant index must match as well
    // as the content.
    EXPECT_EQ(reply.index(), c.request.index()) << write_data_message(c.request);
    EXPECT_EQ(content_of(reply), c.content) << write_data_message(c.request);
  }
  auto options = ask(Data{data::Options{}});
  ASSERT_TRUE(options.get<data::Options>() && options.get<data::Options>()->value);
  // Shows that the null answered to the last row meant a stored write and not a refusal.
  EXPECT_EQ(options.get<data::Options>()->value->at("a"), "b");

  const std::string& t = home_.path();
  auto info = ask(Data{data::SystemInfo{}});
  ASSERT_TRUE(info.get<data::SystemInfo>());
  // The expected paths are built from the temporary home, so a match also shows that the handler
  // does not report the real user's directories.
  EXPECT_EQ(info.get<data::SystemInfo>()->value,
            "log_path: " + t + "/Library/Logs/Pelmora, config: " + t +
                "/Library/Preferences/net.pelmora.app.Pelmora/Pelmora.toml, username: " + service_user_name());
  auto temporary = ask(Data{data::TemporaryPassword{}});
  ASSERT_TRUE(temporary.get<data::TemporaryPassword>() && temporary.get<data::TemporaryPassword>()->value);
  EXPECT_EQ(temporary.get<data::TemporaryPassword>()->value->size(), 6u);
  EXPECT_EQ(*temporary.get<data::TemporaryPassword>()->value, cfg::current_temporary_password());
}

// Many of these types are questions when empty and are answered then. Here they carry a value,
// which makes them writes or notices, and silence is the right outcome. Even a SwitchSidesUuid
// whose result is already filled in gets no answer.
TEST_F(NetworkArms, RequestsThatAreNeverAnsweredKeepTheConnection) {
  serve();
  cfg::Socks5Server proxy{"127.0.0.1:1080", "", ""};
  const Data requests[] = {
      Data{data::ControllingSessionCount{3}},
      Data{data::TestRendezvousServer{}},
      Data{data::Deployed{}},
      Data{data::Socks{proxy}},
      config_write("id", "new-id"),
      config_write("unlock-pin", "1234"),
      config_write("temporary-password", "ignored"),
      config_write("voice-call-input", "mic"),
      config_write("salt", "abcdefgh"),
      config_write("unknown-name", "v"),
      Data{data::SocksWs{std::pair{std::optional<cfg::Socks5Server>{}, std::string("Y")}}},
      Data{data::ConfirmedKey{std::pair{cfg::Bytes{1}, cfg::Bytes{2}}}},
      Data{data::VideoConnCount{5}},
      Data{data::HasNoActiveConns{false}},
      Data{data::SwitchSidesUuid{"x", "p", SwitchUuidAction::Check, true}},
      Data{data::WaylandScreencastRestoreToken{{"k", "delete"}}},
  };
  // The requests share one connection, so a task that ended on any of them would show in the later
  // sends or in ended_.
  for (const auto& r : requests) {
    ASSERT_TRUE(send(r));
    expect_no_reply(write_data_message(r));
  }
  EXPECT_FALSE(ended_);
}

// The steps build on each other: the fingerprint and key pair are asked for before and after the
// key is confirmed, and hide_cm before and after its options are set.
TEST_F(Arms, ReadsByName) {
  serve();
  EXPECT_EQ(value_of(ask(config_read("fingerprint"))), std::nullopt);
  EXPECT_EQ(content_of(ask(Data{data::ConfirmedKey{}})), "null");
  cfg::write_key_confirmed(true);
  auto fingerprint = value_of(ask(config_read("fingerprint")));
  ASSERT_TRUE(fingerprint);
  // 32 key bytes give 64 hex digits in 16 groups of four, with 15 spaces between them: 64 + 15 =
  // 79.
  EXPECT_EQ(fingerprint->size(), 79u);
  EXPECT_EQ(*fingerprint, public_key_fingerprint(cfg::device_key_pair().public_key));
  auto key = ask(Data{data::ConfirmedKey{}});
  ASSERT_TRUE(key.get<data::ConfirmedKey>() && key.get<data::ConfirmedKey>()->value);
  // The secret key comes first in the pair and the public key second.
  EXPECT_EQ(key.get<data::ConfirmedKey>()->value->first, cfg::device_key_pair().secret_key);
  EXPECT_EQ(key.get<data::ConfirmedKey>()->value->second, cfg::device_key_pair().public_key);
  // The second field follows the key confirmation; it was false on a fresh host. The first stays 0
  // while no latency is recorded.
  EXPECT_EQ(content_of(ask(Data{data::OnlineStatus{}})), "[0,true]");

  cfg::write_option("custom-rendezvous-server", "rs.example");
  // The answer is the server in use followed by the configured list. The one in use gains port
  // 21116 because the option names none; the list keeps the text as written.
  EXPECT_EQ(value_of(ask(config_read("rendezvous_server"))), "rs.example:21116,rs.example");
  EXPECT_EQ(value_of(ask(config_read("rendezvous_servers"))), "rs.example");
  EXPECT_EQ(value_of(ask(config_read("permanent-password-set"))), "N");
  EXPECT_EQ(value_of(ask(config_read("hide_cm"))), "false");  // "Pelmora" is a custom client
  // All three options are set before the next read, which expects hide_cm to turn from "false" to
  // "true".
  cfg::write_option("approve-mode", "password");
  cfg::write_option("verification-method", "use-permanent-password");
  cfg::write_option("allow-hide-cm", "Y");
  EXPECT_EQ(value_of(ask(config_read("hide_cm"))), "true");
  const auto salt = value_of(ask(config_read("salt")));
  ASSERT_TRUE(salt);
  EXPECT_FALSE(salt->empty());
  // Storage and salt are joined by a newline. No password is stored yet, so the part before the
  // newline is empty.
  EXPECT_EQ(value_of(ask(config_read("permanent-password-storage-and-salt"))), "\n" + *salt);
  EXPECT_EQ(value_of(ask(config_read("voice-call-input"))), std::nullopt);
  // An empty text is a value like any other: after this write the read gives "" where it gave
  // nullopt before. The write has no answer, so the following read also relies on requests being
  // handled in the order sent.
  ASSERT_TRUE(send(config_write("voice-call-input", "")));
  EXPECT_EQ(value_of(ask(config_read("voice-call-input"))), "");
}

TEST_F(Arms, TheStockClientDoesNotAnswerHideCm) {
  // Must precede the hide_cm read, since the answer depends on whether the name makes this a
  // custom client.
  zvk_common::config::app_name().write([](std::string& n) { n = "Norvanta"; });
  EXPECT_FALSE(is_custom_client());
  serve();
  EXPECT_EQ(value_of(ask(config_read("hide_cm"))), std::nullopt);
  // With the server synchronisation on, the stock client answers too.
  vodozarezuv::zvks_http::sync::SERVER_SYNC_FEATURE_FLAG().with([](bool& on) { on = true; });
  EXPECT_EQ(value_of(ask(config_read("hide_cm"))), "false");
  // The flag and the name are shared by the whole process, so both are put back. The checks above
  // are EXPECTs, which let these lines run even after a mismatch.
  vodozarezuv::zvks_http::sync::SERVER_SYNC_FEATURE_FLAG().with([](bool& on) { on = false; });
  zvk_common::config::app_name().write([](std::string& n) { n.clear(); });
  EXPECT_TRUE(is_custom_client());
}

TEST(Fingerprint, GroupsOfFourDigits) {
  EXPECT_EQ(public_key_fingerprint({}), "");
  const std::uint8_t two[] = {0xab, 0x01};
  EXPECT_EQ(public_key_fingerprint(two), "ab01");
  const std::uint8_t three[] = {0xab, 0x01, 0xfe};
  // Four digits are two bytes, so an odd byte count leaves a last group of two. Spaces stand
  // between groups only, with none at the end.
  EXPECT_EQ(public_key_fingerprint(three), "ab01 fe");
}

// The log is part of what is checked here: each accepted write leaves one "updated" record, and a
// refused one leaves its own message instead.
TEST_F(Arms, WritesByName) {
  serve();
  Capture capture;
  // An empty id is refused and not reported as an update.
  const std::string id = cfg::device_id();
  ASSERT_TRUE(send(config_write("id", "")));
  expect_no_reply("empty id");
  EXPECT_EQ(capture.count("Ignoring empty id write over IPC"), 1u);
  // Matches the tail shared by all the "updated" messages, so an update reported under any name
  // would be caught.
  EXPECT_EQ(capture.count(" updated"), 0u);
  EXPECT_EQ(cfg::device_id(), id);

  // Confirmed first, so that the check below can see the id write take the confirmation away.
  cfg::write_key_confirmed(true);
  ASSERT_TRUE(send(config_write("id", "123456789")));
  expect_no_reply("id");
  EXPECT_EQ(cfg::device_id(), "123456789");
  EXPECT_FALSE(cfg::key_confirmed_flag());
  EXPECT_EQ(capture.count("id updated"), 1u);

  const std::string temporary = cfg::current_temporary_password();
  ASSERT_TRUE(send(config_write("temporary-password", "chosen")));
  expect_no_reply("temporary-password");
  // The client cannot choose the temporary password: the text sent does not become the password,
  // though the write is logged as an update.
  EXPECT_NE(cfg::current_temporary_password(), "chosen");
  EXPECT_EQ(capture.count("temporary-password updated"), 1u);

  // A salt over a hashed password is refused by the store; the write still counts.
  EXPECT_EQ(value_of(ask(config_write("permanent-password", "secret-1"))), "Y");
  EXPECT_EQ(capture.count("permanent-password updated"), 1u);
  // Read after the password write, so the comparison below covers the salt that the stored hash
  // depends on.
  const std::string salt = cfg::stored_password_and_salt().second;
  ASSERT_TRUE(send(config_write("salt", "zzzzzzzz")));
  expect_no_reply("salt");
  EXPECT_EQ(capture.count("Refusing to set salt because permanent password is hashed"), 1u);
  EXPECT_EQ(capture.count("salt updated"), 1u);
  EXPECT_EQ(cfg::stored_password_and_salt().second, salt);
  // The plain password must not appear in any record, including the refusal logged for the salt.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("secret-1"), std::string::npos) << r.message;

  cfg::BUILTIN_OPTION_MAP().write([](cfg::StringMap& m) { m["disable-change-permanent-password"] = "Y"; });
  const std::string storage = cfg::stored_password_and_salt().first;
  // The whole message is compared: a refused password change is answered with "N" under the same
  // name, where an accepted one is answered with "Y".
  EXPECT_EQ(write_data_message(ask(config_write("permanent-password", "secret-2"))),
            write_data_message(Data{data::Config{"permanent-password", std::string("N")}}));
  EXPECT_EQ(capture.count("Changing permanent password is disabled"), 1u);
  // Still 1 from the first password, so the refused write added no update record.
  EXPECT_EQ(capture.count("permanent-password updated"), 1u);
  EXPECT_EQ(cfg::stored_password_and_salt().first, storage);
}

// The order matters. The empty state is tried first, then a preset with nothing stored, and last a
// stored password, which changes the answer for good.
TEST(PermanentPassword, WouldChange) {
  zvk_testing::TempHome home;
  EXPECT_FALSE(permanent_password_would_change(""));
  EXPECT_TRUE(permanent_password_would_change("a"));
  // A hashed preset carries its own salt: the same password changes nothing.
  const std::string preset_salt = "presetsa";
  const auto digest = cfg::password_salt_sha256("preset-pw", preset_salt);
  std::string hashed = "00";
  {
    // A hashed preset is "00" + Base64 of the 32 bytes, with its salt beside it.
    char b64[64];
    // 32 bytes become 44 Base64 characters plus the terminating zero, 45 in all, which fits the
    // 64. The original variant uses the standard alphabet with padding.
    sodium_bin2base64(b64, sizeof b64, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    hashed += b64;
  }
  cfg::CUSTOM_TOP_LEVEL_MAP().write([&](cfg::StringMap& m) {
    m["password"] = hashed;
    m["salt"] = preset_salt;
  });
  // Differs from the preset's salt on purpose. Hashing "preset-pw" with this one would give
  // another digest, and the check for no change below would fail.
  cfg::write_salt("storedsa");
  // The stored password passed in is empty, so a digest here can only come from the preset.
  // Without this check, the next expectation could not be tied to the preset.
  ASSERT_TRUE(cfg::permanent_password_digest("", "storedsa", false).digest);
  EXPECT_FALSE(permanent_password_would_change("preset-pw"));
  EXPECT_TRUE(permanent_password_would_change("other"));
  // Once a password is stored every write counts as a change.
  ASSERT_TRUE(cfg::write_permanent_password("mine"));
  // "mine" is the very password just stored, and the answer is still true.
  EXPECT_TRUE(permanent_password_would_change("mine"));
}

// Tests of how password, salt and "2fa" writes treat a trusted-device grant set that depends on
// those settings.
class Grants : public ConnectionTask {
 protected:
  // A grant set bound to the scope now in force.
  static void store_grants() {
    // The guard lives to the end of the function, so the scope is read and the grants bound to it
    // are written under one hold of the storage lock. A failed ASSERT leaves only this helper, not
    // the test that called it.
    auto guard = td::lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    auto scope = td::trusted_device_auth_scope();
    ASSERT_TRUE(scope) << scope.error().text();
    td::Grants grants;
    ASSERT_TRUE(td::reset_grants(grants, scope->digest));
    ASSERT_TRUE(td::write_trusted_device_grants(grants));
  }
  // The raw text of the file, so that comparing two readings shows any change at all, whichever
  // setting caused it.
  static std::string file2() { return zvk_testing::read_file(cfg::config_file_for_suffix("2")); }
};

TEST_F(Grants, ANewPasswordInSyncRebindsTheGrants) {
  serve();
  (void)cfg::salt_or_new();
  // Done after the salt exists, because the grants are bound to the digest of the settings in
  // force at this moment.
  store_grants();
  const std::string before = file2();
  EXPECT_EQ(value_of(ask(config_write("permanent-password", "new-password"))), "Y");
  EXPECT_NE(file2(), before);  // revoked and rebound
  // Listing has to succeed with the new password in force. The stored set held no devices, so an
  // empty list is expected.
  auto list = td::manage_trusted_devices(zvk_common::ipc_data::TrustedDeviceCommand{});
  ASSERT_TRUE(list) << list.error().text();
  auto* devices = std::get_if<zvk_common::ipc_data::trusted_device::Devices>(&list->value);
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->json, "{\"devices\":[]}");
}

// Memory and file disagree about "2fa", and each of the three writes must be refused without
// touching either. The password write reports this as "N" plus a log record, the salt and options
// writes as a SecurityConfigError.
TEST_F(Grants, OutOfSyncSettingsStoreNothing) {
  serve();
  (void)cfg::salt_or_new();
  store_grants();
  // "2fa" changed in the file only.
  auto record = cfg::SHARED_CONFIG2().copy();
  record.options["2fa"] = "in-file";
  ASSERT_TRUE(cfg::write_config2_record(cfg::config_file_for_suffix("2"), record));
  const std::string file_before = file2();
  const auto password_before = cfg::stored_password_and_salt();
  const std::string out_of_sync =
      "Trusted-device authentication settings are out of sync; reconnect after configuration sync";
  Capture capture;

  EXPECT_EQ(value_of(ask(config_write("permanent-password", "new-password"))), "N");
  EXPECT_EQ(capture.count("Password change rejected: " + out_of_sync), 1u);
  EXPECT_EQ(capture.count("permanent-password updated"), 0u);

  auto salt_reply = ask(config_write("salt", "changeds"));
  ASSERT_TRUE(salt_reply.get<data::SecurityConfigError>());
  EXPECT_EQ(salt_reply.get<data::SecurityConfigError>()->value, out_of_sync);
  EXPECT_EQ(capture.count("salt updated"), 0u);

  auto options_reply = ask(options_write({{"2fa", "changed"}}));
  ASSERT_TRUE(options_reply.get<data::SecurityConfigError>());
  EXPECT_EQ(options_reply.get<data::SecurityConfigError>()->value, out_of_sync);

  EXPECT_EQ(cfg::stored_password_and_salt(), password_before);
  // Memory still lacks the value that is in the file: the refusal neither applied "changed" nor
  // loaded "in-file".
  EXPECT_EQ(cfg::read_option("2fa"), "");
  EXPECT_EQ(file2(), file_before);
}

TEST_F(Grants, APoisonedStorageLockRefusesOnlyARealChange) {
  serve();
  const std::string salt = cfg::salt_or_new();
  try {
    // An exception that leaves the callback while the lock is held poisons it, and later attempts
    // to take it report that instead of succeeding.
    td::TRUSTED_DEVICE_STORAGE_LOCK().with([](auto&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  Capture capture;
  auto reply = ask(config_write("salt", "another1"));
  ASSERT_TRUE(reply.get<data::SecurityConfigError>());
  EXPECT_EQ(reply.get<data::SecurityConfigError>()->value, "Trusted-device storage lock is poisoned");
  EXPECT_EQ(cfg::stored_password_and_salt().second, salt);
  // The same salt changes nothing, so the write goes through without the poisoned lock and is
  // logged as an update. The refused one above left no such record, hence the count of 1.
  ASSERT_TRUE(send(config_write("salt", salt)));
  expect_no_reply("the same salt");
  EXPECT_EQ(capture.count("salt updated"), 1u);
}

TEST_F(NetworkArms, AProxySettingRestartsTheNetworkTests) {
  serve();
  ASSERT_TRUE(send(Data{data::Socks{cfg::Socks5Server{"127.0.0.1:1080", "", ""}}}));
  // A fresh host answers 0, so reaching 2 shows that the proxy write alone set the tests going.
  EXPECT_EQ(nat_type_becomes(2), 2);
}

TEST_F(NetworkArms, AllowingWebSocketRestartsTheNetworkTests) {
  serve();
  // The null answer comes back when the options are stored; the tests that follow finish later,
  // hence the polling.
  EXPECT_EQ(content_of(ask(options_write({{"allow-websocket", "Y"}}))), "null");
  EXPECT_EQ(nat_type_becomes(2), 2);
}

TEST_F(NetworkArms, SocksWritesRaiseTheRestart) {
  serve();
  Capture capture;
  ASSERT_TRUE(send(Data{data::Socks{cfg::Socks5Server{"127.0.0.1:1080", "u", "p"}}}));
  expect_no_reply("socks");
  auto read = ask(Data{data::Socks{}});
  ASSERT_TRUE(read.get<data::Socks>() && read.get<data::Socks>()->value);
  EXPECT_EQ(read.get<data::Socks>()->value->proxy, "127.0.0.1:1080");
  auto ws = ask(Data{data::SocksWs{}});
  ASSERT_TRUE(ws.get<data::SocksWs>() && ws.get<data::SocksWs>()->value);
  EXPECT_EQ(ws.get<data::SocksWs>()->value->first->proxy, "127.0.0.1:1080");

  // Drops the records of the first write, so the order checked below belongs to the removal alone.
  capture.clear();
  // An empty proxy address removes the setting even though a user name and a password come with
  // it.
  ASSERT_TRUE(send(Data{data::Socks{cfg::Socks5Server{"", "u", "p"}}}));
  expect_no_reply("socks removed");
  EXPECT_FALSE(cfg::effective_proxy_settings());
  auto records = capture.records();
  // Only these two messages are kept, in the order logged: the restart must be raised before the
  // update is reported.
  std::vector<std::string> lines;
  for (const auto& r : records)
    if (r.message == "server restart" || r.message == "socks updated") lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"server restart", "socks updated"}));
  // The password is a single letter, so it is looked for in quotes; a bare p would match ordinary
  // words such as "updated".
  for (const auto& r : records) EXPECT_EQ(r.message.find("\"p\""), std::string::npos);
}

TEST_F(Arms, DeployedRaisesTheRestart) {
  serve();
  Capture capture;
  ASSERT_TRUE(send(Data{data::Deployed{}}));
  expect_no_reply("deployed");
  EXPECT_EQ(capture.count("server restart"), 1u);
  // Both halves of the signal must be raised, not just the first.
  EXPECT_TRUE(RENDEZVOUS_RESTART_SIGNAL().first.load());
  EXPECT_TRUE(RENDEZVOUS_RESTART_SIGNAL().second.load());
}

TEST_F(NetworkArms, AnOptionsWriteDroppedWhileItWaitsStillRunsItsEffects) {
  serve();
  Capture capture;
  // An optional, so that the test can let go of the lock at a chosen moment: here only after the
  // runtime is gone.
  std::optional<td::TrustedDeviceStorageGuard> held;
  {
    auto guard = td::lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    held.emplace(std::move(*guard));
  }
  // "2fa" changes, so the job needs the storage lock the test holds.
  ASSERT_TRUE(send(options_write({{"2fa", "on"}, {"dropped-write", "kept"}})));
  // Gives the connection time to take the request and suspend on the job, which cannot finish
  // while the lock is held.
  run_for(std::chrono::milliseconds(200));
  // Set directly and not through the waiting request. The effects run when that request is
  // dropped, and the tests they restart then give 2.
  cfg::write_option("allow-websocket", "Y");
  // The runtime goes with the request suspended in it.
  peer_.reset();
  work_.reset();
  io_.reset();
  // Checked before the lock is released: the effects come from dropping the request, not from the
  // job finishing.
  EXPECT_EQ(capture.count("server restart"), 1u);
  for (int i = 0; i < 200 && cfg::stored_nat_type() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cfg::stored_nat_type(), 2);  // the tests restarted: no direct connection now
  // The job is still blocked on the lock, so the options are not stored yet although the effects
  // have run.
  EXPECT_EQ(cfg::read_option("dropped-write"), "");
  held.reset();
  // The job outlives the runtime and stores the options once it gets the lock. The wait is 500
  // rounds of 10 ms, 5 s at most.
  for (int i = 0; i < 500 && cfg::read_option("dropped-write").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cfg::read_option("dropped-write"), "kept");
  EXPECT_EQ(cfg::read_option("2fa"), "on");
  // Still 1: the job that finished late did not run the effects a second time.
  EXPECT_EQ(capture.count("server restart"), 1u);
}

TEST_F(Arms, APeerThatLeavesWhileAnOptionsWriteWaitsStillGetsItsEffects) {
  serve();
  Capture capture;
  std::optional<td::TrustedDeviceStorageGuard> held;
  {
    auto guard = td::lock_trusted_device_storage();
    ASSERT_TRUE(guard);
    held.emplace(std::move(*guard));
  }
  ASSERT_TRUE(send(options_write({{"2fa", "on"}, {"audio-input", "line-in"}})));
  run_for(std::chrono::milliseconds(100));
  // The peer must leave before the lock is released. Otherwise the write could finish and be
  // answered while somebody is still there to read it.
  peer_.reset();
  held.reset();
  while (!ended_) io_->run_one();
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
  EXPECT_EQ(cfg::read_option("audio-input"), "line-in");
  // With the peer gone, the handler must leave a debug record that names its source file; the rest
  // of the text is left open.
  bool logged = false;
  for (const auto& r : capture.records())
    if (r.level == zvk_common::log::Level::Debug && r.target == "vodozarezuv::ipc" &&
        r.message.find("handler.cpp:") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(UuidText, NewUuidsAreVersionFourInLowerCase) {
  for (int i = 0; i < 32; ++i) {
    const Uuid u = new_uuid_v4();
    const std::string text = uuid_text(u);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t j = 0; j < text.size(); ++j) {
      // Groups of 8-4-4-4-12 digits put the dashes at 8, 13, 18 and 23.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(text[j], '-');
      } else {
        EXPECT_TRUE((text[j] >= '0' && text[j] <= '9') || (text[j] >= 'a' && text[j] <= 'f')) << text;
      }
    }
    // Index 14 is the first digit of the third group, which holds the version.
    EXPECT_EQ(text[14], '4') << text;
    // The top two bits of byte 8 are the variant and must be 10, so that byte lies between 0x80
    // and 0xbf.
    EXPECT_EQ(u[8] & 0xc0, 0x80) << text;
    EXPECT_EQ(parse_uuid_text(text), u);
  }
}

TEST(UuidText, TheForms) {
  const std::string base = "0123abcd-4567-89ef-0123-456789abcdef";
  const auto u = parse_uuid_text(base);
  ASSERT_TRUE(u);
  EXPECT_EQ(uuid_text(*u), base);
  // Case is ignored in the digits and in the "urn:uuid:" prefix, while the text written out is in
  // lower case.
  EXPECT_EQ(parse_uuid_text("0123ABCD-4567-89EF-0123-456789ABCDEF"), u);
  EXPECT_EQ(parse_uuid_text("urn:uuid:" + base), u);
  EXPECT_EQ(parse_uuid_text("URN:UUID:" + base), u);
  // Rejected here: no dashes, braces, a space at either end, an extra digit, a non-hex digit, a
  // wrong separator, a dash one place off, and the prefix without "urn:".
  for (const std::string& bad : {std::string(""), std::string("0123abcd456789ef0123456789abcdef"),
                                "{" + base + "}", base + " ", " " + base, "urn:uuid:" + base + "0",
                                std::string("0123abcd-4567-89ef-0123-456789abcdeg"),
                                std::string("0123abcd-4567-89ef-0123+456789abcdef"),
                                std::string("0123abc-d4567-89ef-0123-456789abcdef"), "uuid:" + base})
    EXPECT_FALSE(parse_uuid_text(bad)) << bad;
}

TEST(SwitchSidesCheck, CheckConsumeAndAge) {
  // The time is passed in, so ages are exact to the millisecond without waiting. Starting at one
  // hour leaves room to subtract from it.
  const auto t0 = SwitchClock::time_point(std::chrono::hours(1));
  const Uuid u = new_uuid_v4();
  SWITCH_SIDES_CHECK_TABLE().with([&](SwitchSidesMap& m) { m["peer"] = {t0, u, false}; });
  EXPECT_TRUE(check_switch_sides_uuid(u, SwitchUuidAction::Check, "peer", t0));
  // Check can be repeated; it does not use the entry up. Only the first Consume succeeds, and the
  // next one fails.
  EXPECT_TRUE(check_switch_sides_uuid(u, SwitchUuidAction::Check, "peer", t0));
  EXPECT_TRUE(check_switch_sides_uuid(u, SwitchUuidAction::Consume, "peer", t0));
  EXPECT_FALSE(check_switch_sides_uuid(u, SwitchUuidAction::Consume, "peer", t0));
  EXPECT_FALSE(check_switch_sides_uuid(u, SwitchUuidAction::Check, "other", t0));

  const Uuid v = new_uuid_v4();
  SWITCH_SIDES_CHECK_TABLE().with([&](SwitchSidesMap& m) {
    m["kept"] = {t0, v, false};
    m["old"] = {t0 - std::chrono::milliseconds(1), v, false};
  });
  // At this time "kept" is 9999 ms old and "old" is 10000 ms, one on each side of the 10 s limit.
  const auto later = t0 + std::chrono::milliseconds(9999);
  EXPECT_FALSE(check_switch_sides_uuid(u, SwitchUuidAction::Check, "peer", t0 + std::chrono::seconds(10) -
                                                                                std::chrono::milliseconds(1)));
  // The wrong uuid is refused and leaves the entry in place, as the next line shows.
  EXPECT_FALSE(check_switch_sides_uuid(new_uuid_v4(), SwitchUuidAction::Check, "kept", later));
  EXPECT_TRUE(check_switch_sides_uuid(v, SwitchUuidAction::Check, "kept", later));
  // "old" went although none of the calls named it, so a check clears out expired entries of every
  // peer. "peer" is still listed, so consuming marks an entry and does not erase it.
  auto names = SWITCH_SIDES_CHECK_TABLE().with([](SwitchSidesMap& m) {
    std::vector<std::string> n;
    for (auto& [k, e] : m) n.push_back(k);
    return n;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "peer"}));  // 10 s old: gone
}

TEST_F(NetworkArms, TheProbeMovesToTheServerThatAnswers) {
  // With the built-in host and the custom server both empty, the "rendezvous-servers" list decides
  // which servers are used.
  zvk_common::config::BUILTIN_RENDEZVOUS_HOST().write([](std::string& h) { h.clear(); });
  cfg::write_option("custom-rendezvous-server", "");
  cfg::SHARED_CONFIG2().write([](cfg::Config2& c) { c.serial = 4; });
  boost::asio::io_context listener_io;
  // Port 0 lets the system pick a free port. Nothing accepts or runs listener_io: the system
  // completes connections to a listening socket by itself, which is all the probe needs here.
  boost::asio::ip::tcp::acceptor listening(listener_io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string answering = "127.0.0.1:" + std::to_string(listening.local_endpoint().port());
  const std::string refusing = "127.0.0.1:" + std::to_string(zvk_testing::net::free_port());
  cfg::write_option("rendezvous-servers", refusing + "," + answering);
  serve();
  // Before the probe the first entry of the list is in use, so the refusing server appears twice:
  // once as the choice and once in the list.
  ASSERT_EQ(value_of(ask(config_read("rendezvous_server"))), refusing + "," + refusing + "," + answering);
  ASSERT_TRUE(send(Data{data::TestRendezvousServer{}}));
  expect_no_reply("probe");
  std::optional<std::string> server;
  for (int i = 0; i < 200; ++i) {
    server = value_of(ask(config_read("rendezvous_server")));
    // The comma ends the port, so a longer port that begins with the same digits does not match.
    if (server && server->starts_with(answering + ",")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only the choice in front moves; the list behind it keeps its order.
  EXPECT_EQ(server, answering + "," + refusing + "," + answering);
}

// EXPECT_DEATH runs the call in a child process, so the fatal exit does not end the test program.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ProbeThreadDeathTest, AThreadThatCannotStartIsFatal) {
  EXPECT_DEATH(start_rendezvous_probe_thread(std::size_t{1} << 50), "fatal: failed to spawn thread");
}

TEST_F(NetworkArms, SwitchSidesRequestsAndChecks) {
  serve();
  auto first = ask(Data{data::SwitchSidesRequest{"peer"}});
  auto second = ask(Data{data::SwitchSidesRequest{"peer"}});
  ASSERT_TRUE(first.get<data::SwitchSidesRequest>() && second.get<data::SwitchSidesRequest>());
  const std::string text = second.get<data::SwitchSidesRequest>()->value;
  // Each request makes a new uuid, and the table keeps the later one for the same peer.
  EXPECT_NE(first.get<data::SwitchSidesRequest>()->value, text);
  const auto recorded = SWITCH_SIDES_TABLE().with([](SwitchSidesMap& m) { return m.at("peer").uuid; });
  EXPECT_EQ(uuid_text(recorded), text);
  // The check consults a table of its own.
  auto checked = ask(Data{data::SwitchSidesUuid{text, "peer", SwitchUuidAction::Check, std::nullopt}});
  // The uuid recorded a moment ago still answers false, because the request fills
  // SWITCH_SIDES_TABLE while the check reads SWITCH_SIDES_CHECK_TABLE.
  EXPECT_EQ(content_of(checked), "[\"" + text + "\",\"peer\",\"Check\",false]");

  // A malformed text answers false and leaves the table alone, old entries included.
  const Uuid u = new_uuid_v4();
  SWITCH_SIDES_CHECK_TABLE().with(
      [&](SwitchSidesMap& m) { m["old"] = {SwitchClock::now() - std::chrono::seconds(30), u, false}; });
  auto malformed = ask(Data{data::SwitchSidesUuid{"not-a-uuid", "old", SwitchUuidAction::Consume, std::nullopt}});
  EXPECT_EQ(content_of(malformed), "[\"not-a-uuid\",\"old\",\"Consume\",false]");
  // The entry is 30 s old, so a check that reached the table would have removed it. The count of 1
  // shows that the malformed text was turned away before that.
  EXPECT_EQ(SWITCH_SIDES_CHECK_TABLE().with([](SwitchSidesMap& m) { return m.size(); }), 1u);
  // A fresh matching entry, in upper case after "urn:uuid:".
  SWITCH_SIDES_CHECK_TABLE().with([&](SwitchSidesMap& m) { m["p"] = {SwitchClock::now(), u, false}; });
  std::string upper = uuid_text(u);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto fresh = ask(Data{data::SwitchSidesUuid{"urn:uuid:" + upper, "p", SwitchUuidAction::Consume, std::nullopt}});
  ASSERT_TRUE(fresh.get<data::SwitchSidesUuid>());
  EXPECT_EQ(fresh.get<data::SwitchSidesUuid>()->result, true);
  // The answer repeats the text exactly as sent, with prefix and upper case, not the parsed form.
  EXPECT_EQ(fresh.get<data::SwitchSidesUuid>()->uuid, "urn:uuid:" + upper);
}

TEST_F(Arms, SessionCountsAndLists) {
  serve();
  EXPECT_EQ(content_of(ask(Data{data::HasNoActiveConns{}})), "true");
  ASSERT_TRUE(send(Data{data::ControllingSessionCount{2}}));
  // Sessions in either direction count as active: first two controlling ones reported by message,
  // further down two controlled ones set in the list.
  EXPECT_EQ(content_of(ask(Data{data::HasNoActiveConns{}})), "false");
  ASSERT_TRUE(send(Data{data::ControllingSessionCount{0}}));
  EXPECT_EQ(content_of(ask(Data{data::HasNoActiveConns{}})), "true");
  CONTROLLED_SESSION_LIST().with([](auto& l) { l = {7, 9}; });
  EXPECT_EQ(content_of(ask(Data{data::HasNoActiveConns{}})), "false");
  EXPECT_EQ(content_of(ask(Data{data::ControlledSessionCount{}})), "2");

  LAST_CLICK_TIME().store(-5);
  LAST_MOUSE_MOVE_TIME().store(1234567890123);
  // Times go out as stored: a negative one is not clamped, and one beyond 32 bits is not cut.
  EXPECT_EQ(content_of(ask(Data{data::ClickTime{}})), "-5");
  EXPECT_EQ(content_of(ask(Data{data::MouseMoveTime{}})), "1234567890123");

  cfg::SERVER_LATENCY_MAP().with([](auto& m) { m = {{"a", -1}}; });
  EXPECT_EQ(content_of(ask(Data{data::OnlineStatus{}})), "[-1,false]");
  // The expected 3000 is the largest of the three, neither the quickest server nor the last in the
  // map.
  cfg::SERVER_LATENCY_MAP().with([](auto& m) { m = {{"a", -1}, {"b", 3000}, {"c", 250}}; });
  EXPECT_EQ(content_of(ask(Data{data::OnlineStatus{}})), "[3000,false]");

  VIDEO_CONNECTION_LIST().with([](auto& l) { l = {{false}, {true}, {false}}; });
  // Two of the three entries hold false, and those are the ones counted.
  EXPECT_EQ(content_of(ask(Data{data::VideoConnCount{}})), "2");

  struct Case {
    std::vector<RemotePermissionEntry> list;
    std::string content;
  };
  // A lone 2 gives true, and a 1 after it gives false. 0 with 3, like an empty list, gives null,
  // which means no decision and not a refusal.
  const Case cases[] = {{{{2}}, "true"}, {{{2}, {1}}, "false"}, {{{0}, {3}}, "null"}, {{}, "null"}};
  for (const auto& c : cases) {
    REMOTE_PERMISSION_LIST().with([&](auto& l) { l = c.list; });
    EXPECT_EQ(content_of(ask(Data{data::ControlPermissionsRemoteModify{}})), c.content);
  }
}

}  // namespace
}  // namespace vodozarezuv::ipc
