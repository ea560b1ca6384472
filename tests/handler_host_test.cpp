// The close and hardware-codec requests against handler_host: a process that
// serves the message handler with the command line the test chooses, a
// recording "open" first on its PATH.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/testing/sandbox.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "src/ipc/connection.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace data = zvk_common::ipc_data::data;
using vodozarezuv::ipc::Data;
using vodozarezuv::ipc::IpcConnection;
using zvk_testing::Child;
using Clock = std::chrono::steady_clock;

// The tests run handler_host as a child process, connect to it over its socket, and check what it
// does from outside: exit status, standard output and error, the files it removes and the "open"
// command it starts. The fixture prepares PATH and the record file first, since the child must be
// started with them in place; start() then launches the host and puts a plain file where the
// user's main socket would be. Client turns the asynchronous connection into blocking calls, so a
// test reads as a sequence of sends and replies. Timing is part of several checks, with 1500 ms
// dividing an immediate exit from a delayed one.
const std::string kHost = zvk_testing::binary_dir() + "/tests/handler_host";

// A blocking wrapper with an io_context of its own. Nothing on the connection makes progress
// except inside run(), so a frame that arrives meanwhile waits until next() is called. send() and
// next() need a connection, so connected() has to be checked first.
class Client {
 public:
  explicit Client(const std::string& path) {
    // The path goes in as a parameter and not as a capture: a coroutine keeps its parameters in
    // its own frame, while captures would stay in the temporary lambda.
    conn_ = run([](std::string p) -> asio::awaitable<std::optional<IpcConnection>> {
      auto c = co_await vodozarezuv::ipc::connect_ipc(std::move(p), 2000);
      if (!c) co_return std::nullopt;
      co_return std::move(*c);
    }(path));
  }
  bool connected() const { return conn_.has_value(); }
  bool send(const Data& d) { return run(conn_->send(d)).has_value(); }
  zvk_common::IoResult<std::optional<Data>> next(std::uint64_t ms) { return run(conn_->next_timeout(ms)); }

 private:
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    // The context counts as stopped once the previous operation left it without work, and
    // run_one() would then return at once without running anything. The loop polls the future
    // instead of blocking on it because this thread is the one that has to run the context.
    io_.restart();
    while (f.wait_for(0s) != std::future_status::ready) io_.run_one();
    return f.get();
  }
  // Declared before conn_, so the connection is destroyed while its context still exists.
  asio::io_context io_{1};
  std::optional<IpcConnection> conn_;
};

// The open records: the time it ran and its arguments.
struct OpenRun {
  Clock::time_point at;
  std::vector<std::string> args;
};

class HandlerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ZVK_REQUIRE_SANDBOX();
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/recording_open", bin_ / "open");
    // The directory goes in front of the existing PATH, since the first match wins and a real
    // "open" further along must not be run.
    path_.emplace("PATH", bin_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    record_.emplace("OPEN_RECORD", bin_ / "open.log");
    main_socket_ = zvk_common::config::ipc_socket_path("");
    user_dir_ = main_socket_.substr(0, main_socket_.rfind('/'));
  }

  // Starts the host with these arguments and waits until it serves.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kHost);
    host_ = std::make_unique<Child>(std::move(args));
    // The name contains the child's process id, so the path can be worked out only after the
    // process has been started.
    socket_ = zvk_common::config::ipc_socket_path("_h" + std::to_string(host_->pid()));
    auto until = Clock::now() + 20s;
    while (Clock::now() < until && !zvk_testing::file_exists(socket_)) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zvk_testing::file_exists(socket_)) << host_->err();
    zvk_testing::write_file(main_socket_, "");  // the user's main socket, as far as the host can tell
  }
  std::unique_ptr<Client> client() {
    auto c = std::make_unique<Client>(socket_);
    EXPECT_TRUE(c->connected());
    return c;
  }

  std::vector<OpenRun> open_runs() {
    std::vector<OpenRun> runs;
    // No file means "open" never ran, which gives an empty list and not an error.
    const std::string log = zvk_testing::file_exists(bin_ / "open.log") ? zvk_testing::read_file(bin_ / "open.log") : "";
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      start = end + 1;
      OpenRun run;
      std::size_t p = 0;
      bool first = true;
      // The comparison includes the line's end so that an empty last argument is kept. For
      // "5\t-n\tX" the fields start at 0, 2 and 5; the last one ends at size 6, p becomes 7 and
      // the loop stops.
      while (p <= line.size()) {
        std::size_t tab = line.find('\t', p);
        if (tab == std::string::npos) tab = line.size();
        std::string field = line.substr(p, tab - p);
        if (first) {
          // The first field is a nanosecond count taken as a point on the steady clock. It can be
          // compared with times taken in the test only because the recorder uses that same clock.
          run.at = Clock::time_point(std::chrono::nanoseconds(std::stoll(field)));
          first = false;
        } else {
          run.args.push_back(field);
        }
        p = tab + 1;
      }
      runs.push_back(std::move(run));
    }
    return runs;
  }

  // Only a received frame fails this check. A result that is an error passes just as an ended
  // stream does, since a process that exits may close the connection either way.
  static void expect_end_of_stream(Client& c) {
    auto r = c.next(10000);
    EXPECT_FALSE(r && *r) << "a frame came";
  }

  zvk_testing::TempDir bin_;
  std::optional<zvk_testing::ScopedEnv> path_, record_;
  std::string main_socket_, user_dir_, socket_;
  // Declared last and therefore destroyed first, before the environment is restored and the
  // directory holding "open" goes away.
  std::unique_ptr<Child> host_;
};

