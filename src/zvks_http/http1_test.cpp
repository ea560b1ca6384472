#include "src/zvks_http/http1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>

namespace vodozarezuv::zvks_http {
namespace {

std::string zstd_of(const std::string& text) {
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3));
  return packed;
}

struct Outcome {
  std::optional<ResponseHead> head;
  std::string body;
  std::optional<WireError> error;
  bool done = false;
  bool reusable = false;
  std::size_t left_over = 0;  // bytes behind a complete response
};

// Feeds the answer in pieces of `piece` bytes, then (when `closed`) the end
// of the connection.
Outcome parse(std::string_view answer, std::size_t piece, bool head_request, bool closed) {
  Outcome out;
  ResponseParser parser(head_request);
  const BodyPieceFn collect = [&](std::string_view p) {
    out.body.append(p);
    return true;
  };
  auto take = [&](std::expected<ResponseParser::Step, WireError> step) {
    if (!step) {
      out.error = step.error();
      return false;
    }
    if (*step == ResponseParser::Step::HeadReady) out.head = parser.head();
    if (*step == ResponseParser::Step::Done) out.done = true;
    return true;
  };
  for (std::size_t at = 0; at < answer.size() && !out.done; at += piece) {
    std::string_view data = answer.substr(at, piece);
    while (!data.empty() && !out.done)
      if (!take(parser.feed(data, collect))) return out;
    out.left_over += data.size();
    if (out.done) out.left_over += answer.size() - std::min(answer.size(), at + piece);
  }
  std::string_view nothing;
  if (!out.done && parser.head_ready() && !take(parser.feed(nothing, collect))) return out;
  if (!out.done && closed && !take(parser.finish())) return out;
  out.reusable = parser.reusable();
  return out;
}

constexpr const char* kOk = "HTTP/1.1 200 OK\r\n";

TEST(ResponseParser, FramingOfBodies) {
  const std::string text(100000, 'z');
  const std::string packed = zstd_of(text);
  struct Case {
    const char* name;
    std::string answer;
    bool head_request = false;
    bool closed = false;
    int status = 200;
    std::string body;
    bool reusable = false;
    const char* error = nullptr;  // a part of the error text
    bool error_in_body = false;
  } cases[] = {
      {"length", std::string(kOk) + "Content-Length: 5\r\n\r\nhello", false, false, 200, "hello", true},
      {"length with line feeds only", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, false, 200, "hi", true},
      {"chunked with extensions and trailers",
       std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6 ; x\r\n world\r\n0\r\n"
                          "X-Trailer: t\r\n\r\n",
       false, false, 200, "hello world", true},
      {"chunked in upper-case hex", std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       false, false, 200, "0123456789", true},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true, 200, "all of it", false},
      {"chunked with a length beside it", std::string(kOk) + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\nhello\r\n0\r\n\r\n",
       false, false, 200, "hello", false},
      {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "2\r\nhi\r\n0\r\n\r\n",
       false, false, 200, "hi", false},
      {"other transfer coding runs until close", std::string(kOk) + "Transfer-Encoding: gzip\r\n\r\nraw", false, true,
       200, "raw", false},
      {"close asked for", std::string(kOk) + "Connection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", false,
       false, 200, "x", false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, false,
       200, "x", true},
      {"interim responses skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 2\r\n\r\nok",
       false, false, 201, "ok", true},
      {"HEAD has no body", std::string(kOk) + "Content-Length: 100\r\n\r\n", true, false, 200, "", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, false, 204, "", true},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false, 304, "", true},
      {"zstd decoded", std::string(kOk) + "Content-Encoding: zstd\r\nContent-Length: " +
                           std::to_string(packed.size()) + "\r\n\r\n" + packed,
       false, false, 200, text, true},
      {"other content coding passed through", std::string(kOk) + "Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc",
       false, false, 200, "abc", true},
      // Failures.
      {"truncated length", std::string(kOk) + "Content-Length: 10\r\n\r\nshort", false, true, 200, "short", false,
       "connection closed before the end of the body", true},
      {"truncated chunk", std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false, true, 200, "hel",
       false, "connection closed before the end of the body", true},
      {"bad chunk size", std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, 200, "", false,
       "invalid chunk size", true},
      {"chunk size overflow", std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false,
       false, 200, "", false, "invalid chunk size", true},
      {"chunk without its end", std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", false,
       false, 200, "a", false, "invalid chunk end", true},
      {"zstd cut short", std::string(kOk) + "Content-Encoding: zstd\r\nContent-Length: " +
                             std::to_string(packed.size() - 4) + "\r\n\r\n" + packed.substr(0, packed.size() - 4),
       false, false, 200, "", false, "truncated zstd body", true},
      {"zstd garbage", std::string(kOk) + "Content-Encoding: zstd\r\nContent-Length: 4\r\n\r\nnope", false, false, 200,
       "", false, "invalid zstd body", true},
      {"conflicting lengths", std::string(kOk) + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false, false,
       0, "", false, "invalid Content-Length", false},
      {"signed length", std::string(kOk) + "Content-Length: -1\r\n\r\n", false, false, 0, "", false,
       "invalid Content-Length", false},
      {"oversized head", std::string(kOk) + "X-Big: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n", false, false,
       0, "", false, "response head too large", false},
      {"endless empty lines", std::string(kMaxResponseHead + 10, '\n'), false, false, 0, "", false,
       "response head too large", false},
      {"too many headers", [] {
         std::string s = kOk;
         for (std::size_t i = 0; i <= kMaxResponseHeaders; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       false, false, 0, "", false, "invalid response head: too many headers", false},
      {"status below 100", "HTTP/1.1 099 Odd\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, 0, "",
       false, "invalid response head: invalid status code"},
      {"not HTTP/1.x", "HTTP/2 200\r\n\r\n", false, false, 0, "", false, "invalid response head: invalid HTTP version"},
      {"folded header line", std::string(kOk) + "X-A: a\r\n b\r\n\r\n", false, false, 0, "", false,
       "invalid response head"},
      {"protocol switch nobody asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, 0, "", false,
       "unexpected switch of protocols"},
      {"closed before a response", "", false, true, 0, "", false, "connection closed before a response"},
      {"closed in the head", "HTTP/1.1 200 OK\r\nContent-", false, true, 0, "", false,
       "connection closed in the response head"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.answer.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Outcome out = parse(c.answer, piece, c.head_request, c.closed);
      if (c.error) {
        ASSERT_TRUE(out.error) << "body: " << out.body.substr(0, 40);
        EXPECT_THAT(out.error->text, ::testing::HasSubstr(c.error));
        EXPECT_EQ(out.error->in_body, c.error_in_body);
        EXPECT_FALSE(out.done);
        EXPECT_TRUE(c.body.empty() || out.body == c.body) << out.body;
        continue;
      }
      ASSERT_FALSE(out.error) << out.error->text;
      ASSERT_TRUE(out.head);
      EXPECT_TRUE(out.done);
      EXPECT_EQ(out.head->status, c.status);
      EXPECT_EQ(out.body.size(), c.body.size());
      EXPECT_EQ(out.body, c.body);
      EXPECT_EQ(out.reusable, c.reusable);
    }
  }
}

