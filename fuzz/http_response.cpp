// Random bytes, in random chunks, as a server's answer to the service's HTTP
// client: the response parser (head, interim responses, body framing, zstd)
// never crashes, always takes what it is fed or says why not, and its result
// stays within the head limits and the body the receiver allowed.
//
// Input: byte 0 holds the flags (bit 0: the request was HEAD, bit 1: the
// connection closes at the end), then records of one length byte and that
// many bytes, each fed as one chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/zvks_http/http1.h"

namespace {

using vodozarezuv::zvks_http::BodyPieceFn;
using vodozarezuv::zvks_http::ResponseParser;
using Step = ResponseParser::Step;

constexpr std::size_t kBodyAllowed = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = data[0] & 1;
  const bool closes = data[0] & 2;
  ResponseParser parser(head_request);
  std::size_t body = 0, largest_piece = 0;
  const BodyPieceFn receive = [&](std::string_view piece) {
    check(!piece.empty());
    body += piece.size();
    largest_piece = std::max(largest_piece, piece.size());
    return body <= kBodyAllowed;
  };
  int heads = 0;
  bool ended = false;
  auto take = [&](std::expected<Step, vodozarezuv::zvks_http::WireError> step) {
    if (!step) {
      check(!step.error().text.empty());
      check(!step.error().in_body || parser.head_ready());
      ended = true;
      return;
    }
    if (*step == Step::HeadReady) {
      ++heads;
      check(heads == 1);
      check(parser.head().status >= 200 && parser.head().status <= 999);
      check(parser.head().headers.size() <= vodozarezuv::zvks_http::kMaxResponseHeaders);
    }
    if (*step == Step::Done || *step == Step::Stopped) ended = true;
  };
  for (std::size_t at = 1; at < size && !ended;) {
    std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    std::string_view chunk(reinterpret_cast<const char*>(data) + at + 1, n);
    at += 1 + n;
    while (!chunk.empty() && !ended) {
      const std::size_t before = chunk.size();
      auto step = parser.feed(chunk, receive);
      // NeedMore means every byte was taken; other steps may leave some.
      if (step && *step == Step::NeedMore) check(chunk.empty());
      check(chunk.size() <= before);
      take(std::move(step));
    }
  }
  if (!ended && closes) take(parser.finish());
  if (parser.done()) check(parser.head_ready());
  check(body <= kBodyAllowed + largest_piece);
  return 0;
}
