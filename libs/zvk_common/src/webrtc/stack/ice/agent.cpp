/*
 * Runs one ICE session as a state machine that does no I/O and reads no clock: callers pass in
 * datagrams and the time, then drain poll_transmit() and poll_event() and call on_timer() at
 * next_deadline(). Candidates form pairs, start_check() sends a binding request for a pair, and
 * handle_response() marks it valid. The controlling side then nominates one pair, select() fixes
 * it, and consent checks keep it alive. Pairs name candidates by index and txns_ name pairs by
 * index, so locals_, remotes_ and pairs_ may only grow.
 */
#include "libs/zvk_common/src/webrtc/stack/ice/agent.h"

#include <sodium.h>

#include <algorithm>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::ice {

namespace {

constexpr std::string_view kLog = "zvk_common::webrtc::stack::ice";
constexpr char kIceChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

std::string random_ice_text(std::size_t n) {
  [[maybe_unused]] static const int ready = sodium_init();
  std::string s(n, 'a');
  // sizeof counts the terminating zero, so 65 - 1 = 64 characters can be drawn, and
  // randombytes_uniform picks among them without bias.
  for (auto& c : s) c = kIceChars[randombytes_uniform(sizeof kIceChars - 1)];
  return s;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

std::string ep_text(const Endpoint& e) { return stun::endpoint_text(e); }

}  // namespace

Credentials random_credentials() { return {random_ice_text(16), random_ice_text(32)}; }

IceAgent::IceAgent(bool controlling, AgentSettings settings, Credentials local, std::optional<std::uint64_t> tb)
    : controlling_(controlling),
      settings_(settings),
      local_(std::move(local)),
      tie_breaker_(tb.value_or(random_u64())),
      rng_(random_u64()) {}

IceAgent::~IceAgent() {
  sodium_memzero(local_.pwd.data(), local_.pwd.size());
  if (remote_) sodium_memzero(remote_->pwd.data(), remote_->pwd.size());
}

std::uint32_t IceAgent::max_requests() const {
  // At least 1, because a limit of 0 would make start_check() fail each pair before its first
  // request.
  return std::max<std::uint32_t>(1, settings_.max_binding_requests.value_or(kDefaultMaxBindingRequests));
}

void IceAgent::set_state(PathState s) {
  if (state_ == s || state_ == PathState::Closed) return;
  LOG_DEBUG(kLog, "ICE state {} -> {}", path_state_name(state_), path_state_name(s));
  state_ = s;
  events_.push_back(StateEvent{s});
}

void IceAgent::set_remote_credentials(Credentials remote, TimePoint now) {
  remote_ = std::move(remote);
  if (next_pace_ < now) next_pace_ = now;
}

// Returns false when nothing was stored: after close, for a non-relay candidate under relay_only,
// for a repeated address and base, or for a reflexive address equal to its base.
bool IceAgent::add_local_candidate(int base, const Candidate& c, const Endpoint& base_address, TimePoint now) {
  if (state_ == PathState::Closed) return false;
  if (settings_.relay_only && c.type != CandidateType::Relay) return false;
  for (const auto& l : locals_)
    if (l.c.address == c.address && l.base_address == base_address) return false;
  if (c.type == CandidateType::ServerReflexive || c.type == CandidateType::PeerReflexive) {
    // A reflexive address equal to its base adds nothing; checks from it
    // leave from the base, whose pairs exist already.
    if (c.address == base_address) return false;
    locals_.push_back({c, base, base_address});
    return true;
  }
  locals_.push_back({c, base, base_address});
  form_pairs_for_local(locals_.size() - 1, now);
  return true;
}

// Until this call check_failure() reports nothing, as a later local candidate could still open a
// working pair.
void IceAgent::local_gathering_done(TimePoint now) {
  local_done_ = true;
  check_failure(now);
}

// Gives one of three results: a candidate, an empty optional for an mDNS name, which is skipped
// without an error, or the parser's error.
Result<std::optional<Candidate>> read_remote_candidate(std::string_view text) {
  auto c = parse_candidate(text);
  if (!c) {
    if (c.error().mdns) {
      LOG_DEBUG(kLog, "ignoring remote candidate: {}", c.error().message);
      return std::nullopt;
    }
    LOG_WARN(kLog, "{}", c.error().message);
    return fail(c.error().message);
  }
  return std::optional<Candidate>(std::move(*c));
}

Result<void> IceAgent::add_remote_candidate(std::string_view text, TimePoint now) {
  auto c = read_remote_candidate(text);
  if (!c) return std::unexpected(c.error());
  if (*c) add_remote_candidate(**c, now);
  return {};
}

void IceAgent::add_remote_candidate(const Candidate& c, TimePoint now) {
  if (state_ == PathState::Closed) return;
  if (auto ri = find_remote(c.address)) {
    // A signalled candidate replaces the peer-reflexive one learnt from a check.
    if (remotes_[*ri].c.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
      remotes_[*ri].c = c;
      recompute_priorities();
    }
    return;
  }
  remotes_.push_back({c});
  form_pairs_for_remote(remotes_.size() - 1, now);
}

std::optional<std::size_t> IceAgent::find_remote(const Endpoint& a) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].c.address == a) return i;
  return std::nullopt;
}

