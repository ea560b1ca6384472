/*
 * Drives one connection task at a time from the peer's side of a socket and checks the replies,
 * the stored files, the log and the restart flags. A case starts the task with serve(postfix),
 * sends requests, and awaits each answer with next(), which gives an error once the task has
 * closed the connection. A SyncConfig without a value asks for the stored pair of records; one
 * that carries a pair asks to store it. The read cases come first; the write cases share the
 * helpers of ConfigWrite. Both kinds rest on process-wide state such as SHARED_CONFIG2, so a case
 * sets up what it later compares.
 */
#include "src/ipc/handler/handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "libs/testing/testing.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/handler/effects.h"
#include "src/ipc/handler/server.h"
#include "src/ipc/handler/test_support.h"
#include "src/trusted_devices/storage.h"
#include "libs/zvk_common/src/config/replace/replace.h"
#include "libs/zvk_common/src/tls/tls_choice.h"

namespace vodozarezuv::ipc {
namespace {

namespace data = zvk_common::ipc_data::data;
using zvk_common::log::Capture;

using testing::ConnectionTask;
using testing::default_of;

// Both requests are sent before either reply is read. The task takes the next message only after
// the handler has returned, so the second waits on the connection and is not lost.
TEST_F(ConnectionTask, TwoReadsOnOneServiceConnectionAreAnsweredInOrder) {
  serve("_service");
  ASSERT_TRUE(send(Data{data::SyncConfig{}}));
  ASSERT_TRUE(send(Data{data::SyncConfig{}}));
  for (int i = 0; i < 2; ++i) {
    auto reply = next();
    ASSERT_TRUE(reply && *reply) << i;
    auto* sync = (*reply)->get<data::SyncConfig>();
    ASSERT_TRUE(sync && sync->value) << i;
    // The second half of the pair is the Config2 record, compared here with the one in memory.
    EXPECT_EQ(sync->value->second, zvk_common::config::SHARED_CONFIG2().copy());
  }
}

// Close is refused before it reaches the handler. Its index in the variant list is 7, which gives
// Discriminant(7) in the warning, and the uid is the test's own because this process holds both
// ends of the socket.
TEST_F(ConnectionTask, OtherVariantsOnServiceEndTheTaskWithTheWarning) {
  Capture capture;
  serve("_service");
  ASSERT_TRUE(send(Data{data::Close{}}));
  auto reply = next();
  ASSERT_FALSE(reply);
  // The task returns without a reply, so the peer learns of the refusal through the closed
  // connection alone.
  EXPECT_EQ(reply.error().text(), "reset by the peer");
  EXPECT_TRUE(ended_);
  const std::string warning =
      "Rejected non-sync data on protected _service IPC channel: postfix=_service, data_kind=Discriminant(7), "
      "peer_uid=Some(" + std::to_string(::geteuid()) + ")";
  EXPECT_EQ(capture.count(warning), 1u);
}

// An unreadable frame comes out of connection.next() as an empty optional, and on _service the
// loop returns at that point, ahead of any log call.
TEST_F(ConnectionTask, AFrameThatDoesNotReadEndsAServiceTaskWithoutARecord) {
  Capture capture;
  serve("_service");
  ASSERT_TRUE(send_text("{not json"));
  (void)send(Data{data::SyncConfig{}});  // may already meet a closed connection
  // The valid request sent after the broken frame gets no answer either, because the task has
  // already ended.
  auto reply = next();
  EXPECT_FALSE(reply);
  EXPECT_TRUE(ended_);
  // Records of other targets are allowed; the check is about the IPC target.
  for (const auto& r : capture.records()) EXPECT_NE(r.target, "vodozarezuv::ipc") << r.message;
}

// On a postfix other than _service the same empty optional makes the loop go on to the next frame.
TEST_F(ConnectionTask, OnOtherChannelsBadFramesAreSkippedAndIgnoredVariantsGetNoReply) {
  serve("_test");
  ASSERT_TRUE(send_text("{not json"));
  // The variants the handler never acts on: no reply at all, the connection stays open.
  const std::size_t ignored[] = {0,  1,  2,  6,  8,  14, 16, 17, 19, 20, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                 34, 35, 36, 37, 38, 39, 40, 43, 44, 45, 46, 47, 48, 49, 55, 56, 57, 61};
  for (std::size_t i : ignored) ASSERT_TRUE(send(default_of(i))) << i;
  expect_no_reply("ignored variants");
  // Silence alone could also mean a dead task, so the case checks that it is still running.
  EXPECT_FALSE(ended_);
}

// There is no reply to wait for here, so the case runs the io_context by hand until the task
// reports its end.
TEST_F(ConnectionTask, APeerThatLeavesLogsTheCloseAtTraceLevel) {
  Capture capture;
  serve("_test");
  peer_.reset();
  while (!ended_) io_->run_one();
  EXPECT_EQ(capture.count("ipc '_test' connection closed: reset by the peer"), 1u);
}

// The file has a value with no key, which is not valid TOML. The read is answered with a
// SecurityConfigError in place of the pair.
TEST_F(ConnectionTask, AReadOfAConfig2FileThatDoesNotParseAnswersTheError) {
  serve("_service");
  const std::string path = zvk_common::config::config_file_for_suffix("2");
  // The folder may not exist yet; create_directories accepts one that does.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  zvk_testing::write_file(path, "= nonsense", 0600);
  ASSERT_TRUE(send(Data{data::SyncConfig{}}));
  auto reply = next();
  ASSERT_TRUE(reply && *reply);
  auto* err = (*reply)->get<data::SecurityConfigError>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->value, "Invalid configuration file");
}

// A read merges two sources: options come from the record in memory, trust fields from the Config2
// file. Memory gets trust values of its own here so that a reply taken wholly from memory would
// show.
TEST_F(ConnectionTask, AReadTakesTheTrustFieldsFromTheFile) {
  serve("_service");
  zvk_common::config::SHARED_CONFIG2().write([](zvk_common::config::Config2& c) {
    c.trusted_devices = "memory";
    c.trusted_devices_v2 = zvk_common::config::TomlValue{std::string("memory-v2")};
    c.options["kept"] = "from memory";
  });
  // No file: the default record's trust fields (empty, none).
  ASSERT_TRUE(send(Data{data::SyncConfig{}}));
  auto reply = next();
  ASSERT_TRUE(reply && *reply);
  auto& pair = *(*reply)->get<data::SyncConfig>()->value;
  EXPECT_EQ(pair.second.trusted_devices, "");
  EXPECT_FALSE(pair.second.trusted_devices_v2.has_value());
  EXPECT_EQ(pair.second.options.at("kept"), "from memory");
}

// Each worker keeps the Config2 text of its last read: every change of the
// record or of the file's trust fields shows in the next reads, whichever
// worker serves them.
TEST_F(ConnectionTask, ReadsFollowEveryChangeOfTheRecordAndOfTheFileTrustFields) {
  namespace cfg = zvk_common::config;
  serve("_service");
  const std::string path = cfg::config_file_for_suffix("2");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Reads six times per step, since another worker may serve each read from its own kept text and
  // one read could happen to meet a fresh one. The ASSERT macros return from this lambda alone, so
  // later steps still run after a failure.
  auto reads_give = [&](const std::string& option, const std::string& trusted, const char* step) {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(send(Data{data::SyncConfig{}})) << step;
      auto reply = next();
      ASSERT_TRUE(reply && *reply && (*reply)->get<data::SyncConfig>()) << step;
      const auto& config2 = (*reply)->get<data::SyncConfig>()->value->second;
      EXPECT_EQ(config2.options.at("o"), option) << step;
      EXPECT_EQ(config2.trusted_devices, trusted) << step;
    }
  };
  auto set_option = [](const std::string& value) {
    cfg::SHARED_CONFIG2().write([&](cfg::Config2& c) { c.options["o"] = value; });
  };
  set_option("1");
  reads_give("1", "", "first");
  set_option("2");
  reads_give("2", "", "record changed");
  zvk_testing::write_file(path, "trusted_devices = \"file-a\"\n");
  reads_give("2", "file-a", "file written");
  // The new text is as long as the old one, so a check of the file size would miss this change.
  zvk_testing::write_file(path, "trusted_devices = \"file-b\"\n");
  reads_give("2", "file-b", "file changed, same size");
  std::filesystem::remove(path);
  reads_give("2", "", "file gone");
  zvk_testing::write_file(path, "trusted_devices = \"file-b\"\n");
  reads_give("2", "file-b", "the same file again");
  // Option "1" was served before, but with empty trust fields. A kept text may be reused only if
  // both the record and the file's trust fields match.
  set_option("1");
  reads_give("1", "file-b", "record changed back");
}



