/*
 * Writes HTTP/1.1 request heads and parses responses piece by piece, in whatever portions the
 * connection delivers them. The parser is a state machine that consumes bytes from the front of
 * the caller's view: it gathers the head up to its blank line, picks the body's framing from the
 * headers, and then passes body bytes, decoded if they are zstd, to a callback. The caller keeps
 * feeding until it is told the response is done, and reports a closed connection through finish,
 * the only way a body without a length or chunks can end.
 */
#include "src/zvks_http/http1.h"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "libs/zvk_common/src/proxy/http_head.h"

namespace vodozarezuv::zvks_http {
namespace {

// The largest window a zstd body may ask for: 8 MiB, what HTTP's zstd coding
// allows, instead of the library's 128 MiB.
constexpr int kZstdWindowLogMax = 23;
// Interim (1xx) heads before the final one.
constexpr std::size_t kMaxInterimResponses = 16;
// A chunk-size line with its extensions.
constexpr std::size_t kMaxChunkLine = 4096;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case, so one range check covers both: 'A'
    // (0x41) becomes 'a' (0x61).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

bool is_visible(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Refusing blanks and control characters keeps a target or host from ending the request line
    // or header early. Bytes above 0x7F pass.
    return c > 0x20 && c != 0x7F;
  });
}

bool is_field_value(std::string_view s) {
  // The length is given explicitly because the NUL would otherwise end the set and go unchecked.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each trimmed, non-empty element of a comma-separated list.
template <class F>
void for_each_element(std::string_view list, F&& f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma the count is npos, which takes the rest of the list. For "a, ,b" the
    // callback sees "a" and "b".
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

WireError head_error(std::string text) { return WireError{std::move(text), false}; }
WireError body_error(std::string text) { return WireError{std::move(text), true}; }

}  // namespace

// For user "a" and password "b" the pair "a:b" encodes to 4 characters plus a NUL, so the string
// starts at 6 + 5 = 11 characters and ends as the 10 of "Basic YTpi".
std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string pair;
  // Reserved in full so that appending never moves the string and leaves part of the password in
  // freed memory.
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  // Encoded in place: no copy of the secret is left behind unwiped.
  constexpr std::string_view kScheme = "Basic ";
  std::string value(kScheme.size() + sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  value.replace(0, kScheme.size(), kScheme);
  sodium_bin2base64(value.data() + kScheme.size(), value.size() - kScheme.size(),
                    reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), sodium_base64_VARIANT_ORIGINAL);
  value.resize(value.size() - 1);  // the terminating NUL
  sodium_memzero(pair.data(), pair.size());
  return value;
}

