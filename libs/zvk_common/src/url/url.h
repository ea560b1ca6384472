#pragma once
// URLs as browsers read them: the WHATWG URL parsing rules for the schemes the
// service meets (http, https, ws, wss, ftp, file, and non-special schemes such
// as socks5, stun, turn or webrtc), with serialisation.
//
// Not covered: the setters' state-override parsing, origins, query-string
// parameter lists, and encodings other than UTF-8.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvk_common::url {

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

class Host {
 public:
  static Host domain(std::string ascii) { return Host(HostKind::Domain, std::move(ascii)); }
  static Host opaque(std::string text) { return Host(HostKind::Opaque, std::move(text)); }
  static Host empty() { return Host(HostKind::Empty, {}); }
  static Host ipv4(std::uint32_t address);
  static Host ipv6(const std::array<std::uint16_t, 8>& pieces);

  HostKind kind() const { return kind_; }
  // The domain (ASCII, lower case) or the opaque host; empty otherwise.
  const std::string& text() const { return text_; }
  std::uint32_t ipv4_address() const { return ipv4_; }
  const std::array<std::uint16_t, 8>& ipv6_pieces() const { return ipv6_; }

  // "1.2.3.4", "[::1]", the domain, the opaque text or "".
  std::string serialize() const;

  bool operator==(const Host&) const = default;

 private:
  Host(HostKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  HostKind kind_;
  std::string text_;
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
};

enum class ParseErrorKind {
  EmptyHost,
  InvalidDomain,      // IDNA failure or forbidden domain code point
  InvalidHost,        // forbidden host code point in an opaque host
  InvalidIpv4,
  InvalidIpv6,
  InvalidPort,
  MissingScheme,      // relative input without a base
  BaseHasOpaquePath,  // relative input against a base with an opaque path
};

struct ParseError {
  ParseErrorKind kind;
  std::string text() const;
  bool operator==(const ParseError&) const = default;
};

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The serialised host ("[::1]" for IPv6); empty text when there is none.
  std::string host_str() const { return host_ ? host_->serialize() : std::string(); }
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path: the opaque path, or "/" + segment for each segment.
  std::string path() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  std::string serialize(bool exclude_fragment = false) const;
  std::string href() const { return serialize(); }

  bool operator==(const Url&) const = default;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  // An opaque path is held as the single element of path_.
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

std::expected<Url, ParseError> parse(std::string_view input);
std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

// Host parsing on its own: a domain, an IPv4 or bracketed IPv6 address, or
// (with is_opaque, as for non-special schemes) an opaque host.
std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque = false);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "%XX" sequences to bytes; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zvk_common::url
