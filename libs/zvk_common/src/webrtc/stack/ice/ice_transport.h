#pragma once
// The ICE agent on real sockets: gathering (host sockets, STUN and TURN
// servers, TURN over TLS), the agent's checks and consent, and the selected
// pair as a DatagramPath. Everything runs on a strand of the executor it is
// given; it makes no thread and never blocks (host names are resolved on the
// blocking executor when one is given).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/platform/apple/tls/platform_tls.h"
#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"
#include "libs/zvk_common/src/webrtc/stack/ice/datagram_path.h"

namespace zvk_common::webrtc::stack::ice {

// One server entry: each URL is scheme ":" host ":" port, the scheme one of
// "stun", "stuns", "turn", "turns", the host a name, an IPv4 address or an
// IPv6 address in brackets.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class TransportPolicy { All, Relay };

struct IceConfig {
  std::vector<IceServer> servers;
  TransportPolicy policy = TransportPolicy::All;
  // Sees every interface address before a socket opens on it; false skips it.
  std::function<bool(const boost::asio::ip::address&)> address_filter;
  AgentSettings agent;
  // How long gathering waits for one server.
  std::chrono::milliseconds server_timeout{5000};
  // Where host names of servers are resolved; without one only addresses work.
  std::optional<boost::asio::any_io_executor> blocking_executor;
  // Trust for "stuns:" and "turns:"; unset: the built-in TLS.
  platform::apple::TlsClientConfigPtr tls;
};

// Every address of every interface that is up; loopback interfaces only when
// no other interface is up.
std::vector<boost::asio::ip::address> host_addresses();

class IceTransport final : public DatagramPath, public std::enable_shared_from_this<IceTransport> {
 public:
  // Called with each local candidate's text as it is gathered, then once
  // with nothing at the end of gathering.
  using CandidateHandler = std::function<void(std::optional<std::string> candidate)>;

  static std::shared_ptr<IceTransport> create(boost::asio::any_io_executor executor, bool controlling,
                                              IceConfig config);
  ~IceTransport() override;

  const Credentials& local_credentials() const { return local_; }

  // Set before gather(); runs on the strand.
  void on_local_candidate(CandidateHandler handler);
  void gather();
  void set_remote_credentials(Credentials remote);
  // The error is the text "invalid ICE candidate: <why>"; the agent goes on.
  Result<void> add_remote_candidate(const std::string& text);

  std::optional<std::pair<Candidate, Candidate>> selected_pair() const;
  bool controlling() const;

  // DatagramPath
  boost::asio::any_io_executor executor() const override;
  PathState state() const override;
  void send(std::span<const std::uint8_t> datagram) override;
  void on_receive(ReceiveHandler handler) override;
  void on_state(StateHandler handler) override;
  void close() override;

  struct Impl;

 private:
  IceTransport() = default;
  std::shared_ptr<Impl> impl_;
  Credentials local_;
};

}  // namespace zvk_common::webrtc::stack::ice
