#include "libs/zvk_common/src/webrtc/stack/stun/turn_client.h"

#include <sodium.h>

#include <cstring>

#include "libs/zvk_common/src/log/log.h"

namespace zvk_common::webrtc::stack::stun {

namespace {
constexpr std::string_view kLog = "zvk_common::webrtc::stack::stun";
constexpr std::uint8_t kUdp = 17;
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
}  // namespace

std::optional<ChannelData> read_channel_data(ByteView b) {
  if (b.size() < 4 || b[0] < 0x40 || b[0] > 0x7F) return std::nullopt;
  const std::uint16_t channel = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  const std::size_t len = static_cast<std::size_t>(b[2] << 8 | b[3]);
  if (len > b.size() - 4) return std::nullopt;
  // Over UDP padding is optional; anything beyond it is not ChannelData.
  if (b.size() - 4 > padded(len)) return std::nullopt;
  return ChannelData{channel, b.subspan(4, len)};
}

Bytes write_channel_data(std::uint16_t channel, ByteView data, bool pad) {
  // Sized once and filled: g++ 12 at -O3 misjudges an insert behind a
  // four-byte initialiser list as out of bounds.
  Bytes b(4 + data.size());
  b[0] = static_cast<std::uint8_t>(channel >> 8);
  b[1] = static_cast<std::uint8_t>(channel);
  b[2] = static_cast<std::uint8_t>(data.size() >> 8);
  b[3] = static_cast<std::uint8_t>(data.size());
  if (!data.empty()) std::memcpy(b.data() + 4, data.data(), data.size());
  if (pad) b.resize(padded(b.size()), 0);
  return b;
}

std::optional<TurnPeerData> read_data_indication(const Message& m) {
  if (m.method != method::Data || m.cls != Class::Indication) return std::nullopt;
  auto peer = m.xor_address(attr::XorPeerAddress);
  const Attribute* data = m.find(attr::Data);
  if (!peer || !data) return std::nullopt;
  return TurnPeerData{*peer, data->value};
}

void StreamFramer::push(ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

std::optional<Bytes> StreamFramer::next() {
  if (broken_ || buffer_.size() < 4) return std::nullopt;
  const std::size_t len = static_cast<std::size_t>(buffer_[2] << 8 | buffer_[3]);
  std::size_t whole = 0;
  std::size_t keep = 0;
  if ((buffer_[0] & 0xC0) == 0) {
    whole = kHeaderSize + len;
    keep = whole;
  } else if (buffer_[0] >= 0x40 && buffer_[0] <= 0x7F) {
    whole = 4 + padded(len);
    keep = 4 + len;
  } else {
    broken_ = true;
    return std::nullopt;
  }
  if (buffer_.size() < whole) return std::nullopt;
  Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

TurnAllocation::TurnAllocation(Endpoint server, std::string username, std::string password, bool stream,
                               TurnSettings settings)
    : server_(std::move(server)),
      username_(std::move(username)),
      password_(std::move(password)),
      stream_(stream),
      settings_(settings) {}

TurnAllocation::~TurnAllocation() {
  sodium_memzero(password_.data(), password_.size());
  sodium_memzero(key_.data(), key_.size());
}

void TurnAllocation::start(TimePoint now) {
  Message m;
  m.method = method::Allocate;
  m.add(attr::RequestedTransport, Bytes{kUdp, 0, 0, 0});
  m.add_u32(attr::Lifetime, static_cast<std::uint32_t>(settings_.lifetime.count()));
  request(Kind::Allocate, std::move(m), server_, now);
}

Bytes TurnAllocation::encode_request(const Message& m) const {
  Message copy = m;
  if (!authenticated_) return encode(copy, {.fingerprint = true});
  copy.add(attr::Username, username_);
  copy.add(attr::Realm, realm_);
  copy.add(attr::Nonce, nonce_);
  return encode(copy, {.integrity_key = key_, .fingerprint = true});
}

void TurnAllocation::request(Kind kind, Message m, const Endpoint& peer, TimePoint now) {
  m.cls = Class::Request;
  m.transaction_id = random_transaction_id();
  Txn t{kind, peer, std::move(m)};
  t.rto = settings_.rto;
  t.deadline = now + (kind == Kind::Allocate ? std::min(settings_.allocate_timeout, settings_.stream_timeout)
                                             : settings_.stream_timeout);
  auto [it, _] = txns_.emplace(t.request.transaction_id, std::move(t));
  transmit(it->second, now);
}

void TurnAllocation::transmit(Txn& t, TimePoint now) {
  ++t.sends;
  t.next = now + t.rto;
  t.rto *= 2;
  out_.push_back(encode_request(t.request));
}

void TurnAllocation::on_server_message(ByteView bytes, TimePoint now) {
  if (auto cd = read_channel_data(bytes)) {
    auto it = channel_peers_.find(cd->channel);
    if (it != channel_peers_.end()) events_.push_back(TurnPeerData{it->second, Bytes(cd->data.begin(), cd->data.end())});
    return;
  }
  auto m = decode(bytes);
  if (!m) return;
  if (auto d = read_data_indication(*m)) {
    events_.push_back(std::move(*d));
    return;
  }
  if (m->cls == Class::Success || m->cls == Class::Error) on_response(*m, bytes, now);
}

void TurnAllocation::on_response(const Message& m, ByteView bytes, TimePoint now) {
  auto it = txns_.find(m.transaction_id);
  if (it == txns_.end()) return;
  // Once we hold a key, an answer that does not carry it is not the server's.
  if (authenticated_ && m.integrity_offset && !verify_integrity(bytes, m, key_)) return;
  Txn t = std::move(it->second);
  txns_.erase(it);
  if (m.cls == Class::Error) {
    auto e = m.error().value_or(Message::ErrorValue{0, "bad error response"});
    if (e.code == 401 && !authenticated_ && m.text(attr::Realm) && m.text(attr::Nonce)) {
      realm_ = *m.text(attr::Realm);
      nonce_ = *m.text(attr::Nonce);
      key_ = long_term_key(username_, realm_, password_);
      authenticated_ = true;
      request(t.kind, std::move(t.request), t.peer, now);
      return;
    }
    if (e.code == 438 && m.text(attr::Nonce) && *m.text(attr::Nonce) != nonce_) {
      nonce_ = *m.text(attr::Nonce);
      if (auto r = m.text(attr::Realm)) realm_ = *r;
      request(t.kind, std::move(t.request), t.peer, now);
      return;
    }
    switch (t.kind) {
      case Kind::Allocate:
        events_.push_back(TurnFailed{e.code, e.reason});
        closed_ = true;
        return;
      case Kind::Refresh:
        if (!closed_) LOG_WARN(kLog, "TURN refresh at {} refused: {} {}", endpoint_text(server_), e.code, e.reason);
        return;
      case Kind::Permission: {
        auto& p = permissions_[t.peer.address()];
        p.pending = false;
        p.queued.clear();
        return;
      }
      case Kind::Channel:
        channels_[t.peer].pending = false;
        return;
    }
    return;
  }
  switch (t.kind) {
    case Kind::Allocate: {
      auto relayed = m.xor_address(attr::XorRelayedAddress);
      auto mapped = m.xor_address(attr::XorMappedAddress);
      if (!relayed) {
        events_.push_back(TurnFailed{0, "allocation without a relayed address"});
        closed_ = true;
        return;
      }
      const auto lifetime = std::chrono::seconds(m.u32(attr::Lifetime).value_or(600));
      relayed_ = relayed;
      refresh_at_ = now + std::max(lifetime / 2, lifetime - std::chrono::seconds(60));
      events_.push_back(TurnAllocated{*relayed, mapped.value_or(Endpoint()), lifetime});
      return;
    }
    case Kind::Refresh: {
      const auto lifetime = std::chrono::seconds(m.u32(attr::Lifetime).value_or(600));
      if (!closed_) refresh_at_ = now + std::max(lifetime / 2, lifetime - std::chrono::seconds(60));
      return;
    }
    case Kind::Permission: {
      auto& p = permissions_[t.peer.address()];
      p.pending = false;
      p.installed = true;
      p.refresh_at = now + settings_.permission_refresh;
      auto queued = std::move(p.queued);
      for (auto& [peer, data] : queued) send_to(peer, data, now);
      return;
    }
    case Kind::Channel: {
      auto& c = channels_[t.peer];
      c.pending = false;
      c.bound = true;
      c.refresh_at = now + settings_.channel_refresh;
      // A channel binding installs the permission too.
      auto& p = permissions_[t.peer.address()];
      p.installed = true;
      p.refresh_at = now + settings_.permission_refresh;
      events_.push_back(TurnChannelBound{t.peer, c.number});
      return;
    }
  }
}

void TurnAllocation::create_permission(const boost::asio::ip::address& ip, TimePoint now) {
  auto& p = permissions_[ip];
  if (p.pending) return;
  p.pending = true;
  Message m;
  m.method = method::CreatePermission;
  m.transaction_id = random_transaction_id();
  m.add_xor_address(attr::XorPeerAddress, Endpoint(ip, 0));
  request(Kind::Permission, std::move(m), Endpoint(ip, 0), now);
}

void TurnAllocation::send_indication(const Endpoint& peer, ByteView data) {
  Message m;
  m.method = method::Send;
  m.cls = Class::Indication;
  m.transaction_id = random_transaction_id();
  m.add_xor_address(attr::XorPeerAddress, peer);
  m.add(attr::Data, Bytes(data.begin(), data.end()));
  out_.push_back(encode(m, {.fingerprint = true}));
}

void TurnAllocation::send_to(const Endpoint& peer, ByteView data, TimePoint now) {
  if (closed_ || !relayed_) return;
  auto c = channels_.find(peer);
  if (c != channels_.end() && c->second.bound) {
    out_.push_back(write_channel_data(c->second.number, data, stream_));
    return;
  }
  auto& p = permissions_[peer.address()];
  if (p.installed) {
    send_indication(peer, data);
    return;
  }
  if (p.queued.size() < settings_.max_queued) p.queued.emplace_back(peer, Bytes(data.begin(), data.end()));
  create_permission(peer.address(), now);
}

void TurnAllocation::bind_channel(const Endpoint& peer, TimePoint now) {
  if (closed_ || !relayed_) return;
  auto& c = channels_[peer];
  if (c.bound || c.pending) return;
  if (c.number == 0) {
    c.number = next_channel_++;
    channel_peers_[c.number] = peer;
  }
  c.pending = true;
  Message m;
  m.method = method::ChannelBind;
  m.transaction_id = random_transaction_id();
  m.add_u32(attr::ChannelNumber, static_cast<std::uint32_t>(c.number) << 16);
  m.add_xor_address(attr::XorPeerAddress, peer);
  request(Kind::Channel, std::move(m), peer, now);
}

bool TurnAllocation::channel_bound(const Endpoint& peer) const {
  auto c = channels_.find(peer);
  return c != channels_.end() && c->second.bound;
}

void TurnAllocation::close(TimePoint now) {
  if (closed_) return;
  closed_ = true;
  if (!relayed_) {
    txns_.clear();
    return;
  }
  txns_.clear();
  Message m;
  m.method = method::Refresh;
  m.add_u32(attr::Lifetime, 0);
  request(Kind::Refresh, std::move(m), server_, now);
}

void TurnAllocation::on_timer(TimePoint now) {
  for (auto it = txns_.begin(); it != txns_.end();) {
    Txn& t = it->second;
    const bool timed_out = (stream_ || t.kind == Kind::Allocate) && now >= t.deadline;
    const bool due = timed_out || (!stream_ && now >= t.next);
    if (!due) {
      ++it;
      continue;
    }
    if (timed_out || stream_ || t.sends >= settings_.max_sends) {
      const Kind kind = t.kind;
      const Endpoint peer = t.peer;
      it = txns_.erase(it);
      if (kind == Kind::Allocate) {
        events_.push_back(TurnFailed{0, "no answer"});
        closed_ = true;
      } else if (kind == Kind::Permission) {
        permissions_[peer.address()].pending = false;
      } else if (kind == Kind::Channel) {
        channels_[peer].pending = false;
      }
      continue;
    }
    transmit(t, now);
    ++it;
  }
  if (closed_ || !relayed_) return;
  if (refresh_at_ && now >= *refresh_at_) {
    refresh_at_.reset();
    Message m;
    m.method = method::Refresh;
    m.add_u32(attr::Lifetime, static_cast<std::uint32_t>(settings_.lifetime.count()));
    request(Kind::Refresh, std::move(m), server_, now);
  }
  for (auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending && now >= p.refresh_at) {
      p.refresh_at = now + settings_.permission_refresh;
      create_permission(ip, now);
    }
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && !c.pending && now >= c.refresh_at) {
      c.refresh_at = now + settings_.channel_refresh;
      c.bound = true;  // stays usable while the refresh is out
      c.pending = true;
      Message m;
      m.method = method::ChannelBind;
      m.add_u32(attr::ChannelNumber, static_cast<std::uint32_t>(c.number) << 16);
      m.add_xor_address(attr::XorPeerAddress, peer);
      request(Kind::Channel, std::move(m), peer, now);
    }
  }
}

std::optional<TimePoint> TurnAllocation::next_deadline() const {
  std::optional<TimePoint> d;
  auto take = [&](TimePoint t) {
    if (!d || t < *d) d = t;
  };
  for (const auto& [_, t] : txns_) {
    if (stream_ || t.kind == Kind::Allocate) take(t.deadline);
    if (!stream_) take(t.next);
  }
  if (closed_ || !relayed_) return d;
  if (refresh_at_) take(*refresh_at_);
  for (const auto& [_, p] : permissions_)
    if (p.installed && !p.pending) take(p.refresh_at);
  for (const auto& [_, c] : channels_)
    if (c.bound && !c.pending) take(c.refresh_at);
  return d;
}

std::optional<Bytes> TurnAllocation::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Bytes b = std::move(out_.front());
  out_.pop_front();
  return b;
}

std::optional<TurnEvent> TurnAllocation::poll_event() {
  if (events_.empty()) return std::nullopt;
  TurnEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace zvk_common::webrtc::stack::stun
