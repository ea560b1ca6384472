#pragma once
// ByteStream: one owned, type-erased asynchronous byte stream. It holds a TCP
// socket, a TLS session (asio::ssl::stream over a socket or over another
// ByteStream), or a proxy tunnel, and is itself an Asio AsyncReadStream and
// AsyncWriteStream, so asio::ssl::stream and Beast's WebSocket stream can run
// on top of it.
//
// Operations started on a ByteStream are never cancelled by the caller's
// cancellation slot: TLS and WebSocket layers cannot resume an operation
// that was cut off in the middle, so a caller that stops waiting must leave
// the operation running and collect its result later (the links do that).
// Closing the stream ends every operation with an error.
//
// Bytes handed back with unread() are served by the next reads before the
// inner stream is read again (the bytes a proxy sent behind its answer).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zvk_common::tcp {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using IoHandler = std::move_only_function<void(error_code, std::size_t)>;
using DoneHandler = std::move_only_function<void(error_code)>;

// Up to 16 buffers of a gather write, as one buffer sequence.
struct WriteBuffers {
  std::array<asio::const_buffer, 16> items;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return items.data(); }
  const asio::const_buffer* end() const { return items.data() + count; }
};

namespace detail {

class StreamConcept {
 public:
  virtual ~StreamConcept() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(const WriteBuffers& buffers, IoHandler handler) = 0;
  // TLS: sends the closing alert; TCP: shuts the sending side.
  virtual void shutdown(DoneHandler handler) = 0;
  virtual void close() = 0;
};

template <class T>
struct is_ssl_stream : std::false_type {};
template <class T>
struct is_ssl_stream<asio::ssl::stream<T>> : std::true_type {};

template <class Stream>
class StreamModel final : public StreamConcept {
 public:
  explicit StreamModel(Stream stream) : stream_(std::move(stream)) {}
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(const WriteBuffers& buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void shutdown(DoneHandler handler) override {
    if constexpr (is_ssl_stream<Stream>::value) {
      stream_.async_shutdown(std::move(handler));
    } else {
      error_code ec;
      if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_send, ec); })
        stream_.shutdown(asio::socket_base::shutdown_send, ec);
      asio::post(stream_.get_executor(), [h = std::move(handler), ec]() mutable { h(ec); });
    }
  }
  void close() override {
    if constexpr (is_ssl_stream<Stream>::value) {
      close_layer(stream_.next_layer());
    } else {
      close_layer(stream_);
    }
  }
  Stream& get() { return stream_; }

 private:
  template <class Layer>
  static void close_layer(Layer& layer) {
    error_code ec;
    if constexpr (requires { layer.close(ec); }) {
      layer.close(ec);
    } else if constexpr (requires { layer.close(); }) {
      layer.close();
    }
  }
  Stream stream_;
};

}  // namespace detail

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  // asio::ssl::stream names the lowest layer of its next layer.
  using lowest_layer_type = ByteStream;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  ByteStream() = default;
  // Any Asio stream other than a ByteStream (the constraint names what is
  // used, so that wrappers such as std::expected never look constructible).
  template <class Stream>
    requires(!std::is_same_v<std::decay_t<Stream>, ByteStream>) && requires(Stream& s) { s.get_executor(); }
  explicit ByteStream(Stream stream)
      : impl_(std::make_unique<detail::StreamModel<std::decay_t<Stream>>>(std::move(stream))) {}
  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ~ByteStream() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() const { return impl_->executor(); }

  // Bytes to serve before the inner stream is read again.
  void unread(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (prefix_pos_ < prefix_.size()) {
      bytes.insert(bytes.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(prefix_pos_), prefix_.end());
    }
    prefix_ = std::move(bytes);
    prefix_pos_ = 0;
  }
  std::size_t unread_size() const { return prefix_.size() - prefix_pos_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          asio::mutable_buffer target;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) {
              target = b;
              break;
            }
          }
          if (prefix_pos_ < prefix_.size() || target.size() == 0) {
            std::size_t n = std::min(target.size(), prefix_.size() - prefix_pos_);
            if (n > 0) std::memcpy(target.data(), prefix_.data() + prefix_pos_, n);
            prefix_pos_ += n;
            if (prefix_pos_ == prefix_.size()) {
              prefix_.clear();
              prefix_pos_ = 0;
            }
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
            return;
          }
          impl_->read_some(target, wrap(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          WriteBuffers list;
          for (auto it = asio::buffer_sequence_begin(bufs);
               it != asio::buffer_sequence_end(bufs) && list.count < list.items.size(); ++it) {
            asio::const_buffer b(*it);
            if (b.size() > 0) list.items[list.count++] = b;
          }
          if (list.count == 0) {
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { h(error_code{}, 0); });
            return;
          }
          impl_->write_some(list, wrap(std::move(handler)));
        },
        token, buffers);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          auto work = asio::make_work_guard(ex);
          impl_->shutdown([h = std::move(handler), w = std::move(work)](error_code ec) mutable {
            auto e = w.get_executor();
            asio::dispatch(e, [h = std::move(h), ec]() mutable { h(ec); });
          });
        },
        token);
  }

  // Ends every operation in flight with an error; the stream cannot be used
  // afterwards.
  void close() {
    if (impl_) impl_->close();
  }

 private:
  // The inner operation completes on the inner stream's executor; the
  // handler then runs on its own.
  template <class Handler>
  IoHandler wrap(Handler handler) {
    auto ex = asio::get_associated_executor(handler, get_executor());
    auto work = asio::make_work_guard(ex);
    return [h = std::move(handler), w = std::move(work)](error_code ec, std::size_t n) mutable {
      auto e = w.get_executor();
      asio::dispatch(e, [h = std::move(h), ec, n]() mutable { h(ec, n); });
    };
  }

  std::unique_ptr<detail::StreamConcept> impl_;
  std::vector<std::uint8_t> prefix_;
  std::size_t prefix_pos_ = 0;
};

}  // namespace zvk_common::tcp
