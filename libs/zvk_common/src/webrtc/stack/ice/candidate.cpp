/*
 * Converts ICE candidates to and from their SDP text and computes the priorities by which
 * candidates and pairs are ranked. Parsing splits the text at blanks, checks the eight fixed
 * fields from left to right and returns an error for the first bad one, then reads the optional
 * name and value pairs that follow. Writing produces the same field order without the "candidate:"
 * prefix, which parsing does not require. Two further functions decide whether two addresses may
 * form a pair and how that pair ranks. No state is kept between calls.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/candidate.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "libs/zvk_common/src/base/ascii.h"

namespace zvk_common::webrtc::stack::ice {

namespace {

// The flag lets a caller tell an unresolved ".local" name, which may be ignored, from a candidate
// that is malformed.
std::unexpected<CandidateError> bad(std::string why, bool mdns = false) {
  return std::unexpected(CandidateError{"invalid ICE candidate: " + why, mdns});
}

bool ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

template <class T>
bool read_number(std::string_view s, T& out) {
  // Signs, blanks and empty text are refused. Ten digits at most keep the value far inside
  // unsigned long long, so the only range left to check is that of T: "65536" fails for a 16-bit
  // field. out is left alone on failure.
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

std::expected<boost::asio::ip::address, CandidateError> read_address(std::string_view s) {
  if (s.size() > 6 && ascii_iequals(s.substr(s.size() - 6), ".local"))
    return bad("mDNS name " + std::string(s) + " is not resolved", true);
  boost::system::error_code ec;
  // A zone index names an interface of the sender, not of ours.
  if (s.find('%') != std::string_view::npos) return bad("address " + std::string(s) + " is not an IP address");
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return bad("address " + std::string(s) + " is not an IP address");
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  return a;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay: return 0;
  }
  return 0;
}

// The type takes the top byte, the local preference the middle two and the component the lowest,
// so the type decides first. A host with preference 65535 and component 1 gets (126 << 24) +
// (65535 << 8) + 255 = 2130706431; a relay with the same values gets 16777215. The clamp to 256
// keeps the subtraction from wrapping.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint16_t component) {
  return (type_preference(type) << 24) + (static_cast<std::uint32_t>(local_preference) << 8) +
         (256u - std::min<std::uint32_t>(component, 256));
}

namespace {
// Without a scope: a zone index means nothing to the peer.
std::string bare(const boost::asio::ip::address& a) {
  // Rebuilding the address from its 16 bytes leaves the scope behind.
  if (a.is_v6()) return boost::asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}
}  // namespace

std::string Candidate::to_string() const {
  std::string s = foundation + " " + std::to_string(component) + " udp " + std::to_string(priority) + " " +
                  bare(address.address()) + " " + std::to_string(address.port()) + " typ " +
                  std::string(candidate_type_name(type));
  if (type != CandidateType::Host) {
    const Endpoint r = related.value_or(Endpoint(address.address().is_v4()
                                                     ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                                     : boost::asio::ip::address(boost::asio::ip::address_v6::any()),
                                                 0));
    s += " raddr " + bare(r.address()) + " rport " + std::to_string(r.port());
  }
  return s;
}

std::expected<Candidate, CandidateError> parse_candidate(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  // These are views into the caller's text; what the candidate keeps is copied out of them.
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\r' && text[j] != '\n') ++j;
    if (j > i) f.push_back(text.substr(i, j - i));
    i = j;
  }
  // Foundation, component, transport, priority, address, port, "typ" and the type itself make
  // eight. A missing "typ" is reported ahead of the plain shortage.
  if (f.size() < 8) {
    if (std::find(f.begin(), f.end(), "typ") == f.end()) return bad("no \"typ\"");
    return bad("too few fields");
  }
  Candidate c;
  if (f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), ice_char)) return bad("bad foundation");
  c.foundation = std::string(f[0]);
  if (!read_number(f[1], c.component) || c.component == 0) return bad("bad component " + std::string(f[1]));
  // Only one component is supported, so 2 is a valid number that is still refused, with a message
  // of its own.
  if (c.component != 1) return bad("component " + std::string(f[1]) + " is not used");
  if (!ascii_iequals(f[2], "udp")) return bad("transport " + std::string(f[2]) + " is not supported");
  if (!read_number(f[3], c.priority) || c.priority == 0) return bad("bad priority " + std::string(f[3]));
  auto addr = read_address(f[4]);
  if (!addr) return std::unexpected(addr.error());
  std::uint16_t port = 0;
  if (!read_number(f[5], port)) return bad("bad port " + std::string(f[5]));
  c.address = Endpoint(*addr, port);
  if (f[6] != "typ") return bad("no \"typ\"");
  if (f[7] == "host") c.type = CandidateType::Host;
  else if (f[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (f[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (f[7] == "relay") c.type = CandidateType::Relay;
  else return bad("unknown type " + std::string(f[7]));
  std::optional<boost::asio::ip::address> raddr;
  std::optional<std::uint16_t> rport;
  // Names and values are taken two at a time. Unknown pairs such as "generation 0" are skipped,
  // and a last name without a value is ignored.
  for (std::size_t k = 8; k + 1 < f.size(); k += 2) {
    if (f[k] == "raddr") {
      auto a = read_address(f[k + 1]);
      // The mDNS flag is cleared here: only a ".local" name in the candidate's own address is
      // reported as one.
      if (!a) return std::unexpected(CandidateError{a.error().message, false});
      raddr = *a;
    } else if (f[k] == "rport") {
      std::uint16_t p = 0;
      if (!read_number(f[k + 1], p)) return bad("bad rport " + std::string(f[k + 1]));
      rport = p;
    }
  }
  // An address or a port alone is not enough; related then stays unset.
  if (raddr && rport) c.related = Endpoint(*raddr, *rport);
  return c;
}

bool pairable(const Endpoint& local, const Endpoint& remote) {
  const auto& l = local.address();
  const auto& r = remote.address();
  // Must come first: to_v6 below throws on an IPv4 address, and past this point both sides are of
  // one family.
  if (l.is_v4() != r.is_v4()) return false;
  // Link-local addresses pair only with each other, and the next test applies the same rule to
  // loopback.
  if (l.is_v6() && l.to_v6().is_link_local() != r.to_v6().is_link_local()) return false;
  if (l.is_loopback() != r.is_loopback()) return false;
  return true;
}

// The smaller priority dominates, the larger breaks ties, and the last bit tells apart pairs with
// the two values swapped: (1, 2) gives 4294967300 and (2, 1) gives 4294967301. Both agents must
// therefore pass the same side's priority as g to rank pairs alike. The 64-bit constant keeps the
// product from being cut to 32 bits.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  return (std::uint64_t{1} << 32) * std::min(g, d) + 2 * std::uint64_t{std::max(g, d)} + (g > d ? 1 : 0);
}

}  // namespace zvk_common::webrtc::stack::ice
