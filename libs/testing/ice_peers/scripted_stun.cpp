/*
 * Serves scripted UDP replies from a thread that polls the socket and an eventfd together. The
 * script runs on that thread, so data it shares with the test needs its own synchronization.
 * Writing to the eventfd is how the destructor ends the otherwise unlimited poll.
 */
#include "libs/testing/ice_peers/scripted_stun.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "libs/zvk_common/src/webrtc/stack/stun/message.h"

namespace zvk_testing::ice_peers {

namespace stun = zvk_common::webrtc::stack::stun;

ScriptedStunServer::ScriptedStunServer(const Endpoint& bind, Script script) : script_(std::move(script)) {
  fd_ = ::socket(bind.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, bind.data(), static_cast<socklen_t>(bind.size())) != 0)
    throw std::runtime_error("scripted STUN server cannot bind");
  // Asks the socket for its address, since with port 0 the kernel picks the port during bind.
  Endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  ::getsockname(fd_, local.data(), &len);
  local.resize(len);
  local_ = local;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    Bytes buf(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop signal is checked before the socket, so datagrams still waiting at destruction go
      // unanswered.
      if (fds[1].revents) return;
      Endpoint from;
      socklen_t flen = static_cast<socklen_t>(from.capacity());
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &flen);
      if (n < 0) continue;
      from.resize(flen);
      // Counted before the script runs, so requests() may include one whose reply is not out yet.
      ++requests_;
      for (const Bytes& reply : script_(from, Bytes(buf.begin(), buf.begin() + n)))
        ::sendto(fd_, reply.data(), reply.size(), 0, from.data(), static_cast<socklen_t>(from.size()));
    }
  });
}

ScriptedStunServer::~ScriptedStunServer() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) {
  }
  // The thread uses both descriptors, so it must end before they are closed.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

Bytes ScriptedStunServer::binding_success(const Bytes& request, const Endpoint& mapped) {
  stun::Message r;
  r.method = stun::method::Binding;
  r.cls = stun::Class::Success;
  // The client matches a response by its transaction id, so it is copied from the request; an
  // undecodable request leaves the default id.
  if (auto m = stun::decode(request)) r.transaction_id = m->transaction_id;
  r.add_xor_address(stun::attr::XorMappedAddress, mapped);
  return stun::encode(r, {.fingerprint = true});
}

}  // namespace zvk_testing::ice_peers
