/*
 * Turns session description text into checked structures and writes the matching local text.
 * Incoming text goes through parse, which enforces line syntax and order and records line numbers;
 * read_remote then picks one application section from the result and extracts the ICE, DTLS and
 * SCTP settings into a RemoteSession. check_local and check_remote are pure state checks whose
 * returned state the caller has to store. For output, new_local_session makes the credentials, and
 * write_offer or write_answer formats them; write_answer also needs the RemoteSession read from
 * the offer, because it must mirror that offer's sections in order.
 */
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

namespace zvk_common::webrtc::stack::sdp {

namespace {

std::unexpected<Error> line_error(std::size_t line, std::string_view what) {
  return fail(fmt::format("SDP line {}: {}", line, what));
}

// Splits on single spaces and keeps empty fields, so "a  b" gives "a", "" and "b", and a doubled
// space shows up as a wrong field count or an invalid token in the callers. Empty input gives no
// fields at all. The results are views into the argument and last only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  // With a trailing space the loop ends at i == size before it can push the empty last field, so
  // that field is added here: "a " gives "a" and "".
  if (!s.empty() && s.back() == ' ') out.push_back({});
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts digits only, so signs, spaces and empty text give nullopt. A value too large for T does
// too: "65536" fails for uint16_t through the from_chars range error instead of wrapping to 0.
// Leading zeros pass.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// token-char of RFC 8866 (and RFC 4566).
bool token_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

// Checks just NUL, CR and LF. parse cuts at LF and drops one CR before it, so what this catches in
// a parsed line is a NUL or a stray CR that would otherwise be stored inside a value.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; });
}

Result<Connection> read_connection(std::size_t line, std::string_view value) {
  auto f = split_spaces(value);
  if (f.size() != 3 || !is_token(f[0]) || !is_token(f[1]) || f[2].empty())
    return line_error(line, "\"c=\" needs a network type, an address type and an address");
  return Connection{std::string(f[0]), std::string(f[1]), std::string(f[2])};
}

// Splits at the first colon, so later colons stay in the value. "mid:" yields a present but empty
// value, while "mid" yields no value; callers test the two cases separately.
Result<Attribute> read_attribute(std::size_t line, std::string_view value) {
  auto colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  if (!is_token(name)) return line_error(line, "attribute name is not a token");
  Attribute a{std::string(name), std::nullopt, line};
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

Result<Media> read_media_line(std::size_t line, std::string_view value) {
  auto f = split_spaces(value);
  // The minimum of four fields guarantees at least one format, which read_remote relies on when it
  // calls formats.front().
  if (f.size() < 4) return line_error(line, "\"m=\" needs a media type, a port, a protocol and a format");
  Media m;
  m.line = line;
  if (!is_token(f[0])) return line_error(line, "media type is not a token");
  m.media = std::string(f[0]);
  std::string_view port = f[1];
  // The port may carry a count: "9/2" gives port 9 and port_count 2. Without a slash, substr(0,
  // npos) takes the whole field and port_count stays unset.
  auto slash = port.find('/');
  auto p = parse_number<std::uint16_t>(port.substr(0, slash));
  if (!p) return line_error(line, "media port is not a number from 0 to 65535");
  m.port = *p;
  if (slash != std::string_view::npos) {
    auto n = parse_number<std::uint32_t>(port.substr(slash + 1));
    if (!n) return line_error(line, "media port count is not a number");
    m.port_count = *n;
  }
  std::string_view proto = f[2];
  if (proto.empty()) return line_error(line, "media protocol is empty");
  // Walks the pieces between slashes; "UDP/DTLS/SCTP" is checked as three tokens. An empty piece,
  // as in "UDP//SCTP", fails is_token.
  for (std::size_t i = 0; i < proto.size();) {
    std::size_t j = proto.find('/', i);
    if (j == std::string_view::npos) j = proto.size();
    if (!is_token(proto.substr(i, j - i))) return line_error(line, "media protocol is not a list of tokens");
    i = j + 1;
    // A trailing slash needs its own test: for "UDP/" the next i equals the size, so the loop
    // would end without looking at the empty last piece.
    if (j + 1 == proto.size()) return line_error(line, "media protocol is not a list of tokens");
  }
  m.proto = std::string(proto);
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!is_token(f[i])) return line_error(line, "media format is not a token");
    m.formats.emplace_back(f[i]);
  }
  return m;
}

