// The listener of the protected channel, driven through ipc_test_server in
// the sandbox: directory hardening, the liveness probe of an older instance,
// stale-entry clean-up and the pid file. The daemon's own accept loop gets
// the same cases against the service binary once it serves.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/testing/sandbox.h"
#include "libs/testing/testing.h"
#include "libs/zvk_common/src/log/log.h"
#include "src/ipc/listener.h"
#include "tests/daemon_support.h"

namespace {

using namespace std::chrono_literals;
using zvk_testing::Child;

// Each test prepares a state that a starting listener may meet under /tmp, starts one and judges
// it by its output, its exit status and the files it leaves. Tests with an older instance keep
// that one running while the newer starts, then use the socket's inode, the pid file and the count
// of "accepted" lines to tell whether it was replaced and how often it was probed. ChannelClasses
// instead runs listener, client and accept inside the test process, where it can read the
// descriptor flags directly. The paths are fixed and several tests create the directory
// themselves, so it must not exist when a test begins.
const std::string kDir = "/tmp/Pelmora-service";
const std::string kSocket = kDir + "/ipc_service";
const std::string kPidFile = kSocket + ".pid";
// Without a "c" member the message asks for the configuration; the reply carries it as an array
// under "c".
const std::string kReadRequest = R"({"t":"SyncConfig"})";

// The server as "service" with the client beside it, one installation, so
// that the client passes the peer check.
const zvk_testing::TempDir& installation() {
  // Built on the first call and never deleted, so the paths stay usable for every later test in
  // this process.
  static const auto* dir = [] {
    auto* d = new zvk_testing::TempDir;
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/tests/ipc_test_server", *d / "service");
    zvk_testing::copy_executable(zvk_testing::binary_dir() + "/service/service.client", *d / "service.client");
    return d;
  }();
  return *dir;
}
std::string server_bin() { return installation() / "service"; }
std::string client_bin() { return installation() / "service.client"; }

// Uses lstat, not stat, so that a link left at the path shows as a link. A failed call is
// recorded, but the caller still gets a zeroed struct, whose mode matches no file type.
struct stat lstat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Starts a listener and waits until it either listens or reports its error.
std::unique_ptr<Child> start_server(std::vector<std::string> extra = {}, std::string postfix = "_service") {
  std::vector<std::string> argv = {server_bin(), postfix};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<Child>(argv);
  // Three things end the wait: one of the words on standard output, the child's exit, or 20 s
  // going by. The 10 ms wait for the exit also paces the loop. The outcome is not reported from
  // here, so the caller has to check it.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto out = child->out();
    if (out.find("listening") != std::string::npos || out.find("error: ") != std::string::npos) break;
    if (child->wait(10ms)) break;
  }
  return child;
}

// start_server also returns after an error or a timeout, so a test asks this before it relies on
// the socket.
bool listening(const Child& c) { return c.out().find("listening\n") != std::string::npos; }

// A configuration read over the real socket, from the sibling client.
zvk_testing::RunResult read_config() {
  return zvk_testing::run_to_end({client_bin(), "--path", kSocket, "send", kReadRequest, "recv", "5000"});
}

TEST(IpcListener, FreshStartCreatesTheHardenedDirectorySocketAndPidFile) {
  ZVK_REQUIRE_SANDBOX();
  auto server = start_server();
  ASSERT_TRUE(listening(*server)) << server->out() << server->err();

  auto dir = lstat_of(kDir);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // Masking with 07777 keeps the set-id and sticky bits in the comparison. With 0711 other users
  // can reach the socket by name but cannot list the directory.
  EXPECT_EQ(dir.st_mode & 07777, 0711u);
  EXPECT_EQ(dir.st_uid, 0u);
  auto sock = lstat_of(kSocket);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0666u);
  auto pid = lstat_of(kPidFile);
  EXPECT_TRUE(S_ISREG(pid.st_mode));
  EXPECT_EQ(pid.st_mode & 07777, 0600u);
  // An exact match: the pid in decimal, with no line feed after it.
  EXPECT_EQ(zvk_testing::read_file(kPidFile), std::to_string(server->pid()));
  EXPECT_NE(server->err().find("Started protected ipc service server: postfix=_service"), std::string::npos);

  // The read also has to pass the peer check, which correct modes alone would not show.
  auto reply = read_config();
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_TRUE(reply.out.starts_with(R"({"t":"SyncConfig","c":[)")) << reply.out;
}