// Adds the round trip of a configuration peer: read the pair, alter it, send it back.
class ConfigWrite : public ConnectionTask {
 protected:
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::pair<zvk_common::config::Config, zvk_common::config::Config2> read_pair() {
    EXPECT_TRUE(send(Data{data::SyncConfig{}}));
    auto reply = next();
    EXPECT_TRUE(reply && *reply && (*reply)->get<data::SyncConfig>());
    return *(*reply)->get<data::SyncConfig>()->value;
  }
  // A missing reply is recorded as a failure and comes back as a default Data, so the caller can
  // still inspect the result.
  Data write(std::pair<zvk_common::config::Config, zvk_common::config::Config2> pair) {
    EXPECT_TRUE(send(Data{data::SyncConfig{std::move(pair)}}));
    auto reply = next();
    EXPECT_TRUE(reply && *reply);
    return reply && *reply ? **reply : Data{};
  }
  // Reads the disk, not the record in memory, so a case can tell the two apart.
  static std::string file2() { return zvk_testing::read_file(zvk_common::config::config_file_for_suffix("2")); }
};

TEST_F(ConfigWrite, ThePairJustReadStoresNothingAndRaisesNothing) {
  serve("_service");
  auto pair = read_pair();
  // This first write makes sure the file exists with a known content before the unchanged pair is
  // sent.
  pair.second.options["seed"] = "1";
  ASSERT_TRUE(write(pair).is<data::SyncConfig>());
  const std::string before = file2();
  Capture capture;
  auto again = read_pair();
  Data reply = write(again);
  auto* sync = reply.get<data::SyncConfig>();
  ASSERT_TRUE(sync);
  // A stored write is answered by a SyncConfig without a value.
  EXPECT_FALSE(sync->value);
  EXPECT_EQ(file2(), before);
  EXPECT_EQ(capture.count("server restart"), 0u);
  EXPECT_FALSE(RENDEZVOUS_RESTART_SIGNAL().first.load());
}