bool IceAgent::knows_remote(const Endpoint& remote) const { return find_remote(remote).has_value(); }

// A pair is identified by base and remote address, not by candidate index, so two candidates on
// one base share a pair.
std::optional<std::size_t> IceAgent::find_pair(int base, const Endpoint& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (locals_[pairs_[i].local].base == base && remotes_[pairs_[i].remote].c.address == remote) return i;
  return std::nullopt;
}

// push_back may move pairs_, so callers get an index, and a Pair reference taken before this call
// must not be used after it.
std::size_t IceAgent::add_pair(std::size_t li, std::size_t ri) {
  Pair p;
  p.local = li;
  p.remote = ri;
  pairs_.push_back(p);
  recompute_priorities();
  return pairs_.size() - 1;
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) {
    const std::uint32_t l = locals_[p.local].c.priority;
    const std::uint32_t r = remotes_[p.remote].c.priority;
    // The controlling side's priority goes first, so both agents rank pairs alike. A change of
    // role or of a candidate's priority makes the stored values stale, which is why this runs
    // after each.
    p.priority = controlling_ ? pair_priority(l, r) : pair_priority(r, l);
  }
}

void IceAgent::form_pairs_for_local(std::size_t li, TimePoint) {
  if (selected_) return;
  for (std::size_t ri = 0; ri < remotes_.size(); ++ri)
    if (pairable(locals_[li].c.address, remotes_[ri].c.address) && !find_pair(locals_[li].base, remotes_[ri].c.address))
      add_pair(li, ri);
}

void IceAgent::form_pairs_for_remote(std::size_t ri, TimePoint) {
  if (selected_) return;
  for (std::size_t li = 0; li < locals_.size(); ++li) {
    const auto& l = locals_[li];
    if (l.c.type != CandidateType::Host && l.c.type != CandidateType::Relay) continue;
    if (pairable(l.c.address, remotes_[ri].c.address) && !find_pair(l.base, remotes_[ri].c.address)) add_pair(li, ri);
  }
}

// Finds the host or relay candidate that stands for a base, preferring one that can pair with hint
// and otherwise taking the first. locals_.size() means there is none.
std::size_t IceAgent::local_index_for_base(int base, const Endpoint& hint) const {
  std::optional<std::size_t> any;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].base != base) continue;
    if (locals_[i].c.type != CandidateType::Host && locals_[i].c.type != CandidateType::Relay) continue;
    if (pairable(locals_[i].c.address, hint)) return i;
    if (!any) any = i;
  }
  return any.value_or(locals_.size());
}

