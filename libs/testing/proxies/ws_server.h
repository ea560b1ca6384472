#pragma once
// The python3-websockets test server (ws_server.py) as a child process on
// 127.0.0.1, with its counts read back.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/testing/proxies/fake_server.h"

namespace zvk_testing::proxies {

class WsTestServer {
 public:
  // mode: echo, redirect, notfound, pingtext, close, slowreader, silent.
  WsTestServer(const std::string& dir, const std::string& mode, std::optional<TlsIdentity> tls = std::nullopt);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // TCP connections (each one a TLS handshake for a TLS server).
  int connections() const;
  // The header names and values of the last upgrade request, as sent.
  std::vector<std::pair<std::string, std::string>> request_headers() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string stats_;
};

}  // namespace zvk_testing::proxies
