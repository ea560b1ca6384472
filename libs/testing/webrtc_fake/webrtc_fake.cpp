/*
 * Plays a WebRTC stack for tests without a network: the test acts as the far side, firing states,
 * channels and candidates by hand. FakeStack makes an API whose connections each have a Core;
 * their asynchronous operations run on the Core's strand, while handler calls pass through one
 * event queue per connection, one after another. Data channels carry bytes through a
 * FakeRawChannel, which the test can feed, stall or join to another. A failure table shared by all
 * objects of a stack makes chosen operations fail. Some thread must run the executor for handlers
 * to be called.
 */
#include "libs/testing/webrtc_fake/webrtc_fake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <stdexcept>

#include "libs/zvk_common/src/webrtc/stack/async.h"
#include "libs/zvk_common/src/webrtc/stack/sdp/sdp.h"

namespace zvk_testing::webrtc_fake {

namespace asio = boost::asio;
using zvk_common::fail;
using zvk_common::Result;
using stack::Task;
namespace detail = stack::detail;

// Replaces a failure already planned for the operation, its countdown included.
void Failures::set(Op op, Failure f) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(f);
}

void Failures::clear(Op op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

// Each call uses up one step of the countdown. With after = 2 the first two calls return nothing,
// and the third and later ones fail until clear() or a new set(). Without a countdown the first
// call fails already. A failure marked throws leaves as an exception instead of a returned text.
std::optional<std::string> Failures::check(Op op) {
  Failure f;
  {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    if (it->second.after && *it->second.after > 0) {
      --*it->second.after;
      return std::nullopt;
    }
    f = it->second;
  }
  if (f.throws) throw std::runtime_error(f.text);
  return f.text;
}

// ---- raw channel ----

struct FakeRawChannel::State {
  std::shared_ptr<Failures> failures;
  // Guards the fields below. Signals are woken after it is released, so a woken coroutine does not
  // run into a held lock.
  mutable std::mutex mutex;
  struct Message {
    Bytes bytes;
    // Tells the end of the stream apart from an empty message, which is a valid read of 0 bytes.
    bool reset = false;
  };
  std::deque<Message> incoming;
  // Signals of reads parked on an empty queue. A push wakes them all, and each looks at the queue
  // again.
  std::vector<detail::SignalPtr> readers;
  std::size_t reads_waiting = 0;
  bool stalled = false;
  std::vector<detail::SignalPtr> writers;
  std::vector<Bytes> written;
  // Zero means no limit.
  std::uint64_t peer_max = 0;
  // Weak, so that two channels connected to each other do not keep each other alive.
  std::weak_ptr<State> peer;

  // Adds the message and takes the whole reader list under one lock, so a read either finds the
  // message or is already listed to be woken.
  void push(Message m) {
    std::vector<detail::SignalPtr> woken;
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(m));
      woken.swap(readers);
    }
    for (auto& s : woken) detail::wake(s);
  }
};

FakeRawChannel::FakeRawChannel(std::shared_ptr<Failures> failures) : state_(std::make_shared<State>()) {
  state_->failures = std::move(failures);
}

FakeRawChannel::~FakeRawChannel() = default;

// Loops until it takes a message, meets the reset marker, fails or is cancelled. A planned failure
// is checked once per call, before any waiting, so one set while a read is parked applies to the
// next read.
Task<Result<std::optional<std::size_t>>> FakeRawChannel::read(std::span<std::uint8_t> buffer) {
  // Held by the coroutine itself, so the channel object may go away while the read waits.
  auto st = state_;
  if (auto f = st->failures->check(Op::Read)) co_return fail(*f);
  for (;;) {
    auto s = detail::new_signal();
    bool stop = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(st->mutex);
      if (!st->incoming.empty()) {
        auto& m = st->incoming.front();
        if (m.reset) co_return std::optional<std::size_t>{};  // stays: the end is final
        // The message stays at the front, so a later read with a larger buffer can still take it.
        if (m.bytes.size() > buffer.size())
          co_return fail(fmt::format("message of {} bytes does not fit a {}-byte buffer", m.bytes.size(),
                                     buffer.size()));
        std::size_t n = m.bytes.size();
        std::copy(m.bytes.begin(), m.bytes.end(), buffer.begin());
        st->incoming.pop_front();
        co_return std::optional<std::size_t>(n);
      }
      // Checked after the queue, so a message that is already there reaches even a cancelled read.
      if (stop) co_return fail("read cancelled");
      // Listed under the same lock as the empty check; releasing it in between would let a push go
      // unnoticed and leave this read asleep.
      st->readers.push_back(s);
      ++st->reads_waiting;
    }
    bool woken = false;
    try {
      auto [ec] = co_await s->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      woken = !ec;
    } catch (const boost::system::system_error&) {
      // cancelled before the wait began
    }
    std::lock_guard lock(st->mutex);
    // Reached on both ways out of the wait, so the count covers just the reads that are parked.
    --st->reads_waiting;
    if (!woken) {
      // push() empties the list itself, so only a cancelled wait has its own signal to take off. A
      // woken read loops instead, as another reader may have taken the message.
      detail::remove_signal(st->readers, s);
      co_return fail("read cancelled");
    }
  }
}