// Builds a new request for a pair and sends it. The encoded bytes are kept in the pair, so a
// retransmission repeats them with the same transaction id. A pair that has used up its requests
// since the last response fails instead, and this holds for consent checks too.
void IceAgent::start_check(std::size_t pi, TimePoint now, bool use_candidate, bool consent) {
  Pair& p = pairs_[pi];
  if (!remote_) return;
  if (p.since_response >= max_requests()) {
    pair_failed(pi, now, "binding request limit reached");
    return;
  }
  stun::Message m;
  m.method = stun::method::Binding;
  m.cls = stun::Class::Request;
  m.transaction_id = stun::random_transaction_id();
  // The receiver's fragment comes first: with ours AAAA and theirs BBBB this is BBBB:AAAA, and the
  // peer looks for its own BBBB: as the prefix.
  m.add(stun::attr::Username, remote_->ufrag + ":" + local_.ufrag);
  const std::uint32_t local_priority = locals_[p.local].c.priority;
  // This is the priority the peer gives us if it first learns our address from this check. The top
  // byte is the peer-reflexive preference and the rest is ours: 0x7E00FFFF contributes 0x0000FFFF.
  m.add_u32(stun::attr::Priority,
            (type_preference(CandidateType::PeerReflexive) << 24) | (local_priority & 0x00FFFFFFu));
  m.add_u64(controlling_ ? stun::attr::IceControlling : stun::attr::IceControlled, tie_breaker_);
  if (use_candidate) m.add_flag(stun::attr::UseCandidate);
  p.request = stun::encode(m, {.integrity_key = stun::short_term_key(remote_->pwd), .fingerprint = true});
  p.tid = m.transaction_id;
  p.in_flight_is_consent = consent;
  p.rto = settings_.rto_initial;
  // Nomination and consent checks run on a pair that is already valid and must not take that
  // standing away.
  if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  txns_[m.transaction_id] = Txn{pi, use_candidate, consent, controlling_, now};
  if (state_ == PathState::New) set_state(PathState::Checking);
  send_request(pi, now);
}

void IceAgent::send_request(std::size_t pi, TimePoint now) {
  Pair& p = pairs_[pi];
  // The counter falls back to 0 on a response or when a failed pair is revived, so it measures
  // unanswered requests in a row, retransmissions included.
  ++p.since_response;
  ++p.total_requests;
  ++counters_.requests_sent;
  // A consent request is never retransmitted: the next one follows in its place.
  p.next_send = p.in_flight_is_consent ? now + settings_.consent_interval * 10 : now + p.rto;
  out_.push_back({locals_[p.local].base, remotes_[p.remote].c.address, p.request});
}

void IceAgent::pair_failed(std::size_t pi, TimePoint now, std::string_view why) {
  Pair& p = pairs_[pi];
  if (p.state == PairState::Failed) return;
  LOG_DEBUG(kLog, "candidate pair {} -> {} failed: {}", ep_text(locals_[p.local].c.address),
            ep_text(remotes_[p.remote].c.address), why);
  p.state = PairState::Failed;
  p.tid.reset();
  p.nominating = false;
  std::erase_if(txns_, [&](const auto& kv) { return kv.second.pair == pi; });
  // Losing the selected pair ends the session; no other valid pair takes over.
  if (selected_ && *selected_ == pi) {
    set_state(PathState::Failed);
    return;
  }
  // One rival fewer may let the best valid pair be nominated now. That check can itself fail and
  // return here, but each round marks another pair Failed, so it ends.
  maybe_nominate(now);
  check_failure(now);
}

void IceAgent::check_failure(TimePoint) {
  // An empty list is no failure, since remote candidates may still come.
  if (selected_ || !local_done_ || pairs_.empty() || state_ == PathState::Closed) return;
  if (std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Failed; }))
    set_state(PathState::Failed);
}

// Makes the first selection and stops all other checks, while the other pairs keep their states so
// that reselect() can still move to one. The SelectedEvent is queued before the Connected state,
// so a reader knows the pair first.
void IceAgent::select(std::size_t pi, TimePoint now) {
  if (selected_ || state_ == PathState::Failed || state_ == PathState::Closed) return;
  selected_ = pi;
  // Checking ends here: other pairs stop.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (i == pi) continue;
    pairs_[i].tid.reset();
  }
  std::erase_if(txns_, [&](const auto& kv) { return kv.second.pair != pi; });
  triggered_.clear();
  const Pair& p = pairs_[pi];
  LOG_DEBUG(kLog, "selected candidate pair {} -> {}", locals_[p.local].c.to_string(), remotes_[p.remote].c.to_string());
  events_.push_back(SelectedEvent{locals_[p.local].c, remotes_[p.remote].c});
  last_consent_response_ = now;
  schedule_consent(now);
  set_state(PathState::Connected);
}

