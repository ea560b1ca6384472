#pragma once
// Session descriptions (RFC 8866) of a data-channel-only session: the reader
// of the generic grammar, the checks that a remote description must pass
// (RFC 8829, 8841, 8839), and the writer of our offer and answer.
//
// Reading takes LF or CR LF line ends; every error names its line
// ("SDP line 7: ..."). Both forms of the application section are read: the
// current "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" with
// "a=sctp-port:", and the older "m=application 9 DTLS/SCTP 5000" with
// "a=sctpmap:5000 webrtc-datachannel N"; an answer uses the offer's form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/webrtc/stack/webrtc_stack.h"

namespace zvk_common::webrtc::stack::sdp {

struct Attribute {
  std::string name;
  std::optional<std::string> value;  // absent for a property attribute ("a=name")
  std::size_t line = 0;
  bool operator==(const Attribute&) const = default;
};

struct Origin {
  std::string username;
  std::string session_id;
  std::string session_version;
  std::string net_type;
  std::string addr_type;
  std::string address;
};

struct Connection {
  std::string net_type;
  std::string addr_type;
  std::string address;
};

struct Media {
  std::string media;  // "application", "audio", ...
  std::uint16_t port = 0;
  std::optional<std::uint32_t> port_count;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<Connection> connections;
  std::vector<Attribute> attributes;
  std::size_t line = 0;  // of its "m=" line

  // The first attribute of that name, if any.
  const Attribute* attribute(std::string_view name) const;
};

struct Description {
  Origin origin;
  std::string session_name;
  std::optional<Connection> connection;
  std::vector<Attribute> attributes;  // session level
  std::vector<Media> media;

  const Attribute* attribute(std::string_view name) const;
};

// The generic grammar; no meaning is checked beyond it.
Result<Description> parse(std::string_view text);

// Maximum message size meaning "no limit" (the attribute's 0).
inline constexpr std::uint64_t kNoMessageSizeLimit = 0;
// The size assumed when a description gives none.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 65536;

enum class Setup { ActPass, Active, Passive };

// A section we do not take (audio, video, a second application section):
// the answer gives it port 0.
struct OtherSection {
  std::string media;
  std::string proto;
  std::vector<std::string> formats;
  std::optional<std::string> mid;
  bool accepted_application = false;  // the one section we answer
};

// What a remote description tells the peer connection.
struct RemoteSession {
  SdpType type = SdpType::Offer;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint_algorithm;  // lower case, "sha-256"
  std::string fingerprint;            // the colon-separated hex digest as written
  Setup setup = Setup::ActPass;
  bool legacy_form = false;           // "DTLS/SCTP" with "a=sctpmap:"
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = kDefaultMaxMessageSize;  // 0: no limit
  std::optional<std::string> mid;
  std::vector<std::string> candidates;  // each "candidate:..." as in the attribute
  bool end_of_candidates = false;
  bool ice_lite = false;
  std::vector<OtherSection> sections;  // every media section in order
};

// Reads a remote description of `type` ("offer" or "answer"): the generic
// grammar, then an application section with ufrag, password and
// fingerprint; "actpass" in an answer is refused.
Result<RemoteSession> read_remote(SdpType type, std::string_view text);

enum class SignalingState { Stable, HaveLocalOffer, HaveRemoteOffer };
// "stable", "have-local-offer", "have-remote-offer".
std::string_view signaling_state_name(SignalingState state);

// The checks of setting a description, before anything changes: the type
// (no "pranswer", no "rollback"), the state, and no renegotiation once a
// session has been negotiated. On success, the state that follows.
Result<SignalingState> check_local(SignalingState state, bool negotiated, SdpType type);
Result<SignalingState> check_remote(SignalingState state, bool negotiated, SdpType type);

// Our side of the session.
struct LocalSession {
  std::uint64_t session_id = 0;  // below 2^63 - 1
  std::string ice_ufrag;         // 16 ice-chars
  std::string ice_pwd;           // 32 ice-chars
  std::string fingerprint;       // "sha-256 AB:CD:..."
  std::uint64_t max_message_size = 262144;
  std::uint16_t sctp_port = 5000;
};

std::uint64_t random_session_id();
// ALPHA / DIGIT / "+" / "/", from randombytes.
std::string random_ice_chars(std::size_t count);
LocalSession new_local_session(std::string fingerprint, std::uint64_t max_message_size);

// Offer and answer, CR LF, without candidates.
std::string write_offer(const LocalSession& local);
std::string write_answer(const LocalSession& local, const RemoteSession& offer);

}  // namespace zvk_common::webrtc::stack::sdp