// Waits while writes are stalled, then records the message and passes it to the connected channel,
// if there is one. A refused or cancelled write is not recorded.
Task<Result<void>> FakeRawChannel::write(std::span<const std::uint8_t> message) {
  auto st = state_;
  if (auto f = st->failures->check(Op::Write)) co_return fail(*f);
  // Taken before any stall, so a waiting write no longer depends on the caller's buffer.
  Bytes copy(message.begin(), message.end());
  for (;;) {
    auto s = detail::new_signal();
    bool stop = detail::is_cancelled(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(st->mutex);
      // Tested again after every wake, so a limit set during a stall applies to the writes it held
      // up. With a limit of 100, a message of 100 bytes passes and one of 101 fails.
      if (st->peer_max != 0 && copy.size() > st->peer_max)
        co_return fail(fmt::format("message of {} bytes is over the peer's max-message-size of {}", copy.size(),
                                   st->peer_max));
      if (!st->stalled) break;
      if (stop) co_return fail("write cancelled");
      st->writers.push_back(s);
    }
    bool woken = false;
    try {
      auto [ec] = co_await s->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      woken = !ec;
    } catch (const boost::system::system_error&) {
      // cancelled before the wait began
    }
    if (!woken) {
      std::lock_guard lock(st->mutex);
      detail::remove_signal(st->writers, s);
      co_return fail("write cancelled");
    }
  }
  std::shared_ptr<State> peer;
  {
    std::lock_guard lock(st->mutex);
    st->written.push_back(copy);
    peer = st->peer.lock();
  }
  // Done without this channel's lock, because push() takes the peer's: two connected channels
  // writing at once could otherwise each wait for the other.
  if (peer) peer->push({std::move(copy), false});
  co_return Result<void>{};
}

// Feeds the reader directly, without adding to written() or checking the size limit.
void FakeRawChannel::deliver(Bytes message) { state_->push({std::move(message), false}); }

void FakeRawChannel::deliver_text(std::string_view text) { deliver(Bytes(text.begin(), text.end())); }

// Messages queued earlier are still read first. The marker then stays at the front, so whatever is
// delivered after it is not read.
void FakeRawChannel::deliver_reset() { state_->push({{}, true}); }

void FakeRawChannel::stall_writes(bool stall) {
  std::vector<detail::SignalPtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->stalled = stall;
    // All waiting writes are released together, and each checks the flag again, so a new stall set
    // before they run parks them once more.
    if (!stall) woken.swap(state_->writers);
  }
  for (auto& s : woken) detail::wake(s);
}

void FakeRawChannel::set_peer_max_message_size(std::uint64_t size) {
  std::lock_guard lock(state_->mutex);
  state_->peer_max = size;
}

std::vector<Bytes> FakeRawChannel::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::size_t FakeRawChannel::write_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->written.size();
}

// Joins one direction only; for traffic both ways the other channel needs the same call.
void FakeRawChannel::connect_to(const std::shared_ptr<FakeRawChannel>& other) {
  std::lock_guard lock(state_->mutex);
  state_->peer = other->state_;
}

std::size_t FakeRawChannel::reads_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->reads_waiting;
}

// ---- peer connection core ----

struct FakePeerConnection::Core : std::enable_shared_from_this<FakePeerConnection::Core> {
  // Operations and the event runner are spawned here, so their code does not run at the same time,
  // though they can interleave where one of them waits.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Failures> failures;
  FakeSettings settings;
  stack::Configuration configuration;

