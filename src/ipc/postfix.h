#pragma once
// IpcPostfix: the text after "ipc" in a socket name. Its class decides the
// directory, the modes, the peer check and the message filter of a channel.

#include <string_view>

namespace vodozarezuv::ipc {

inline constexpr std::string_view kServicePostfix = "_service";
inline constexpr std::string_view kUinputPrefix = "_uinput_";

inline bool is_service_postfix(std::string_view postfix) { return postfix == kServicePostfix; }

// Protected channels live in the shared service directory, have a socket any
// local process may open, and check every peer.
inline bool is_protected_postfix(std::string_view postfix) {
  return is_service_postfix(postfix) || postfix.starts_with(kUinputPrefix);
}

}  // namespace vodozarezuv::ipc
