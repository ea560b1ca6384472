// A stand-in for a user's own application process on that user's main IPC
// channel: it answers every request with one scripted reply.
//
//   fake_user_app <socket path> <mode> <contact log>
//
// Modes: true, false, noflag (HasNoActiveConns with that flag or none),
// other (Close), options (Options {"a":"1","b":"2"}), socks (SocksWs without
// a proxy and "Y"), silent (never answers).
//
// Each accepted connection appends one line with the socket path to the log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "libs/zvk_common/src/bytes_codec/frame_codec.h"
#include "libs/zvk_common/src/ipc_data/data.h"

namespace data = zvk_common::ipc_data::data;
using zvk_common::ipc_data::Data;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string path = argv[1], mode = argv[2], log = argv[3];
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::string reply;
  if (mode == "true") reply = zvk_common::ipc_data::write_data_message(Data{data::HasNoActiveConns{true}});
  else if (mode == "false") reply = zvk_common::ipc_data::write_data_message(Data{data::HasNoActiveConns{false}});
  else if (mode == "noflag") reply = zvk_common::ipc_data::write_data_message(Data{data::HasNoActiveConns{}});
  else if (mode == "options")
    reply = zvk_common::ipc_data::write_data_message(
        Data{data::Options{zvk_common::ipc_data::StringMap{{"a", "1"}, {"b", "2"}}}});
  else if (mode == "socks")
    reply = zvk_common::ipc_data::write_data_message(
        Data{data::SocksWs{std::pair{std::optional<zvk_common::config::Socks5Server>{}, std::string("Y")}}});
  else if (mode == "other") reply = zvk_common::ipc_data::write_data_message(Data{data::Close{}});
  zvk_common::bytes_codec::Bytes frame;
  if (!reply.empty()) {
    auto bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
    (void)zvk_common::bytes_codec::encode_frame(false, {bytes, reply.size()}, frame);
  }
  while (true) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::ofstream(log, std::ios::app) << path << "\n";
    char buf[256];
    (void)::read(conn, buf, sizeof buf);
    if (mode == "silent") {
      ::sleep(5);
    } else if (!frame.empty()) {
      (void)::write(conn, frame.data(), frame.size());
    }
    ::close(conn);
  }
}
