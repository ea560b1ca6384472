// Random bytes, delivered in random chunks, as the answer of a SOCKS5 proxy
// (with and without a login) or of an HTTP proxy to CONNECT: the handshake
// never crashes and ends either in a tunnel or in one error.
//
// Input: byte 0 picks the handshake, then records of one length byte and
// that many bytes, each written to the client as one chunk.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/zvk_common/src/proxy/proxy_connect.h"

namespace {

namespace asio = boost::asio;
using namespace zvk_common;
using Local = asio::local::stream_protocol::socket;

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> feed(Local& server, std::vector<std::vector<std::uint8_t>> chunks) {
  for (const auto& chunk : chunks) {
    auto [ec, n] = co_await asio::async_write(server, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  boost::system::error_code ignored;
  server.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> handshake(tcp::ByteStream& stream, int mode, std::size_t size, int& outcomes) {
  proxy::ConnectTarget target = proxy::HostPort{"rs.example", 21116};
  if (mode < 2) {
    std::optional<proxy::ProxyCredentials> login;
    if (mode == 1) login = proxy::ProxyCredentials("user", "password");
    auto r = co_await proxy::socks5_handshake(stream, target, login);
    if (!r) check(!r.error().message.empty());
  } else {
    proxy::ProxyEndpoint endpoint;
    endpoint.kind = proxy::ProxyKind::Http;
    endpoint.server = std::string("127.0.0.1:3128");
    auto r = co_await proxy::http_connect_exchange(stream, endpoint, target);
    if (!r) check(!r.error().display().empty());
    // A tunnel's first bytes are what followed the head.
    if (r) check(stream.unread_size() <= size);
  }
  ++outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t i = 1; i < size;) {
    std::size_t len = data[i++];
    len = std::min(len, size - i);
    chunks.emplace_back(data + i, data + i + len);
    i += len;
  }

  asio::io_context io;
  Local client(io), server(io);
  asio::local::connect_pair(client, server);
  tcp::ByteStream stream(std::move(client));
  int outcomes = 0;
  asio::co_spawn(io, handshake(stream, mode, size, outcomes), asio::detached);
  asio::co_spawn(io, feed(server, std::move(chunks)), asio::detached);
  io.run();
  check(outcomes == 1);
  return 0;
}