  mutable std::mutex mutex;
  // Notified after each finished event, for drain().
  std::condition_variable idle;
  std::shared_ptr<const StateHandler> state_handler;
  std::shared_ptr<const DataChannelHandler> channel_handler;
  std::shared_ptr<const CandidateHandler> candidate_handler;
  stack::PeerConnectionState state = stack::PeerConnectionState::New;
  stack::sdp::SignalingState signaling = stack::sdp::SignalingState::Stable;
  // Becomes true when a description brings signaling back to Stable, and is not cleared
  // afterwards.
  bool negotiated = false;
  std::vector<std::shared_ptr<FakeDataChannel>> locals;
  std::vector<std::shared_ptr<FakeDataChannel>> remotes;
  std::optional<stack::SessionDescription> local;
  std::optional<stack::SessionDescription> remote;
  // Holds the candidates found in remote descriptions as well as those added one by one, in the
  // order they were applied.
  std::vector<std::optional<std::string>> remote_candidates;
  int close_calls = 0;
  int closed_reports = 0;
  int candidate_handlers = 0;
  std::chrono::milliseconds close_delay{0};
  std::vector<std::thread::id> handler_threads;
  std::vector<std::thread::id> close_threads;
  // Set by close_now() alone. fire_state(Closed) leaves it false, so a later close still resets
  // the channels and reports.
  bool closed = false;
  std::uint16_t next_id = 0;

  std::deque<std::function<Task<void>()>> events;
  // True while a runner exists, which keeps it to one at a time and the events in order.
  bool running = false;
  // Counts the queued events and the one being run; an empty queue alone would not tell drain()
  // that the last handler has finished.
  std::size_t pending = 0;

  Core(asio::any_io_executor ex, std::shared_ptr<Failures> f, FakeSettings s)
      : strand(asio::make_strand(ex)), failures(std::move(f)), settings(std::move(s)) {}

  // Adds an event from any thread and starts a runner if there is none. The flag is tested and set
  // under the lock that adds the event, so two callers cannot both start one.
  void enqueue(std::function<Task<void>()> event) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      ++pending;
      if (!running) start = running = true;
    }
    if (start) {
      asio::co_spawn(strand, run_events(shared_from_this()), [](std::exception_ptr) {});
    }
  }

  // Runs events until the queue is empty, then ends. It owns a pointer to the Core, which
  // therefore outlives the connection object until the last event is done.
  static Task<void> run_events(std::shared_ptr<Core> self) {
    for (;;) {
      std::function<Task<void>()> next;
      {
        std::lock_guard lock(self->mutex);
        if (self->events.empty()) {
          // Cleared under the same lock as the empty check: an event added just after finds no
          // runner and starts a new one.
          self->running = false;
          co_return;
        }
        next = std::move(self->events.front());
        self->events.pop_front();
      }
      {
        std::lock_guard lock(self->mutex);
        // One entry per event, whether or not a handler is installed for it.
        self->handler_threads.push_back(std::this_thread::get_id());
      }
      try {
        // The task's coroutine reads its captures from the callable in next, so next must live
        // until the task has ended.
        auto task = next();
        co_await std::move(task);
      } catch (...) {
        // A throwing handler ends its own task only.
      }
      {
        std::lock_guard lock(self->mutex);
        // Reached after a throwing handler too, so drain() does not wait for an event that has
        // already failed.
        --self->pending;
      }
      self->idle.notify_all();
    }
  }

  // Looks the handler up when the event runs, not when it is queued, so one installed in between
  // still gets the report. Closed reports are counted even without a handler.
  void report_state(stack::PeerConnectionState s) {
    auto self = shared_from_this();
    enqueue([self, s]() -> Task<void> {
      std::shared_ptr<const StateHandler> h;
      {
        std::lock_guard lock(self->mutex);
        h = self->state_handler;
        if (s == stack::PeerConnectionState::Closed) ++self->closed_reports;
      }
      // Awaited without the lock through a shared copy, so the handler may call back into the
      // connection or replace itself.
      if (h && *h) co_await (*h)(s);
    });
  }

  // Closes channels and reports "closed" once; false when already closed.
  bool close_now() {
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      closed = true;
      state = stack::PeerConnectionState::Closed;
      // Copied so that the resets below, which take each raw channel's lock and wake its readers,
      // happen outside this one.
      channels = locals;
      channels.insert(channels.end(), remotes.begin(), remotes.end());
    }
    // Ends the raw streams only; a data channel's own state changes in its close().
    for (auto& c : channels) c->raw()->deliver_reset();
    report_state(stack::PeerConnectionState::Closed);
    return true;
  }

  // Hands over the callable rather than its task, so co_spawn keeps the lambda and its captures
  // alive while the coroutine runs. The caller resumes on its own executor.
  template <class F>
  auto on_strand(F f) -> decltype(f()) {
    return asio::co_spawn(strand, std::move(f), asio::use_awaitable);
  }
};

