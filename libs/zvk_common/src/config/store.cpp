/*
 * Reads and writes two TOML records of settings, Config and Config2, kept in separate files. A
 * read goes through a size-bounded file read and the TOML parser into a typed record; the
 * process-wide cells are filled this way on first access, and sealed secrets are unsealed at that
 * point. A store runs the other way: it looks at the file it is about to replace, moves it aside
 * if it is no valid record, reseals secrets in a copy and replaces the file atomically. A failed
 * store sets a pending flag that the next successful one clears. The trusted-device fields of
 * Config2 are taken from the file at each store, so changes to them in the record passed to
 * store_config2 have no effect.
 */
#include "libs/zvk_common/src/config/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "libs/platform/posix/atomic_file.h"
#include "libs/platform/posix/fd.h"
#include "libs/platform/posix/os_error.h"
#include "libs/zvk_common/src/config/identity.h"
#include "libs/zvk_common/src/config/option_tables.h"
#include "libs/zvk_common/src/config/permanent_password/password.h"
#include "libs/zvk_common/src/config/toml_io.h"
#include "libs/zvk_common/src/config/toml_node.h"
#include "libs/zvk_common/src/locations/locations.h"
#include "libs/zvk_common/src/log/log.h"
#include "libs/zvk_common/src/log/throttle.h"
#include "libs/zvk_common/src/password_security/secrets.h"
#include "libs/zvk_common/src/base/utf8.h"

namespace zvk_common::config {

namespace {

constexpr const char* kTarget = "zvk_common::config";


// A missing key and a value of another type both give an empty string, so callers cannot tell the
// two apart.
std::string text_field(const toml::table& t, std::string_view key) {
  if (auto s = t[key].value<std::string>()) return *s;
  return {};
}

// A value outside the 32-bit range is read as 0 instead of being cut down: 3000000000 gives 0,
// where a plain cast would give a negative number.
std::int32_t int32_field(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n || !n->is_integer()) return 0;
  std::int64_t v = n->as_integer()->get();
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<std::int32_t>(v);
}

// One bad element rejects the whole array, so [1, 256] gives nullopt and not a single byte. An
// empty array is valid and gives empty Bytes.
std::optional<Bytes> byte_array(const toml::node& n) {
  const toml::array* a = n.as_array();
  if (!a) return std::nullopt;
  Bytes out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    if (!e.is_integer()) return std::nullopt;
    std::int64_t v = e.as_integer()->get();
    if (v < 0 || v > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// The order is secret key first, public key second, the same as config_to_toml writes it. Either
// both halves are taken or an empty pair is returned, so a half-read pair never reaches a record.
// The lengths of the keys are not checked here.
KeyPair key_pair_field(const toml::table& t) {
  const toml::array* a = t["key_pair"].as_array();
  if (!a || a->size() != 2) return {};
  auto sk = byte_array(*a->get(0));
  auto pk = byte_array(*a->get(1));
  if (!sk || !pk) return {};
  return KeyPair{std::move(*sk), std::move(*pk)};
}

// All or nothing: one entry of the wrong type yields an empty map, not a map without that entry.
// The type must match exactly, so in a map of bools the integer 1 also empties it.
template <class V, class Map>
Map map_field(const toml::table& t, std::string_view key) {
  const toml::table* sub = t[key].as_table();
  if (!sub) return {};
  Map out;
  for (const auto& [k, v] : *sub) {
    auto val = v.template value_exact<V>();
    if (!val) return {};
    out.emplace(std::string(k.str()), *val);
  }
  return out;
}

// toml::parse reports bad syntax by throwing; the exception ends here and becomes a value, so the
// readers below handle it like any other error.
std::expected<toml::table, TomlError> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(TomlError{fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line,
                                                 src.begin.column, e.description())});
  }
}

// This cannot fail: a missing or mistyped field takes its default, so any text that parses as TOML
// gives a Config. Secrets are left in the form the file holds; load_config_at_start deals with
// them.
Config config_from_table(const toml::table& t) {
  Config c;
  c.id = text_field(t, "id");
  c.enc_id = text_field(t, "enc_id");
  c.password = text_field(t, "password");
  c.salt = text_field(t, "salt");
  c.key_pair = key_pair_field(t);
  c.key_confirmed = t["key_confirmed"].value_exact<bool>().value_or(false);
  c.keys_confirmed = map_field<bool, std::unordered_map<std::string, bool>>(t, "keys_confirmed");
  return c;
}