// Only the controlled side comes here, when a nomination with a higher priority follows the first.
// If the state is already Connected, just the SelectedEvent is raised.
void IceAgent::reselect(std::size_t pi, TimePoint now) {
  if (state_ == PathState::Failed || state_ == PathState::Closed) return;
  selected_ = pi;
  const Pair& p = pairs_[pi];
  LOG_DEBUG(kLog, "selected candidate pair {} -> {} in place of the earlier one", locals_[p.local].c.to_string(),
            remotes_[p.remote].c.to_string());
  events_.push_back(SelectedEvent{locals_[p.local].c, remotes_[p.remote].c});
  last_consent_response_ = now;
  schedule_consent(now);
  set_state(PathState::Connected);
}

void IceAgent::schedule_consent(TimePoint now) {
  std::uniform_real_distribution<double> u(1.0 - settings_.consent_jitter, 1.0 + settings_.consent_jitter);
  // Scales the interval by a random factor: 5 s with a jitter of 0.2 gives 4 to 6 s.
  next_consent_ = now + std::chrono::duration_cast<Clock::duration>(settings_.consent_interval * u(rng_));
}

// Nominates the best valid pair, one at a time. If a pair of priority 10 is valid and one of 20 is
// still being checked, it waits until nomination_wait after the first valid pair, or until the
// better one fails or succeeds.
void IceAgent::maybe_nominate(TimePoint now) {
  if (!controlling_ || selected_ || !remote_ || state_ == PathState::Closed || state_ == PathState::Failed) return;
  for (const auto& p : pairs_)
    if (p.nominating) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
  if (!best) return;
  bool better_pending = false;
  for (const auto& p : pairs_)
    if ((p.state == PairState::Waiting || p.state == PairState::InProgress) && p.priority > pairs_[*best].priority)
      better_pending = true;
  if (better_pending && first_valid_at_ && now < *first_valid_at_ + settings_.nomination_wait) return;
  // Set before start_check(), which may fail the pair and clear the flag; set afterwards, it would
  // stay on a failed pair and block later nominations.
  pairs_[*best].nominating = true;
  start_check(*best, now, /*use_candidate=*/true, /*consent=*/false);
}

void IceAgent::on_datagram(int base, const Endpoint& from, ByteView bytes, TimePoint now) {
  if (state_ == PathState::Closed) return;
  if (!stun::looks_like_stun(bytes)) {
    if (find_remote(from)) {
      events_.push_back(DataEvent{Bytes(bytes.begin(), bytes.end())});
    } else {
      ++counters_.dropped;
    }
    return;
  }
  auto m = stun::decode(bytes);
  if (!m || m->method != stun::method::Binding) {
    ++counters_.dropped;
    return;
  }
  if (m->cls == stun::Class::Request) {
    handle_request(base, from, bytes, *m, now);
  } else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error) {
    handle_response(base, from, bytes, *m, now);
  }
  // Binding indications are keepalives: nothing to do.
}

void IceAgent::reply_error(int base, const Endpoint& to, const stun::Message& req, int code, std::string_view reason,
                           bool with_integrity, const std::vector<std::uint16_t>& unknown) {
  stun::Message r;
  r.method = stun::method::Binding;
  r.cls = stun::Class::Error;
  r.transaction_id = req.transaction_id;
  r.add_error(code, reason);
  if (!unknown.empty()) {
    Bytes v;
    for (auto t : unknown) {
      v.push_back(static_cast<std::uint8_t>(t >> 8));
      v.push_back(static_cast<std::uint8_t>(t));
    }
    r.add(stun::attr::UnknownAttributes, std::move(v));
  }
  stun::EncodeOptions o{.fingerprint = true};
  // Only a sender that has proved it knows our password gets a signed error, so 400 and 401 go
  // without integrity.
  if (with_integrity) o.integrity_key = stun::short_term_key(local_.pwd);
  out_.push_back({base, to, stun::encode(r, o)});
}

