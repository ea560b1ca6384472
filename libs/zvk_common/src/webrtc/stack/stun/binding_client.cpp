/*
 * Sends a Binding request, repeats it at fixed intervals and turns the first datagram from the
 * server, or the overall time-out, into one final result. BindingTransaction holds that logic
 * without touching a socket or clock, and start() has to come before its timer calls have any
 * effect. binding_request() feeds it by racing a receive against the next deadline until done() is
 * true.
 */
#include "libs/zvk_common/src/webrtc/stack/stun/binding_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace zvk_common::webrtc::stack::stun {

BindingTransaction::BindingTransaction(Endpoint server, BindingSettings settings, TransactionId id)
    : server_(std::move(server)), settings_(std::move(settings)), id_(id) {
  // The request is encoded once, so every retransmission has the same bytes and transaction id.
  // The body reads settings_ because the parameter has been moved from.
  Message m;
  m.method = method::Binding;
  m.cls = Class::Request;
  m.transaction_id = id_;
  if (!settings_.software.empty()) m.add(attr::Software, settings_.software);
  request_ = encode(m);
}

Bytes BindingTransaction::start(TimePoint now) {
  started_ = now;
  next_send_ = now + settings_.interval;
  ++sends_;
  return request_;
}

std::optional<TimePoint> BindingTransaction::next_deadline() const {
  if (done() || sends_ == 0) return std::nullopt;
  // With an interval of 100 ms and a timeout of 450 ms the deadlines are 100, 200, 300, 400 and
  // 450 ms.
  return std::min(next_send_, started_ + settings_.timeout);
}

std::optional<Bytes> BindingTransaction::on_timer(TimePoint now) {
  if (done() || sends_ == 0) return std::nullopt;
  // Tested before the resend, so the limit wins a tie: the defaults send at 0 to 9 s and end at 10
  // s without another request.
  if (now >= started_ + settings_.timeout) {
    result_ = fail(fmt::format("STUN request to {} timed out after {} ms", endpoint_text(server_),
                               settings_.timeout.count()));
    return std::nullopt;
  }
  // A late call sends once and skips the missed slots. With slots every 1000 ms, waking at 3500
  // sets the next one to 4000. The interval must be above zero for the loop to end.
  if (now < next_send_) return std::nullopt;
  while (next_send_ <= now) next_send_ += settings_.interval;
  ++sends_;
  return request_;
}

Result<Endpoint> read_binding_response(const Endpoint& from, ByteView bytes, const TransactionId& id) {
  auto bad = [&](const std::string& why) {
    return fail(fmt::format("STUN response from {} does not decode: {}", endpoint_text(from), why));
  };
  auto m = decode(bytes);
  if (!m) return bad(m.error().text());
  if (m->method != method::Binding || (m->cls != Class::Success && m->cls != Class::Error))
    return bad("not a Binding response");
  if (m->transaction_id != id) return bad("transaction id of another request");
  if (m->cls == Class::Error) {
    auto e = m->error();
    if (!e) return bad("error response without a valid ERROR-CODE");
    return fail(fmt::format("STUN error response {}: {}", e->code, e->reason));
  }
  // The XOR form goes first, since some NATs rewrite plain addresses inside a payload.
  if (auto a = m->xor_address(attr::XorMappedAddress)) return *a;
  if (auto a = m->address(attr::MappedAddress)) return *a;
  return fail("STUN response has no mapped address");
}

void BindingTransaction::on_datagram(const Endpoint& from, ByteView bytes) {
  if (done()) return;
  if (from != server_) {
    ++ignored_;
    return;
  }
  // What does not fit the receive buffer is cut off, as a socket read would.
  result_ = read_binding_response(from, bytes.first(std::min(bytes.size(), settings_.receive_buffer)), id_);
}

boost::asio::awaitable<Result<Endpoint>> binding_request(boost::asio::ip::udp::socket& socket, Endpoint server,
                                                         BindingSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  BindingTransaction tx(server, settings);
  boost::asio::steady_timer timer(socket.get_executor());
  Bytes buffer(settings.receive_buffer);
  boost::system::error_code ec;
  Bytes request = tx.start(Clock::now());
  // A failed send is treated like a lost datagram: the timer still leads to a resend or the
  // time-out.
  socket.send_to(boost::asio::buffer(request), server, 0, ec);
  while (!tx.done()) {
    if (auto d = tx.next_deadline()) timer.expires_at(*d);
    Endpoint from;
    auto receive = socket.async_receive_from(boost::asio::buffer(buffer), from,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // as_tuple delivers errors as values, so whichever operation completes first ends the wait and
    // cancels the other.
    auto which = co_await (std::move(receive) || std::move(wait));
    if (which.index() == 0) {
      auto [rec, n] = std::get<0>(which);
      // A refusal goes back to waiting with the deadline unchanged; other receive errors end the
      // request at once.
      if (rec) {
        // An ICMP error from an earlier send says nothing about this one.
        if (rec == boost::asio::error::connection_refused) continue;
        co_return fail(fmt::format("STUN request to {} failed: {}", endpoint_text(server), rec.message()));
      }
      tx.on_datagram(from, ByteView(buffer.data(), n));
    } else if (auto again = tx.on_timer(Clock::now())) {
      socket.send_to(boost::asio::buffer(*again), server, 0, ec);
    }
  }
  co_return *tx.result();
}

}  // namespace zvk_common::webrtc::stack::stun
