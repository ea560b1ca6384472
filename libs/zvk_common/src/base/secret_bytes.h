#pragma once
// Bytes of a secret (a key, a password, a credential text). The buffer is
// wiped before it is given back: when the holder goes, is assigned over, grows
// or is cleared. Moving hands the buffer on, so the moved-from holder keeps
// no copy. A zero byte always follows the bytes, so a text secret can go to a
// C interface as it is.

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvk_common {

// The allocator is the seam through which tests watch the buffer being given
// back; everything else uses SecretBytes.
template <class Alloc = std::allocator<std::uint8_t>>
class BasicSecretBytes {
  using Traits = std::allocator_traits<Alloc>;

 public:
  using value_type = std::uint8_t;
  using iterator = std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  BasicSecretBytes() = default;
  explicit BasicSecretBytes(const Alloc& alloc) : alloc_(alloc) {}
  BasicSecretBytes(std::span<const std::uint8_t> bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    assign(bytes);
  }
  BasicSecretBytes(std::initializer_list<std::uint8_t> bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    assign(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  explicit BasicSecretBytes(std::string_view text, const Alloc& alloc = Alloc()) : alloc_(alloc) { assign(text); }
  // From the plain byte vectors that decoders give: a temporary one is wiped.
  BasicSecretBytes(const std::vector<std::uint8_t>& bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    assign(std::span<const std::uint8_t>(bytes));
  }
  BasicSecretBytes(std::vector<std::uint8_t>&& bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) {
    assign(std::span<const std::uint8_t>(bytes));
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
  }

  BasicSecretBytes(const BasicSecretBytes& other) : alloc_(other.alloc_) { assign(other.span()); }
  BasicSecretBytes& operator=(const BasicSecretBytes& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  BasicSecretBytes(BasicSecretBytes&& other) noexcept
      : alloc_(other.alloc_),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BasicSecretBytes& operator=(BasicSecretBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~BasicSecretBytes() { release(); }

  void assign(std::span<const std::uint8_t> bytes) {
    clear();
    append(bytes);
  }
  void assign(std::string_view text) {
    assign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(size_ + bytes.size());
    std::copy(bytes.begin(), bytes.end(), data_ + size_);
    size_ += bytes.size();
    data_[size_] = 0;
  }
  void append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void push_back(std::uint8_t b) { append(std::span(&b, 1)); }
  // New bytes are zero.
  void resize(std::size_t n) {
    reserve(n);
    if (n > size_) std::fill(data_ + size_, data_ + n, std::uint8_t{0});
    else sodium_memzero(data_ + n, size_ - n);
    size_ = n;
    data_[size_] = 0;
  }
  // Room for n bytes and the zero after them.
  void reserve(std::size_t n) {
    if (n < capacity_) return;
    std::size_t cap = std::max(n + 1, capacity_ * 2);
    std::uint8_t* grown = Traits::allocate(alloc_, cap);
    if (size_) std::copy(data_, data_ + size_, grown);
    std::size_t kept = size_;
    release();
    data_ = grown;
    size_ = kept;
    capacity_ = cap;
  }
  // Wipes the bytes; the buffer stays for reuse.
  void clear() {
    if (data_) sodium_memzero(data_, capacity_);
    size_ = 0;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  // The bytes as text, for the secrets that are texts (passwords, credentials).
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  const char* c_str() const { return data_ ? reinterpret_cast<const char*>(data_) : ""; }
  BasicSecretBytes& operator=(std::string_view text) {
    assign(text);
    return *this;
  }

  // Constant time in the length, so a comparison does not tell where two
  // secrets differ.
  friend bool operator==(const BasicSecretBytes& a, const BasicSecretBytes& b) { return equal(a.span(), b.span()); }
  friend bool operator==(const BasicSecretBytes& a, const std::vector<std::uint8_t>& b) {
    return equal(a.span(), std::span<const std::uint8_t>(b));
  }
  friend bool operator==(const BasicSecretBytes& a, std::string_view b) {
    return equal(a.span(), std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  }

 private:
  static bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
  }

  void release() {
    if (!data_) return;
    sodium_memzero(data_, capacity_);
    Traits::deallocate(alloc_, data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  [[no_unique_address]] Alloc alloc_{};
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using SecretBytes = BasicSecretBytes<>;

}  // namespace zvk_common