TEST_F(ConfigWrite, AChangedInsecureFallbackClearsTheTlsCacheAndRaisesTheRestart) {
  serve("_service");
  // Puts a choice into the cache first, so that its absence after the write proves the clearing.
  zvk_common::tls::store_tls_choice("https://api.example.net", zvk_common::tls::TlsType::BuiltinTls, false);
  Capture capture;
  auto pair = read_pair();
  pair.second.options["allow-insecure-tls-fallback"] = "Y";
  Data reply = write(pair);
  ASSERT_TRUE(reply.is<data::SyncConfig>());
  EXPECT_FALSE(reply.get<data::SyncConfig>()->value);
  EXPECT_FALSE(zvk_common::tls::cached_tls_type("https://api.example.net").has_value());
  EXPECT_TRUE(RENDEZVOUS_RESTART_SIGNAL().first.load());
  EXPECT_EQ(capture.count("server restart"), 1u);
  EXPECT_NE(file2().find("allow-insecure-tls-fallback"), std::string::npos);
}

TEST_F(ConfigWrite, TrustFieldsAreWrittenOnlyWhenTheScopeAgrees) {
  serve("_service");
  auto pair = read_pair();
  pair.second.trusted_devices = "received legacy list";
  ASSERT_TRUE(write(pair).is<data::SyncConfig>());
  EXPECT_NE(file2().find("received legacy list"), std::string::npos);

  // The Config file cannot be stored (a directory stands in its place): the
  // new salt is in memory only, and the write is not answered as stored.
  const std::string config1 = zvk_common::config::config_file_for_suffix("");
  // The regular file has to go first, because a directory cannot be created over it.
  std::filesystem::remove(config1);
  std::filesystem::create_directories(config1);
  auto changed = read_pair();
  changed.first.salt = "another salt";
  changed.second.trusted_devices = "must not reach the file";
  changed.second.options["written-anyway"] = "Y";
  Data reply = write(changed);
  auto* err = reply.get<data::SecurityConfigError>();
  ASSERT_TRUE(err) << zvk_common::ipc_data::data_variant_name(reply);
  EXPECT_EQ(err->value, "Failed to store configuration");
  // The records were replaced before the check; the trust fields on disk stay.
  EXPECT_NE(file2().find("written-anyway"), std::string::npos);
  EXPECT_NE(file2().find("received legacy list"), std::string::npos);
  EXPECT_EQ(file2().find("must not reach the file"), std::string::npos);
}

// Leaving with() by an exception poisons the lock. The following read is still answered, while the
// write is refused before the file or the record in memory is touched.
TEST_F(ConfigWrite, APoisonedStorageLockStoresNothing) {
  serve("_service");
  try {
    vodozarezuv::trusted_devices::TRUSTED_DEVICE_STORAGE_LOCK().with([](auto&) { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  auto pair = read_pair();
  pair.second.options["never-stored"] = std::string("Y");
  Data reply = write(pair);
  auto* err = reply.get<data::SecurityConfigError>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->value, "Trusted-device storage lock is poisoned");
  EXPECT_FALSE(zvk_testing::file_exists(zvk_common::config::config_file_for_suffix("2")));
  EXPECT_EQ(zvk_common::config::SHARED_CONFIG2().copy().options.count("never-stored"), 0u);
}

// The request is already in the socket when the peer closes, so the task reads it, stores it and
// raises its effects, and fails only at the reply.
TEST_F(ConfigWrite, APeerThatLeavesBeforeTheReplyStillGetsItsWriteAndEffects) {
  serve("_service");
  auto pair = read_pair();
  pair.second.options["audio-input"] = "line-in";
  Capture capture;
  ASSERT_TRUE(send(Data{data::SyncConfig{std::move(pair)}}));
  peer_.reset();
  while (!ended_) io_->run_one();
  EXPECT_EQ(capture.count("restart the audio service, freezing now..."), 1u);
  EXPECT_TRUE(AUDIO_RESTART_FLAG().load());
  EXPECT_NE(file2().find("line-in"), std::string::npos);
  bool logged = false;
  // The failed reply leaves a Debug record that names its place in handler.cpp; what follows the
  // colon is left open.
  for (const auto& r : capture.records())
    if (r.level == zvk_common::log::Level::Debug && r.target == "vodozarezuv::ipc" &&
        r.message.find("handler.cpp:") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vodozarezuv::ipc
