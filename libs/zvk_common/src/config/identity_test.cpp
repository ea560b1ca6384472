/*
 * Checks how ids are derived from hardware addresses, and how ids, key pairs and the confirmed
 * flag reach the config file. The address rules are tested on records built by hand; tests that
 * need a known interface, or none, require root and move into a new network namespace. Tests that
 * store something create a TempHome first and read the file back from under its path. Log captures
 * tell a generated value from one that was found.
 */
#include "libs/zvk_common/src/config/identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>

#include <chrono>
#include <thread>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/needs.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/password_security/secrets.h"

namespace zvk_common::config {
namespace {

using platform::LinkLayerRecord;

// Lays out name and address back to back, as hardware_address_id reads them. The data is padded to
// the area but not cut to it, so a record may hold more bytes than its area admits.
LinkLayerRecord record(std::string name, std::vector<std::uint8_t> addr, std::size_t area = 12) {
  LinkLayerRecord r;
  r.name = name;
  r.name_len = name.size();
  r.addr_len = addr.size();
  r.data.assign(name.begin(), name.end());
  r.data.insert(r.data.end(), addr.begin(), addr.end());
  r.data_area = area;
  if (r.data.size() < area) r.data.resize(area, 0);
  return r;
}

// In the first case 0xE5 keeps its low five bits, 5, so the sum is 83886080 + 4478310. In the
// second, 0x20 is just above the mask and vanishes. The third gives the largest possible id, 2^29
// - 1.
TEST(HardwareAddressId, Formula) {
  struct Case {
    std::uint8_t mac[6];
    const char* want;
  } cases[] = {
      {{0x00, 0x11, 0xE5, 0x44, 0x55, 0x66}, "88364390"},
      {{0x00, 0x00, 0x20, 0x00, 0x00, 0x00}, "0"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "536870911"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_from_hardware_address(c.mac), c.want);
}

// The macOS record rule: name and address must fit the 12-byte data area.
TEST(HardwareAddressId, RecordRules) {
  const std::vector<std::uint8_t> mac = {0x00, 0x11, 0xE5, 0x44, 0x55, 0x66};
  // "bridge" plus six bytes makes 12 and is refused, while "en001" makes 11 and passes.
  // "abcdefghi" with a two-byte address also makes 11, but the six-byte copy would reach 15 and
  // run past the area. With an area of 13, "enp0s3" plus six bytes fits.
  struct Case {
    const char* name;
    std::vector<LinkLayerRecord> records;
    std::optional<std::string> want;
  } cases[] = {
      {"en0", {record("en0", mac)}, "88364390"},
      {"loopback only", {record("lo0", {})}, std::nullopt},
      {"all zero skipped", {record("en0", {0, 0, 0, 0, 0, 0}), record("en1", mac)}, "88364390"},
      {"name + address of 12 bytes skipped", {record("bridge", mac)}, std::nullopt},
      {"name + address of 11 bytes", {record("en001", mac)}, "88364390"},
      {"short address running past the area", {record("abcdefghi", {1, 2})}, std::nullopt},
      {"first usable wins", {record("lo0", {}), record("en0", mac), record("en1", {0, 0, 1, 2, 3, 4})}, "88364390"},
      {"whole-record area (Linux)", {record("enp0s3", mac, 13)}, "88364390"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware_address_id(c.records), c.want) << c.name;
}

// The comparison is case-sensitive: a lower-case y must fall back to the hardware address. Spaces
// in the host name become dashes, so the expected value gets the same replacement.
TEST(GenerateDeviceId, HostNameOnlyWhenSwitchIsExactlyY) {
  std::string host(256, '\0');
  ASSERT_EQ(::gethostname(host.data(), host.size()), 0);
  host.resize(std::strlen(host.c_str()));
  std::string want = host;
  std::replace(want.begin(), want.end(), ' ', '-');

  BUILTIN_OPTION_MAP().write([](StringMap& m) { m["allow-hostname-as-id"] = "Y"; });
  EXPECT_EQ(generate_device_id(), want);
  BUILTIN_OPTION_MAP().write([](StringMap& m) { m["allow-hostname-as-id"] = "y"; });
  EXPECT_EQ(generate_device_id(), mac_based_device_id());
}

// Runs the test body in a private network namespace holding one veth pair
// with the given hardware address, so the id comes from a real interface.
bool enter_namespace_with_mac(const std::string& mac) {
  // Moves the calling thread and does not move it back, so what follows on this thread sees the
  // new namespace too. The ip process started next inherits it.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // Both ends of the veth pair get the same address, so the id does not depend on which one is
  // listed first. Loopback has an all-zero address and is passed over.
  auto r = platform::run_process("/usr/sbin/ip", {"link", "add", "zvkt0", "address", mac, "type", "veth", "peer", "name",
                                        "zvkt1", "address", mac},
                                 std::chrono::seconds(10));
  return r && r->exit_status == 0;
}

TEST(DeviceId, FirstNeedOnEmptyHomeWritesTheConfigFile) {
  ZVK_REQUIRE_ROOT("for a private network namespace");
  ASSERT_TRUE(enter_namespace_with_mac("02:00:1f:aa:bb:cc"));
  zvk_testing::TempHome home;
  log::Capture cap;
  const std::string id = device_id();
  EXPECT_EQ(id, "531282892");  // 0x1F << 24 | 0xAABBCC
  EXPECT_TRUE(cap.contains("ID is invalid, generating new one"));
  EXPECT_TRUE(cap.contains("Generated id 531282892"));

  const std::string path = test::config_path(home.path());
  EXPECT_EQ(zvk_testing::file_mode(path), 0600u);
  const std::string text = zvk_testing::read_file(path);
  std::vector<std::string> keys;
  // Collects the file's layout in order: the name before " = " on lines that are not indented, and
  // table headers whole. The last line may lack a newline, in which case end is npos and substr
  // takes the rest.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (auto eq = line.find(" = "); eq != std::string::npos && line[0] != ' ') keys.push_back(line.substr(0, eq));
    if (line.starts_with("[")) keys.push_back(line);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"enc_id", "password", "salt", "key_pair", "key_confirmed",
                                            "[keys_confirmed]"}));
  auto file = read_config_record(path).value();
  // The id must not stand in the file in plain form; only the sealed enc_id carries it, and
  // unsealing that gives the id back.
  EXPECT_TRUE(file.id.empty());
  ASSERT_TRUE(file.enc_id.starts_with("00"));
  auto sealed = password_security::base64_decode(file.enc_id.substr(2));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 50u);
  EXPECT_EQ(sealed->at(0), 1);
  EXPECT_EQ(password_security::unseal_versioned_secret(file.enc_id).text, id);
}

