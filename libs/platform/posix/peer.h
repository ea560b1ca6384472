#pragma once
// Who is on the other end of a local stream socket.

#include <sys/types.h>

#include <optional>

namespace platform {

struct PeerCredentials {
  std::optional<pid_t> pid;  // unknown when the kernel reports 0 (a peer in another pid namespace)
  std::optional<uid_t> uid;  // effective user id of the peer at connect time
};

// Both values unknown when the socket option cannot be read.
PeerCredentials peer_credentials(int socket_fd);

}  // namespace platform