TEST(ResponseParser, HeadersOfTheFinalResponseInOrderAndWhatFollowsIsLeft) {
  const std::string answer =
      "\r\nHTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-A:   spaced  \r\nSet-Cookie: a=1\r\nx-a:\tsecond\r\nContent-Length: 2\r\n\r\nokNEXT";
  for (std::size_t piece : {answer.size(), std::size_t{1}}) {
    Outcome out = parse(answer, piece, false, false);
    ASSERT_TRUE(out.head && out.done);
    EXPECT_EQ(out.head->headers,
              (HeaderList{{"X-A", "spaced  "}, {"Set-Cookie", "a=1"}, {"x-a", "second"}, {"Content-Length", "2"}}));
    EXPECT_EQ(out.head->header("X-A"), "spaced  ");
    EXPECT_EQ(out.head->header("x-interim"), std::nullopt);
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(out.left_over, 4u) << "the bytes of what follows are not taken";
  }
}

TEST(ResponseParser, ABodyReceiverThatStopsEndsTheParse) {
  ResponseParser parser(false);
  std::string answer = std::string(kOk) + "Content-Length: 6\r\n\r\nabcdef";
  std::string_view data = answer;
  std::string seen;
  const BodyPieceFn stop = [&](std::string_view p) {
    seen.append(p);
    return false;
  };
  ASSERT_EQ(parser.feed(data, stop), ResponseParser::Step::HeadReady);
  ASSERT_EQ(parser.feed(data, stop), ResponseParser::Step::Stopped);
  EXPECT_EQ(seen, "abcdef");
  EXPECT_FALSE(parser.reusable());
}

TEST(RequestHead, WrittenWithTheClientsHeadersAndRefusedWhenItWouldSmuggle) {
  HeaderList headers{{"Content-Type", "application/json"}, {"X-Empty", ""}};
  RequestHead head{"POST", "/api?x=1", "example.test:8080", &headers, 3, "Basic dTpw", ""};
  auto text = write_request_head(head);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "POST /api?x=1 HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\nAccept-Encoding: zstd\r\n"
            "Authorization: Basic dTpw\r\nContent-Type: application/json\r\nX-Empty: \r\nContent-Length: 3\r\n\r\n");
  // The caller's Host and Authorization replace the client's own.
  HeaderList own{{"Host", "other.test"}, {"authorization", "Bearer t"}};
  auto replaced = write_request_head(RequestHead{"GET", "/", "example.test", &own, std::nullopt, "Basic dTpw", ""});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced,
            "GET / HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: zstd\r\nHost: other.test\r\nauthorization: Bearer t\r\n\r\n");

  struct Case {
    const char* name;
    std::string method, target;
    HeaderList headers;
    const char* error;
  } cases[] = {
      {"CR LF in a value", "GET", "/", {{"X-A", "v\r\nX-Injected: 1"}}, "invalid characters in the value of header X-A"},
      {"LF in a value", "GET", "/", {{"X-A", "v\nx"}}, "invalid characters in the value of header X-A"},
      {"NUL in a value", "GET", "/", {{"X-A", std::string("v\0x", 3)}}, "invalid characters in the value"},
      {"colon in a name", "GET", "/", {{"X-A: b", "v"}}, "invalid header name"},
      {"empty name", "GET", "/", {{"", "v"}}, "invalid header name"},
      {"a length of the caller's", "POST", "/", {{"content-length", "0"}}, "is set by the client"},
      {"chunked of the caller's", "POST", "/", {{"Transfer-Encoding", "chunked"}}, "is set by the client"},
      {"space in the method", "GET /x", "/", {}, "invalid request method"},
      {"CR LF in the target", "GET", "/a\r\nX: y", {}, "invalid characters in the request target"},
      {"space in the target", "GET", "/a b", {}, "invalid characters in the request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = write_request_head(RequestHead{c.method, c.target, "example.test", &c.headers, {}, {}, {}});
    ASSERT_FALSE(refused) << *refused;
    EXPECT_THAT(refused.error(), ::testing::HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace vodozarezuv::zvks_http