// Order of the session-level lines; a type may repeat only where the grammar
// lets it ('e', 'p', 'b', 't' with its 'r', 'a').
constexpr std::string_view kSessionOrder = "vosiuepcbtrzka";
// A letter's index in these strings is its rank, which parse compares with the rank of the
// previous line. Moving or inserting a letter changes which inputs are accepted.
constexpr std::string_view kMediaOrder = "micbka";
bool repeatable_session(char c) { return std::string_view("epbtra").find(c) != std::string_view::npos; }
bool repeatable_media(char c) { return c == 'c' || c == 'b' || c == 'a'; }

}  // namespace

// The pointer refers into the attributes vector, so it becomes invalid when that vector grows or
// its owner is moved from or destroyed.
const Attribute* Media::attribute(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

const Attribute* Description::attribute(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

// Works in two passes: first cut the text into lines, then check each against the current order
// table while filling the Description. The first error ends the parse, and no partial result is
// returned.
Result<Description> parse(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = text.find('\n', i);
    std::string_view l = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    // The last line needs no line end. Text that does end in LF leaves the loop through i == size,
    // without adding an extra empty line.
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // Blank lines at the very end are a writer's habit, not content.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return line_error(1, "empty description, expected \"v=0\"");

  Description d;
  bool in_media = false;
  // Starts at the rank of "v", which the first line must be. A second "v=" at session level then
  // has an equal rank and is not repeatable, so it is refused as out of order.
  std::size_t pos = 0;  // index in the order string last seen
  char last = 0;
  bool have_origin = false, have_name = false, have_time = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::size_t line = n + 1;
    std::string_view l = lines[n];
    if (l.empty()) return line_error(line, "empty line");
    if (l.size() < 2 || l[1] != '=') return line_error(line, "expected a type letter and \"=\"");
    char type = l[0];
    if (type < 'a' || type > 'z') return line_error(line, fmt::format("type \"{}\" is not a lower-case letter", type));
    std::string_view value = l.substr(2);
    if (has_control(value)) return line_error(line, "control character in the value");
    if (n == 0) {
      if (type != 'v') return line_error(line, "expected \"v=\" first");
      if (value != "0") return line_error(line, "version is not 0");
      last = 'v';
      continue;
    }
    // Handled before the order table because a new section may follow any line once the required
    // session lines are in. It restarts the ranking for the section. in_media is not cleared
    // again, so later lines belong to the newest section.
    if (type == 'm') {
      if (!have_origin || !have_name || !have_time)
        return line_error(line, "media section before the session's \"o=\", \"s=\" and \"t=\"");
      auto m = read_media_line(line, value);
      if (!m) return std::unexpected(m.error());
      d.media.push_back(std::move(*m));
      in_media = true;
      pos = 0;
      last = 'm';
      continue;
    }
    std::string_view order = in_media ? kMediaOrder : kSessionOrder;
    std::size_t at = order.find(type);
    if (at == std::string_view::npos) {
      if ((in_media ? kSessionOrder : kMediaOrder).find(type) != std::string_view::npos || type == 'v')
        return line_error(line, fmt::format("\"{}=\" is not allowed {}", type, in_media ? "in a media section" : "here"));
      return line_error(line, fmt::format("unknown type \"{}=\"", type));
    }
    // A repeat must directly follow a line of the same type. Equal rank alone is not enough: "c="
    // may repeat in a media section but not at session level.
    bool repeat = type == last && (in_media ? repeatable_media(type) : repeatable_session(type));
    // Another time description may follow the repeat times of the last one.
    bool t_after_r = !in_media && type == 't' && last == 'r';
    // Ranks must rise except for the allowed repeats. At session level "b=" is 8 and "c=" is 7, so
    // "c=" after "b=" fails. For t, r, t the ranks are 9, 10, 9; the last step goes back and
    // passes only through t_after_r, after which pos is 9 again and another "r=" may follow.
    if (!t_after_r && (at < pos || (at == pos && !repeat))) {
      return line_error(line, fmt::format("\"{}=\" out of order", type));
    }
    // The rank test cannot catch this: "r=" (10) straight after "b=" (8) rises correctly, yet has
    // no time description to belong to.
    if (!in_media && type == 'r' && last != 't' && last != 'r') return line_error(line, "\"r=\" without \"t=\"");
    pos = at;
    last = type;
    switch (type) {
      case 'o': {
        auto f = split_spaces(value);
        if (f.size() != 6) return line_error(line, "\"o=\" needs six fields");
        // Both numbers are kept as text and checked for digits only, so no integer width limits
        // their length.
        if (!all_digits(f[1]) || !all_digits(f[2])) return line_error(line, "session id and version must be numbers");
        for (auto x : {f[0], f[3], f[4]})
          if (!is_token(x) && x != "-") return line_error(line, "\"o=\" field is not a token");
        if (f[5].empty()) return line_error(line, "\"o=\" address is empty");
        d.origin = {std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4]),
                    std::string(f[5])};
        have_origin = true;
        break;
      }
      case 's':
        if (value.empty()) return line_error(line, "empty session name");
        d.session_name = std::string(value);
        have_name = true;
        break;
      case 'c': {
        auto c = read_connection(line, value);
        if (!c) return std::unexpected(c.error());
        // back() is the section opened by the latest "m=" line. A section can collect several
        // connections, while the order rule lets the session have just one.
        if (in_media)
          d.media.back().connections.push_back(std::move(*c));
        else
          d.connection = std::move(*c);
        break;
      }
      case 't': {
        auto f = split_spaces(value);
        // The times are checked but not stored; only the fact that a valid "t=" was seen matters,
        // for the media check above and the final check below.
        if (f.size() != 2 || !all_digits(f[0]) || !all_digits(f[1]))
          return line_error(line, "\"t=\" needs a start and a stop time");
        have_time = true;
        break;
      }
      case 'b': {
        auto colon = value.find(':');
        if (colon == std::string_view::npos || !is_token(value.substr(0, colon)) ||
            !all_digits(value.substr(colon + 1)))
          return line_error(line, "\"b=\" needs a type and a number");
        break;
      }
      case 'a': {
        auto a = read_attribute(line, value);
        if (!a) return std::unexpected(a.error());
        if (in_media)
          d.media.back().attributes.push_back(std::move(*a));
        else
          d.attributes.push_back(std::move(*a));
        break;
      }
      default:
        break;  // i, u, e, p, r, z, k: kept by nobody
    }
  }
  // These catch descriptions without media sections, since an "m=" line already demands all three.
  // The error names the last line, as there is no offending line to point to.
  if (!have_origin) return line_error(lines.size(), "no \"o=\" line");
  if (!have_name) return line_error(lines.size(), "no \"s=\" line");
  if (!have_time) return line_error(lines.size(), "no \"t=\" line");
  return d;
}

