/*
 * Models each file-system request as a plain struct and wraps them all in FS, whose variant holds
 * exactly one at a time. The structs own their strings and byte buffers, check nothing themselves
 * and compare member by member. Numbers and flags default to zero or false, so an omitted value
 * looks the same as an explicit zero. Code elsewhere relies on the order of the alternatives and
 * on the member names, so both are part of the format.
 */
#pragma once
// File-system requests carried by Data::FS: 18 variants in declaration order
// (the index of the std::variant alternative is the variant index).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zvk_common::ipc_data {

using Bytes = std::vector<std::uint8_t>;

// One entry of a write job's file list; JSON [name, size].
struct FsFileEntry {
  std::string name;
  // Unsigned 64-bit, so sizes of 4 GiB and more fit.
  std::uint64_t size = 0;
  bool operator==(const FsFileEntry&) const = default;
};

namespace fs {
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
// Has the same members as ReadEmptyDirs. Only the alternative held by FS tells the two requests
// apart, so the type must be chosen with care.
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
// total_size is stored on its own and does not follow changes to files, so whoever fills the
// request sets both.
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::vector<FsFileEntry> files;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  Bytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
// file_size and last_modified have the same type and sit side by side, so swapping them in a
// positional initializer still compiles.
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {
  Bytes bytes;  // JSON: the payload itself is the byte array
  bool operator==(const SendConfirm&) const = default;
};
// Starts with id, whereas RemoveFile and CreateDir start with path. Positional initializers must
// follow each struct's own order.
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs

// A default-constructed FS is not empty: it holds a ReadEmptyDirs with an empty dir, the first
// alternative.
struct FS {
  // Position is meaning here: SendConfirm is index 12 and must stay at position 12 of
  // kFsVariantNames too. Inserting or reordering an alternative shifts the names of those after
  // it.
  std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir,
               fs::NewWrite, fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError,
               fs::WriteOffset, fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile,
               fs::CancelRead, fs::SendConfirmForRead, fs::ReadAllFiles>
      value;
  // Two requests are equal only if they hold the same alternative and its members match.
  bool operator==(const FS&) const = default;
};

// Written by hand, not computed from the variant, so it has to change along with the list above.
inline constexpr std::size_t kFsVariantCount = 18;

// "ReadEmptyDirs" ... "ReadAllFiles"; empty for an index beyond the list.
std::string_view fs_variant_name(std::size_t index);

}  // namespace zvk_common::ipc_data