// ---- data channel ----

struct FakeDataChannel::Core {
  // Weak, because the connection's lists own the channels and a strong pointer back would form a
  // ring that is never freed.
  std::weak_ptr<FakePeerConnection::Core> pc;
  std::shared_ptr<Failures> failures;
  bool detach_enabled = true;
  std::string label;
  stack::DataChannelInit init;
  std::optional<std::uint16_t> id;
  std::shared_ptr<FakeRawChannel> raw;
  mutable std::mutex mutex;
  stack::DataChannelState state = stack::DataChannelState::Connecting;
  std::shared_ptr<const OpenHandler> open_handler;
  int close_calls = 0;

  // Queues the handler with the connection's other events, so it takes its turn among them. Once
  // the connection's Core is gone, the call is dropped.
  void run_open(std::shared_ptr<const OpenHandler> h) {
    auto p = pc.lock();
    if (!p || !h || !*h) return;
    p->enqueue([h]() -> Task<void> { co_await (*h)(); });
  }
};

// The label, init and id arguments go unused, since the Core already holds those values.
FakeDataChannel::FakeDataChannel(std::shared_ptr<Core> core, std::string, stack::DataChannelInit,
                                 std::optional<std::uint16_t>)
    : core_(std::move(core)) {}

std::string FakeDataChannel::label() const { return core_->label; }
std::string FakeDataChannel::protocol() const { return core_->init.protocol; }
bool FakeDataChannel::ordered() const { return core_->init.ordered; }
std::optional<std::uint16_t> FakeDataChannel::max_packet_lifetime_ms() const {
  return core_->init.max_packet_lifetime_ms;
}
std::optional<std::uint16_t> FakeDataChannel::max_retransmits() const { return core_->init.max_retransmits; }
std::optional<std::uint16_t> FakeDataChannel::id() const { return core_->id; }
stack::DataChannelState FakeDataChannel::ready_state() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

// Storing the handler and reading the state happen under one lock, and open() does its half under
// the same one. Whichever comes second runs the handler, so it is neither missed nor run twice.
void FakeDataChannel::on_open(OpenHandler handler) {
  auto h = std::make_shared<const OpenHandler>(std::move(handler));
  bool open;
  {
    std::lock_guard lock(core_->mutex);
    core_->open_handler = h;
    open = core_->state == stack::DataChannelState::Open;
  }
  if (open) core_->run_open(h);
}

// Needs the detach setting and an Open channel, after the planned failure is checked. It hands out
// the same raw channel that raw() gives the test, so what the test delivers there is what the
// caller reads.
Task<Result<stack::RawChannelPtr>> FakeDataChannel::detach() {
  auto core = core_;
  if (auto f = core->failures->check(Op::Detach)) co_return fail(*f);
  if (!core->detach_enabled) co_return fail("data channel detaching is not enabled");
  std::lock_guard lock(core->mutex);
  if (core->state != stack::DataChannelState::Open) co_return fail("data channel is not open");
  co_return stack::RawChannelPtr(core->raw);
}

Task<Result<void>> FakeDataChannel::close() {
  auto core = core_;
  {
    std::lock_guard lock(core->mutex);
    // Counted before the planned failure is checked, so failed attempts show as well; such an
    // attempt leaves the state alone.
    ++core->close_calls;
  }
  if (auto f = core->failures->check(Op::CloseChannel)) co_return fail(*f);
  bool was_closed;
  {
    std::lock_guard lock(core->mutex);
    was_closed = core->state == stack::DataChannelState::Closed;
    core->state = stack::DataChannelState::Closed;
  }
  // A repeated close succeeds without adding another end marker.
  if (!was_closed) core->raw->deliver_reset();
  co_return Result<void>{};
}

