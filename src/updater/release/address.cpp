#include "src/updater/release/address.h"

#include <limits>
#include <optional>
#include <vector>

#include "libs/zvk_common/src/url/url.h"

namespace vodozarezuv::updater::release {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = text.find(sep);
    out.push_back(text.substr(0, p));
    if (p == std::string_view::npos) return out;
    text.remove_prefix(p + 1);
  }
}

// A signed 64-bit decimal number with an optional sign, as a whole text.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches one further than the
  // positive range.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (acc < kMin / 10 || acc * 10 < kMin + d) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative) {
    if (acc == kMin) return std::nullopt;
    return -acc;
  }
  return acc;
}

std::uint64_t wrap(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The text after the first "://" up to the first "/", "?" or "#", without
// any user information: where a written port would stand.
std::optional<std::string_view> written_host_and_port(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ReleaseResult<ReleaseTag> check_release_tag_url(std::string_view address, const ReleaseTrust& trust) {
  const std::string quoted(address);
  auto url = zvk_common::url::parse(address);
  if (!url) return release_fail(url.error().text());
  if (url->scheme() != "https" || !url->host() || url->host_str() != trust.release_host)
    return release_fail("Update URL is not a GitHub HTTPS release URL: " + quoted);

  const std::string port_or_credentials = "Update URL must not contain credentials or an explicit port: " + quoted;
  if (auto written = written_host_and_port(address); written && written->find(':') != std::string_view::npos)
    return release_fail(port_or_credentials);
  if (url->port() || !url->username().empty() || !url->password().empty()) return release_fail(port_or_credentials);

  if (url->query() || url->fragment()) return release_fail("Update URL must not contain query or fragment: " + quoted);

  const std::string path = url->path();
  if (!path.starts_with('/')) return release_fail("Update URL has no path: " + quoted);
  auto segments = split(std::string_view(path).substr(1), '/');
  const bool shape = (segments.size() == 5 || (segments.size() == 6 && segments[5].empty())) &&
                     segments[0] == "norvanta" && segments[1] == "norvanta" && segments[2] == "releases" &&
                     segments[3] == "tag";
  if (!shape) return release_fail("Update URL is not a Norvanta release tag URL: " + quoted);

  // The id as the parser wrote it: anything it had to percent-encode shows
  // up as "%" and is refused with the rest.
  const std::string_view id = segments[4];
  if (id.empty() || id == "." || id == ".." || id.find_first_of("%/\\?# ") != std::string_view::npos)
    return release_fail("Update URL has no release id: " + quoted);

  auto version = release_display_version(id);
  if (!version) return release_fail(version.error());
  return ReleaseTag{std::string(id), std::move(*version)};
}

std::string release_download_prefix(std::string_view release_host, std::string_view release_id) {
  return "https://" + std::string(release_host) + "/norvanta/norvanta/releases/download/" + std::string(release_id) +
         "/";
}

std::string update_metadata_url(std::string_view download_prefix) {
  return std::string(download_prefix) + "norvanta-update.json";
}

std::string update_signature_url(std::string_view download_prefix) {
  return update_metadata_url(download_prefix) + ".sig";
}

zvk_common::Result<std::string> release_display_version(std::string_view release_id) {
  std::string_view rest = release_id;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  auto parts = split(rest, '.');
  bool stable = parts.size() == 3;
  for (auto part : parts) {
    if (!stable) break;
    std::uint32_t value = 0;
    stable = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        stable = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        stable = false;
        break;
      }
    }
  }
  if (!stable) return zvk_common::fail("Release id is not a stable display version: " + std::string(release_id));
  if (version_number_of(rest) < 1)
    return zvk_common::fail("Release id has invalid display version: " + std::string(release_id));
  return std::string(rest);
}

std::int64_t version_number_of(std::string_view version) {
  auto dash = version.find('-');
  auto parts = split(version.substr(0, dash), '.');
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint64_t part = wrap(parse_i64(parts[i]).value_or(0));
    n = n * 1000 + (i + 1 == parts.size() ? 10 * part : part);
  }
  if (dash != std::string_view::npos) {
    std::string_view after = version.substr(dash + 1);
    if (auto extra = parse_i64(after.substr(0, after.find('-')))) n += wrap(*extra);
  }
  return static_cast<std::int64_t>(n);
}

std::string allowlist_text_prefix(const ReleaseTrust& trust) {
  return "https://" + ascii_lower(trust.release_host) + "/";
}

bool check_update_url_allowlist(std::string_view address, const ReleaseTrust& trust) {
  auto url = zvk_common::url::parse(address);
  if (!url) return false;
  if (!address.starts_with(allowlist_text_prefix(trust))) return false;
  if (url->scheme() != "https" || url->host_str() != trust.release_host || !url->username().empty() ||
      !url->password().empty() || url->port() || url->query() || url->fragment())
    return false;
  const std::string path = url->path();
  if (!path.starts_with('/')) return false;
  auto segments = split(std::string_view(path).substr(1), '/');
  if (segments.size() != 6 || segments[0] != "norvanta" || segments[1] != "norvanta" || segments[2] != "releases" ||
      segments[3] != "download" || segments[4].empty())
    return false;
  const std::string_view file = segments[5];
  return !file.empty() && file != "." && file != ".." && file.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace vodozarezuv::updater::release
