// The rendezvous link's readers of outside input. Byte 0 picks the reader,
// the rest is its input:
//   0: the server's first frame, over a socket pair, to secure_rendezvous_link
//   1: the tunnel's answer frame, over a socket pair, to read_tunnel_response
//   2: an opened signed message to parse_signed_key_params
//   3: a server text to with_default_port, and a header text to
//      json_content_type_header
// Each must end in one of its own outcomes, never crash or hang.
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "src/common/rendezvous_link.h"
#include "src/common/rendezvous_tunnel.h"

namespace {

namespace asio = boost::asio;
using namespace vodozarezuv::common;
namespace stream = zvk_common::stream;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
                 [](std::exception_ptr e) { check(!e); });
  io.run();
  return std::move(*out);
}

// A stream over one end of a TCP pair; the frame is already written at the
// other end, which then closes.
TransportStream stream_with_frame(asio::io_context& io, const std::uint8_t* data, std::size_t size) {
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  zvk_common::bytes_codec::Bytes out;
  check(zvk_common::bytes_codec::encode_frame(false, std::span<const std::uint8_t>(data, size), out).has_value());
  asio::write(server, asio::buffer(out));
  server.close();
  auto local = client.local_endpoint();
  return TransportStream(
      TransportStream::Tcp{zvk_common::tcp::TcpFramedLink(zvk_common::tcp::ByteStream(std::move(client)), local)});
}

const std::string& trusted_key() {
  static const std::string key = [] {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, pk, 32, sodium_base64_VARIANT_ORIGINAL);
    return std::string(text);
  }();
  return key;
}

void first_frame(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> errors = {
      "Handshake failed: invalid key exchange message",
      "Signature mismatch in key exchange",
      "Wrong their public length in key exchange",
      "Missing or invalid signed key exchange parameters",
      "Key exchange version or public key does not match its signature",
  };
  asio::io_context io;
  TransportStream s = stream_with_frame(io, data, size);
  auto r = run(io, secure_rendezvous_link(s, trusted_key(), false));
  // Nothing random is signed by the trusted key: never secured.
  check(!r ? errors.count(r.error().message) == 1 : !*r);
}

void tunnel_answer(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  TransportStream s = stream_with_frame(io, data, size);
  auto r = run(io, read_tunnel_response(s));
  if (r) return;
  const std::string& m = r.error().message;
  bool decoder = false;
  for (int k = 0; k <= static_cast<int>(zvk_common::envelope::DecodeErrorKind::InvalidUtf8); ++k)
    decoder |= m == zvk_common::envelope::decode_error_text(static_cast<zvk_common::envelope::DecodeErrorKind>(k));
  check(decoder || m == "Unexpected response from TCP proxy" || m.starts_with("TCP proxy read error: ") ||
        m == "TCP proxy connection closed without response");
}

void signed_params(const std::uint8_t* data, std::size_t size) {
  auto p = parse_signed_key_params(std::span<const std::uint8_t>(data, size));
  if (p) check(size >= KEY_PARAMS_DOMAIN_TAG.size() && std::memcmp(data, KEY_PARAMS_DOMAIN_TAG.data(), 11) == 0);
}

void texts(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string with_port = with_default_port(text, 21116);
  check(with_port.find(text) != std::string::npos);
  auto headers = json_content_type_header(text);
  check(!headers.empty() && headers.size() <= 2);
  if (headers.size() == 2) check(headers[0].name == "Content-Type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const bool ready = sodium_init() >= 0;
  check(ready);
  switch (data[0] % 4) {
    case 0: first_frame(data + 1, size - 1); break;
    case 1: tunnel_answer(data + 1, size - 1); break;
    case 2: signed_params(data + 1, size - 1); break;
    default: texts(data + 1, size - 1); break;
  }
  return 0;
}
