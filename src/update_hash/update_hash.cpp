/*
 * Decides whether an open file has an announced SHA-256 digest. The expected text is first brought
 * to 64 lower-case digits; only then is the file rewound, fed to OpenSSL in blocks and rewound
 * again. The digest is written in the same form, so a plain string comparison gives the answer,
 * and the variant keeps mismatch, malformed expectation and I/O error apart.
 */
#include "src/update_hash/update_hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

namespace vodozarezuv::update_hash {

namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::string> normalize_expected_sha256(std::string_view expected) {
  while (!expected.empty() && is_space(expected.front())) expected.remove_prefix(1);
  while (!expected.empty() && is_space(expected.back())) expected.remove_suffix(1);
  // Counted after trimming, so 64 digits with a final newline pass; a space in the middle is left
  // for the digit check below to refuse.
  if (expected.size() != 64) return std::nullopt;
  std::string out(expected);
  for (char& c : out) {
    // Folded before the range check: 'B' becomes 'b', while 'G' stays as it is and is refused.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

Sha256Outcome file_sha256_hex(int fd, std::string_view expected) {
  auto normalized = normalize_expected_sha256(expected);
  if (!normalized) return Sha256Malformed{};

  if (::lseek(fd, 0, SEEK_SET) < 0) return zvk_common::IoError::last_os_error();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return zvk_common::IoError{zvk_common::IoKind::Other, "cannot start SHA-256"};
  unsigned char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is tried again, not reported.
      if (errno == EINTR) continue;
      return zvk_common::IoError::last_os_error();
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return zvk_common::IoError::last_os_error();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string actual;
  actual.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xBA gives "ba", and the 32 digest bytes give 64 characters.
    actual.push_back(kHex[digest[i] >> 4]);
    actual.push_back(kHex[digest[i] & 0xF]);
  }
  if (actual == *normalized) return Sha256Match{};
  return Sha256Mismatch{std::move(*normalized), std::move(actual)};
}

}  // namespace vodozarezuv::update_hash
