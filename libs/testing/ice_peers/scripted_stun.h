#pragma once
// A STUN server of our own on a real UDP socket whose answers a test scripts:
// for every datagram it calls the script and sends back what it returns.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace zvk_testing::ice_peers {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

class ScriptedStunServer {
 public:
  using Script = std::function<std::vector<Bytes>(const Endpoint& from, const Bytes& request)>;

  // Binds (port 0: any) and serves on a thread of its own until destroyed.
  ScriptedStunServer(const Endpoint& bind, Script script);
  ~ScriptedStunServer();
  ScriptedStunServer(const ScriptedStunServer&) = delete;
  ScriptedStunServer& operator=(const ScriptedStunServer&) = delete;

  Endpoint endpoint() const { return local_; }
  std::size_t requests() const { return requests_.load(); }

  // A success response to a Binding request with XOR-MAPPED-ADDRESS `mapped`.
  static Bytes binding_success(const Bytes& request, const Endpoint& mapped);

 private:
  int fd_ = -1;
  int stop_fd_ = -1;
  Endpoint local_;
  Script script_;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace zvk_testing::ice_peers