TEST(DeviceId, CopiedFromAnotherMachineGetsANewId) {
  ZVK_REQUIRE_ROOT("for a private network namespace");
  ASSERT_TRUE(enter_namespace_with_mac("00:11:e5:44:55:66"));
  zvk_testing::TempHome home;
  // Has the form the previous test checks, a "00" prefix and 50 bytes starting with 1, but no real
  // sealed content. It must therefore be rejected and replaced, not taken as an id.
  const std::string foreign = "00" + password_security::base64_encode(std::string(50, '\x01'));
  zvk_testing::write_file(test::config_path(home.path()), "enc_id = '" + foreign + "'\n");
  log::Capture cap;
  EXPECT_EQ(device_id(), "88364390");
  EXPECT_TRUE(cap.contains("ID is invalid, generating new one"));
  EXPECT_NE(read_config_record(test::config_path(home.path())).value().enc_id, foreign);
}

TEST(DeviceId, NoUsableInterfaceGivesEmptyIdAndStoresNothing) {
  ZVK_REQUIRE_ROOT("for a private network namespace");
  // Loopback offers no usable address, so generation fails and device_id() returns before it
  // reaches write_device_id().
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);  // loopback only
  zvk_testing::TempHome home;
  log::Capture cap;
  EXPECT_EQ(device_id(), "");
  EXPECT_EQ(cap.count("Failed to generate new id"), 3u);
  EXPECT_FALSE(zvk_testing::file_exists(test::config_path(home.path())));
}