// Checks a request in a fixed order: credentials, unknown attributes, then roles. Only after that
// is it answered and allowed to change candidates or pairs.
void IceAgent::handle_request(int base, const Endpoint& from, ByteView bytes, const stun::Message& m, TimePoint now) {
  auto username = m.text(stun::attr::Username);
  if (!username || !(m.integrity_offset || m.integrity_sha256_offset)) {
    ++counters_.dropped;
    reply_error(base, from, m, 400, "Bad Request", false);
    return;
  }
  const std::string prefix = local_.ufrag + ":";
  // Before the remote credentials are known only our half of the name can be compared, as a check
  // may overtake the signalling.
  const bool name_ok = username->starts_with(prefix) && (!remote_ || username->substr(prefix.size()) == remote_->ufrag);
  if (!name_ok || !stun::verify_integrity(bytes, m, stun::short_term_key(local_.pwd))) {
    ++counters_.dropped;
    ++counters_.unauthorized;
    reply_error(base, from, m, 401, "Unauthorized", false);
    return;
  }
  if (auto unknown = m.unknown_required(); !unknown.empty()) {
    ++counters_.dropped;
    reply_error(base, from, m, 420, "Unknown Attribute", true, unknown);
    return;
  }
  // Role conflicts: the larger tie-breaker controls.
  if (controlling_ && m.has(stun::attr::IceControlling)) {
    ++counters_.role_conflicts;
    // Both sides claim control. With ours 9 and theirs 5 we keep the role and the 487 makes the
    // peer switch; with 5 and 9 we switch and go on to answer.
    if (tie_breaker_ >= m.u64(stun::attr::IceControlling).value_or(0)) {
      reply_error(base, from, m, 487, "Role Conflict", true);
      return;
    }
    LOG_DEBUG(kLog, "role conflict: switching to controlled");
    controlling_ = false;
    recompute_priorities();
  } else if (!controlling_ && m.has(stun::attr::IceControlled)) {
    ++counters_.role_conflicts;
    // Here both are controlled, so the outcome is mirrored: the larger value takes control and the
    // smaller one answers 487.
    if (tie_breaker_ >= m.u64(stun::attr::IceControlled).value_or(0)) {
      LOG_DEBUG(kLog, "role conflict: switching to controlling");
      controlling_ = true;
      recompute_priorities();
    } else {
      reply_error(base, from, m, 487, "Role Conflict", true);
      return;
    }
  }
  stun::Message r;
  r.method = stun::method::Binding;
  r.cls = stun::Class::Success;
  r.transaction_id = m.transaction_id;
  r.add_xor_address(stun::attr::XorMappedAddress, from);
  out_.push_back({base, from, stun::encode(r, {.integrity_key = stun::short_term_key(local_.pwd), .fingerprint = true})});

  const std::size_t li = local_index_for_base(base, from);
  if (li >= locals_.size()) return;  // a base we hold no candidate for
  if (settings_.relay_only && locals_[li].c.type != CandidateType::Relay) return;
  auto ri = find_remote(from);
  if (!ri) {
    Candidate c;
    c.foundation = "prflx" + std::to_string(++prflx_counter_);
    c.priority = m.u32(stun::attr::Priority).value_or(candidate_priority(CandidateType::PeerReflexive, 65535));
    c.address = from;
    c.type = CandidateType::PeerReflexive;
    remotes_.push_back({c});
    ri = remotes_.size() - 1;
    LOG_DEBUG(kLog, "peer-reflexive remote candidate {}", ep_text(from));
  }
  auto pi = find_pair(base, from);
  if (!pi) {
    // After selection a new pair is worth making only when the controlling peer nominates it.
    if (selected_ && (controlling_ || !m.has(stun::attr::UseCandidate))) return;
    pi = add_pair(li, *ri);
  }
  Pair& p = pairs_[*pi];
  if (selected_ && *selected_ != *pi) {
    // The controlling side may nominate a better valid pair later on; the
    // controlled side follows the highest-priority nomination.
    if (!controlling_ && m.has(stun::attr::UseCandidate) && p.priority > pairs_[*selected_].priority) {
      p.nominate_requested = true;
      if (p.state == PairState::Succeeded) {
        reselect(*pi, now);
      } else if (!p.tid) {
        // Without the reset a pair that failed at the request limit would fail again at once in
        // start_check().
        if (p.state == PairState::Failed) p.since_response = 0;
        start_check(*pi, now, false, false);
      }
    }
    return;
  }
  if (state_ == PathState::New) set_state(PathState::Checking);
  if (!controlling_ && m.has(stun::attr::UseCandidate)) {
    // Remembered because the nomination may arrive before our own check has succeeded;
    // handle_response() then selects.
    p.nominate_requested = true;
    if (p.state == PairState::Succeeded) {
      select(*pi, now);
      return;
    }
  }
  // InProgress and Succeeded pairs are left alone; the others are queued once for the next paced
  // slot, ahead of ordinary checks.
  if (p.state == PairState::Waiting || p.state == PairState::Failed) {
    if (p.state == PairState::Failed) p.since_response = 0;
    p.state = PairState::Waiting;
    if (std::find(triggered_.begin(), triggered_.end(), *pi) == triggered_.end()) triggered_.push_back(*pi);
    if (next_pace_ < now) next_pace_ = now;
  }
}