namespace {

// A media-level attribute, else the session-level one.
const Attribute* find(const Description& d, const Media& m, std::string_view name) {
  // A media-level attribute wins even when it has no value, so a bare "a=ice-ufrag" in the section
  // hides a good session-level one and the caller then reports it as absent.
  if (auto a = m.attribute(name)) return a;
  return d.attribute(name);
}

// Empty text passes here; the callers test for empty values and length limits themselves.
bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hex_digest(std::string_view s) {
  // Pairs of hex digits joined by ':'.
  if (s.size() < 2 || (s.size() + 1) % 3 != 0) return false;
  // n pairs take 3n - 1 characters, hence the length test above: "AB:CD" has 5 and 6 % 3 is 0,
  // while "AB:" has 3 and is refused. Every third position, index 2, 5 and so on, must be the
  // colon.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Parses first, then selects the section, then reads its settings. Defaults already in
// RemoteSession remain where an optional attribute is absent. Errors about a missing item have no
// line number, while malformed ones name the line stored by parse.
Result<RemoteSession> read_remote(SdpType type, std::string_view text) {
  if (type != SdpType::Offer && type != SdpType::Answer)
    return fail(fmt::format("{} descriptions are not supported", sdp_type_name(type)));
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Description& d = *parsed;
  RemoteSession r;
  r.type = type;
  r.ice_lite = d.attribute("ice-lite") != nullptr;

  // Points into d.media, which stays valid because parsed lives to the end of the function and is
  // not modified.
  const Media* app = nullptr;
  for (const auto& m : d.media) {
    // Every section is recorded, including those not taken, because write_answer must produce one
    // "m=" line for each in the same order.
    OtherSection s{m.media, m.proto, m.formats, std::nullopt, false};
    if (auto mid = m.attribute("mid"); mid && mid->value) s.mid = *mid->value;
    // The first match wins: once app is set, a second application section is recorded as not
    // accepted. Port 0 marks a section as disabled, so it cannot be chosen.
    bool usable = !app && m.media == "application" && m.port != 0 &&
                  ((m.proto == "UDP/DTLS/SCTP" || m.proto == "DTLS/SCTP"));
    if (usable) {
      app = &m;
      s.accepted_application = true;
    }
    r.sections.push_back(std::move(s));
  }
  if (!app) return fail("SDP has no application section for data channels");
  const Media& m = *app;
  auto at = [&](std::size_t line, std::string_view what) { return line_error(line, what); };

  if (m.proto == "UDP/DTLS/SCTP") {
    if (std::find(m.formats.begin(), m.formats.end(), "webrtc-datachannel") == m.formats.end())
      return at(m.line, "application section does not carry \"webrtc-datachannel\"");
    // Optional: without the attribute the port stays at the default 5000. If it is present, a
    // missing or unreadable value is an error and does not fall back to that default.
    if (auto p = m.attribute("sctp-port")) {
      auto port = p->value ? parse_number<std::uint16_t>(*p->value) : std::nullopt;
      if (!port) return at(p->line, "\"a=sctp-port:\" is not a port number");
      r.sctp_port = *port;
    }
  } else {
    // In this form the SCTP port is the first format on the "m=" line, and an "a=sctpmap:" line
    // must tie that port to data channels.
    r.legacy_form = true;
    auto port = parse_number<std::uint16_t>(m.formats.front());
    if (!port) return at(m.line, "\"DTLS/SCTP\" format is not an SCTP port number");
    r.sctp_port = *port;
    bool mapped = false;
    for (const auto& a : m.attributes) {
      if (a.name != "sctpmap" || !a.value) continue;
      auto f = split_spaces(*a.value);
      // The port is compared as text, so it must be written the same way in both places: "5000"
      // matches "5000", not "05000". Fields after the protocol name are ignored, and other maps
      // may be present as long as one matches.
      if (f.size() >= 2 && f[0] == m.formats.front() && f[1] == "webrtc-datachannel") mapped = true;
    }
    if (!mapped) return at(m.line, "no \"a=sctpmap:\" maps the port to \"webrtc-datachannel\"");
  }

  auto ufrag = find(d, m, "ice-ufrag");
  if (!ufrag || !ufrag->value || ufrag->value->empty()) return fail("SDP has no ICE username fragment (a=ice-ufrag)");
  // The stored value goes to the caller unchanged, so its alphabet and length are settled here.
  if (!ice_chars(*ufrag->value) || ufrag->value->size() < 4 || ufrag->value->size() > 256)
    return at(ufrag->line, "ICE username fragment is not 4 to 256 ice-chars");
  r.ice_ufrag = *ufrag->value;
  auto pwd = find(d, m, "ice-pwd");
  if (!pwd || !pwd->value || pwd->value->empty()) return fail("SDP has no ICE password (a=ice-pwd)");
  if (!ice_chars(*pwd->value) || pwd->value->size() < 22 || pwd->value->size() > 256)
    return at(pwd->line, "ICE password is not 22 to 256 ice-chars");
  r.ice_pwd = *pwd->value;

  auto fp = find(d, m, "fingerprint");
  if (!fp || !fp->value) return fail("SDP has no DTLS fingerprint (a=fingerprint)");
  {
    auto f = split_spaces(*fp->value);
    if (f.size() != 2 || !is_token(f[0]) || !hex_digest(f[1]))
      return at(fp->line, "fingerprint is not a hash name and a colon-separated hex digest");
    // The hash name is folded to lower case so that "SHA-256" and "sha-256" compare equal later.
    // The digest keeps its case, so a comparison with it has to allow for both.
    r.fingerprint_algorithm = lower(f[0]);
    r.fingerprint = std::string(f[1]);
  }

  // The role assumed when no setup attribute exists. An answer must settle the role, so its
  // default is Active and an explicit "actpass" is refused below.
  r.setup = type == SdpType::Offer ? Setup::ActPass : Setup::Active;
  if (auto s = find(d, m, "setup")) {
    // A bare "a=setup" becomes an empty view and ends in the error branch instead of taking the
    // default.
    std::string_view v = s->value ? std::string_view(*s->value) : std::string_view();
    if (v == "actpass")
      r.setup = Setup::ActPass;
    else if (v == "active")
      r.setup = Setup::Active;
    else if (v == "passive")
      r.setup = Setup::Passive;
    else
      return at(s->line, "setup is not \"actpass\", \"active\" or \"passive\"");
    if (type == SdpType::Answer && r.setup == Setup::ActPass)
      return at(s->line, "\"a=setup:actpass\" is not allowed in an answer");
  }

  // Read from the section alone, with no fallback to session level. An explicit 0 is stored as 0
  // and means no limit, which differs from leaving the attribute out, where 65536 applies.
  if (auto mms = m.attribute("max-message-size")) {
    auto v = mms->value ? parse_number<std::uint64_t>(*mms->value) : std::nullopt;
    if (!v) return at(mms->line, "\"a=max-message-size:\" is not a number");
    r.max_message_size = *v;
  }
  if (auto mid = m.attribute("mid"); mid && mid->value) r.mid = *mid->value;

  auto take_candidates = [&](const std::vector<Attribute>& attrs) {
    for (const auto& a : attrs) {
      // The attribute was split at its first colon, so the "candidate:" prefix is put back here.
      // The rest is passed on without being checked.
      if (a.name == "candidate" && a.value) r.candidates.push_back("candidate:" + *a.value);
      if (a.name == "end-of-candidates") r.end_of_candidates = true;
    }
  };
  // Section candidates come first in the list, then session-level ones; a mark for the end of
  // candidates at either level sets the flag.
  take_candidates(m.attributes);
  take_candidates(d.attributes);
  return r;
}

std::string_view signaling_state_name(SignalingState state) {
  switch (state) {
    case SignalingState::Stable: return "stable";
    case SignalingState::HaveLocalOffer: return "have-local-offer";
    case SignalingState::HaveRemoteOffer: return "have-remote-offer";
  }
  // Reached only by a value outside the three enumerators.
  return "stable";
}

namespace {

Result<void> check_type(SdpType type) {
  if (type == SdpType::Offer || type == SdpType::Answer) return {};
  return fail(fmt::format("{} descriptions are not supported", sdp_type_name(type)));
}

}  // namespace

// An offer is valid from Stable and opens an exchange; an answer is valid only against a pending
// remote offer and closes it. So a remote offer moves Stable to HaveRemoteOffer, and the local
// answer returns it to Stable. The negotiated test comes first because the state is Stable again
// after a completed exchange and would otherwise admit a new offer.
Result<SignalingState> check_local(SignalingState state, bool negotiated, SdpType type) {
  if (auto t = check_type(type); !t) return std::unexpected(t.error());
  if (type == SdpType::Offer) {
    if (negotiated) return fail("renegotiation is not supported");
    if (state != SignalingState::Stable)
      return fail(fmt::format("cannot set a local offer in state {}", signaling_state_name(state)));
    return SignalingState::HaveLocalOffer;
  }
  if (state != SignalingState::HaveRemoteOffer)
    return fail(fmt::format("cannot set a local answer in state {}", signaling_state_name(state)));
  return SignalingState::Stable;
}

// The mirror of check_local: a remote answer needs our own pending offer. If both sides offer at
// once, the state is HaveLocalOffer and the remote offer is refused; there is no rollback.
Result<SignalingState> check_remote(SignalingState state, bool negotiated, SdpType type) {
  if (auto t = check_type(type); !t) return std::unexpected(t.error());
  if (type == SdpType::Offer) {
    if (negotiated) return fail("renegotiation is not supported");
    if (state != SignalingState::Stable)
      return fail(fmt::format("cannot set a remote offer in state {}", signaling_state_name(state)));
    return SignalingState::HaveRemoteOffer;
  }
  if (state != SignalingState::HaveLocalOffer)
    return fail(fmt::format("cannot set a remote answer in state {}", signaling_state_name(state)));
  return SignalingState::Stable;
}

// Built from two draws because randombytes_uniform returns 32 bits. The high half is at most
// 0x7ffffffe, so the top bit stays clear and the id fits a signed 64-bit integer. The cast must
// come before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t random_session_id() {
  // Uniform below 2^63 - 1.
  return randombytes_uniform(0xffffffffu) | (static_cast<std::uint64_t>(randombytes_uniform(0x7fffffffu)) << 32);
}

std::string random_ice_chars(std::size_t count) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(count, '\0');
  // The alphabet has 64 characters, so each one carries 6 random bits: 96 for a 16-character
  // fragment and 192 for a 32-character password.
  for (auto& c : out) c = kChars[randombytes_uniform(static_cast<std::uint32_t>(kChars.size()))];
  return out;
}

