#pragma once
// The HTTP/1.1 wire of the service's client: the request head it writes, and
// a parser for what a server answers (status line and headers, interim
// responses, bodies by length, in chunks or until the close, zstd decoding).
// Nothing here does I/O: the client feeds the bytes it reads.
//
// A server is outside input to a root process: the head has a size and a
// header-count limit, and whatever is malformed ends in an error.

#include <zstd.h>

#include "libs/zvk_common/src/base/ascii.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vodozarezuv::zvks_http {

// What a response head may take before the body: all its bytes, and header
// lines (an interim response's count for itself).
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
inline constexpr std::size_t kMaxResponseHeaders = 100;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

using zvk_common::ascii_iequals;

// The value of "Basic" authentication for the pair.
std::string basic_credentials(std::string_view user, std::string_view password);

struct RequestHead {
  std::string method;
  std::string target;  // origin form "/path?query", or the absolute URL for a proxy
  std::string host;    // the Host header's value
  const HeaderList* headers = nullptr;  // the caller's, sent as they are
  std::optional<std::size_t> body_size;  // Content-Length, when a body goes out
  std::string authorization;             // an Authorization value from the URL, or empty
  std::string proxy_authorization;       // a Proxy-Authorization value, or empty
};

// The head as it goes on the wire, or what makes it unsendable: a method that
// is not a token, a target with control characters or white space, a header
// name that is not a token, a value with CR, LF or NUL (which would smuggle
// another header or request in).
std::expected<std::string, std::string> write_request_head(const RequestHead& head);

// "Accept-Encoding" of every request: the one coding the client decodes.
inline constexpr std::string_view kAcceptEncoding = "zstd";

struct ResponseHead {
  int status = 0;
  int minor_version = 1;  // HTTP/1.x
  HeaderList headers;     // names as sent, values without the white space before them

  std::optional<std::string> header(std::string_view name) const;
  // Whether a comma-separated header (all its lines) holds the token.
  bool has_token(std::string_view name, std::string_view token) const;
};

// A parser failure: its text, and whether it happened in the body (after the
// final head was complete).
struct WireError {
  std::string text;
  bool in_body = false;
};

// Receives decoded body bytes; false stops the parser.
using BodyPieceFn = std::function<bool(std::string_view)>;

class ResponseParser {
 public:
  enum class Step {
    NeedMore,   // every byte was taken; feed more
    HeadReady,  // the final response's head is complete: see head()
    Done,       // the response is complete; bytes behind it were not taken
    Stopped,    // the body receiver returned false
  };

  // head_request: the response to HEAD has no body, whatever it announces.
  explicit ResponseParser(bool head_request);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Takes bytes from the front of `data` (advancing it) until a step is
  // reached. HeadReady is returned once, before any body byte is handed on.
  std::expected<Step, WireError> feed(std::string_view& data, const BodyPieceFn& body);
  // The connection closed: ends a body that runs until the close, or fails.
  std::expected<Step, WireError> finish();

  bool head_ready() const { return head_ready_; }
  const ResponseHead& head() const { return head_; }
  bool done() const { return state_ == State::Done; }
  // Any byte of a response seen at all (a dead kept-alive connection has none).
  bool saw_bytes() const { return saw_bytes_; }
  // The connection may carry another request: complete, length-delimited or
  // chunked, and neither side asked to close.
  bool reusable() const;

 private:
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailer, UntilClose, Done };
  std::expected<Step, WireError> take_head(std::string_view& data);
  std::expected<void, WireError> start_body();
  // Decodes (when zstd) and hands on; false when the receiver stopped.
  std::expected<bool, WireError> emit(std::string_view piece, const BodyPieceFn& body);
  std::expected<bool, WireError> end_of_body();
  // Takes one line (without its CR LF or LF) into line_; false: needs more.
  std::expected<bool, WireError> take_line(std::string_view& data, std::size_t limit, const char* what);

  struct ZstdFree {
    void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
  };

  bool head_request_;
  State state_ = State::Head;
  bool head_ready_ = false;
  bool saw_bytes_ = false;
  bool close_after_ = false;
  std::string buffer_;  // a head in progress
  std::size_t head_start_ = std::string::npos;  // its status line in buffer_
  std::string line_;
  std::size_t interim_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::uint64_t remaining_ = 0;
  ResponseHead head_;
  std::unique_ptr<ZSTD_DStream, ZstdFree> zstd_;
  bool zstd_mid_frame_ = false;
  std::string decoded_;
};

}  // namespace vodozarezuv::zvks_http