void IceAgent::handle_response(int base, const Endpoint& from, ByteView bytes, const stun::Message& m, TimePoint now) {
  auto it = txns_.find(m.transaction_id);
  if (it == txns_.end() || !remote_ ||
      !stun::verify_integrity(bytes, m, stun::short_term_key(remote_->pwd))) {
    ++counters_.dropped;
    return;
  }
  const Txn txn = it->second;
  txns_.erase(it);
  Pair& p = pairs_[txn.pair];
  if (p.tid == m.transaction_id) p.tid.reset();
  // An answer must return along the addresses the request used, or it proves nothing about this
  // pair.
  if (locals_[p.local].base != base || remotes_[p.remote].c.address != from) {
    pair_failed(txn.pair, now, "response from another address");
    return;
  }
  p.since_response = 0;
  if (m.cls == stun::Class::Error) {
    auto e = m.error();
    if (e && e->code == 487) {
      ++counters_.role_conflicts;
      // Switches only if the role is still the one the request was sent with. Of two outstanding
      // checks both answered 487, the first switches and the second must not switch back.
      if (controlling_ == txn.sent_controlling) {
        controlling_ = !controlling_;
        LOG_DEBUG(kLog, "role conflict answered: switching to {}", controlling_ ? "controlling" : "controlled");
        recompute_priorities();
      }
      p.nominating = false;
      if (p.state != PairState::Succeeded) p.state = PairState::Waiting;
      triggered_.push_back(txn.pair);
      if (next_pace_ < now) next_pace_ = now;
      return;
    }
    pair_failed(txn.pair, now, e ? "error " + std::to_string(e->code) : "error response");
    return;
  }
  if (auto mapped = m.xor_address(stun::attr::XorMappedAddress)) {
    const bool known = std::any_of(locals_.begin(), locals_.end(), [&](const Local& l) { return l.c.address == *mapped; });
    if (!known && std::find(local_reflexive_.begin(), local_reflexive_.end(), *mapped) == local_reflexive_.end())
      local_reflexive_.push_back(*mapped);
  }
  p.state = PairState::Succeeded;
  if (!first_valid_at_) first_valid_at_ = now;
  if (selected_ && *selected_ == txn.pair) {
    last_consent_response_ = now;
    if (state_ == PathState::Disconnected) set_state(PathState::Connected);
    return;
  }
  if (txn.use_candidate && controlling_) {
    p.nominating = false;
    select(txn.pair, now);
    return;
  }
  p.nominating = false;
  if (!controlling_ && p.nominate_requested) {
    if (!selected_) {
      select(txn.pair, now);
    } else if (p.priority > pairs_[*selected_].priority) {
      reselect(txn.pair, now);
    }
    return;
  }
  maybe_nominate(now);
}

// Does what has fallen due, in order: retransmissions, one paced check, nomination, then consent.
// The state is tested again after the first loop because pair_failed() can end the session there.
void IceAgent::on_timer(TimePoint now) {
  if (state_ == PathState::Closed) return;
  // Consent requests keep their transactions after newer ones are sent, so a slow answer still
  // counts until failed_after.
  std::erase_if(txns_, [&](const auto& kv) { return kv.second.consent && now - kv.second.sent_at > settings_.failed_after; });
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (!p.tid || now < p.next_send) continue;
    if (p.in_flight_is_consent) {
      p.tid.reset();
      continue;
    }
    if (p.since_response >= max_requests()) {
      pair_failed(i, now, "no response");
      continue;
    }
    // Doubles before sending: from 100 ms the waits are 100, 200, 400 and so on up to rto_max.
    p.rto = std::min(p.rto * 2, settings_.rto_max);
    send_request(i, now);
  }
  if (state_ == PathState::Failed || state_ == PathState::Closed) return;
  if (!selected_ && remote_ && now >= next_pace_) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const std::size_t t = triggered_.front();
      triggered_.pop_front();
      // Queued pairs may have moved on since. A valid one is let through because a 487 answer
      // queues it again.
      if (pairs_[t].state == PairState::Waiting || (pairs_[t].state == PairState::Succeeded && !pairs_[t].tid))
        next = t;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      start_check(*next, now, false, false);
      next_pace_ = now + settings_.ta;
    }
  }
  if (!selected_) maybe_nominate(now);
  if (selected_ && (state_ == PathState::Connected || state_ == PathState::Disconnected)) {
    const auto silent = now - last_consent_response_;
    if (silent >= settings_.failed_after) {
      LOG_DEBUG(kLog, "consent lost");
      pair_failed(*selected_, now, "consent expired");
      return;
    }
    // Disconnected does not stop consent checks, so an answer can bring the pair back to
    // Connected.
    if (silent >= settings_.disconnected_after) set_state(PathState::Disconnected);
    if (next_consent_ && now >= *next_consent_) {
      schedule_consent(now);
      start_check(*selected_, now, false, true);
    }
  }
}

