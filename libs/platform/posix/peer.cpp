/*
 * Reads SO_PEERCRED into optional fields; a pid of 0 becomes unknown while the uid is still
 * reported.
 */
#include "libs/platform/posix/peer.h"

#include <sys/socket.h>

namespace platform {

PeerCredentials peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return {};
  PeerCredentials out;
  if (cred.pid > 0) out.pid = cred.pid;
  out.uid = cred.uid;
  return out;
}

}  // namespace platform