// Acts from Connecting only: a second call does not run the handler again, and a closed channel
// stays closed.
void FakeDataChannel::open() {
  std::shared_ptr<const OpenHandler> h;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->state != stack::DataChannelState::Connecting) return;
    core_->state = stack::DataChannelState::Open;
    h = core_->open_handler;
  }
  core_->run_open(h);
}

const std::shared_ptr<FakeRawChannel>& FakeDataChannel::raw() const { return core_->raw; }

bool FakeDataChannel::closed() const { return ready_state() == stack::DataChannelState::Closed; }

int FakeDataChannel::close_calls() const {
  std::lock_guard lock(core_->mutex);
  return core_->close_calls;
}

bool FakeDataChannel::has_open_handler() const {
  std::lock_guard lock(core_->mutex);
  return core_->open_handler != nullptr;
}

namespace {

// Builds a channel in the Connecting state; the test calls open() when it should become usable.
// The caller has to add it to locals or remotes, or close_now() will not reset it.
std::shared_ptr<FakeDataChannel> new_channel(const std::shared_ptr<FakePeerConnection::Core>& pc, std::string label,
                                             stack::DataChannelInit init) {
  auto c = std::make_shared<FakeDataChannel::Core>();
  c->pc = pc;
  c->failures = pc->failures;
  c->detach_enabled = pc->settings.detach;
  c->label = label;
  c->init = init;
  {
    std::lock_guard lock(pc->mutex);
    // Ids count up from 0 across local and remote channels. A negotiated id is taken as given and
    // leaves the counter alone: after 0 and 1, a channel negotiated as 7 is followed by 2.
    c->id = init.negotiated_id ? *init.negotiated_id : pc->next_id++;
  }
  c->raw = std::make_shared<FakeRawChannel>(pc->failures);
  return std::make_shared<FakeDataChannel>(c, std::move(label), std::move(init), std::nullopt);
}

// Carries a text or an error, so a test can give the handler a candidate whose text() fails.
class FakeCandidate final : public stack::IceCandidate {
 public:
  FakeCandidate(Result<std::string> text) : text_(std::move(text)) {}
  Result<std::string> text() const override { return text_; }

