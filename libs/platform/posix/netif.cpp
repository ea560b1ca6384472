/*
 * Copies the link-layer entries of getifaddrs into records that own their bytes, so the system's
 * list can be freed before they are returned.
 */
#include "libs/platform/posix/netif.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include "libs/platform/posix/os_error.h"

namespace platform {

std::expected<std::vector<LinkLayerRecord>, std::string> link_layer_records() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(os_error_message(errno));
  std::vector<LinkLayerRecord> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface may be listed without an address, so the null test must precede the family
    // test.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    LinkLayerRecord r;
    r.name = ifa->ifa_name ? ifa->ifa_name : "";
    r.name_len = r.name.size();
    // The reported length can exceed the address array, so it is capped to keep the copy inside
    // it.
    r.addr_len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // For "eth0" with a 6-byte address, data holds 4 + 6 = 10 bytes and data_area becomes 11.
    r.data.assign(r.name.begin(), r.name.end());
    r.data.insert(r.data.end(), ll->sll_addr, ll->sll_addr + r.addr_len);
    // One spare byte, so that a whole record passes the strict fit test.
    r.data_area = r.data.size() + 1;
    r.data.resize(r.data_area, 0);
    out.push_back(std::move(r));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