// An entry the scrub must take away: the pid file of another user, which the
// pid-file writer refuses to touch when the directory needed no repair.
void plant_foreign_pid_file() {
  zvk_testing::write_file(kPidFile, "1", 0644);
  // A fatal assertion returns from this helper only; the calling test goes on.
  ASSERT_EQ(::chown(kPidFile.c_str(), 65534, 65534), 0);
}

TEST(IpcListener, ADirectoryWithMode0755IsRepairedAndScrubbed) {
  ZVK_REQUIRE_SANDBOX();
  ASSERT_EQ(::mkdir(kDir.c_str(), 0755), 0);
  // The umask can take bits away from mkdir's mode; chmod sets exactly the one this case depends
  // on.
  ASSERT_EQ(::chmod(kDir.c_str(), 0755), 0);
  plant_foreign_pid_file();
  // bind() fails with EADDRINUSE on an existing entry, so a server that listens must have removed
  // this plain file first.
  zvk_testing::write_file(kSocket, "not a socket", 0644);

  auto server = start_server();
  ASSERT_TRUE(listening(*server)) << server->out() << server->err();
  EXPECT_EQ(lstat_of(kDir).st_mode & 07777, 0711u);
  EXPECT_TRUE(S_ISSOCK(lstat_of(kSocket).st_mode));
  // Overwriting the contents would leave uid 65534 in place, so the owner is checked as well as
  // the text.
  EXPECT_EQ(lstat_of(kPidFile).st_uid, 0u);
  EXPECT_EQ(zvk_testing::read_file(kPidFile), std::to_string(server->pid()));
  EXPECT_EQ(server->err().find("Failed to write pid file"), std::string::npos) << server->err();
}

TEST(IpcListener, WithoutARepairAForeignPidFileOnlyCostsAWarning) {
  ZVK_REQUIRE_SANDBOX();
  ASSERT_EQ(::mkdir(kDir.c_str(), 0711), 0);
  // This is already the wanted mode, so no repair and no scrub takes place and the planted file is
  // still there when the pid file is due to be written.
  ASSERT_EQ(::chmod(kDir.c_str(), 0711), 0);
  plant_foreign_pid_file();

  auto server = start_server();
  ASSERT_TRUE(listening(*server)) << server->out() << server->err();
  EXPECT_NE(server->err().find("Failed to write pid file for postfix '_service', path='" + kPidFile +
                               "', err=pid file owner mismatch: expected uid 0, got 65534 for '" + kPidFile + "'"),
            std::string::npos)
      << server->err();
  // The server listens although its own pid is not on file; the other user's text stays as it was.
  EXPECT_EQ(zvk_testing::read_file(kPidFile), "1");
}