 private:
  Result<std::string> text_;
};

// Writes random characters as colon-separated hex pairs in the form of a certificate fingerprint;
// no certificate is hashed. The character 'A' (0x41) comes out as "41".
std::string random_fingerprint() {
  auto hex = stack::sdp::random_ice_chars(32);
  std::string out = "sha-256 ";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i) out += ':';
    // Unsigned, so that the shift below gives an index from 0 to 15.
    auto v = static_cast<unsigned char>(hex[i]);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace

// ---- peer connection ----

FakePeerConnection::FakePeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Resets the channels and queues the Closed report unless close() has done so. The report may run
// after this object is gone, as the event holds the Core.
FakePeerConnection::~FakePeerConnection() { core_->close_now(); }

// Applies to events that have yet to run, even ones already queued; states reported earlier are
// not replayed.
void FakePeerConnection::on_state_change(StateHandler handler) {
  auto h = std::make_shared<const StateHandler>(std::move(handler));
  std::lock_guard lock(core_->mutex);
  core_->state_handler = std::move(h);
}

void FakePeerConnection::on_data_channel(DataChannelHandler handler) {
  auto h = std::make_shared<const DataChannelHandler>(std::move(handler));
  std::lock_guard lock(core_->mutex);
  core_->channel_handler = std::move(h);
}

void FakePeerConnection::on_ice_candidate(CandidateHandler handler) {
  auto h = std::make_shared<const CandidateHandler>(std::move(handler));
  std::lock_guard lock(core_->mutex);
  core_->candidate_handler = std::move(h);
  // Counts installations, so a handler that replaces another adds one more.
  ++core_->candidate_handlers;
}

stack::PeerConnectionState FakePeerConnection::state() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

Task<Result<stack::DataChannelPtr>> FakePeerConnection::create_data_channel(std::string label,
                                                                            stack::DataChannelInit init) {
  // From here on the operation uses the Core alone, so it can finish even if the connection object
  // goes away.
  auto core = core_;
  auto body = [core, label, init]() -> Task<Result<stack::DataChannelPtr>> {
    if (auto f = core->failures->check(Op::CreateDataChannel)) co_return fail(*f);
    auto c = new_channel(core, label, init);
    std::lock_guard lock(core->mutex);
    // Checked under the same lock as the insertion: close_now() either finds the channel in the
    // list and resets it, or makes this call fail.
    if (core->closed) co_return fail("peer connection is closed");
    core->locals.push_back(c);
    co_return stack::DataChannelPtr(c);
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

// Makes a new session on every call and stores nothing, so two offers differ and neither counts
// until set_local_description() is called.
Task<Result<stack::SessionDescription>> FakePeerConnection::create_offer() {
  auto core = core_;
  auto body = [core]() -> Task<Result<stack::SessionDescription>> {
    if (auto f = core->failures->check(Op::CreateOffer)) co_return fail(*f);
    auto local = stack::sdp::new_local_session(random_fingerprint(), 262144);
    co_return stack::SessionDescription{stack::SdpType::Offer, stack::sdp::write_offer(local)};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

// Answers the stored remote description, so set_remote_description() must have applied an offer
// first. Like an offer, the answer is not stored here.
Task<Result<stack::SessionDescription>> FakePeerConnection::create_answer() {
  auto core = core_;
  auto body = [core]() -> Task<Result<stack::SessionDescription>> {
    if (auto f = core->failures->check(Op::CreateAnswer)) co_return fail(*f);
    std::optional<stack::SessionDescription> remote;
    {
      std::lock_guard lock(core->mutex);
      remote = core->remote;
    }
    if (!remote || remote->type != stack::SdpType::Offer) co_return fail("no remote offer to answer");
    auto offer = stack::sdp::read_remote(stack::SdpType::Offer, remote->sdp);
    if (!offer) co_return std::unexpected(offer.error());
    auto local = stack::sdp::new_local_session(random_fingerprint(), 262144);
    co_return stack::SessionDescription{stack::SdpType::Answer, stack::sdp::write_answer(local, *offer)};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

Task<Result<void>> FakePeerConnection::set_local_description(stack::SessionDescription d) {
  auto core = core_;
  auto body = [core, d]() -> Task<Result<void>> {
    if (auto f = core->failures->check(Op::SetLocalDescription)) co_return fail(*f);
    std::lock_guard lock(core->mutex);
    // Gives the next signaling state or an error for a description type that does not fit the
    // current one. An error returns before any field is changed.
    auto next = stack::sdp::check_local(core->signaling, core->negotiated, d.type);
    if (!next) co_return std::unexpected(next.error());
    core->signaling = *next;
    if (*next == stack::sdp::SignalingState::Stable) core->negotiated = true;
    core->local = d;
    co_return Result<void>{};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

Task<Result<void>> FakePeerConnection::set_remote_description(stack::SessionDescription d) {
  auto core = core_;
  auto body = [core, d]() -> Task<Result<void>> {
    if (auto f = core->failures->check(Op::SetRemoteDescription)) co_return fail(*f);
    std::lock_guard lock(core->mutex);
    auto next = stack::sdp::check_remote(core->signaling, core->negotiated, d.type);
    if (!next) co_return std::unexpected(next.error());
    // Parsed before anything is stored, so an unreadable description leaves the signaling state
    // and the earlier description in place.
    auto session = stack::sdp::read_remote(d.type, d.sdp);
    if (!session) co_return std::unexpected(session.error());
    core->signaling = *next;
    if (*next == stack::sdp::SignalingState::Stable) core->negotiated = true;
    core->remote = d;
    for (auto& c : session->candidates) core->remote_candidates.emplace_back(c);
    co_return Result<void>{};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

Task<Result<void>> FakePeerConnection::add_ice_candidate(std::optional<std::string> candidate) {
  auto core = core_;
  auto body = [core, candidate]() -> Task<Result<void>> {
    if (auto f = core->failures->check(Op::AddIceCandidate)) co_return fail(*f);
    std::lock_guard lock(core->mutex);
    // Stored as it came, without parsing or a look at the signaling state; an empty optional keeps
    // its place in the list too.
    core->remote_candidates.push_back(candidate);
    co_return Result<void>{};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

Task<Result<void>> FakePeerConnection::close() {
  auto core = core_;
  {
    std::lock_guard lock(core->mutex);
    // Recorded before the move to the strand, so it names the thread the caller runs on and not
    // one serving the executor.
    core->close_threads.push_back(std::this_thread::get_id());
  }
  auto body = [core]() -> Task<Result<void>> {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(core->mutex);
      ++core->close_calls;
      delay = core->close_delay;
    }
    if (delay.count() > 0) {
      // The wait gives up the strand, so other operations and events go on while this close is
      // pending.
      asio::steady_timer timer(core->strand, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Checked after the delay. A planned failure leaves the connection open: the call is counted,
    // but no channel is reset and no Closed report is queued.
    if (auto f = core->failures->check(Op::ClosePeer)) co_return fail(*f);
    core->close_now();
    co_return Result<void>{};
  };
  auto op = core->on_strand(std::move(body));
  co_return co_await std::move(op);
}

// state() shows the new value at once, while the handler hears of it later through the queue. The
// order of states is not checked, so a test can fire any sequence.
void FakePeerConnection::fire_state(stack::PeerConnectionState state) {
  {
    std::lock_guard lock(core_->mutex);
    core_->state = state;
  }
  core_->report_state(state);
}

// Returns the channel without waiting for the handler, so the test can open it or feed its raw
// channel before the code under test has seen it.
std::shared_ptr<FakeDataChannel> FakePeerConnection::fire_remote_channel(std::string label,
                                                                         stack::DataChannelInit init) {
  auto c = new_channel(core_, std::move(label), std::move(init));
  {
    std::lock_guard lock(core_->mutex);
    // Listed before the event is queued, so a close that comes before the handler still resets the
    // channel.
    core_->remotes.push_back(c);
  }
  auto core = core_;
  core_->enqueue([core, c]() -> Task<void> {
    std::shared_ptr<const DataChannelHandler> h;
    {
      std::lock_guard lock(core->mutex);
      h = core->channel_handler;
    }
    if (h && *h) co_await (*h)(c);
  });
  return c;
}

namespace {

// Queues one candidate for the handler installed when the event runs; without a handler the
// candidate is dropped.
void fire_candidate_event(const std::shared_ptr<FakePeerConnection::Core>& core, stack::IceCandidatePtr cand) {
  core->enqueue([core, cand]() -> Task<void> {
    std::shared_ptr<const stack::PeerConnection::CandidateHandler> h;
    {
      std::lock_guard lock(core->mutex);
      h = core->candidate_handler;
    }
    if (h && *h) co_await (*h)(cand);
  });
}

}  // namespace

void FakePeerConnection::fire_candidate(std::string text) {
  fire_candidate_event(core_, std::make_shared<FakeCandidate>(Result<std::string>(std::move(text))));
}

void FakePeerConnection::fire_failing_candidate(std::string error) {
  fire_candidate_event(core_, std::make_shared<FakeCandidate>(Result<std::string>(fail(std::move(error)))));
}

// A null candidate marks the end, so handlers must test the pointer before asking for its text.
void FakePeerConnection::fire_end_of_gathering() { fire_candidate_event(core_, nullptr); }

// Blocks the calling thread until no event is queued or running. Another thread must be running
// the executor, and a handler must not call this, since its own event would still be counted.
void FakePeerConnection::drain() {
  std::unique_lock lock(core_->mutex);
  core_->idle.wait(lock, [&] { return core_->pending == 0; });
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::local_channels() const {
  std::lock_guard lock(core_->mutex);
  return core_->locals;
}

std::optional<stack::SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard lock(core_->mutex);
  return core_->local;
}

std::optional<stack::SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard lock(core_->mutex);
  return core_->remote;
}

std::vector<std::optional<std::string>> FakePeerConnection::remote_candidates() const {
  std::lock_guard lock(core_->mutex);
  return core_->remote_candidates;
}

int FakePeerConnection::close_calls() const {
  std::lock_guard lock(core_->mutex);
  return core_->close_calls;
}

int FakePeerConnection::closed_reports() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed_reports;
}

int FakePeerConnection::candidate_handlers_installed() const {
  std::lock_guard lock(core_->mutex);
  return core_->candidate_handlers;
}

// Returned without the lock, as it is filled in before the connection is handed out and not
// changed afterwards.
const stack::Configuration& FakePeerConnection::configuration() const { return core_->configuration; }

// Read when a close starts on the strand, so one that is already waiting keeps its old delay.
void FakePeerConnection::delay_close(std::chrono::milliseconds delay) {
  std::lock_guard lock(core_->mutex);
  core_->close_delay = delay;
}

std::vector<std::thread::id> FakePeerConnection::handler_threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->handler_threads;
}

std::vector<std::thread::id> FakePeerConnection::close_threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->close_threads;
}

// ---- stack and API ----

namespace {

// Keeps the chosen settings as plain values, which new_api() copies out.
class FakeSettingEngine final : public stack::SettingEngine {
 public:
  void detach_data_channels() override { s.detach = true; }
  void set_address_filter(stack::AddressFilter filter) override { s.filter = std::move(filter); }
  void set_max_binding_requests(std::uint16_t count) override { s.max_binding_requests = count; }
  FakeSettings s;
};

}  // namespace

// Kept apart from FakeStack so that an API can go on registering connections after the stack
// object is gone.
struct FakeStack::Shared {
  mutable std::mutex mutex;
  // Weak, so the list does not keep a connection from being destroyed, and thereby closed, when
  // its last user lets go.
  std::vector<std::weak_ptr<FakePeerConnection>> peers;
  std::optional<FakeSettings> last_settings;
};

namespace {

// Checks for a planned failure on each new connection and leaves building and registering it to
// the function from new_api().
class FakeApi final : public stack::Api {
 public:
  FakeApi(std::shared_ptr<Failures> f, FakeSettings s, asio::any_io_executor ex,
          std::function<std::shared_ptr<FakePeerConnection>(stack::Configuration)> make)
      : failures_(std::move(f)), settings_(std::move(s)), ex_(std::move(ex)), make_(std::move(make)) {}

  Task<Result<stack::PeerConnectionPtr>> new_peer_connection(stack::Configuration configuration) override {
    if (auto f = failures_->check(Op::NewPeerConnection)) co_return fail(*f);
    co_return stack::PeerConnectionPtr(make_(std::move(configuration)));
  }

 private:
  std::shared_ptr<Failures> failures_;
  FakeSettings settings_;
  asio::any_io_executor ex_;
  std::function<std::shared_ptr<FakePeerConnection>(stack::Configuration)> make_;
};

}  // namespace

FakeStack::FakeStack() : failures_(std::make_shared<Failures>()), shared_(std::make_shared<Shared>()) {}

std::unique_ptr<stack::SettingEngine> FakeStack::new_setting_engine() {
  return std::make_unique<FakeSettingEngine>();
}

Result<stack::ApiPtr> FakeStack::new_api(std::unique_ptr<stack::SettingEngine> settings,
                                         asio::any_io_executor executor) {
  // A planned failure returns before the settings are recorded, so last_settings() keeps its
  // earlier value.
  if (auto f = failures_->check(Op::NewApi)) return fail(*f);
  auto* engine = dynamic_cast<FakeSettingEngine*>(settings.get());
  // A null engine or one of another type gives the default settings.
  FakeSettings s = engine ? engine->s : FakeSettings{};
  {
    std::lock_guard lock(shared_->mutex);
    shared_->last_settings = s;
  }
  auto shared = shared_;
  auto failures = failures_;
  auto make = [shared, failures, s, executor](stack::Configuration configuration) {
    // Each connection gets its own copy of the settings but shares the failure table, so a failure
    // set later in the test still reaches it.
    auto core = std::make_shared<FakePeerConnection::Core>(executor, failures, s);
    core->configuration = std::move(configuration);
    auto pc = std::make_shared<FakePeerConnection>(core);
    std::lock_guard lock(shared->mutex);
    shared->peers.push_back(pc);
    return pc;
  };
  return stack::ApiPtr(std::make_shared<FakeApi>(failures_, s, executor, make));
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeStack::peer_connections() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::shared_ptr<FakePeerConnection>> out;
  // Destroyed connections are passed over; the others come in the order they were made.
  for (auto& w : shared_->peers)
    if (auto p = w.lock()) out.push_back(p);
  return out;
}

std::optional<FakeSettings> FakeStack::last_settings() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_settings;
}

// Builds a connection without an API, so the failures planned for NewApi and NewPeerConnection do
// not apply, last_settings() is unchanged and the configuration stays at its defaults.
std::shared_ptr<FakePeerConnection> FakeStack::make_peer_connection(asio::any_io_executor executor,
                                                                    FakeSettings settings) {
  auto core = std::make_shared<FakePeerConnection::Core>(executor, failures_, std::move(settings));
  auto pc = std::make_shared<FakePeerConnection>(core);
  std::lock_guard lock(shared_->mutex);
  shared_->peers.push_back(pc);
  return pc;
}

}  // namespace zvk_testing::webrtc_fake
