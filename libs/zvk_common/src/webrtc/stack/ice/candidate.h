#pragma once
// ICE candidates and their text form (the candidate-attribute value without
// "candidate:"): "<foundation> 1 udp <priority> <address> <port> typ host",
// with "raddr <address> rport <port>" after the type for the other types.

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zvk_common::webrtc::stack::ice {

using Endpoint = boost::asio::ip::udp::endpoint;

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

std::string_view candidate_type_name(CandidateType type);  // "host", "srflx", "prflx", "relay"

// Type preferences: host 126, peer-reflexive 110, server-reflexive 100, relay 0.
std::uint32_t type_preference(CandidateType type);
// (2^24) type preference + (2^8) local preference + (256 - component).
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference, std::uint16_t component = 1);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::uint32_t priority = 0;
  Endpoint address;
  CandidateType type = CandidateType::Host;
  std::optional<Endpoint> related;  // raddr/rport

  std::string to_string() const;
  bool operator==(const Candidate&) const = default;
};

struct CandidateError {
  std::string message;  // "invalid ICE candidate: <why>"
  bool mdns = false;    // a ".local" name: ignored rather than reported
};

// Reads the text form; a leading "candidate:" (or "a=candidate:") is allowed,
// extensions after the type and related address are ignored. Only UDP and
// component 1 are used here.
std::expected<Candidate, CandidateError> parse_candidate(std::string_view text);

// Whether an address may carry a candidate pair with another (same family,
// link-local only with link-local).
bool pairable(const Endpoint& local, const Endpoint& remote);

// RFC 8445's pair priority.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

}  // namespace zvk_common::webrtc::stack::ice