// The fingerprint must already hold the hash name, a space and the digest, because
// application_body writes it out as given. The lengths used here also satisfy the 4 and 22
// character minimums in read_remote.
LocalSession new_local_session(std::string fingerprint, std::uint64_t max_message_size) {
  LocalSession s;
  s.session_id = random_session_id();
  s.ice_ufrag = random_ice_chars(16);
  s.ice_pwd = random_ice_chars(32);
  s.fingerprint = std::move(fingerprint);
  s.max_message_size = max_message_size;
  return s;
}

namespace {

// Must be appended first and in this order, since a reader such as parse refuses media sections
// until "o=", "s=" and "t=" have been seen.
void session_head(std::string& out, const LocalSession& local) {
  out += "v=0\r\n";
  out += fmt::format("o=- {} 2 IN IP4 127.0.0.1\r\n", local.session_id);
  out += "s=-\r\n";
  out += "t=0 0\r\n";
}

// Writes one complete section. "c=" has to precede the "a=" lines to satisfy the media order. In
// the legacy form the same port goes on the "m=" line and in "a=sctpmap:", which is what
// read_remote matches.
void application_body(std::string& out, const LocalSession& local, std::string_view setup,
                      const std::optional<std::string>& mid, bool legacy) {
  if (legacy)
    out += fmt::format("m=application 9 DTLS/SCTP {}\r\n", local.sctp_port);
  else
    out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  out += "c=IN IP4 0.0.0.0\r\n";
  out += fmt::format("a=ice-ufrag:{}\r\n", local.ice_ufrag);
  out += fmt::format("a=ice-pwd:{}\r\n", local.ice_pwd);
  out += "a=ice-options:trickle\r\n";
  out += fmt::format("a=fingerprint:{}\r\n", local.fingerprint);
  out += fmt::format("a=setup:{}\r\n", setup);
  // Without a mid from the offer the line is left out, so the answer does not invent an
  // identifier.
  if (mid) out += fmt::format("a=mid:{}\r\n", *mid);
  if (legacy)
    out += fmt::format("a=sctpmap:{} webrtc-datachannel 65535\r\n", local.sctp_port);
  else
    out += fmt::format("a=sctp-port:{}\r\n", local.sctp_port);
  out += fmt::format("a=max-message-size:{}\r\n", local.max_message_size);
}

}  // namespace