// Mirrors the conditions of on_timer(): a missing time would leave work undone, and a past time
// with nothing due would wake the caller again and again.
std::optional<TimePoint> IceAgent::next_deadline() const {
  if (state_ == PathState::Closed || state_ == PathState::Failed) return std::nullopt;
  std::optional<TimePoint> d;
  auto take = [&](TimePoint t) {
    if (!d || t < *d) d = t;
  };
  for (const auto& p : pairs_)
    if (p.tid) take(p.next_send);
  if (!selected_ && remote_) {
    bool waiting = !triggered_.empty();
    for (const auto& p : pairs_)
      if (p.state == PairState::Waiting) waiting = true;
    if (waiting) take(next_pace_);
    // The controlling side waits for better pairs only while it has a valid
    // one and a better one is still being checked.
    if (controlling_ && first_valid_at_) {
      bool nominating = false;
      std::optional<std::uint64_t> best;
      for (const auto& p : pairs_) {
        if (p.nominating) nominating = true;
        if (p.state == PairState::Succeeded && (!best || p.priority > *best)) best = p.priority;
      }
      bool better_pending = false;
      for (const auto& p : pairs_)
        if (best && (p.state == PairState::Waiting || p.state == PairState::InProgress) && p.priority > *best)
          better_pending = true;
      if (!nominating && better_pending) take(*first_valid_at_ + settings_.nomination_wait);
    }
  }
  if (selected_) {
    if (next_consent_) take(*next_consent_);
    // Left out once Disconnected, when this time already lies in the past.
    if (state_ == PathState::Connected) take(last_consent_response_ + settings_.disconnected_after);
    take(last_consent_response_ + settings_.failed_after);
  }
  return d;
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<AgentEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  AgentEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Queues a copy for poll_transmit() and returns false unless a pair is selected and the session is
// Connected or Disconnected.
bool IceAgent::send(ByteView bytes) {
  if (!selected_ || (state_ != PathState::Connected && state_ != PathState::Disconnected)) return false;
  const Pair& p = pairs_[*selected_];
  out_.push_back({locals_[p.local].base, remotes_[p.remote].c.address, Bytes(bytes.begin(), bytes.end())});
  return true;
}

// Datagrams and events already queued can still be polled, among them the Closed event itself.
void IceAgent::close() {
  if (state_ == PathState::Closed) return;
  set_state(PathState::Closed);
  txns_.clear();
  triggered_.clear();
  for (auto& p : pairs_) p.tid.reset();
}

// Keeps reporting the pair after a failure or close, as selected_ is not cleared.
std::optional<std::pair<Candidate, Candidate>> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  return std::pair{locals_[pairs_[*selected_].local].c, remotes_[pairs_[*selected_].remote].c};
}

std::optional<int> IceAgent::selected_base() const {
  if (!selected_) return std::nullopt;
  return locals_[pairs_[*selected_].local].base;
}

std::optional<Endpoint> IceAgent::selected_remote() const {
  if (!selected_) return std::nullopt;
  return remotes_[pairs_[*selected_].remote].c.address;
}

std::size_t IceAgent::requests_on(int base, const Endpoint& remote) const {
  auto pi = find_pair(base, remote);
  // Counts retransmissions and consent requests too, and a response does not reset it.
  return pi ? pairs_[*pi].total_requests : 0;
}

}  // namespace zvk_common::webrtc::stack::ice