// A small number handed out on a thread's first call, starting at 1, and kept for that thread's
// life. It is not the system's thread id.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

// Replaces the target's extension, so the temporary lies in the target's own directory and the
// final rename stays within one file system. For process 4242 and its first numbered thread,
// dir/a.toml gives dir/a.4242_ThreadId(1)_ followed by the nanoseconds since the epoch. The
// counter stands in for the time only when the clock is set before 1970.
std::string temp_path_for(const std::filesystem::path& target, std::uint64_t counter) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string stamp = nanos >= 0 ? std::to_string(nanos) : std::to_string(counter);
  std::string name = fmt::format("{}_ThreadId({})_{}", ::getpid(), thread_number(), stamp);
  std::filesystem::path p = target;
  p.replace_extension(name);
  return p.string();
}

RecordWriteError write_error(RecordWriteError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Whether memory holds a record that its file does not.
std::atomic<bool>& config_pending() {
  // Allocated once and never freed, so the flag can still be used while static objects are
  // destroyed at exit. The other process-wide cells here are held the same way.
  static auto& flag = *new std::atomic<bool>(false);
  return flag;
}
std::atomic<bool>& config2_pending() {
  static auto& flag = *new std::atomic<bool>(false);
  return flag;
}

// The stamp has fixed width (eight digits, a T, six digits), so comparing stamps as text orders
// them by time. It holds no dash, which keep_record_file_aside relies on to split off a copy's
// number.
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// Built member by member: g++ 12 at -O3 takes the empty IoError of a braced
// Parse failure for an uninitialised one.
RecordFileError parse_failure(TomlError error) {
  RecordFileError e{RecordFileError::Kind::Parse, IoError{}, TomlError{}};
  e.toml = std::move(error);
  return e;
}

// For a file whose content cannot be a record at all. The InvalidData kind makes store_config2
// move such a file aside instead of skipping the save, and the flag makes strict loads report an
// invalid file instead of an I/O error.
RecordFileError not_a_record(std::string text) {
  RecordFileError e{RecordFileError::Kind::Read, IoError{IoKind::InvalidData, std::move(text)}, {}};
  e.not_a_record = true;
  return e;
}

// The mask drops the file type bits: a regular file with st_mode 0100664 is shown as 0664.
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// Opening never waits (a FIFO would hold the caller, and everyone behind its
// lock, until a writer came) and never takes a terminal; what is not a
// regular file of bounded size is never read. The text goes into `text`
// (its storage reused), read in one call when the file keeps its size.
std::expected<void, RecordFileError> read_text_into(const std::string& path, bool owned, std::string& text) {
  text.clear();
  platform::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(RecordFileError{RecordFileError::Kind::Open, IoError::last_os_error(), {}});
  struct stat st{};
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(RecordFileError{RecordFileError::Kind::Read, IoError::last_os_error(), {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_record("not a regular file"));
  // 022 covers the write bits of group and others: 0644 passes, while 0664 leaves 020 and is
  // refused. A foreign owner is refused whatever the mode.
  if (owned && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    // Another user could have put anything there; what we stored is gone anyway.
    fd.reset();
    auto moved = keep_record_file_aside(path);
    LOG_WARN(kTarget, "Ignoring configuration file '{}' that another user can write: owner={}, mode={}; {}", path,
             st.st_uid, mode_text(st.st_mode),
             moved ? "moved aside to '" + *moved + "'" : "not moved aside: " + moved.error().text());
    // Reported as a missing file whether or not the move worked, so callers go on as if nothing
    // had been stored and the content is not used.
    return std::unexpected(
        RecordFileError{RecordFileError::Kind::Open, IoError{IoKind::NotFound, "moved aside"}, {}});
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordFileBytes)
    return std::unexpected(not_a_record("file is larger than 16 MiB"));
  // The descriptor stays non-blocking: a regular file reads the same either
  // way. One byte more than its size, so that a short read is the end.
  std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    const std::size_t at = text.size();
    ssize_t n = 0;
    // Lets read write straight into the string without filling the new part with zeros first. A
    // failed read returns -1, which is clamped to 0 so that the string falls back to its old
    // length; the retry after EINTR then continues at the same place.
    text.resize_and_overwrite(at + want, [&](char* buf, std::size_t) {
      n = ::read(fd.get(), buf + at, want);
      return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(RecordFileError{RecordFileError::Kind::Read, IoError::last_os_error(), {}});
    if (n == 0) break;
    // It may grow while we read it.
    if (text.size() > kMaxRecordFileBytes) return std::unexpected(not_a_record("file is larger than 16 MiB"));
    // Less than asked, with all that the file held when we looked: the end.
    if (static_cast<std::size_t>(n) < want && text.size() >= static_cast<std::size_t>(st.st_size)) break;
    want = 8192;
  }
  if (!is_valid_utf8(text))
    return std::unexpected(RecordFileError{
        RecordFileError::Kind::Read, IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"}, {}});
  return {};
}

std::expected<std::string, RecordFileError> read_text(const std::string& path, bool owned) {
  std::string text;
  if (auto r = read_text_into(path, owned, text); !r) return std::unexpected(std::move(r.error()));
  return text;
}

// Creates the missing directories of the record files' tree: the directory
// that holds them 0700, the ones above it 0755, never wider whatever the
// process's file-creation mask.
std::error_code create_record_directories(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Collected from the deepest directory upwards until one exists, then created in reverse,
  // parents first. With only /a present, /a/b/c gives the list /a/b/c, /a/b; then /a/b is made
  // with 0755 and /a/b/c with 0700. Directories that already exist keep their mode.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    missing.push_back(p);
    // The root is its own parent, so without this stop the loop would never end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = *it == dir ? 0700 : 0755;
    // EEXIST is accepted because another process may have created the directory since the check
    // above.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  return {};
}

std::string store_error_text(std::string_view suffix, const RecordWriteError& e) {
  return fmt::format("Failed to store {} config: {}", suffix, e.text());
}

// The entries of an unordered map in byte order of their keys, so that equal
// records give equal files.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
  // The pointers lead into the map itself, so the result is valid only while the map lives and is
  // not changed.
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// What the store of Config2 keeps from the file it replaces.
struct KeptFromFile {
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
  // This and the proxy password are held as the file has them; store_config2 passes them to
  // reseal_if_changed as the old values.
  std::string unlock_pin;
  std::optional<std::string> socks_password;
};

KeptFromFile kept_from(const Config2& c) {
  return {c.trusted_devices, c.trusted_devices_v2, c.unlock_pin,
          c.socks ? std::optional<std::string>(c.socks->password) : std::nullopt};
}

// The last Config2 text this process stored: a store that finds the file
// still holding exactly those bytes takes their fields without parsing the
// text again.
struct LastStored2 {
  std::string path;
  std::string text;
  KeptFromFile kept;
};
Guarded<LastStored2>& last_stored2() {
  static auto& cell = *new Guarded<LastStored2>("last stored Config2 lock is poisoned");
  return cell;
}

// The file is read in full each time; a match with the last stored text saves only the parsing. An
// edit made by another process changes the bytes and so is noticed.
std::expected<KeptFromFile, RecordFileError> read_kept_fields(const std::string& path) {
  auto text = read_owned_record_text(path);
  if (!text) return std::unexpected(text.error());
  // The match is copied out under the lock, and the lock is released before any parsing starts.
  auto cached = last_stored2().with([&](const LastStored2& last) -> std::optional<KeptFromFile> {
    if (last.path == path && last.text == *text) return last.kept;
    return std::nullopt;
  });
  if (cached) return std::move(*cached);
  auto c = parse_config2_toml(*text);
  if (!c) return std::unexpected(parse_failure(c.error()));
  return kept_from(*c);
}

}  // namespace

RwGuarded<Config>& SHARED_CONFIG() {
  // The first caller loads the file while others wait. That load may call store_config, so nothing
  // on that path may call SHARED_CONFIG again: re-entering the initialisation of a static is
  // undefined behaviour.
  static auto& cell = *new RwGuarded<Config>("SHARED_CONFIG lock is poisoned", load_config_at_start());
  return cell;
}

RwGuarded<Config2>& SHARED_CONFIG2() {
  // The hook is installed inside the initialiser, so no caller can get the cell and write to it
  // before the hook is in place. As with SHARED_CONFIG, the load must not come back here.
  static auto& cell = [] -> RwGuarded<Config2>& {
    auto& c = *new RwGuarded<Config2>("SHARED_CONFIG2 lock is poisoned", load_config2_at_start());
    // Option look-ups read a snapshot that every write keeps in step.
    c.set_write_hook(option_cell_hook_config2);
    return c;
  }();
  return cell;
}

std::string RecordFileError::text() const {
  switch (kind) {
    case Kind::Open: return "Failed to open file: " + io.text();
    case Kind::Read: return "Failed to read file: " + io.text();
    case Kind::Parse: return "Failed to parse file: " + toml.text();
  }
  return {};
}

// Accepts a file whatever its owner and mode, and leaves it where it is.
std::expected<std::string, RecordFileError> read_record_text(const std::string& path) {
  return read_text(path, false);
}

// This read can rename: a file that has another owner, or that group or others may write, is moved
// aside and then reported as not found.
std::expected<std::string, RecordFileError> read_owned_record_text(const std::string& path) {
  return read_text(path, true);
}

// Renames the file to a stamped .bad- name in the same directory and returns the new path. The
// steps work on a descriptor of the directory, so they stay in one directory even if its path is
// changed meanwhile.
Result<std::string> keep_record_file_aside(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string name = target.filename().string();
  // A bare file name has no parent path, and open would fail on an empty string, so the current
  // directory is named explicitly.
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  if (name.empty()) return fail("Failed to move '" + path + "' aside: no file name");
  platform::ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail("Failed to move '" + path + "' aside: " + platform::os_error_text(errno));

  // A directory is left where it is: the store then fails and says so.
  struct stat entry{};
  if (::fstatat(dir_fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("Failed to move '" + path + "' aside: " + platform::os_error_text(errno));
  if (S_ISDIR(entry.st_mode)) return fail("Failed to move '" + path + "' aside: it is a directory");

  // Only what is there itself is touched: a link keeps its target as it is.
  platform::ScopedFd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  // Closes the copy to other users as far as possible. Failure is ignored: a file that cannot be
  // opened or changed is still moved, with the mode it had.
  if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(file.get(), 0600);
  file.reset();

  const std::string prefix = name + ".bad-";
  // The copies already there, ordered oldest first by stamp, then by the
  // number that tells apart copies made within one second.
  using Copy = std::pair<std::string, std::uint64_t>;  // stamp, number
  // With S for a stamp, name.bad-S gives (S, 1) and name.bad-S-3 gives (S, 3). The number is
  // compared as a number, so copy 10 counts as newer than copy 9, which text order would reverse.
  auto copy_key = [&](std::string_view n) -> Copy {
    std::string_view rest = n.substr(prefix.size());
    std::uint64_t number = 1;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
      number = std::strtoull(std::string(rest.substr(dash + 1)).c_str(), nullptr, 10);
      rest = rest.substr(0, dash);
    }
    return {std::string(rest), number};
  };
  auto list_copies = [&] {
    std::vector<std::pair<Copy, std::string>> out;
    // closedir closes the descriptor it was given, and dir_fd is needed again afterwards, so the
    // listing runs on a duplicate. If the listing cannot be opened the result is empty: numbering
    // starts at 1 and nothing is deleted.
    if (int dup_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0); dup_fd >= 0) {
      if (DIR* d = ::fdopendir(dup_fd)) {
        ::rewinddir(d);  // the duplicate shares the position of an earlier listing
        while (dirent* e = ::readdir(d))
          if (std::string_view(e->d_name).starts_with(prefix)) out.emplace_back(copy_key(e->d_name), e->d_name);
        ::closedir(d);
      } else {
        ::close(dup_fd);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  const std::string stamp = utc_stamp();
  std::uint64_t number = 1;
  // Starts after the highest number already used for this second: with copies S and S-2 present,
  // the next one is S-3.
  for (const auto& [key, existing] : list_copies())
    if (key.first == stamp) number = std::max(number, key.second + 1);
  std::string moved;
  for (int attempt = 0; attempt < 20; ++attempt, ++number) {
    std::string candidate = prefix + stamp;
    if (number != 1) candidate.append("-").append(std::to_string(number));
    // RENAME_NOREPLACE makes the kernel refuse a name that is taken, so an earlier copy is never
    // overwritten. EEXIST means the name appeared since the listing, and the next number is tried,
    // up to 20 times; any other error ends the attempt at once.
    if (::renameat2(dir_fd.get(), name.c_str(), dir_fd.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
      moved = std::move(candidate);
      break;
    }
    if (errno != EEXIST) return fail("Failed to move '" + path + "' aside: " + platform::os_error_text(errno));
  }
  if (moved.empty()) return fail("Failed to move '" + path + "' aside: every name is taken");

  // The three newest stay.
  auto copies = list_copies();
  // The copies are sorted oldest first, so with five of them indexes 0 and 1 are deleted. Adding 3
  // on the left avoids size() - 3, which would wrap round to a huge value when there are fewer
  // than three.
  for (std::size_t i = 0; i + 3 < copies.size(); ++i) (void)::unlinkat(dir_fd.get(), copies[i].second.c_str(), 0);
  return (fs::path(dir) / moved).string();
}

std::expected<Config, RecordFileError> read_config_record(const std::string& path) {
  auto text = read_owned_record_text(path);
  if (!text) return std::unexpected(text.error());
  auto doc = parse_document(*text);
  if (!doc) return std::unexpected(parse_failure(doc.error()));
  return config_from_table(*doc);
}

// Most fields fall back to their defaults as in config_from_table, but a socks entry that is not a
// table rejects the whole record. Secrets are returned as stored.
std::expected<Config2, TomlError> parse_config2_toml(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(doc.error());
  const toml::table& t = *doc;
  Config2 c;
  c.rendezvous_server = text_field(t, "rendezvous_server");
  c.nat_type = int32_field(t, "nat_type");
  c.serial = int32_field(t, "serial");
  c.unlock_pin = text_field(t, "unlock_pin");
  c.trusted_devices = text_field(t, "trusted_devices");
  // Taken with whatever TOML type it has, so that the users of the record can judge it;
  // store_config2 drops it when it is not a string.
  if (const toml::node* v2 = t.get("trusted_devices_v2")) c.trusted_devices_v2 = toml_value_from_node(*v2);
  if (const toml::node* socks = t.get("socks")) {
    const toml::table* st = socks->as_table();
    if (!st) return std::unexpected(TomlError{"invalid type for key `socks`: expected struct Socks5Server"});
    c.socks = Socks5Server{text_field(*st, "proxy"), text_field(*st, "username"), text_field(*st, "password")};
  }
  c.options = map_field<std::string, StringMap>(t, "options");
  return c;
}

std::expected<Config2, RecordFileError> read_config2_file(const std::string& path) {
  auto text = read_owned_record_text(path);
  if (!text) return std::unexpected(text.error());
  auto c = parse_config2_toml(*text);
  if (!c) return std::unexpected(parse_failure(c.error()));
  return std::move(*c);
}

namespace {
// Bad content gives one fixed message without parser details; a failure to open or read keeps its
// own text.
Error strict_read_error(const RecordFileError& e) {
  if (e.kind == RecordFileError::Kind::Parse || e.not_a_record) return Error{"Invalid configuration file"};
  return Error{e.text()};
}
}  // namespace

// A missing file counts as an empty record, but any other failure is returned to the caller,
// whereas load_config2_at_start logs it and goes on with defaults. Secrets are not unsealed here.
Result<Config2> load_config2_file_strict(const std::string& path) {
  auto c = read_config2_file(path);
  if (c) return std::move(*c);
  if (c.error().not_found()) return Config2{};
  return std::unexpected(strict_read_error(c.error()));
}

namespace {
// The calling thread's last read of a Config2 file: its bytes and what they
// gave. `next` is the storage of the next read, swapped with `bytes` when the
// text changed, so neither is allocated again.
struct LastTrustRead {
  bool valid = false;
  std::string path;
  std::string bytes;
  // May hold an error too: a file that does not parse is remembered as such, and the same bytes
  // are refused again without a second parse.
  Result<Config2TrustFields> fields = Config2TrustFields{};
  std::string next;
};
}  // namespace

// Counts the parses made on this thread; a read answered from the remembered result does not raise
// it.
std::uint64_t& trust_field_parses() {
  thread_local std::uint64_t count = 0;
  return count;
}

Result<Config2TrustFields> load_config2_trust_fields_strict(const std::string& path) {
  thread_local LastTrustRead last;
  // Only `next` is overwritten here, so after a failed read the remembered bytes and fields still
  // belong together and can answer a later read.
  if (auto read = read_text_into(path, true, last.next); !read) {
    if (read.error().not_found()) return Config2TrustFields{};
    return std::unexpected(strict_read_error(read.error()));
  }
  if (last.valid && last.path == path && last.bytes == last.next) return last.fields;
  // Any difference parses afresh: the whole record, as a strict read would,
  // so a file that does not parse is refused whatever its trust fields.
  ++trust_field_parses();
  auto c = parse_config2_toml(last.next);
  Result<Config2TrustFields> fields =
      c ? Result<Config2TrustFields>(Config2TrustFields{std::move(c->trusted_devices), std::move(c->trusted_devices_v2)})
        : Result<Config2TrustFields>(std::unexpected(Error{"Invalid configuration file"}));
  // Comes after the parse because the parse reads from `next`. The old bytes move into `next`,
  // where only their storage matters: the next read clears it first.
  last.bytes.swap(last.next);
  last.path = path;
  last.fields = fields;
  last.valid = true;
  return fields;
}

// An unreadable file is logged and gives a default Config, just as a missing one does silently, so
// the caller cannot tell them apart.
Config load_main_config_file() {
  const std::string path = config_file_for_suffix("");
  Config c;
  if (auto r = read_config_record(path)) {
    c = std::move(*r);
  } else if (!r.error().not_found()) {
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", path, r.error().text());
  }
  if (log::level_enabled(log::Level::Trace)) LOG_TRACE(kTarget, "{}", config_debug_string(c));
  return c;
}

// Settles the ID in this order: a sealed enc_id wins over a plain id; a plain id is used only when
// enc_id is empty; otherwise a new one is generated. An enc_id that is set but does not unseal
// therefore leads to a new ID even if a plain id is there.
Config load_config_at_start() {
  Config c = load_main_config_file();
  if (auto ok = check_password_storage_form(c); !ok)
    LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}", ok.error().text());

  auto enc = unseal_versioned_secret(c.enc_id, "00");
  if (enc.was_sealed) {
    c.id = enc.text;
    if (enc.needs_store) store_config(c);
    return c;
  }
  if (c.enc_id.empty() && !c.id.empty()) {
    auto plain = unseal_versioned_secret(c.id, "00");
    if (!plain.was_sealed) {
      // Storing seals the plain ID into enc_id and leaves it out of the new file. The record
      // returned keeps it, since store_config works on a copy.
      store_config(c);
      return c;
    }
    c.id = plain.text;
  }
  LOG_WARN(kTarget, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto id = generate_device_id()) {
      c.id = *id;
      store_config(c);
      return c;
    }
    LOG_ERROR(kTarget, "Failed to generate new id");
  }
  // Reached when all three attempts failed: nothing is stored, and the record goes out with
  // whatever ID it had.
  return c;
}

Config2 load_config2_at_start() {
  const std::string path = config_file_for_suffix("2");
  Config2 c;
  if (auto r = read_config2_file(path)) {
    c = std::move(*r);
  } else if (!r.error().not_found()) {
    LOG_ERROR(kTarget, "Failed to load config '{}': {}", path, r.error().text());
  }
  bool needs_store = false;
  if (c.socks) {
    auto pw = unseal_versioned_secret(c.socks->password, "00");
    c.socks->password = std::move(pw.text);
    // Both secrets are unsealed before anything is written, so the file is stored at most once
    // even if both ask for it.
    needs_store |= pw.needs_store;
  }
  auto pin = unseal_versioned_secret(c.unlock_pin, "00");
  c.unlock_pin = std::move(pin.text);
  needs_store |= pin.needs_store;
  if (needs_store) store_config2(c);
  return c;
}

std::string config_to_toml(const Config& c) {
  TomlWriter w;
  if (!c.id.empty()) w.key_string("id", c.id);
  w.key_string("enc_id", c.enc_id);
  w.key_string("password", c.password);
  w.key_string("salt", c.salt);
  w.key_byte_arrays("key_pair", c.key_pair.secret_key, c.key_pair.public_key);
  w.key_bool("key_confirmed", c.key_confirmed);
  // Tables have to come last: in TOML, a key written after a table header belongs to that table,
  // so a plain field moved below this line would be read back as one of its entries.
  w.table("keys_confirmed");
  for (const auto* entry : sorted_entries(c.keys_confirmed)) w.key_bool(entry->first, entry->second);
  return std::move(w).finish();
}

std::string config2_to_toml(const Config2& c) {
  TomlWriter w;
  w.key_string("rendezvous_server", c.rendezvous_server);
  w.key_int("nat_type", c.nat_type);
  w.key_int("serial", c.serial);
  w.key_string("unlock_pin", c.unlock_pin);
  // Empty or absent optional fields are left out entirely; the parser gives the same empty values
  // for missing keys, so the record reads back unchanged.
  if (!c.trusted_devices.empty()) w.key_string("trusted_devices", c.trusted_devices);
  if (c.trusted_devices_v2) w.key_value("trusted_devices_v2", *c.trusted_devices_v2);
  if (c.socks) {
    w.table("socks");
    w.key_string("proxy", c.socks->proxy);
    w.key_string("username", c.socks->username);
    w.key_string("password", c.socks->password);
  }
  w.table("options");
  for (const auto* entry : sorted_entries(c.options)) w.key_string(entry->first, entry->second);
  return std::move(w).finish();
}

bool config_store_pending() { return config_pending().load(); }
bool config2_store_pending() { return config2_pending().load(); }

bool store_config(const Config& record) {
  const std::string path = config_file_for_suffix("");
  // What a file that does not read held is kept once before it is replaced.
  if (auto current = read_config_record(path); !current && current.error().invalid_file()) {
    if (auto moved = keep_record_file_aside(path); !moved) LOG_WARN(kTarget, "{}", moved.error().text());
  }
  // The changes below concern only the file's form of the record; the caller's record keeps its
  // plain ID and its password.
  Config copy = record;
  if (auto ok = check_password_storage_form(copy); !ok) {
    LOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}", ok.error().text());
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !stored_password_hash(copy.password)) {
    Config file = load_main_config_file();
    copy.password = reseal_if_changed(copy.password, file.password);
  }
  auto enc = unseal_versioned_secret(copy.enc_id, "00");
  // An enc_id that already unseals to the current ID is kept as it is; it is sealed anew only when
  // the ID differs or the old value does not unseal.
  if (!(enc.was_sealed && enc.text == copy.id)) copy.enc_id = seal_versioned_secret(copy.id);
  // config_to_toml skips an empty id, so the plain ID is not written to the file.
  copy.id.clear();
  if (auto w = write_record_file(path, config_to_toml(copy)); !w) {
    LOG_ERROR(kTarget, "{}", store_error_text("", w.error()));
    config_pending() = true;
    return false;
  }
  config_pending() = false;
  return true;
}

bool store_config2(const Config2& record) {
  // Static, so the 30 seconds are counted across calls, and each kind of message has its own
  // throttle: a flood of one does not hide another.
  static log::LogThrottle invalid_file_site{std::chrono::seconds(30)};
  static log::LogThrottle unreadable_site{std::chrono::seconds(30)};
  static log::LogThrottle grants_field_site{std::chrono::seconds(30)};

  Config2 copy = record;
  const std::string path = config_file_for_suffix("2");
  std::optional<KeptFromFile> file;
  auto read = read_kept_fields(path);
  if (read) {
    file = std::move(*read);
  } else if (read.error().not_found()) {
  } else if (read.error().kind == RecordFileError::Kind::Parse ||
             (read.error().kind == RecordFileError::Kind::Read && read.error().io.kind == IoKind::InvalidData)) {
    if (auto [emit, n] = invalid_file_site.tick(); emit)
      LOG_WARN(kTarget, "{}", log::with_count("Invalid configuration file; saving settings without trust credentials", n));
    if (auto moved = keep_record_file_aside(path); !moved) LOG_WARN(kTarget, "{}", moved.error().text());
  } else {
    // The file is there but could not be read, for example for lack of permission. Its trust
    // fields may be intact and cannot be carried over, so writing now would lose them; the save is
    // skipped and left pending.
    if (auto [emit, n] = unreadable_site.tick(); emit)
      LOG_ERROR(kTarget, "{}", log::with_count("Failed to read config2; skipping save: " + read.error().text(), n));
    config2_pending() = true;
    return false;
  }

  // Without a readable file both trust fields are emptied, whatever the record in memory holds.
  copy.trusted_devices = file ? file->trusted_devices : std::string();
  copy.trusted_devices_v2 = file ? file->trusted_devices_v2 : std::nullopt;
  if (copy.trusted_devices_v2 && !copy.trusted_devices_v2->is_string()) {
    if (auto [emit, n] = grants_field_site.tick(); emit)
      LOG_WARN(kTarget, "{}",
               log::with_count("Invalid trusted-device grants field; saving settings without V2 trust credentials", n));
    copy.trusted_devices_v2.reset();
  }
  if (copy.socks) {
    std::string old = file && file->socks_password ? *file->socks_password : std::string();
    copy.socks->password = reseal_if_changed(copy.socks->password, old);
  }
  copy.unlock_pin = reseal_if_changed(copy.unlock_pin, file ? file->unlock_pin : std::string());
  std::string text = config2_to_toml(copy);
  if (auto w = write_record_file(path, text); !w) {
    LOG_ERROR(kTarget, "{}", store_error_text("2", w.error()));
    config2_pending() = true;
    return false;
  }
  // Done only after the write succeeded, so the remembered text is what went into the file. The
  // fields come from `copy`, whose secrets have the form just written, as a parse of that text
  // would give.
  last_stored2().with([&](LastStored2& last) {
    last.path = path;
    last.text = std::move(text);
    last.kept = kept_from(copy);
  });
  config2_pending() = false;
  return true;
}

// Writes the record exactly as given: nothing is resealed or carried over from the old file, and
// the pending flag is not touched. last_stored2 needs no update either, as it is used only when
// the file's bytes match.
std::expected<void, RecordWriteError> write_config2_record(const std::string& path, const Config2& record) {
  return write_record_file(path, config2_to_toml(record));
}

// The view is copied when the serializer runs, which happens before this call returns, so the text
// need not outlive the call.
std::expected<void, RecordWriteError> write_record_file(const std::string& path, std::string_view text) {
  return write_record_file(path, [&]() -> Result<std::string> { return std::string(text); });
}

std::expected<void, RecordWriteError> write_record_file(const std::string& path, const RecordSerializer& serialize) {
  using Kind = RecordWriteError::Kind;
  namespace fs = std::filesystem;
  const fs::path target(path);
  // Refuses paths that name no file, such as an empty one, the root, or one ending in a slash.
  if (path.empty() || !target.has_filename() || target == target.root_path())
    return std::unexpected(write_error(
        Kind::BadDirectory, fmt::format("Failed to get parent directory of '{}': it is a root or prefix", path)));
  const fs::path dir = target.parent_path();
  // The parent is empty for a bare file name; the file then goes into the current directory and
  // there is nothing to create.
  if (!dir.empty()) {
    std::error_code ec = create_record_directories(dir);
    if (ec)
      return std::unexpected(write_error(Kind::DirectoryCreation, fmt::format("Failed to create directory '{}': {}",
                                                                              dir.string(), ec.message())));
  }
  // Runs before the temporary file is made, so a record that cannot be serialized leaves the
  // target untouched and no temporary behind. Directories created above do stay.
  auto text = serialize();
  if (!text) return std::unexpected(write_error(Kind::Serialize, "Failed to serialize record: " + text.error().text()));

  // Created exclusively with its final mode, so no other user ever opens it;
  // on any failure the temporary goes and the target keeps what it had.
  platform::AtomicWriteOptions options;
  options.temp_path = [&](std::uint64_t attempt) { return temp_path_for(target, attempt); };
  auto written = platform::write_file_atomically(path, *text, 0600, options);
  if (written) return {};
  const auto& e = written.error();
  switch (e.step) {
    case platform::AtomicWriteStep::Open:
      return std::unexpected(
          write_error(Kind::Open, fmt::format("Failed to open temporary file '{}': {}", e.temp_path, e.text())));
    case platform::AtomicWriteStep::SetMode:
      return std::unexpected(write_error(
          Kind::SetPermissions, fmt::format("Failed to set permissions of '{}': {}", e.temp_path, e.text())));
    case platform::AtomicWriteStep::Write:
      return std::unexpected(write_error(Kind::Write, fmt::format("Failed to write '{}': {}", e.temp_path, e.text())));
    case platform::AtomicWriteStep::Sync:
      return std::unexpected(write_error(Kind::Write, fmt::format("Failed to sync '{}': {}", e.temp_path, e.text())));
    case platform::AtomicWriteStep::Rename:
      // A failed rename leaves the switch for the return below, whose message names both paths.
      break;
  }
  return std::unexpected(
      write_error(Kind::Write, fmt::format("Failed to rename '{}' to '{}': {}", e.temp_path, path, e.text())));
}

std::string config_debug_string(const Config& c) {
  // Printed in place of the password, salt and key pair whatever they hold, so the text does not
  // even show whether they are set.
  constexpr const char* kMask = "<hidden>";
  std::map<std::string, bool> sorted(c.keys_confirmed.begin(), c.keys_confirmed.end());
  std::string keys;
  for (const auto& [k, v] : sorted) keys += fmt::format("{}\"{}\": {}", keys.empty() ? "" : ", ", k, v);
  // Doubled braces are how fmt prints a single one; the inner {{{}}} puts one pair of braces
  // around the list of keys.
  return fmt::format(
      "Config {{ id: \"{}\", enc_id: \"{}\", password: {}, salt: {}, key_pair: {}, key_confirmed: {}, "
      "keys_confirmed: {{{}}} }}",
      c.id, c.enc_id, kMask, kMask, kMask, c.key_confirmed, keys);
}

}  // namespace zvk_common::config