TEST(DeviceId, WriteDeviceIdStoresOnlyChanges) {
  zvk_testing::TempHome home;
  write_device_id("42");
  // The id comes from the shared config here, so no hardware address is needed and the test runs
  // without root.
  EXPECT_EQ(device_id(), "42");
  auto file = read_config_record(test::config_path(home.path())).value();
  EXPECT_EQ(password_security::unseal_versioned_secret(file.enc_id).text, "42");
}

TEST(DeviceKeyPair, CreatedOnceCachedAndStored) {
  zvk_testing::TempHome home;
  write_device_id("7");  // the shared record exists before the store thread runs
  log::Capture cap;
  KeyPair a = device_key_pair();
  EXPECT_EQ(a.secret_key.size(), 64u);
  EXPECT_EQ(a.public_key.size(), 32u);
  // An Ed25519 secret key in libsodium is the 32-byte seed followed by the public key, so its
  // second half must match.
  EXPECT_TRUE(std::equal(a.public_key.begin(), a.public_key.end(), a.secret_key.begin() + 32));
  // The second call must be served from the cache; a single log line confirms that no other pair
  // was made.
  EXPECT_EQ(device_key_pair(), a);
  EXPECT_EQ(cap.count("Generated new keypair for id: "), 1u);

  // The store runs on its own thread: wait for the file, with a bound.
  const std::string path = test::config_path(home.path());
  KeyPair stored;
  // Waits at most 500 times 10 ms, about five seconds. The file already exists because of the id,
  // so an empty key in it means the store thread has not finished; a failed read is simply
  // retried.
  for (int i = 0; i < 500 && stored.secret_key.empty(); ++i) {
    if (auto f = read_config_record(path)) stored = f->key_pair;
    if (stored.secret_key.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stored, a);
  // Needs no wait of its own: the thread sets the shared record before it writes the file, within
  // one locked write.
  EXPECT_EQ(SHARED_CONFIG().copy().key_pair, a);
}

TEST(DeviceKeyPair, TakenFromTheFile) {
  zvk_testing::TempHome home;
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  KeyPair pair{Bytes(sk, sk + 64), Bytes(pk, pk + 32)};
  Config c;
  c.id = "1";
  c.key_pair = pair;
  // Writes the file directly and leaves SHARED_CONFIG alone, so the pair has to be found by
  // loading the file.
  store_config(c);
  log::Capture cap;
  EXPECT_EQ(device_key_pair(), pair);
  EXPECT_FALSE(cap.contains("Generated new keypair"));
}

TEST(KeyConfirmed, ClearingEmptiesTheMap) {
  zvk_testing::TempHome home;
  // Fills the map while the flag is still false, to tell an unchanged false from a change to
  // false.
  SHARED_CONFIG().write([](Config& c) { c.keys_confirmed = {{"k", true}}; });
  write_key_confirmed(false);  // unchanged: keeps the map
  EXPECT_EQ(SHARED_CONFIG().copy().keys_confirmed.size(), 1u);
  // Turning the flag on keeps the map; only the later step from true to false empties it.
  write_key_confirmed(true);
  EXPECT_TRUE(key_confirmed_flag());
  EXPECT_EQ(SHARED_CONFIG().copy().keys_confirmed.size(), 1u);
  write_key_confirmed(false);
  EXPECT_FALSE(key_confirmed_flag());
  EXPECT_TRUE(SHARED_CONFIG().copy().keys_confirmed.empty());
  EXPECT_FALSE(read_config_record(test::config_path(home.path())).value().key_confirmed);
}

TEST(LinkLayerRecords, LinuxRecordsHoldWholeNameAndAddress) {
  auto records = platform::link_layer_records();
  ASSERT_TRUE(records) << records.error();
  for (const auto& r : *records) {
    // The same strict bound that hardware_address_id applies, so a real Linux record is not
    // skipped for its size.
    EXPECT_LT(r.name_len + r.addr_len, r.data_area) << r.name;
    // The address is read from right behind the name, so the data must begin with exactly name_len
    // bytes of it.
    EXPECT_EQ(std::string(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(r.name_len)), r.name);
  }
}

}  // namespace
}  // namespace zvk_common::config
