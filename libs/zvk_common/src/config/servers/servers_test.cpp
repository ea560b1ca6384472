/*
 * Sets each source of the server and proxy choice in turn and checks which one wins, then checks
 * what reaches the Config2 file. Many steps write the shared record or the option maps directly,
 * which changes memory without storing anything. A missing file or an unchanged inode therefore
 * shows that the function under test wrote nothing. The server tests go from the weakest source to
 * the strongest and leave the weaker ones set.
 */
#include "libs/zvk_common/src/config/servers/servers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/options.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/config/test_paths.h"
#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::config {
namespace {

using zvk_testing::TempHome;
using Strings = std::vector<std::string>;

// Expected values are built from the build settings, so the tests do not depend on which host or
// domain a build names.
const std::string kBuiltinHost = build_settings::kBuiltinRendezvousHost;
const std::string kDomain = build_settings::kBuiltinServerDomain;

// A missing file gives 0. The callers take their first reading after a store has created the file.
ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Replaces the whole map in memory, so keys from an earlier content do not remain.
void set_map(OptionMap& map, StringMap content) {
  map.write([&](StringMap& m) { m = std::move(content); });
}

TEST(RendezvousServer, SourcesInTheirOrder) {
  TempHome home;
  // This cell starts out with the build's host, which would hide the stored server and the server
  // list checked next.
  BUILTIN_RENDEZVOUS_HOST().write([](std::string& s) { s.clear(); });
  // Nothing configured: the fallback list.
  EXPECT_EQ(rendezvous_server_candidates(), Strings{kBuiltinHost});
  EXPECT_EQ(rendezvous_server_address(), kBuiltinHost + ":21116");

  SHARED_CONFIG2().write([](Config2& c) { c.rendezvous_server = "stored.example"; });
  EXPECT_EQ(rendezvous_server_address(), "stored.example:21116");
  // The stored server changes the address only; the servers to probe remain the fallback.
  EXPECT_EQ(rendezvous_server_candidates(), Strings{kBuiltinHost});

  // A built-in host hides the stored choice.
  BUILTIN_RENDEZVOUS_HOST().write([](std::string& s) { s = "builtin.example"; });
  EXPECT_EQ(rendezvous_server_address(), "builtin.example:21116");
  EXPECT_EQ(rendezvous_server_candidates(), Strings{"builtin.example"});

  write_option("custom-rendezvous-server", "rs.example");
  EXPECT_EQ(rendezvous_server_address(), "rs.example:21116");
  EXPECT_EQ(rendezvous_server_candidates(), Strings{"rs.example"});
  write_option("custom-rendezvous-server", "rs.example:1");
  EXPECT_EQ(rendezvous_server_address(), "rs.example:1");
  EXPECT_EQ(rendezvous_server_candidates(), Strings{"rs.example:1"});
  write_option("custom-rendezvous-server", "::1");
  EXPECT_EQ(rendezvous_server_address(), "::1");  // holds ":" already

  // The custom option still holds "::1" at this point, so the result shows that the fixed override
  // is asked before it.
  FIXED_RENDEZVOUS_OVERRIDE().write([](std::string& s) { s = "fixed.example"; });
  EXPECT_EQ(rendezvous_server_address(), "fixed.example:21116");
  EXPECT_EQ(rendezvous_server_candidates(), Strings{"fixed.example"});
}

TEST(RendezvousServer, CandidatesFromTheServerList) {
  TempHome home;
  BUILTIN_RENDEZVOUS_HOST().write([](std::string& s) { s.clear(); });
  struct Case {
    std::int32_t serial;
    const char* servers;
    Strings want;
  };
  // The third and fourth rows end at the fallback because no piece holds a dot. The last row has a
  // usable list but serial 3, one below the limit, so the list is ignored.
  const Case cases[] = {
      {4, "a.example,nodot, b.example", {"a.example", " b.example"}},
      {4, ",,c.example,", {"c.example"}},
      {4, "nodot,other", {kBuiltinHost}},
      {4, "", {kBuiltinHost}},
      {3, "a.example,b.example", {kBuiltinHost}},
  };
  for (const auto& c : cases) {
    SHARED_CONFIG2().write([&](Config2& cfg) {
      cfg.serial = c.serial;
      // The list goes straight into the shared record's options, where read_option finds it.
      cfg.options["rendezvous-servers"] = c.servers;
    });
    EXPECT_EQ(rendezvous_server_candidates(), c.want) << c.serial << " " << c.servers;
  }
  // The first candidate is the address when nothing else is set.
  SHARED_CONFIG2().write([](Config2& cfg) {
    cfg.serial = 4;
    // The first entry brings its own port 9, so the default port is not added to the address.
    cfg.options["rendezvous-servers"] = "x.example:9,y.example";
  });
  EXPECT_EQ(rendezvous_server_address(), "x.example:9");
}

TEST(RendezvousServer, FastestProbedServerIsStored) {
  TempHome home;
  const std::string path = test::config2_path(home.path());
  log::Capture capture;
  // The map is shared by the whole process, and a lower latency left in it would win over the
  // values below.
  clear_server_latencies();

  record_server_latency("slow.example", 300);
  EXPECT_EQ(SHARED_CONFIG2().copy().rendezvous_server, "slow.example");
  record_server_latency("fast.example", 120);
  EXPECT_EQ(SHARED_CONFIG2().copy().rendezvous_server, "fast.example");
  auto stored = read_config2_file(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rendezvous_server, "fast.example");

  const ino_t before = inode_of(path);
  // -1 and 0 do not qualify, and 200 replaces the 300 of slow.example without beating 120. The
  // winner is the same after all three calls, so nothing is stored.
  record_server_latency("failed.example", -1);
  record_server_latency("zero.example", 0);
  record_server_latency("slow.example", 200);  // still slower than the best
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(SHARED_CONFIG2().copy().rendezvous_server, "fast.example");
  // One move to slow.example and one to fast.example; the three later results log none.
  EXPECT_EQ(capture.count("Update rendezvous_server in config to "), 2u);
  // The map text is logged only while the debug level is enabled, so this check relies on that
  // level too.
  EXPECT_TRUE(capture.contains("\"fast.example\": 120"));

  // Only failures: nothing qualifies, the stored choice stays.
  clear_server_latencies();
  record_server_latency("fast.example", -1);
  EXPECT_EQ(SHARED_CONFIG2().copy().rendezvous_server, "fast.example");
}

TEST(RendezvousServer, BuiltinHostIsJudgedOnTheParsedHost) {
  struct Case {
    std::string server;
    bool builtin;
  };
  std::string upper = kBuiltinHost;
  // The cast matters because std::toupper is undefined for negative char values other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Several false rows hold the domain where a plain text search would find it: glued to another
  // name, in front of a foreign domain, or in a path. The row "evil.example:1/." even ends with
  // the dotted domain, yet its host is evil.example.
  const Case cases[] = {
      {kBuiltinHost, true},
      {kBuiltinHost + ":21116", true},
      {upper + ":21116", true},
      {kBuiltinHost + ".", true},
      {"wss://" + kBuiltinHost + ":443/ws/id", true},
      {"relay." + kDomain, true},
      {"a.b." + kDomain + ":5", true},
      {kDomain, false},
      {"evil" + kDomain, false},
      {kDomain + ".evil.example", false},
      {"http://evil.example/x." + kDomain, false},
      {"evil.example:1/." + kDomain, false},
      {"1.2.3.4:21116", false},
      {"[::1]:21116", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_server_host(c.server), c.builtin) << c.server;
}

TEST(NatAndSerial, StoredByTheirRules) {
  TempHome home;
  const std::string path = test::config2_path(home.path());
  write_nat_type(2);
  EXPECT_EQ(stored_nat_type(), 2);
  ASSERT_TRUE(read_config2_file(path));
  EXPECT_EQ(read_config2_file(path)->nat_type, 2);
  // Read after the first store, so writing the same type again must leave this very file in place.
  const ino_t before = inode_of(path);
  write_nat_type(2);
  EXPECT_EQ(inode_of(path), before);

  // 3 and 4 lie on the two sides of the limit; zero and negative serials are raised to 3 as well.
  const std::pair<std::int32_t, std::int32_t> serials[] = {{0, 3}, {1, 3}, {3, 3}, {-5, 3}, {4, 4}, {7, 7}};
  for (auto [stored, want] : serials) {
    SHARED_CONFIG2().write([&](Config2& c) { c.serial = stored; });
    EXPECT_EQ(stored_serial(), want) << stored;
  }
}

TEST(Proxy, FromSettingsMap) {
  struct Case {
    StringMap map;
    std::optional<Socks5Server> want;
  };
  // A user name and password alone give no proxy, while an empty proxy-url gives one with empty
  // fields.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"proxy-username", "u"}, {"proxy-password", "p"}}, std::nullopt},
      {{{"proxy-url", ""}}, Socks5Server{"", "", ""}},
      {{{"proxy-url", "socks5://h:1"}, {"proxy-username", "u"}, {"proxy-password", "p"}},
       Socks5Server{"socks5://h:1", "u", "p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_from_settings_map(c.map), c.want);
}

TEST(Proxy, EffectiveSettingsAndTheStoredRule) {
  TempHome home;
  const std::string path = test::config2_path(home.path());
  const Socks5Server defaults{"http://d.example:3128", "du", "dp"};
  set_map(DEFAULT_OPTION_MAP(),
          {{"proxy-url", defaults.proxy}, {"proxy-username", defaults.username}, {"proxy-password", defaults.password}});
  EXPECT_EQ(effective_proxy_settings(), defaults);

  // Repeating the default settings stores nothing.
  write_proxy_settings(defaults);
  // Nothing earlier in this test stores Config2, so a file here could only come from the call
  // above.
  EXPECT_FALSE(zvk_testing::file_exists(path));
  EXPECT_FALSE(SHARED_CONFIG2().copy().socks);
  EXPECT_EQ(effective_proxy_settings(), defaults);

  // A proxy of its own is stored, its password sealed in the file.
  const Socks5Server mine{"socks5://m.example:1080", "mu", "secret"};
  write_proxy_settings(mine);
  EXPECT_EQ(effective_proxy_settings(), mine);
  auto file = read_config2_file(path);
  // Both levels are checked first, since the lines below reach through the file result and its
  // optional proxy.
  ASSERT_TRUE(file && file->socks);
  EXPECT_EQ(file->socks->proxy, mine.proxy);
  // Checks only that the file does not hold the plain password and is not left empty; the sealed
  // form itself is not fixed here.
  EXPECT_NE(file->socks->password, "secret");
  EXPECT_FALSE(file->socks->password.empty());

  const ino_t before = inode_of(path);
  // The comparison is with the plain password in memory, so the same proxy counts as equal
  // although the file holds sealed text.
  write_proxy_settings(mine);
  EXPECT_EQ(inode_of(path), before);

  // None removes the stored proxy; the default settings apply again.
  write_proxy_settings(std::nullopt);
  EXPECT_FALSE(read_config2_file(path)->socks);
  EXPECT_EQ(effective_proxy_settings(), defaults);

  // Once a proxy is stored, even the default value replaces it.
  write_proxy_settings(mine);
  write_proxy_settings(defaults);
  EXPECT_EQ(read_config2_file(path)->socks->proxy, defaults.proxy);
}

TEST(Proxy, OverrideFixesTheProxy) {
  TempHome home;
  // The key alone fixes the proxy, even with an empty value.
  set_map(OVERRIDE_OPTION_MAP(), {{"proxy-url", ""}});
  // Set in memory without a store, so the missing file checked below still shows that both writes
  // were refused.
  SHARED_CONFIG2().write([](Config2& c) { c.socks = Socks5Server{"socks5://s:1", "", ""}; });
  EXPECT_EQ(effective_proxy_settings(), (Socks5Server{"", "", ""}));

  // Setting another proxy and removing the stored one are both turned down, as the override check
  // comes before either case is told apart.
  write_proxy_settings(Socks5Server{"socks5://other:1", "", ""});
  write_proxy_settings(std::nullopt);
  EXPECT_FALSE(zvk_testing::file_exists(test::config2_path(home.path())));
  EXPECT_EQ(SHARED_CONFIG2().copy().socks, (Socks5Server{"socks5://s:1", "", ""}));
}

}  // namespace
}  // namespace zvk_common::config