// All input is checked before the first byte is written, so the result is either a complete head
// or an error.
std::expected<std::string, std::string> write_request_head(const RequestHead& head) {
  if (!is_token(head.method)) return std::unexpected("invalid request method");
  if (!is_visible(head.target)) return std::unexpected("invalid characters in the request target");
  if (!is_visible(head.host)) return std::unexpected("invalid characters in the host");
  // Each flag is true while the default header is still to be written. A header of the same name
  // from the caller clears it, and the caller's version goes out with the others further down.
  bool own_host = true, own_encoding = true, own_authorization = true;
  if (head.headers) {
    for (const auto& [name, value] : *head.headers) {
      if (!is_token(name)) return std::unexpected("invalid header name \"" + name + "\"");
      if (!is_field_value(value)) return std::unexpected("invalid characters in the value of header " + name);
      // The framing is ours: a second length would let the peer read
      // another request out of the body.
      if (ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding"))
        return std::unexpected("header " + name + " is set by the client");
      if (ascii_iequals(name, "Host")) own_host = false;
      if (ascii_iequals(name, "Accept-Encoding")) own_encoding = false;
      if (ascii_iequals(name, "Authorization")) own_authorization = false;
    }
  }
  // Room for all of it at once: a head that grew would leave copies of its
  // credentials behind in freed memory, where the caller cannot wipe them.
  std::size_t size = 256 + head.method.size() + head.target.size() + head.host.size() + head.authorization.size() +
                     head.proxy_authorization.size();
  if (head.headers)
    for (const auto& [name, value] : *head.headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(head.method).append(" ").append(head.target).append(" HTTP/1.1\r\n");
  if (own_host) out.append("Host: ").append(head.host).append("\r\n");
  out.append("Accept: */*\r\n");
  if (own_encoding) out.append("Accept-Encoding: ").append(kAcceptEncoding).append("\r\n");
  if (own_authorization && !head.authorization.empty())
    out.append("Authorization: ").append(head.authorization).append("\r\n");
  if (!head.proxy_authorization.empty())
    out.append("Proxy-Authorization: ").append(head.proxy_authorization).append("\r\n");
  if (head.headers)
    for (const auto& [name, value] : *head.headers) out.append(name).append(": ").append(value).append("\r\n");
  // A size of zero still writes "Content-Length: 0"; only an absent size leaves the header out.
  if (head.body_size) out.append("Content-Length: ").append(std::to_string(*head.body_size)).append("\r\n");
  out.append("\r\n");
  return out;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  // The first header of that name wins; names are compared without regard to case.
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

bool ResponseHead::has_token(std::string_view name, std::string_view token) const {
  bool found = false;
  // Every header of that name is searched, since a list may be spread over several of them.
  for (const auto& [k, v] : headers) {
    if (!ascii_iequals(k, name)) continue;
    for_each_element(v, [&](std::string_view item) { found = found || ascii_iequals(item, token); });
  }
  return found;
}

ResponseParser::ResponseParser(bool head_request) : head_request_(head_request) {}
ResponseParser::~ResponseParser() = default;

// A body stopped halfway or a failed parse never reaches Done, so unread bytes cannot be taken for
// the next response.
bool ResponseParser::reusable() const { return state_ == State::Done && !close_after_; }

// True means that line_ holds a complete line without its ending; false means that all data was
// used and more is needed. The part collected so far stays in line_, so the caller has to empty it
// before the next line.
std::expected<bool, WireError> ResponseParser::take_line(std::string_view& data, std::size_t limit,
                                                         const char* what) {
  auto nl = data.find('\n');
  if (nl == std::string_view::npos) {
    if (line_.size() + data.size() > limit) return std::unexpected(body_error(std::string(what) + " too long"));
    line_.append(data);
    data = {};
    return false;
  }
  if (line_.size() + nl > limit) return std::unexpected(body_error(std::string(what) + " too long"));
  line_.append(data.substr(0, nl));
  data.remove_prefix(nl + 1);
  // The CR is removed only once the LF has come, so a line split between the two, "1a\r" and then
  // "\n", still gives "1a".
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

std::expected<ResponseParser::Step, WireError> ResponseParser::take_head(std::string_view& data) {
  for (;;) {
    const std::size_t old = buffer_.size();
    // Takes at most one byte more than the limit, which is enough to detect a head that is too
    // large. The subtraction cannot wrap, because a buffer over the limit has already returned an
    // error.
    std::string_view piece = data.substr(0, std::min(data.size(), kMaxResponseHead + 1 - old));
    buffer_.append(piece);
    // Empty lines before the status line are allowed (and counted).
    if (head_start_ == std::string::npos) head_start_ = buffer_.find_first_not_of("\r\n", old);
    const std::size_t start = head_start_;
    std::size_t end = std::string::npos;
    if (start != std::string::npos) {
      // The longest ending is "\n\r\n", and two of its bytes may have come with the previous
      // piece. Starting two bytes back finds it without scanning the whole buffer again.
      for (std::size_t i = std::max(start, old >= 2 ? old - 2 : 0); i < buffer_.size(); ++i) {
        if (buffer_[i] != '\n') continue;
        if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') {
          end = i + 2;
          break;
        }
        if (i + 2 < buffer_.size() && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
          end = i + 3;
          break;
        }
      }
    }
    if (end == std::string::npos) {
      data.remove_prefix(piece.size());
      if (buffer_.size() > kMaxResponseHead) return std::unexpected(head_error("response head too large"));
      return Step::NeedMore;
    }
    // Only the bytes that belong to the head are taken from data; what follows stays there for the
    // body or the next head.
    data.remove_prefix(end - old);
    buffer_.resize(end);

    auto status = zvk_common::proxy::parse_response_head(buffer_, kMaxResponseHeaders);
    if (!status) return std::unexpected(head_error("invalid response head: " + status.error()));
    if (**status < 100) return std::unexpected(head_error("invalid response head: invalid status code"));
    head_ = ResponseHead{};
    head_.status = **status;
    // Index 7 of "HTTP/1.x" is the digit after the dot.
    head_.minor_version = buffer_[start + 7] - '0';
    std::string_view rest = std::string_view(buffer_).substr(start);
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the status line
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Emptied so that a final head following an interim one starts fresh on the next pass of the
    // loop.
    buffer_.clear();
    head_start_ = std::string::npos;

    if (head_.status >= 200) break;
    if (head_.status == 101) return std::unexpected(head_error("unexpected switch of protocols"));
    if (++interim_ >= kMaxInterimResponses) return std::unexpected(head_error("too many interim responses"));
    // Bytes left over may already hold the next head, so the loop goes on with them and asks for
    // more only when there are none.
    if (data.empty()) return Step::NeedMore;
  }
  head_ready_ = true;
  if (auto started = start_body(); !started) return std::unexpected(std::move(started.error()));
  return Step::HeadReady;
}

std::expected<void, WireError> ResponseParser::start_body() {
  // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless told to keep
  // it.
  close_after_ = head_.has_token("Connection", "close") ||
                 (head_.minor_version == 0 && !head_.has_token("Connection", "keep-alive"));
  // These responses have no body even when their headers announce a length, so this comes before
  // any framing header is read.
  if (head_request_ || head_.status == 204 || head_.status == 304) {
    state_ = State::Done;
    return {};
  }
  // Applies when zstd is the only coding named; a body with another coding is passed on as
  // received.
  if (auto coding = head_.header("Content-Encoding"); coding && ascii_iequals(trim(*coding), "zstd")) {
    zstd_.reset(ZSTD_createDStream());
    if (!zstd_ || ZSTD_isError(ZSTD_DCtx_setParameter(zstd_.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax)))
      return std::unexpected(body_error("cannot set up the zstd decoder"));
    decoded_.resize(ZSTD_DStreamOutSize());
  }
  bool has_transfer_coding = false;
  std::string_view last_coding;
  for (const auto& [k, v] : head_.headers) {
    if (!ascii_iequals(k, "Transfer-Encoding")) continue;
    has_transfer_coding = true;
    // Ends up as the last element over all such headers: "gzip, chunked" gives "chunked". The view
    // points into head_, which stays unchanged while it is used.
    for_each_element(v, [&](std::string_view item) { last_coding = item; });
  }
  if (has_transfer_coding) {
    // A length beside the coding, or a coding in HTTP/1.0, leaves the framing
    // in doubt (a proxy on the way may have read it otherwise): the
    // connection is not used again.
    if (head_.header("Content-Length") || head_.minor_version == 0) close_after_ = true;
    // Without "chunked" last, only the close ends the body.
    if (ascii_iequals(last_coding, "chunked")) {
      state_ = State::ChunkSize;
    } else {
      state_ = State::UntilClose;
      close_after_ = true;
    }
    return {};
  }
  std::optional<std::uint64_t> length;
  bool bad_length = false;
  for (const auto& [k, v] : head_.headers) {
    if (!ascii_iequals(k, "Content-Length")) continue;
    bool any = false;
    for_each_element(v, [&](std::string_view item) {
      any = true;
      std::uint64_t n = 0;
      // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits. Repeated equal
      // values such as "5, 5" are accepted, while "5, 6" is an error.
      if (item.size() > 18 || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bad_length = true;
        return;
      }
      for (char c : item) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (length && *length != n) bad_length = true;
      length = n;
    });
    // A header that is present but holds no number is an error and not the same as a missing one.
    if (!any) bad_length = true;
  }
  if (bad_length) return std::unexpected(head_error("invalid Content-Length"));
  if (length) {
    remaining_ = *length;
    state_ = State::Length;
    // With no bytes to come, nothing later would move the state on, so the body ends here.
    if (remaining_ == 0) {
      auto ended = end_of_body();
      if (!ended) return std::unexpected(std::move(ended.error()));
    }
    return {};
  }
  state_ = State::UntilClose;
  close_after_ = true;
  return {};
}

std::expected<bool, WireError> ResponseParser::emit(std::string_view piece, const BodyPieceFn& body) {
  if (piece.empty()) return true;
  if (!zstd_) return body(piece);
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  // A full output buffer may mean that the decoder still holds data after all input is used, so it
  // is called again until it leaves room.
  bool out_full = false;
  while (in.pos < in.size || out_full) {
    ZSTD_outBuffer out{decoded_.data(), decoded_.size(), 0};
    std::size_t r = ZSTD_decompressStream(zstd_.get(), &out, &in);
    if (ZSTD_isError(r)) return std::unexpected(body_error(std::string("invalid zstd body: ") + ZSTD_getErrorName(r)));
    // Zero means that a frame is complete. The value is kept for the end of the body, where an
    // unfinished frame is reported as truncated.
    zstd_mid_frame_ = r != 0;
    if (out.pos > 0 && !body(std::string_view(decoded_.data(), out.pos))) return false;
    out_full = out.pos == out.size;
  }
  return true;
}

std::expected<bool, WireError> ResponseParser::end_of_body() {
  if (zstd_ && zstd_mid_frame_) return std::unexpected(body_error("truncated zstd body"));
  state_ = State::Done;
  return true;
}

std::expected<ResponseParser::Step, WireError> ResponseParser::feed(std::string_view& data,
                                                                    const BodyPieceFn& body) {
  if (!data.empty()) saw_bytes_ = true;
  // Returns after the head even if data still holds body bytes; the caller has to call again to
  // have them processed.
  if (state_ == State::Head) return take_head(data);
  for (;;) {
    // Tested before the check for empty data, so a response without a body finishes without
    // waiting for further bytes.
    if (state_ == State::Done) return Step::Done;
    if (data.empty()) return Step::NeedMore;
    switch (state_) {
      case State::Length:
      case State::ChunkData: {
        // The minimum is taken in 64 bits, so the narrowing cannot cut a large remaining length.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
        auto sent = emit(data.substr(0, n), body);
        // The bytes are counted as used before the result is looked at, which keeps data and
        // remaining_ in step even when the callback stops.
        data.remove_prefix(n);
        remaining_ -= n;
        if (!sent) return std::unexpected(std::move(sent.error()));
        if (!*sent) return Step::Stopped;
        if (remaining_ > 0) break;
        if (state_ == State::ChunkData) {
          state_ = State::ChunkDataEnd;
        } else if (auto ended = end_of_body(); !ended) {
          return std::unexpected(std::move(ended.error()));
        }
        break;
      }
      case State::ChunkSize: {
        auto line = take_line(data, kMaxChunkLine, "chunk size line");
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) return Step::NeedMore;
        std::string_view text = line_;
        text = trim(text.substr(0, text.find(';')));  // extensions are ignored
        std::uint64_t size = 0;
        // Fifteen hex digits fill 60 bits, so the size cannot overflow. "1a;x=1" is cut to "1a"
        // and gives 1 * 16 + 10 = 26.
        if (text.empty() || text.size() > 15) return std::unexpected(body_error("invalid chunk size"));
        for (char c : text) {
          int digit = (c >= '0' && c <= '9') ? c - '0' : (zvk_common::ascii_lower(c) >= 'a' && zvk_common::ascii_lower(c) <= 'f') ? zvk_common::ascii_lower(c) - 'a' + 10 : -1;
          if (digit < 0) return std::unexpected(body_error("invalid chunk size"));
          size = size * 16 + static_cast<std::uint64_t>(digit);
        }
        line_.clear();
        remaining_ = size;
        state_ = size == 0 ? State::Trailer : State::ChunkData;
        break;
      }
      case State::ChunkDataEnd: {
        // Two bytes are enough for the line ending that must follow the chunk's data; anything
        // else there means that the size was wrong.
        auto line = take_line(data, 2, "chunk end");
        if (!line) return std::unexpected(body_error("invalid chunk end"));
        if (!*line) return Step::NeedMore;
        if (!line_.empty()) return std::unexpected(body_error("invalid chunk end"));
        state_ = State::ChunkSize;
        break;
      }
      case State::Trailer: {
        auto line = take_line(data, kMaxResponseHead, "trailer");
        if (!line) return std::unexpected(std::move(line.error()));
        if (!*line) return Step::NeedMore;
        // Counts the line ending as well. take_line limits a single line, while this sum limits
        // all trailer lines together.
        trailer_bytes_ += line_.size() + 2;
        if (trailer_bytes_ > kMaxResponseHead) return std::unexpected(body_error("trailers too large"));
        const bool last = line_.empty();
        line_.clear();
        if (last) {
          if (auto ended = end_of_body(); !ended) return std::unexpected(std::move(ended.error()));
        }
        break;
      }
      case State::UntilClose: {
        auto sent = emit(data, body);
        // Everything received belongs to the body, so the state does not change here and only
        // finish can complete it.
        data = {};
        if (!sent) return std::unexpected(std::move(sent.error()));
        if (!*sent) return Step::Stopped;
        break;
      }
      case State::Head:
      case State::Done:
        break;
    }
  }
}

std::expected<ResponseParser::Step, WireError> ResponseParser::finish() {
  switch (state_) {
    case State::Done:
      return Step::Done;
    case State::UntilClose: {
      if (auto ended = end_of_body(); !ended) return std::unexpected(std::move(ended.error()));
      return Step::Done;
    }
    case State::Head:
      // Tells a connection that closed without sending a byte from one that broke off inside the
      // head.
      return std::unexpected(head_error(saw_bytes_ ? "connection closed in the response head"
                                                   : "connection closed before a response"));
    // A length or chunk framing promised more than arrived, so the body is incomplete.
    default:
      return std::unexpected(body_error("connection closed before the end of the body"));
  }
}

}  // namespace vodozarezuv::zvks_http
