#pragma once
// The shared records SHARED_CONFIG and SHARED_CONFIG2, their TOML files, the
// loads at first use, the stores, and the atomic record-file write.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/zvk_common/src/base/error.h"
#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

// The process-wide records; created on first use by load_config_at_start /
// load_config2_at_start (the initialiser never reaches its own cell).
RwGuarded<Config>& SHARED_CONFIG();
RwGuarded<Config2>& SHARED_CONFIG2();

struct TomlError {
  std::string message;
  const std::string& text() const { return message; }
};

// The failure of reading a record file.
struct RecordFileError {
  enum class Kind { Open, Read, Parse };
  Kind kind;
  IoError io;        // Open and Read
  TomlError toml;    // Parse
  // A Read failure because the path holds no regular file of at most
  // kMaxRecordFileBytes (a FIFO, a device, a directory, a huge file): it is
  // an invalid file like one that does not parse, and was never read.
  bool not_a_record = false;
  std::string text() const;
  bool not_found() const { return kind == Kind::Open && io.kind == IoKind::NotFound; }
  // The file is there but holds nothing usable: it does not parse, is not
  // UTF-8, or is not a record file at all.
  bool invalid_file() const {
    return kind == Kind::Parse || (kind == Kind::Read && io.kind == IoKind::InvalidData);
  }
};

// The largest record file that is read; anything bigger is an invalid file.
inline constexpr std::size_t kMaxRecordFileBytes = 16u << 20;

// The failure of write_record_file.
struct RecordWriteError {
  enum class Kind { BadDirectory, DirectoryCreation, Serialize, Open, SetPermissions, Write };
  Kind kind;
  std::string message;  // names the failed step and carries the cause
  const std::string& text() const { return message; }
};

// The one-time initialisers of the shared records (exposed for tests).
Config load_config_at_start();
Config2 load_config2_at_start();

// Reading rules of the record files.
std::expected<Config, RecordFileError> read_config_record(const std::string& path);
std::expected<Config2, TomlError> parse_config2_toml(std::string_view text);
std::expected<Config2, RecordFileError> read_config2_file(const std::string& path);
// Missing file -> default; Parse -> "Invalid configuration file"; other -> its text.
Result<Config2> load_config2_file_strict(const std::string& path);

// The trust fields of the Config2 file, with the outcomes of
// load_config2_file_strict. The file is read whole on every call (another
// process may have written it); when its bytes equal those of the calling
// thread's previous read, that read's fields are given without parsing.
struct Config2TrustFields {
  std::string trusted_devices;
  std::optional<TomlValue> trusted_devices_v2;
};
Result<Config2TrustFields> load_config2_trust_fields_strict(const std::string& path);
// How often the calling thread's trust-field reads parsed a file (for tests).
std::uint64_t& trust_field_parses();

// The whole file as UTF-8 text (invalid UTF-8 is a Read failure of kind
// InvalidData). Opening never blocks, and only a regular file of at most
// kMaxRecordFileBytes is read.
std::expected<std::string, RecordFileError> read_record_text(const std::string& path);

// read_record_text for the store's own record files: a file that another user
// owns or that group or others may write is not read but moved aside (with a
// warning) and reads as missing.
std::expected<std::string, RecordFileError> read_owned_record_text(const std::string& path);

// Moves a record file that cannot be used out of the way, to
// "<name>.bad-<UTC yyyymmddThhmmss>" beside it (mode 0600 when it is a regular
// file), keeping the three newest such files. Gives the new path.
Result<std::string> keep_record_file_aside(const std::string& path);

// The Config file, or the default record; never fails, never creates anything.
Config load_main_config_file();

// Writing rules: the pretty TOML text of a record.
std::string config_to_toml(const Config& c);
std::string config2_to_toml(const Config2& c);

// The stores log their failures; they give whether the file now holds the
// record. After a failure the record counts as unstored until a store of it
// succeeds, so that a replacement equal to memory still stores it.
bool store_config(const Config& record);
bool store_config2(const Config2& record);
bool config_store_pending();
bool config2_store_pending();
[[nodiscard]] std::expected<void, RecordWriteError> write_config2_record(const std::string& path, const Config2& record);

// The atomic write shared by every record file: temporary file beside the
// target (mode 0600, exclusive, no symlink following), written whole, flushed,
// renamed over the target; a failure leaves the target as it was and no
// temporary behind. The serialiser runs after the directory exists; its error
// text becomes a Serialize failure.
using RecordSerializer = std::function<Result<std::string>()>;
[[nodiscard]] std::expected<void, RecordWriteError> write_record_file(const std::string& path,
                                                                    const RecordSerializer& serialize);
[[nodiscard]] std::expected<void, RecordWriteError> write_record_file(const std::string& path, std::string_view text);

// Diagnostic form of Config, with password, salt and key pair masked.
std::string config_debug_string(const Config& c);

// Deep copies and releases (the records are values; these exist for callers
// that want the names).
inline Config clone_config_record(const Config& c) { return c; }
inline Config2 clone_config2_record(const Config2& c) { return c; }
inline StringMap clone_option_map(const StringMap& m) { return m; }

}  // namespace zvk_common::config