TEST_F(HandlerHost, ClosePlainlyStartedRemovesTheSocketStartsOpenAndExits) {
  start();
  auto closing = client();
  auto other = client();
  // Taken before the send, so the delay measured up to the "open" run includes the whole handling
  // of the request.
  const auto sent = Clock::now();
  ASSERT_TRUE(closing->send(Data{data::Close{}}));
  // Served while the closing request sleeps.
  ASSERT_TRUE(other->send(Data{data::NatType{}}));
  // The answer has to come within 1 s, while the close is still pending. A handler that blocked
  // the whole process during its pause would miss this.
  auto nat = other->next(1000);
  ASSERT_TRUE(nat && *nat);
  EXPECT_TRUE((*nat)->is<data::NatType>());
  EXPECT_LT(Clock::now() - sent, 1500ms);

  auto status = host_->wait(20s);
  const auto ended = Clock::now();
  ASSERT_EQ(status, 255) << host_->err();
  expect_end_of_stream(*closing);
  const std::string log = host_->err();
  EXPECT_EQ(zvk_testing::count_of(log, "INFO [vodozarezuv::ipc] Receive close message"), 1u) << log;
  EXPECT_EQ(zvk_testing::count_of(log, "INFO [vodozarezuv::server::input_service] fix_key_down_timeout_at_exit"), 1u);
  EXPECT_FALSE(zvk_testing::file_exists(main_socket_));
  auto runs = open_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-n", "/Applications/Pelmora.app"}));
  EXPECT_GE(runs[0].at - sent, 1500ms);
  // "open" notes its time once it runs, a little after the host started it.
  EXPECT_GE(ended - runs[0].at, 280ms);
  EXPECT_EQ(zvk_testing::count_of(host_->out(), "terminate:\n"), 1u);
}

TEST_F(HandlerHost, TwoClosesReleaseTheKeysOnce) {
  start();
  auto first = client();
  auto second = client();
  ASSERT_TRUE(first->send(Data{data::Close{}}));
  // Waiting for the record makes sure that the first close has already released the keys when the
  // second one arrives. Sent back to back, the two could be handled in either order.
  ASSERT_TRUE(host_->wait_for_err("fix_key_down_timeout_at_exit", 5s));
  ASSERT_TRUE(second->send(Data{data::Close{}}));
  ASSERT_EQ(host_->wait(20s), 255);
  const std::string log = host_->err();
  EXPECT_EQ(zvk_testing::count_of(log, "Receive close message"), 2u) << log;
  EXPECT_EQ(zvk_testing::count_of(log, "fix_key_down_timeout_at_exit"), 1u) << log;
}