// The group line names mid 0, so it must agree with the mid passed to application_body. "actpass"
// leaves the choice of DTLS role to the answerer.
std::string write_offer(const LocalSession& local) {
  std::string out;
  session_head(out, local);
  out += "a=group:BUNDLE 0\r\n";
  application_body(out, local, "actpass", std::string("0"), false);
  return out;
}

std::string write_answer(const LocalSession& local, const RemoteSession& offer) {
  std::string out;
  session_head(out, local);
  std::optional<std::string> mid;
  // The group line is at session level and must be written before any section, so the accepted mid
  // is looked up in a pass of its own. read_remote marks exactly one section, so there is no
  // competing value.
  for (const auto& s : offer.sections)
    if (s.accepted_application) mid = s.mid;
  if (mid) out += fmt::format("a=group:BUNDLE {}\r\n", *mid);
  for (const auto& s : offer.sections) {
    if (s.accepted_application) {
      application_body(out, local, "active", s.mid, offer.legacy_form);
      continue;
    }
    // A refused section repeats the offered media type, protocol and formats with port 0. Each
    // format brings its own leading space: formats "111" and "0" become " 111 0", which is why the
    // format string has no space before the last field.
    std::string formats;
    for (const auto& f : s.formats) formats += " " + f;
    out += fmt::format("m={} 0 {}{}\r\n", s.media, s.proto, formats);
    out += "c=IN IP4 0.0.0.0\r\n";
    if (s.mid) out += fmt::format("a=mid:{}\r\n", *s.mid);
  }
  return out;
}

}  // namespace zvk_common::webrtc::stack::sdp
