/*
 * Seals short secrets with libsodium's secret box under a key taken from the machine UID, and
 * opens them again. machine_uid_bytes supplies the key material: the cached platform UUID once one
 * was read, otherwise the device public key, which is why opening may try both. The versioned
 * functions wrap the sealed bytes as "00" plus Base64 and hand back text that does not open
 * unchanged. The cached UUID, the failure-log counter and the once flag are shared by the whole
 * process.
 */
#include "libs/zvk_common/src/password_security/secrets.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>

#include "libs/platform/apple/tools.h"
#include "libs/platform/posix/system.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/store.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace zvk_common::password_security {

namespace {

constexpr std::size_t kNonceLen = crypto_secretbox_NONCEBYTES;  // 24
constexpr std::size_t kKeyLen = crypto_secretbox_KEYBYTES;      // 32
constexpr std::size_t kMacLen = crypto_secretbox_MACBYTES;      // 16
constexpr std::uint8_t kFormByte = 1;
constexpr std::size_t kMaxPlainChars = 128;
constexpr int kMaxUidFailureLogs = 30;

void ensure_sodium() {
  // sodium_init gives 1 when the library was already initialised, so anything from 0 up is
  // success; the static makes the call happen once.
  static const bool ok = sodium_init() >= 0;
  if (!ok) poisoned_abort("libsodium could not be initialised");
}

// The secret-box key lives only for one operation and is wiped on the way out.
struct BoxKey {
  std::array<std::uint8_t, kKeyLen> bytes{};
  explicit BoxKey(std::string_view material) {
    // Material beyond 32 bytes is cut and shorter material leaves zero bytes at the end. Of a
    // 36-character UUID the first 32 characters form the key. Changing this makes existing secrets
    // unreadable.
    std::memcpy(bytes.data(), material.data(), std::min(material.size(), kKeyLen));
  }
  ~BoxKey() { sodium_memzero(bytes.data(), bytes.size()); }
  BoxKey(const BoxKey&) = delete;
  BoxKey& operator=(const BoxKey&) = delete;
};

// Tries the current form, then the legacy one. A legacy box can begin with byte 1 by chance, so a
// failed first attempt must fall through; the box's authentication tag decides which reading is
// right. The current form needs at least 1 + 24 + 16 = 41 bytes.
std::optional<Bytes> open_with_key(const Bytes& in, const BoxKey& key) {
  if (in.size() >= kNonceLen + kMacLen + 1 && in[0] == kFormByte) {
    Bytes plain(in.size() - 1 - kNonceLen - kMacLen);
    if (crypto_secretbox_open_easy(plain.data(), in.data() + 1 + kNonceLen, in.size() - 1 - kNonceLen,
                                   in.data() + 1, key.bytes.data()) == 0)
      return plain;
  }
  // The legacy form: the whole input under a zero nonce.
  if (in.size() >= kMacLen) {
    std::array<std::uint8_t, kNonceLen> zero_nonce{};
    Bytes plain(in.size() - kMacLen);
    if (crypto_secretbox_open_easy(plain.data(), in.data(), in.size(), zero_nonce.data(), key.bytes.data()) == 0)
      return plain;
  }
  return std::nullopt;
}

Guarded<std::optional<std::string>>& machine_uid_cell() {
  // Allocated and never freed, so the cell stays usable while other statics are being destroyed at
  // exit.
  static auto& cell = *new Guarded<std::optional<std::string>>("machine uid lock is poisoned");
  return cell;
}

std::atomic<int>& uid_failure_logs() {
  static std::atomic<int>& n = *new std::atomic<int>(0);
  return n;
}

void set_machine_uid_once(const std::string& uid) {
  machine_uid_cell().with([&](std::optional<std::string>& cell) {
    // The first UUID stored wins; later reads cannot change the key material within a process.
    if (!cell) cell = uid;
  });
}

// Unicode scalar values; an invalid byte counts as one (it reads as U+FFFD).
std::size_t char_count(std::string_view text) {
  std::string fixed = utf8_lossy(text);
  // Continuation bytes look like 10xxxxxx, so counting the others counts characters: C3 A9 is two
  // bytes but one character.
  return static_cast<std::size_t>(
      std::count_if(fixed.begin(), fixed.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  // Rounded up so that the buffer is never too small: 4 characters reserve 6 bytes, of which
  // "QUJD" uses 3.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // A NULL end pointer makes the decoder refuse anything it does not consume.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_encode(const Bytes& bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}


bool looks_sealed(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("00")) return false;
  auto decoded = base64_decode(text.substr(2));
  // 16 bytes is a bare authentication tag, the shortest input open_with_key tries. The check looks
  // at shape only and does not prove that the text opens.
  return decoded && decoded->size() >= 16;
}

Result<std::string> query_platform_uuid() {
  auto result = platform::apple::tool_runner().run("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!result) return fail(result.error());
  std::string out = utf8_lossy(result->out);
  std::size_t pos = 0;
  // Walks the output line by line and stops at the first line that names the UUID. The value is
  // what follows the last '=', stripped of quotes and blanks at both ends; a line without '=' is
  // taken whole.
  while (pos <= out.size()) {
    std::size_t end = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      auto eq = line.rfind('=');
      std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
      auto trim = [](char c) { return c == '"' || std::isspace(static_cast<unsigned char>(c)); };
      while (!value.empty() && trim(value.front())) value.remove_prefix(1);
      while (!value.empty() && trim(value.back())) value.remove_suffix(1);
      return std::string(value);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return fail("No matching IOPlatformUUID in `ioreg -rd1 -c IOPlatformExpertDevice` command.");
}

int machine_uid_attempts(std::string_view user_name) {
  while (!user_name.empty() && user_name.back() == '\0') user_name.remove_suffix(1);
  return user_name == "root" ? 16 : 8;
}

namespace {

// Stops at the first success. Each failure is followed by a 50 ms pause, so 8 attempts add 400 ms
// to the tool's own run time and 16 add 800 ms.
void machine_uid_with_retries() {
  auto user = platform::user_by_uid(platform::real_uid());
  const int attempts = machine_uid_attempts(user ? user->name : "Unknown");
  for (int i = 0; i < attempts; ++i) {
    auto uid = query_platform_uuid();
    if (uid) {
      set_machine_uid_once(*uid);
      return;
    }
    LOG_ERROR("zvk_common", "Failed to get machine uid in macOS retry #{}: {}", i, uid.error().text());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// The first call in the process runs the retries while concurrent callers wait. If they all fail,
// each later call makes a single query until one succeeds. The public key is returned but not
// cached as the UID, so a UUID that becomes readable later takes over.
std::string machine_uid_bytes() {
  static std::once_flag once;
  std::call_once(once, machine_uid_with_retries);
  if (auto cached = machine_uid_cell().with([](const std::optional<std::string>& c) { return c; })) return *cached;
  auto uid = query_platform_uuid();
  if (uid) {
    set_machine_uid_once(*uid);
    return *uid;
  }
  auto& logged = uid_failure_logs();
  int n = logged.load();
  // A failed exchange reloads n, so the limit is tested again. Leaving the loop with n below 30
  // means this call claimed one log slot; the counter stops at 30.
  while (n < kMaxUidFailureLogs && !logged.compare_exchange_weak(n, n + 1)) {
  }
  if (n < kMaxUidFailureLogs) LOG_ERROR("zvk_common", "Failed to get machine uid: {}", uid.error().text());
  auto pair = config::device_key_pair();
  return std::string(pair.public_key.begin(), pair.public_key.end());
}

Bytes seal_secret_bytes(std::string_view plain) {
  ensure_sodium();
  BoxKey key(machine_uid_bytes());
  // Layout: form byte at 0, nonce at 1 to 24, tag and ciphertext from 25. A one-byte secret takes
  // 42 bytes.
  Bytes out(1 + kNonceLen + kMacLen + plain.size());
  out[0] = kFormByte;
  randombytes_buf(out.data() + 1, kNonceLen);
  crypto_secretbox_easy(out.data() + 1 + kNonceLen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        out.data() + 1, key.bytes.data());
  return out;
}

std::optional<Bytes> open_secret_bytes(const Bytes& sealed) {
  ensure_sodium();
  const std::string material = machine_uid_bytes();
  {
    BoxKey key(material);
    if (auto plain = open_with_key(sealed, key)) return plain;
  }
  // A secret sealed while the platform UUID was unreadable opens with the
  // device public key.
  auto public_key = config::KEY_PAIR_CACHE().with([](std::optional<config::KeyPair>& cache) -> std::optional<Bytes> {
    if (!cache) {
      config::Config file = config::load_main_config_file();
      // Without a stored secret key there is no device key pair to retry with, and the cache stays
      // empty.
      if (file.key_pair.secret_key.empty()) return std::nullopt;
      cache = file.key_pair;
    }
    return cache->public_key;
  });
  if (!public_key) return std::nullopt;
  // When the UID already fell back to the public key, the retry would repeat the attempt that just
  // failed.
  if (std::string_view(reinterpret_cast<const char*>(public_key->data()), public_key->size()) == material)
    return std::nullopt;
  BoxKey retry_key(std::string_view(reinterpret_cast<const char*>(public_key->data()), public_key->size()));
  return open_with_key(sealed, retry_key);
}

std::optional<Bytes> stored_secret_cipher(const Bytes& data, bool seal) {
  if (seal) return seal_secret_bytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return open_secret_bytes(data);
}

std::string seal_versioned_secret(std::string_view plain) {
  if (plain.empty()) return {};
  // Tested before the length limit, because a sealed text is longer than its secret and would
  // otherwise be refused.
  if (looks_sealed(plain)) {
    LOG_ERROR("zvk_common::password_security", "Duplicate encryption!");
    return std::string(plain);
  }
  if (char_count(plain) > kMaxPlainChars) return {};
  return "00" + base64_encode(seal_secret_bytes(plain));
}

Unsealed unseal_versioned_secret(std::string_view stored, std::string_view expected_version) {
  if (stored.size() > 2 && stored.starts_with("00")) {
    if (auto decoded = base64_decode(stored.substr(2))) {
      if (auto plain = open_secret_bytes(*decoded)) {
        std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        // The text was copied out above, so the decrypted buffer can be wiped before it is freed.
        sodium_memzero(plain->data(), plain->size());
        return {std::move(text), true, expected_version != "00"};
      }
    }
  }
  if (stored.empty()) return {"", false, false};
  // Plain text is marked for storing so that it gets sealed. Text that looks sealed but did not
  // open is not marked, which keeps it from being rewritten.
  return {std::string(stored), false, !looks_sealed(stored)};
}

// Sealing draws a new nonce each time, so an unchanged secret would get a different stored text on
// every save; returning the old text avoids that. A stored plain text is sealed even when it
// equals the new value.
std::string reseal_if_changed(std::string_view plain, std::string_view stored) {
  auto old = unseal_versioned_secret(stored, "00");
  bool same = old.was_sealed && old.text == plain;
  if (!old.text.empty()) sodium_memzero(old.text.data(), old.text.size());
  if (same) return std::string(stored);
  return seal_versioned_secret(plain);
}

}  // namespace zvk_common::password_security