// One start of a root server whose directory belongs to uid 65534. The flag "listens" tells
// whether it takes the directory over or gives up.
struct OwnerCase {
  const char* name;
  std::string postfix;
  std::string dir;
  bool listens;
};
// GoogleTest calls this to print a parameter, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class DirectoryOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(DirectoryOwner, RootTakesOverOnlyTheProtectedDirectory) {
  ZVK_REQUIRE_SANDBOX();
  const auto& c = GetParam();
  ASSERT_EQ(::mkdir(c.dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(c.dir.c_str(), 65534, 65534), 0);
  auto server = start_server({}, c.postfix);
  if (c.listens) {
    ASSERT_TRUE(listening(*server)) << server->out() << server->err();
    EXPECT_EQ(lstat_of(c.dir).st_uid, 0u);
    EXPECT_EQ(lstat_of(c.dir).st_gid, 65534u);  // the group stays
  } else {
    // A refusal means exit status 1, exactly this line on standard output, and a directory whose
    // owner has not changed.
    EXPECT_EQ(server->wait(10s), 1);
    EXPECT_EQ(server->out(), "error: kind=other error: unsafe ipc parent owner, postfix=" + c.postfix +
                                 ", expected uid 0, got 65534: " + c.dir + "\n");
    EXPECT_EQ(lstat_of(c.dir).st_uid, 65534u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryOwner,
                         ::testing::Values(OwnerCase{"service", "_service", kDir, true},
                                           OwnerCase{"private", "_mine", "/tmp/Pelmora-0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IpcListener, ALinkOrAFileAtTheDirectoryPathIsRemovedButNeverItsTarget) {
  ZVK_REQUIRE_SANDBOX();
  zvk_testing::TempDir elsewhere;
  // Differs from the hardened 0711, so a chmod that followed the link would show up in the mode
  // check below.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  // Named like the socket: a clean-up that went through the link would delete or replace this
  // file.
  zvk_testing::write_file(elsewhere / "ipc_service", "keep", 0644);

  struct Case {
    const char* name;
    std::function<void()> plant;
    // The words the log line uses for the entry it took away.
    std::string removed;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink(elsewhere.path().c_str(), kDir.c_str()), 0); }, "symbolic link"},
      {"file", [&] { zvk_testing::write_file(kDir, "a file", 0644); }, "non-directory entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto server = start_server();
    ASSERT_TRUE(listening(*server)) << server->out() << server->err();
    EXPECT_NE(server->err().find("Removed " + c.removed + " in place of ipc parent dir: postfix=_service, parent=" +
                                 kDir + ", owner=0"),
              std::string::npos)
        << server->err();
    EXPECT_TRUE(S_ISDIR(lstat_of(kDir).st_mode));
    EXPECT_EQ(lstat_of(kDir).st_mode & 07777, 0711u);
    EXPECT_EQ(zvk_testing::file_mode(elsewhere.path()), 0755u);
    EXPECT_EQ(zvk_testing::read_file(elsewhere / "ipc_service"), "keep");
    // The server is dropped before its directory is deleted. The directory has to go because the
    // next case plants its entry at the same path.
    server.reset();
    std::filesystem::remove_all(kDir);
  }
}

TEST(IpcListener, AListenerOfAnotherProgramIsNotTakenForAnOlderInstance) {
  ZVK_REQUIRE_SANDBOX();
  // Root's, and it answers the probe's read like an older instance, but it
  // is another program.
  Child foreign({"/usr/bin/python3", "-c", daemon_testing::kImpostor});
  ASSERT_TRUE(foreign.wait_for_out("listening", 10s)) << foreign.err();
  // Taking the path over means creating a new socket file, so a changed inode number tells a
  // takeover from a socket left in place.
  const auto inode = lstat_of(kSocket).st_ino;

  auto server = start_server();
  ASSERT_TRUE(listening(*server)) << server->out() << server->err();
  // The quote after python3 is left open, so a resolved name such as python3.11 matches as well.
  EXPECT_NE(server->err().find("Ignoring foreign listener on ipc_service socket, taking the path over: "
                               "peer_uid=Some(0), peer_pid=Some(" +
                               std::to_string(foreign.pid()) + "), err=listener executable '/usr/bin/python3"),
            std::string::npos)
      << server->err();
  EXPECT_NE(lstat_of(kSocket).st_ino, inode);
  auto reply = read_config();
  EXPECT_EQ(reply.status, 0);
  // The answer must come from the new server, not from the program that held the path before.
  EXPECT_EQ(reply.out.find("IMPOSTOR"), std::string::npos) << reply.out;
  EXPECT_EQ(foreign.out().find("got "), std::string::npos) << foreign.out();
}

TEST(IpcListener, AnOlderInstanceThatAnswersIsLeftAloneAndTheBindFails) {
  ZVK_REQUIRE_SANDBOX();
  auto older = start_server();
  ASSERT_TRUE(listening(*older)) << older->out() << older->err();
  const auto inode = lstat_of(kSocket).st_ino;

  auto newer = start_server();
  EXPECT_EQ(newer->wait(10s), 1);
  EXPECT_TRUE(newer->out().starts_with("error: kind=address in use: ")) << newer->out();
  EXPECT_NE(newer->err().find("Failed to start ipc_service server at path " + kSocket + ": "), std::string::npos)
      << newer->err();

  // The same inode and the older pid: the failed start has replaced neither the socket nor the pid
  // file.
  EXPECT_EQ(lstat_of(kSocket).st_ino, inode);
  EXPECT_EQ(zvk_testing::read_file(kPidFile), std::to_string(older->pid()));
  // The pid file names a live instance of the same program: its first probe
  // finds it alive, and no second one follows.
  EXPECT_TRUE(older->wait_for_out("accepted", 5s, 1));
  // Counted before read_config(), whose own connection would add another "accepted" line.
  EXPECT_EQ(zvk_testing::count_of(older->out(), "accepted"), 1u);
  EXPECT_EQ(read_config().status, 0);
}

// The socket now belongs to the newer server: its configuration read works
// and its pid is on file.
void expect_replaced_by(const Child& newer, ino_t old_inode) {
  EXPECT_NE(lstat_of(kSocket).st_ino, old_inode);
  EXPECT_EQ(zvk_testing::read_file(kPidFile), std::to_string(newer.pid()));
  auto reply = read_config();
  EXPECT_EQ(reply.status, 0) << reply.err;
}

TEST(IpcListener, ASilentOlderInstanceCountsAsDeadAndItsSocketIsReplaced) {
  ZVK_REQUIRE_SANDBOX();
  // Such an instance still accepts connections but sends no reply, so a probe that merely
  // connected would take it for alive.
  auto older = start_server({"--silent"});
  ASSERT_TRUE(listening(*older)) << older->out() << older->err();
  const auto inode = lstat_of(kSocket).st_ino;

  auto newer = start_server();
  ASSERT_TRUE(listening(*newer)) << newer->out() << newer->err();
  expect_replaced_by(*newer, inode);
}

TEST(IpcListener, AStaleSocketFileWithNoListenerIsReplaced) {
  ZVK_REQUIRE_SANDBOX();
  ASSERT_EQ(::mkdir(kDir.c_str(), 0711), 0);
  // bind() creates the socket file and close() does not remove it. As listen() is never called, a
  // connect to the leftover is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSocket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  const auto inode = lstat_of(kSocket).st_ino;

  auto server = start_server();
  ASSERT_TRUE(listening(*server)) << server->out() << server->err();
  expect_replaced_by(*server, inode);
}

// The pid file decides whether one probe or two reach a silent older instance:
// two only when it names a live process of the same program.
struct PidFileCase {
  const char* name;
  // Plants kPidFile. The older instance's pid comes as an argument because it is known only once
  // the test has started that instance.
  std::function<void(pid_t older)> write;
  // How many connections the older instance must accept while the newer one starts.
  std::size_t probes;
};
void PrintTo(const PidFileCase& c, std::ostream* os) { *os << c.name; }

class PidFileRules : public ::testing::TestWithParam<PidFileCase> {};

TEST_P(PidFileRules, DecideHowOftenTheOlderInstanceIsProbed) {
  ZVK_REQUIRE_SANDBOX();
  auto older = start_server({"--silent"});
  ASSERT_TRUE(listening(*older)) << older->out() << older->err();
  // The older instance has written a pid file of its own. It must go first, or symlink() in
  // "a_link" would fail with EEXIST.
  std::filesystem::remove(kPidFile);
  GetParam().write(older->pid());

  auto newer = start_server();
  ASSERT_TRUE(listening(*newer)) << newer->out() << newer->err();
  // Every probe connection is in the older instance's queue by now; give it a
  // moment to take them all.
  ASSERT_TRUE(older->wait_for_out("accepted", 5s, GetParam().probes)) << older->out();
  // The wait above ends as soon as the expected count is reached, so a surplus connection could
  // show only after this pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(zvk_testing::count_of(older->out(), "accepted"), GetParam().probes);
}

void write_pid(const std::string& text) { zvk_testing::write_file(kPidFile, text, 0600); }

// Say the older pid is 4321. "  4321\n" and "+4321" still name it and give two probes, while "0"
// and "4321x" give one. Sixty-four zeros before 4321 have the same numeric value but make 68
// bytes, so the length alone rules them out. The test's own pid is alive but belongs to another
// executable.
INSTANTIATE_TEST_SUITE_P(
    Cases, PidFileRules,
    ::testing::Values(
        PidFileCase{"spaces_and_line_feed",
                    [](pid_t p) { write_pid(std::string("  ").append(std::to_string(p)).append("\n")); }, 2},
        PidFileCase{"plus_sign", [](pid_t p) { write_pid(std::string("+").append(std::to_string(p))); }, 2},
        PidFileCase{"zero", [](pid_t) { write_pid("0"); }, 1},
        PidFileCase{"letters", [](pid_t p) { write_pid(std::to_string(p) + "x"); }, 1},
        PidFileCase{"over_64_bytes", [](pid_t p) { write_pid(std::string(64, '0') + std::to_string(p)); }, 1},
        PidFileCase{"another_program", [](pid_t) { write_pid(std::to_string(::getpid())); }, 1},
        PidFileCase{"a_link",
                    [](pid_t p) {
                      // The file behind the link holds the right pid, so only the link itself can
                      // bring the count down to one.
                      zvk_testing::write_file("/tmp/pid-elsewhere", std::to_string(p), 0600);
                      ASSERT_EQ(::symlink("/tmp/pid-elsewhere", kPidFile.c_str()), 0);
                    },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// What one postfix must lead to: the directory, both modes and the log line that announces the
// start.
struct ChannelCase {
  const char* name;
  std::string postfix;
  std::string dir;
  mode_t dir_mode;
  mode_t socket_mode;
  std::string started;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelClasses : public ::testing::TestWithParam<ChannelCase> {};

// The two flags live in different places: close-on-exec belongs to the descriptor (F_GETFD),
// non-blocking to the open file description (F_GETFL).
bool cloexec_nonblocking(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) && (::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

// In this process: the listener and every accepted socket are close-on-exec,
// so the daemon's child processes inherit none of them.
TEST_P(ChannelClasses, GiveTheDirectoryAndSocketModesAndCloseOnExecSockets) {
  ZVK_REQUIRE_SANDBOX();
  namespace ipc = vodozarezuv::ipc;
  const auto& c = GetParam();
  // Must exist before the listener is created, or the "Started" line would be logged without being
  // captured.
  zvk_common::log::Capture logs;
  boost::asio::io_context io;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named
  // variable that lives past io.run(); a temporary would be gone when the coroutine first runs.
  auto run = [&]() -> boost::asio::awaitable<std::string> {
    auto listener = co_await ipc::create_ipc_listener(c.postfix);
    // Each failed step returns its own text and success returns an empty string, so the single
    // comparison after the run shows which step broke.
    if (!listener) co_return "create: " + listener.error().text();
    if (!cloexec_nonblocking(listener->native_handle())) co_return "listener not close-on-exec";
    // Connecting before accept() works on one thread because the kernel queues the connection on
    // the listening socket until it is accepted.
    auto client = co_await ipc::connect_ipc(listener->path(), 1000);
    if (!client) co_return "connect: " + client.error().text();
    auto accepted = co_await listener->accept();
    if (!accepted) co_return "accept: " + accepted.error().text();
    if (!cloexec_nonblocking(accepted->native_handle())) co_return "accepted socket not close-on-exec";
    if (!cloexec_nonblocking(client->native_handle())) co_return "client socket not close-on-exec";
    co_return "";
  };
  // Nothing runs until io.run(), which returns when the coroutine has finished; done.get()
  // therefore does not block, and it rethrows an exception from the coroutine.
  auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "");
  // For "_service" this gives /tmp/Pelmora-service/ipc_service; the empty postfix of the main
  // channel gives /tmp/Pelmora-0/ipc.
  const std::string socket = c.dir + "/ipc" + c.postfix;
  // By now the coroutine has ended and its listener is destroyed, so these checks also require the
  // directory, the socket file and the pid file to outlast it.
  EXPECT_EQ(zvk_testing::file_mode(c.dir), c.dir_mode);
  EXPECT_EQ(zvk_testing::file_mode(socket), c.socket_mode);
  // The listener ran in this process, so the pid on file is the test's own.
  EXPECT_EQ(zvk_testing::read_file(socket + ".pid"), std::to_string(::getpid()));
  EXPECT_TRUE(logs.contains(c.started));
}

// "_service" and "_uinput_" share the protected directory, whose modes let other users connect.
// The other two lie in the directory named after uid 0, where 0700 and 0600 keep other users out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelClasses,
    ::testing::Values(
        ChannelCase{"service", "_service", kDir, 0711, 0666, "Started protected ipc service server: postfix=_service"},
        ChannelCase{"uinput", "_uinput_", kDir, 0711, 0666,
                    "Started ipc_uinput_ server at path: /tmp/Pelmora-service/ipc_uinput_"},
        ChannelCase{"private", "_x", "/tmp/Pelmora-0", 0700, 0600,
                    "Started ipc_x server at path: /tmp/Pelmora-0/ipc_x"},
        ChannelCase{"main", "", "/tmp/Pelmora-0", 0700, 0600, "Started ipc server at path: /tmp/Pelmora-0/ipc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
