#include "libs/zvk_common/src/url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zvk_common::url {
namespace {

constexpr int kNoPort = -1;

// Expected parts of one parsed URL. A null host/query/fragment means absent.
struct Parts {
  const char* input;
  const char* href;
  const char* scheme;
  const char* username;
  const char* password;
  const char* host;
  int port;
  const char* path;
  const char* query;
  const char* fragment;
};

void PrintTo(const Parts& p, std::ostream* os) { *os << '"' << p.input << '"'; }

std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "(none)"; }
std::string show(const char* v) { return v ? std::string("\"").append(v).append("\"") : "(none)"; }

class PartsTest : public ::testing::TestWithParam<Parts> {};

TEST_P(PartsTest, ParsesIntoParts) {
  const Parts& c = GetParam();
  auto u = parse(c.input);
  ASSERT_TRUE(u.has_value()) << u.error().text();
  EXPECT_EQ(u->href(), c.href);
  EXPECT_EQ(u->scheme(), c.scheme);
  EXPECT_EQ(u->username(), c.username);
  EXPECT_EQ(u->password(), c.password);
  if (c.host) {
    ASSERT_TRUE(u->host().has_value());
    EXPECT_EQ(u->host_str(), c.host);
  } else {
    EXPECT_FALSE(u->host().has_value()) << u->host_str();
  }
  EXPECT_EQ(u->port() ? int(*u->port()) : kNoPort, c.port);
  EXPECT_EQ(u->path(), c.path);
  EXPECT_EQ(show(u->query()), show(c.query));
  EXPECT_EQ(show(u->fragment()), show(c.fragment));

  // The serialisation reads back as the same URL.
  auto again = parse(u->href());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *u) << again->href();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Url, PartsTest, ::testing::Values(
  // Trimming, tab and newline removal, case of scheme and host.
  Parts{" \x01\tHTTP://Exa\tmple.COM/p\na\rth \x1f", "http://example.com/path", "http", "", "", "example.com", kNoPort, "/path", nullptr, nullptr},
  // "\" reads as "/" in special schemes.
  Parts{"http:\\\\a.b\\c\\d", "http://a.b/c/d", "http", "", "", "a.b", kNoPort, "/c/d", nullptr, nullptr},
  Parts{"http:example.com", "http://example.com/", "http", "", "", "example.com", kNoPort, "/", nullptr, nullptr},
  Parts{"https:////a.b", "https://a.b/", "https", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  // Default ports drop; others stay.
  Parts{"https://a.b:443/", "https://a.b/", "https", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a.b:0080", "http://a.b/", "http", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"ws://a.b:443", "ws://a.b:443/", "ws", "", "", "a.b", 443, "/", nullptr, nullptr},
  Parts{"wss://a.b:443/x", "wss://a.b/x", "wss", "", "", "a.b", kNoPort, "/x", nullptr, nullptr},
  Parts{"ftp://a.b:21/", "ftp://a.b/", "ftp", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a.b:/", "http://a.b/", "http", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a.b:65535", "http://a.b:65535/", "http", "", "", "a.b", 65535, "/", nullptr, nullptr},
  // User info: the first ":" splits, "@" before the last one is data.
  Parts{"http://us er:pa:ss@a.b/", "http://us%20er:pa%3Ass@a.b/", "http", "us%20er", "pa%3Ass", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a@b@c/", "http://a%40b@c/", "http", "a%40b", "", "c", kNoPort, "/", nullptr, nullptr},
  Parts{"http://:@a.b", "http://a.b/", "http", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://@a.b", "http://a.b/", "http", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://:p@a.b", "http://:p@a.b/", "http", "", "p", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a;b=c[d]^e|f@h/", "http://a%3Bb%3Dc%5Bd%5D%5Ee%7Cf@h/", "http", "a%3Bb%3Dc%5Bd%5D%5Ee%7Cf", "", "h", kNoPort, "/", nullptr, nullptr},
  // IPv4 number forms.
  Parts{"http://0x7f.1/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
  Parts{"http://0177.0.0.1", "http://127.0.0.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
  Parts{"http://2130706433/", "http://127.0.0.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
  Parts{"http://4294967295", "http://255.255.255.255/", "http", "", "", "255.255.255.255", kNoPort, "/", nullptr, nullptr},
  Parts{"http://1.2.3.4./", "http://1.2.3.4/", "http", "", "", "1.2.3.4", kNoPort, "/", nullptr, nullptr},
  Parts{"http://1.0x10000/", "http://1.1.0.0/", "http", "", "", "1.1.0.0", kNoPort, "/", nullptr, nullptr},
  Parts{"http://0x/", "http://0.0.0.0/", "http", "", "", "0.0.0.0", kNoPort, "/", nullptr, nullptr},
  Parts{"http://%30%78%37%66.1", "http://127.0.0.1/", "http", "", "", "127.0.0.1", kNoPort, "/", nullptr, nullptr},
  Parts{"http://1.2.3.09x/", "http://1.2.3.09x/", "http", "", "", "1.2.3.09x", kNoPort, "/", nullptr, nullptr},
  // IPv6 with compression of the first longest zero run.
  Parts{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "http", "", "", "[::1]", 8080, "/", nullptr, nullptr},
  Parts{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "http", "", "", "[1::2:0:0:3:0]", kNoPort, "/", nullptr, nullptr},
  Parts{"http://[0:1:0:1:0:1:0:1]", "http://[0:1:0:1:0:1:0:1]/", "http", "", "", "[0:1:0:1:0:1:0:1]", kNoPort, "/", nullptr, nullptr},
  Parts{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/", "http", "", "", "[::ffff:c0a8:1]", kNoPort, "/", nullptr, nullptr},
  Parts{"http://[A:B::0:C]", "http://[a:b::c]/", "http", "", "", "[a:b::c]", kNoPort, "/", nullptr, nullptr},
  Parts{"http://[::]", "http://[::]/", "http", "", "", "[::]", kNoPort, "/", nullptr, nullptr},
  Parts{"http://[1:2::]", "http://[1:2::]/", "http", "", "", "[1:2::]", kNoPort, "/", nullptr, nullptr},
  // International and percent-encoded host names.
  Parts{"http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/", "http", "", "", "xn--bcher-kva.de", kNoPort, "/", nullptr, nullptr},
  Parts{"http://\xEF\xBC\xA7\xEF\xBD\x8F.com", "http://go.com/", "http", "", "", "go.com", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a\xE3\x80\x82" "b", "http://a.b/", "http", "", "", "a.b", kNoPort, "/", nullptr, nullptr},
  Parts{"http://XN--BCHER-KVA.de", "http://xn--bcher-kva.de/", "http", "", "", "xn--bcher-kva.de", kNoPort, "/", nullptr, nullptr},
  Parts{"http://%41.com", "http://a.com/", "http", "", "", "a.com", kNoPort, "/", nullptr, nullptr},
  Parts{"http://a_b.com/", "http://a_b.com/", "http", "", "", "a_b.com", kNoPort, "/", nullptr, nullptr},
  // Only labels that need it go through IDNA; plain labels keep their hyphens and length.
  Parts{"https://-x.\xC3\x9F/", "https://-x.xn--zca/", "https", "", "", "-x.xn--zca", kNoPort, "/", nullptr, nullptr},
  Parts{"https://x-.b\xC3\xBC" "cher.de/", "https://x-.xn--bcher-kva.de/", "https", "", "", "x-.xn--bcher-kva.de", kNoPort, "/", nullptr, nullptr},
  Parts{"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.b\xC3\xBC" "cher.de/",
        "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.xn--bcher-kva.de/", "http", "", "",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.xn--bcher-kva.de", kNoPort, "/", nullptr, nullptr},
  // Percent-encode sets of path, special query, fragment; "%" sequences stay.
  Parts{"http://a/ \"<>`{}^|%zz%41", "http://a/%20%22%3C%3E%60%7B%7D%5E|%zz%41", "http", "", "", "a", kNoPort, "/%20%22%3C%3E%60%7B%7D%5E|%zz%41", nullptr, nullptr},
  Parts{"http://a/?' \"<>`{}", "http://a/?%27%20%22%3C%3E`{}", "http", "", "", "a", kNoPort, "/", "%27%20%22%3C%3E`{}", nullptr},
  Parts{"http://a/#' \"<>`{}#", "http://a/#'%20%22%3C%3E%60{}#", "http", "", "", "a", kNoPort, "/", nullptr, "'%20%22%3C%3E%60{}#"},
  Parts{"http://a/\xC3\xA4?\xC3\xA4#\xC3\xA4", "http://a/%C3%A4?%C3%A4#%C3%A4", "http", "", "", "a", kNoPort, "/%C3%A4", "%C3%A4", "%C3%A4"},
  Parts{"http://a/\xFF\xC3", "http://a/%EF%BF%BD%EF%BF%BD", "http", "", "", "a", kNoPort, "/%EF%BF%BD%EF%BF%BD", nullptr, nullptr},
  Parts{"http://a/?#", "http://a/?#", "http", "", "", "a", kNoPort, "/", "", ""},
  // Dot segments.
  Parts{"http://a/b/c/../d/./e/..", "http://a/b/d/", "http", "", "", "a", kNoPort, "/b/d/", nullptr, nullptr},
  Parts{"http://a/%2e%2E/b/%2e", "http://a/b/", "http", "", "", "a", kNoPort, "/b/", nullptr, nullptr},
  Parts{"http://a/b/..?q", "http://a/?q", "http", "", "", "a", kNoPort, "/", "q", nullptr},
  // Non-special schemes: "host:port" is a scheme with an opaque path.
  Parts{"rs.example:21116", "rs.example:21116", "rs.example", "", "", nullptr, kNoPort, "21116", nullptr, nullptr},
  Parts{"localhost:8080", "localhost:8080", "localhost", "", "", nullptr, kNoPort, "8080", nullptr, nullptr},
  Parts{"socks5://u%20s:p@Proxy.Example:1080", "socks5://u%20s:p@Proxy.Example:1080", "socks5", "u%20s", "p", "Proxy.Example", 1080, "", nullptr, nullptr},
  Parts{"socks5://[::1]:1080/", "socks5://[::1]:1080/", "socks5", "", "", "[::1]", 1080, "/", nullptr, nullptr},
  Parts{"stun:stun.example:3478", "stun:stun.example:3478", "stun", "", "", nullptr, kNoPort, "stun.example:3478", nullptr, nullptr},
  Parts{"turn:t.example:3478?transport=udp", "turn:t.example:3478?transport=udp", "turn", "", "", nullptr, kNoPort, "t.example:3478", "transport=udp", nullptr},
  Parts{"webrtc://eyJ+a=", "webrtc://eyJ+a=", "webrtc", "", "", "eyJ+a=", kNoPort, "", nullptr, nullptr},
  Parts{"SC://\xC3\xB1.Com/a/../b", "sc://%C3%B1.Com/b", "sc", "", "", "%C3%B1.Com", kNoPort, "/b", nullptr, nullptr},
  Parts{"sc://", "sc://", "sc", "", "", "", kNoPort, "", nullptr, nullptr},
  Parts{"sc:/a\\b", "sc:/a\\b", "sc", "", "", nullptr, kNoPort, "/a\\b", nullptr, nullptr},
  Parts{"sc:a/../b\x7f\xC3\xA4", "sc:a/../b%7F%C3%A4", "sc", "", "", nullptr, kNoPort, "a/../b%7F%C3%A4", nullptr, nullptr},
  Parts{"sc:a ?b c", "sc:a%20?b%20c", "sc", "", "", nullptr, kNoPort, "a%20", "b%20c", nullptr},
  Parts{"sc:a b", "sc:a b", "sc", "", "", nullptr, kNoPort, "a b", nullptr, nullptr},
  Parts{"sc://a/?'", "sc://a/?'", "sc", "", "", "a", kNoPort, "/", "'", nullptr},
  Parts{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/", "web+demo", "", "", nullptr, kNoPort, "//not-a-host/", nullptr, nullptr},
  // file URLs.
  Parts{"file:///C:/../x", "file:///C:/x", "file", "", "", "", kNoPort, "/C:/x", nullptr, nullptr},
  Parts{"file://localhost/etc", "file:///etc", "file", "", "", "", kNoPort, "/etc", nullptr, nullptr},
  Parts{"file:c:\\foo", "file:///c:/foo", "file", "", "", "", kNoPort, "/c:/foo", nullptr, nullptr},
  Parts{"file://C|/d", "file:///C:/d", "file", "", "", "", kNoPort, "/C:/d", nullptr, nullptr},
  Parts{"file://Host/share", "file://host/share", "file", "", "", "host", kNoPort, "/share", nullptr, nullptr},
  Parts{"file:", "file:///", "file", "", "", "", kNoPort, "/", nullptr, nullptr}
), [](const ::testing::TestParamInfo<Parts>& info) { return std::to_string(info.index); });
// clang-format on

TEST(Url, HostKindsAndPorts) {
  struct Case {
    const char* input;
    std::optional<HostKind> kind;
    std::optional<std::uint16_t> known_port;
  };
  const Case cases[] = {
      {"http://a.b/", HostKind::Domain, 80},
      {"https://1.2.3.4/", HostKind::Ipv4, 443},
      {"wss://[::1]:9/", HostKind::Ipv6, 9},
      {"ftp://a/", HostKind::Domain, 21},
      {"socks5://a:1080", HostKind::Opaque, 1080},
      {"socks5://a", HostKind::Opaque, std::nullopt},
      {"sc://", HostKind::Empty, std::nullopt},
      {"file:///x", HostKind::Empty, std::nullopt},
      {"rs.example:21116", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->host() ? std::optional(u->host()->kind()) : std::nullopt, c.kind) << c.input;
    EXPECT_EQ(u->port_or_known_default(), c.known_port) << c.input;
  }
  auto ip = parse("http://0x7f.0.0.1/");
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->host()->ipv4_address(), 0x7f000001u);
  auto v6 = parse("http://[1::ffff]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host()->ipv6_pieces()[0], 1);
  EXPECT_EQ(v6->host()->ipv6_pieces()[7], 0xffff);
  EXPECT_TRUE(parse("rs.example:21116")->has_opaque_path());
  EXPECT_FALSE(parse("sc:/a")->has_opaque_path());
}

TEST(Url, Failures) {
  struct Case {
    const char* input;
    ParseErrorKind kind;
  };
  const Case cases[] = {
      {"", ParseErrorKind::MissingScheme},
      {"1.2.3.4:80", ParseErrorKind::MissingScheme},  // a scheme starts with a letter
      {"[::1]:80", ParseErrorKind::MissingScheme},
      {"//a.b/", ParseErrorKind::MissingScheme},
      {"http://", ParseErrorKind::EmptyHost},
      {"http:///", ParseErrorKind::EmptyHost},
      {"http://a.b@", ParseErrorKind::EmptyHost},
      {"http://u@:80/", ParseErrorKind::EmptyHost},
      {"http://:80/", ParseErrorKind::EmptyHost},
      {"sc://u@/", ParseErrorKind::EmptyHost},
      {"http://a.b:65536/", ParseErrorKind::InvalidPort},
      {"http://a.b:99999999999999999999/", ParseErrorKind::InvalidPort},
      {"http://a.b:1a/", ParseErrorKind::InvalidPort},
      {"http://a.b:-1/", ParseErrorKind::InvalidPort},
      {"http://4294967296/", ParseErrorKind::InvalidIpv4},
      {"http://256.0.0.1/", ParseErrorKind::InvalidIpv4},
      {"http://1.2.3.4.5/", ParseErrorKind::InvalidIpv4},
      {"http://1.2.3.256/", ParseErrorKind::InvalidIpv4},
      {"http://1.2.65536/", ParseErrorKind::InvalidIpv4},
      {"http://09/", ParseErrorKind::InvalidIpv4},
      {"http://foo.0x4/", ParseErrorKind::InvalidIpv4},
      {"http://a.1/", ParseErrorKind::InvalidIpv4},
      {"http://[::1", ParseErrorKind::InvalidIpv6},
      {"http://[]/", ParseErrorKind::InvalidIpv6},
      {"http://[1::2::3]/", ParseErrorKind::InvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", ParseErrorKind::InvalidIpv6},
      {"http://[1:2:3:4:5:6:7]/", ParseErrorKind::InvalidIpv6},
      {"http://[::1.2.3]/", ParseErrorKind::InvalidIpv6},
      {"http://[::1.2.3.04]/", ParseErrorKind::InvalidIpv6},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", ParseErrorKind::InvalidIpv6},
      {"http://[12345::]/", ParseErrorKind::InvalidIpv6},
      {"http://[:1]/", ParseErrorKind::InvalidIpv6},
      {"http://[1:]/", ParseErrorKind::InvalidIpv6},
      {"http://a b/", ParseErrorKind::InvalidDomain},
      {"http://a%20b/", ParseErrorKind::InvalidDomain},
      {"http://a<b/", ParseErrorKind::InvalidDomain},
      {"http://a^b/", ParseErrorKind::InvalidDomain},
      {"http://a|b/", ParseErrorKind::InvalidDomain},
      {"http://a%b/", ParseErrorKind::InvalidDomain},
      {"http://ex%00ample/", ParseErrorKind::InvalidDomain},
      {"http://\xC3\xB1%00.com/", ParseErrorKind::InvalidDomain},
      {"http://%FF.com/", ParseErrorKind::InvalidDomain},
      {"http://xn--a.com/", ParseErrorKind::InvalidDomain},
      {"http://\xC2\xAD/", ParseErrorKind::InvalidDomain},  // maps to nothing
      {"file://a:1/", ParseErrorKind::InvalidDomain},
      {"sc://a\\b/", ParseErrorKind::InvalidHost},  // "\" is no separator outside special schemes
      {"sc://a b/", ParseErrorKind::InvalidHost},
      {"sc://a^b/", ParseErrorKind::InvalidHost},
      {"sc://:1/", ParseErrorKind::EmptyHost},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_FALSE(u.has_value()) << c.input << " -> " << u->href();
    EXPECT_EQ(u.error().kind, c.kind) << c.input << ": " << u.error().text();
  }
}

TEST(Url, RelativeToBase) {
  struct Case {
    const char* base;
    const char* input;
    const char* href;  // null: failure
  };
  const Case cases[] = {
      {"http://a/b/d", "../c?x", "http://a/c?x"},
      {"http://a/b/d", "//h2/p", "http://h2/p"},
      {"http://a/b/d", "\\\\h2\\p", "http://h2/p"},
      {"http://u:p@a:81/b?x#f", "?q", "http://u:p@a:81/b?q"},
      {"http://a/b?x#f", "#f2", "http://a/b?x#f2"},
      {"http://a/b?x#f", "", "http://a/b?x"},
      {"http://a/b/c", "/p", "http://a/p"},
      {"https://a/b/c", "https:x", "https://a/b/x"},
      {"https://a/", "http:/x", "http://x/"},
      {"sc://h/a/b", "c", "sc://h/a/c"},
      {"sc://h/a", "/p", "sc://h/p"},
      {"sc:opaque?q", "#f", "sc:opaque?q#f"},
      {"sc:opaque", "x", nullptr},
      {"file:///C:/a/b", "x", "file:///C:/a/x"},
      {"file:///C:/a", "/x", "file:///C:/x"},
      {"file:///C:/a", "/D:/x", "file:///D:/x"},
      {"file:///C:/a", "D:/x", "d:/x"},  // a drive letter alone reads as a scheme
      {"file://h/a/b", "?q", "file://h/a/b?q"},
      {"file:///a/b", "..", "file:///"},
  };
  for (const auto& c : cases) {
    auto base = parse(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    auto u = parse(c.input, *base);
    if (!c.href) {
      EXPECT_FALSE(u.has_value()) << c.base << " + " << c.input;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.base << " + " << c.input << ": " << u.error().text();
    EXPECT_EQ(u->href(), c.href) << c.base << " + " << c.input;
  }
}

TEST(Url, SerializeWithoutFragment) {
  auto u = parse("http://a/b?c#d");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->serialize(true), "http://a/b?c");
}

TEST(Url, PercentDecode) {
  EXPECT_EQ(percent_decode("%41%2f%zz%4"), "A/%zz%4");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
}

TEST(Url, ParseHostAlone) {
  EXPECT_EQ(parse_host("EXAMPLE.org")->serialize(), "example.org");
  EXPECT_EQ(parse_host("[::1]")->kind(), HostKind::Ipv6);
  EXPECT_EQ(parse_host("Opaque", true)->serialize(), "Opaque");
  EXPECT_EQ(parse_host("", true)->kind(), HostKind::Empty);
  EXPECT_EQ(parse_host("").error().kind, ParseErrorKind::EmptyHost);
}

}  // namespace
}  // namespace zvk_common::url
