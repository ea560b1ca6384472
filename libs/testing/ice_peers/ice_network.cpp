/*
 * Sets up the private network once per process and keeps the outcome in statics, so later callers
 * get the same answer and reason without a second attempt.
 */
#include "libs/testing/ice_peers/ice_network.h"

#include <mutex>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/net/netns.h"

namespace zvk_testing::ice_peers {

bool enter_ice_test_network(std::string* why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  std::call_once(once, [] {
    if (!net::enter_private_network()) {
      reason = "needs root for a private network namespace";
      // An early return still completes the call_once, so a failure is final for this process.
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"addr", "add", "127.0.0.2/8", "dev", "lo"},
        {"-6", "addr", "add", "2001:db8::1/64", "dev", "lo", "nodad"},
        {"-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"},
    };
    for (const auto& args : steps) {
      auto r = platform::run_process("/usr/sbin/ip", args, std::chrono::seconds(10));
      if (!r || r->exit_status != 0) {
        reason = "cannot add a loopback address: " + (r ? r->err : r.error());
        return;
      }
    }
    ok = true;
  });
  if (!ok && why) *why = reason;
  return ok;
}

}  // namespace zvk_testing::ice_peers
