// Configuration synchronisation against the real daemon on `_service`.
#include <gtest/gtest.h>

#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "tests/daemon_support.h"

namespace {

using namespace daemon_testing;

// Each test starts its own daemon, sends it text frames through the client program, and judges it
// by three things: the reply line, the two configuration files on disk and the log text. A write
// is made by reading the current pair and passing the reply through with_option, so the rest of
// the configuration goes back as it came. The file paths are worked out in the test process, so
// they match the daemon's only while both see the same home directory. The tests overwrite and
// delete those files, which is why the fixture insists on the sandbox first.
std::string config_path() { return zvk_common::config::config_file_for_suffix(""); }
std::string config2_path() { return zvk_common::config::config_file_for_suffix("2"); }

// The write request that stores `reply`'s pair with one more option.
std::string with_option(std::string reply, const std::string& key, const std::string& value) {
  // Key and value are pasted in without JSON escaping, so neither may hold a quote or a backslash.
  const std::string member = "\"" + key + "\":\"" + value + "\"";
  // An empty object is handled apart because inserting a member and a comma into it would leave
  // `{"k":"v",}`, which is not valid JSON. The 12 is the length of `"options":{}`.
  if (auto at = reply.find(R"("options":{})"); at != std::string::npos)
    return reply.replace(at, 12, R"("options":{)" + member + "}");
  // The 11 characters run up to and including the opening brace, so `"options":{"a":"b"}` becomes
  // `"options":{"k":"v","a":"b"}`. A key already present is not looked for, so callers must pass a
  // new one. Without an options object the reply comes back unchanged.
  auto at = reply.find(R"("options":{)");
  return at == std::string::npos ? reply : reply.insert(at + 11, member + ",");
}

class DaemonSync : public ::testing::Test {
 protected:
  void SetUp() override { ZVK_REQUIRE_SANDBOX(); }
};

TEST_F(DaemonSync, AReadAnswersThePairWithItsMembersInOrderAndTwoReadsAnswerInOrder) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  auto r = client({"send", kReadRequest, "recv", "10000", "send", kReadRequest, "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string first = r.out.substr(0, nl);
  // The length leaves out the first line, its newline and the final newline. For "A\nB\n" the size
  // is 4 and nl is 1, so this takes one character from position 2, "B".
  const std::string second = r.out.substr(nl + 1, r.out.size() - nl - 2);
  EXPECT_EQ(first, second);
  ASSERT_TRUE(first.starts_with(R"({"t":"SyncConfig","c":[{)")) << first;

  const char* members[] = {R"("enc_id")",  R"("password")",   R"("salt")",      R"("key_pair")",
                           R"("key_confirmed")", R"("keys_confirmed")", R"("rendezvous_server")",
                           R"("nat_type")", R"("serial")",    R"("unlock_pin")", R"("socks")", R"("options")"};
  // Starting at 0 is enough for the strict comparison below, since position 0 holds the reply's
  // opening brace and no member name can be found there.
  std::size_t last = 0;
  for (const char* m : members) {
    auto at = first.find(m);
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_GT(at, last) << m;
    last = at;
  }
  // A fresh host has no legacy trusted devices and no grant set.
  EXPECT_EQ(first.find(R"("trusted_devices")"), std::string::npos);
  EXPECT_EQ(first.find(R"("trusted_devices_v2")"), std::string::npos);
}

TEST_F(DaemonSync, WritingBackThePairJustReadStoresNothing) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string pair = read_once();
  ASSERT_FALSE(pair.empty());
  // Taken after the first read, so that whatever the daemon stores while starting or answering is
  // already part of the baseline. A file that does not exist compares as "<missing>", so creating
  // one would fail the test too.
  const std::string before1 = file_or_missing(config_path()), before2 = file_or_missing(config2_path());

  // The reply text is itself the write request of the same pair.
  auto r = client({"send", pair, "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"t\":\"SyncConfig\",\"c\":null}\n");
  EXPECT_EQ(file_or_missing(config_path()), before1);
  EXPECT_EQ(file_or_missing(config2_path()), before2);
  EXPECT_EQ(read_once(), pair);
}

TEST_F(DaemonSync, AWrittenOptionIsStoredPrivatelyAndReadBack) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const std::string write = with_option(read_once(), "e2e-option", "on");
  ASSERT_NE(write.find(R"("e2e-option":"on")"), std::string::npos) << write;

  auto r = client({"send", write, "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"t\":\"SyncConfig\",\"c\":null}\n");

  // The file is parsed here directly, so the option is shown to be on disk and not just in the
  // daemon's memory.
  auto stored = zvk_common::config::load_config2_file_strict(config2_path());
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->options["e2e-option"], "on");
  EXPECT_EQ(zvk_testing::file_mode(config2_path()), 0600u);
  EXPECT_NE(read_once().find(R"("e2e-option":"on")"), std::string::npos);
}

TEST_F(DaemonSync, AReadOfAConfig2FileThatDoesNotParseAnswersTheError) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // Written while the daemon is running, so the error can only appear if the daemon looks at the
  // file again when it answers a read.
  zvk_testing::write_file(config2_path(), "options = [ this is not toml\n", 0600);
  auto r = client({"send", kReadRequest, "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"t\":\"SecurityConfigError\",\"c\":\"Invalid configuration file\"}\n");

  // A good file again is served again.
  std::filesystem::remove(config2_path());
  EXPECT_TRUE(read_once().starts_with(R"({"t":"SyncConfig","c":[{)"));
}

TEST_F(DaemonSync, ChangedWatchedOptionsTakeEffectAfterTheReply) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  // The log text covers the whole log tree, which may already hold such lines, so the waits below
  // ask for one more than the count found here.
  const std::size_t restarts = zvk_testing::count_of(daemon.log(), "server restart");
  const std::size_t audio = zvk_testing::count_of(daemon.log(), "restart the audio service, freezing now...");

  auto r = client({"send", with_option(read_once(), "allow-insecure-tls-fallback", "Y"), "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(daemon.wait_for_log("server restart", 10s, restarts + 1)) << daemon.log();

  // The pair is read again rather than reused, because a write built on the earlier reply would
  // leave out the option stored just before and so change that one as well.
  r = client({"send", with_option(read_once(), "audio-input", "line-in"), "recv", "10000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(daemon.wait_for_log("restart the audio service, freezing now...", 10s, audio + 1)) << daemon.log();
  // The audio change alone raises no restart.
  EXPECT_EQ(zvk_testing::count_of(daemon.log(), "server restart"), restarts + 1);
}

}  // namespace