TEST_F(HandlerHost, ALinkInPlaceOfTheUserDirectoryIsNotFollowed) {
  start();
  auto closing = client();
  // Swapped after connecting: the name now leads elsewhere, to a directory holding "ipc".
  zvk_testing::TempDir elsewhere;
  zvk_testing::write_file(elsewhere / "ipc", "keep");
  // The open connection does not depend on the directory's name, so the close request still
  // reaches the host after the rename.
  std::filesystem::rename(user_dir_, user_dir_ + ".moved");
  std::filesystem::create_directory_symlink(elsewhere.path(), user_dir_);
  ASSERT_TRUE(closing->send(Data{data::Close{}}));
  ASSERT_EQ(host_->wait(20s), 255) << host_->err();
  EXPECT_TRUE(zvk_testing::file_exists(elsewhere / "ipc"));
  EXPECT_EQ(zvk_testing::read_file(elsewhere / "ipc"), "keep");
  // remove() takes away the link itself and not the directory it points to. The name has to be
  // free before the real directory can be moved back.
  std::filesystem::remove(user_dir_);
  std::filesystem::rename(user_dir_ + ".moved", user_dir_);
}

TEST_F(HandlerHost, CloseInTheServerProcessExitsAtOnce) {
  start({"--server"});
  auto closing = client();
  const auto sent = Clock::now();
  ASSERT_TRUE(closing->send(Data{data::Close{}}));
  ASSERT_EQ(host_->wait(20s), 255) << host_->err();
  EXPECT_LT(Clock::now() - sent, 1500ms);
  expect_end_of_stream(*closing);
  EXPECT_TRUE(open_runs().empty());
  EXPECT_TRUE(zvk_testing::file_exists(main_socket_));
  // Searched without the newline used in the plain-start test, so a terminate line with something
  // after the colon would be counted too.
  EXPECT_EQ(zvk_testing::count_of(host_->out(), "terminate:"), 0u);
}

class HwcodecProbe : public HandlerHost {
 protected:
  std::string marker() const { return std::string(std::getenv("HOME")) + "/hwcodec-probe-marker"; }
  // Each probe is expected to leave one "probed" line, so the number of lines is the number of
  // runs; a missing file counts as none.
  std::size_t probes() const {
    return zvk_testing::file_exists(marker()) ? zvk_testing::count_of(zvk_testing::read_file(marker()), "probed\n") : 0;
  }
  static constexpr const char* kExited = "Check hwcodec config, exit with: exit status: 0";
};

TEST_F(HwcodecProbe, RunsOnceAndLogsTheChildsEnd) {
  start();
  auto c = client();
  ASSERT_TRUE(c->send(Data{data::CheckHwcodec{}}));
  ASSERT_TRUE(host_->wait_for_err(kExited, 10s)) << host_->err();
  ASSERT_TRUE(c->send(Data{data::CheckHwcodec{}}));
  // There is no event to wait for when nothing should happen, so a wrongly started second probe
  // gets this long to leave its marks.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(zvk_testing::count_of(host_->err(), kExited), 1u);
}

TEST_F(HwcodecProbe, DisabledOrAlreadyConfiguredStartsNothing) {
  for (int variant = 0; variant < 2; ++variant) {
    std::filesystem::remove(marker());
    // Each round needs a new host, because what the first variant sent would otherwise still be in
    // force and hide a failure of the second.
    start();
    auto c = client();
    const Data first = variant == 0 ? Data{data::Options{zvk_common::config::StringMap{{"enable-hwcodec", "N"}}}}
                                    : Data{data::HwCodecConfig{std::string("{\"signature\":1}")}};
    ASSERT_TRUE(c->send(first));
    if (variant == 0) {
      // Only the options message is answered. Reading the reply shows that the option has been
      // handled before the check is requested, and keeps the frame from being left unread.
      auto r = c->next(5000);
      ASSERT_TRUE(r && *r && (*r)->is<data::Options>());
    }
    ASSERT_TRUE(c->send(Data{data::CheckHwcodec{}}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(probes(), 0u) << variant;
    EXPECT_EQ(zvk_testing::count_of(host_->err(), "Check hwcodec config"), 0u) << variant;
    // Killed before the tree is removed, so that a running host cannot write its preferences back
    // into it.
    host_->kill();
    // The stored option would reach the next host: start from a clean preferences tree.
    std::filesystem::remove_all(std::string(std::getenv("HOME")) + "/Library");
  }
}

}  // namespace
