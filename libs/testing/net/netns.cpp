/*
 * Puts the tests into a network namespace of their own and offers two port helpers on 127.0.0.1.
 * The first call of enter_private_network() does the work and leaves its outcome in
 * failure_text(); later calls only read that, and an empty text means success.
 */
#include "libs/testing/net/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "libs/platform/posix/os_error.h"
#include "libs/platform/posix/spawn.h"

namespace zvk_testing::net {
namespace {

// Empty when loopback is up, else why it is not.
std::string loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket for loopback: " + platform::os_error_text(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // lo is down in a new namespace. The flags are read first so that setting them keeps the others.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // Saved before close(), which may change errno.
  int ioctl_err = ok ? 0 : errno;
  ::close(fd);
  if (ok) return {};
  // The second way, tried when the ioctls fail; if it fails too, both causes are reported.
  auto r = platform::run_process("/usr/sbin/ip", {"link", "set", "lo", "up"}, std::chrono::seconds(10));
  if (r && r->exit_status == 0) return {};
  return "bringing loopback up: " + platform::os_error_text(ioctl_err) + "; ip link set lo up: " +
         (r ? "exit status " + std::to_string(r->exit_status) + " " + r->err : r.error());
}

std::string& failure_text() {
  // Never destroyed, so it can still be read while other statics are torn down at exit.
  static std::string& text = *new std::string();
  return text;
}

}  // namespace

bool enter_private_network() {
  static std::once_flag once;
  // unshare acts on the calling thread, and threads or processes it starts later inherit the
  // namespace, so servers must be started after this call.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      failure_text() = "needs root for a private network namespace";
      return;
    }
    // Root can still be refused (a container without the capability, a
    // seccomp filter): that cause is the one to report.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure_text() = "unshare(CLONE_NEWNET): " + platform::os_error_text(errno);
      return;
    }
    failure_text() = loopback_up();
  });
  return failure_text().empty();
}

std::string private_network_failure() {
  enter_private_network();
  return failure_text();
}

// Port 0 asks the kernel to choose, and getsockname tells which it was. The socket is closed
// before the return, so the port is not reserved. A result of 0 means failure.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zvk_testing::net
