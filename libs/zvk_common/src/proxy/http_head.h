#pragma once
// The head of an HTTP/1.x response as a proxy answers CONNECT: the status
// line and at most `max_headers` header lines, each ended by CR LF or LF.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zvk_common::proxy {

// The status code; nullopt when the head holds no status line (only empty
// lines); the error names what is malformed.
std::expected<std::optional<std::uint16_t>, std::string> parse_response_head(std::string_view head,
                                                                             std::size_t max_headers);

}  // namespace zvk_common::proxy
