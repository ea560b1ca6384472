#pragma once
// Proxy daemons from Debian packages, started by the tests on loopback and
// stopped when their holder goes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zvk_testing::daemons {

class Daemon {
 public:
  // Starts path with args (stdout and stderr to log_file) and waits until
  // 127.0.0.1:port accepts connections; throws when it does not.
  Daemon(std::string path, std::vector<std::string> args, std::uint16_t port, std::string log_file);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
  std::string log_file_;
};

struct Login {
  std::string user;
  std::string password;
};

// microsocks on 127.0.0.1, with user/password authentication when given.
std::unique_ptr<Daemon> start_microsocks(const std::string& dir, std::optional<Login> login = std::nullopt);

// tinyproxy on 127.0.0.1 with CONNECT to any port, basic auth when given.
std::unique_ptr<Daemon> start_tinyproxy(const std::string& dir, std::optional<Login> login = std::nullopt);

// stunnel terminating TLS with the certificate and forwarding to port.
std::unique_ptr<Daemon> start_stunnel(const std::string& dir, const std::string& cert_file,
                                      const std::string& key_file, std::uint16_t forward_port);

struct CoturnOptions {
  Login user;                         // the long-term credential user
  std::string realm = "pelmora.test";
  std::vector<std::string> listen = {"127.0.0.1", "::1"};
  std::uint16_t port = 3478;          // STUN and TURN over UDP (and TCP)
  std::uint16_t tls_port = 5349;      // STUN and TURN over TLS; used when cert_file is set
  std::string cert_file;              // PEM, empty: no TLS listener
  std::string key_file;
};

// coturn's turnserver with long-term credentials, loopback peers allowed and
// verbose logging (log() shows allocations, permissions, channels, refreshes).
std::unique_ptr<Daemon> start_coturn(const std::string& dir, const CoturnOptions& options);

}  // namespace zvk_testing::daemons
