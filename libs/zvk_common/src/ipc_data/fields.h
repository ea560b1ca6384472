/*
 * Ties the text name of each record member to a pointer to that member, so code can loop over a
 * table instead of handling every struct by hand. ZVK_F builds one Field, a Fields array collects
 * them for one record type, field_names strips a table down to its names, and fs_fields picks the
 * table for an FS struct from its type. Everything is constexpr and read-only, so there is no
 * start-up order to respect. The tables are not derived from the structs: a member added to a
 * struct stays unknown to them until it is listed here.
 */
#pragma once
// Internal to the codec: member tables of the strict records (the record
// variants of Data, the struct variants of FS, Resolution). One table serves
// both the reader and the writer, so both keep the same names and order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/zvk_common/src/ipc_data/data.h"

namespace zvk_common::ipc_data::detail {

// The alternative held by the variant records the member's type, so a visitor can choose the right
// conversion at compile time and reach the value with record.*ptr. A member whose type is not
// among these alternatives does not compile in a table. Supporting a new type means adding an
// alternative, and a visitor must then accept it too.
template <class R>
using FieldPtr =
    std::variant<std::int32_t R::*, std::uint32_t R::*, std::uint64_t R::*, bool R::*,
                 std::string R::*, Bytes R::*, std::vector<FsFileEntry> R::*, BytesResult R::*>;

// One table row. R is part of the type, so rows of different records cannot be mixed in one table.
template <class R>
struct Field {
  // Does not own its text. ZVK_F fills it from a string literal, which lives for the whole
  // program, and a row built by other means must give the same guarantee.
  std::string_view name;
  // Holds no object, only the position of the member within R. The caller supplies the record to
  // read from or write to.
  FieldPtr<R> ptr;
};

// N is written by hand for each table and must equal the number of rows. Too many rows fail to
// compile, but too few are accepted: the rest are value-initialized to an empty name and a null
// std::int32_t member pointer, which must not be dereferenced.
template <class R, std::size_t N>
using Fields = std::array<Field<R>, N>;

// Keeps the table order, so position i in the result names the same member as f[i]. For
// kWriteDoneFields it yields {"id", "file_num"}. R and N are both deduced from the argument.
template <class R, std::size_t N>
constexpr std::array<std::string_view, N> field_names(const Fields<R, N>& f) {
  // The braces initialize every element, which a constexpr function needs before C++20.
  std::array<std::string_view, N> out{};
  // Copies only the view, not the characters, so the result stays valid after f is gone as long as
  // the named literals exist.
  for (std::size_t i = 0; i < N; ++i) out[i] = f[i].name;
  return out;
}

// Stringizes the member, so the C++ identifier is also the external name: ZVK_F(fs::Rename,
// new_name) gives {"new_name", &fs::Rename::new_name}. Renaming a struct member therefore changes
// the JSON key as well. The macro is undefined after the last table to keep it out of including
// files.
#define ZVK_F(R, m) Field<R>{#m, &R::m}

// The longest table, with 19 rows. Rows run left to right and then down, so is_file_transfer is
// second and is_view_camera third.
inline constexpr Fields<data::Login, 19> kLoginFields = {
    ZVK_F(data::Login, id),         ZVK_F(data::Login, is_file_transfer),
    ZVK_F(data::Login, is_view_camera), ZVK_F(data::Login, is_terminal),
    ZVK_F(data::Login, peer_id),    ZVK_F(data::Login, name),
    ZVK_F(data::Login, avatar),     ZVK_F(data::Login, authorized),
    ZVK_F(data::Login, port_forward), ZVK_F(data::Login, keyboard),
    ZVK_F(data::Login, clipboard),  ZVK_F(data::Login, audio),
    ZVK_F(data::Login, file),       ZVK_F(data::Login, file_transfer_enabled),
    ZVK_F(data::Login, restart),    ZVK_F(data::Login, recording),
    ZVK_F(data::Login, block_input), ZVK_F(data::Login, privacy_mode),
    ZVK_F(data::Login, from_switch)};
inline constexpr Fields<data::ChatMessage, 1> kChatMessageFields = {ZVK_F(data::ChatMessage, text)};
inline constexpr Fields<data::SwitchPermission, 2> kSwitchPermissionFields = {
    ZVK_F(data::SwitchPermission, name), ZVK_F(data::SwitchPermission, enabled)};
inline constexpr Fields<data::ReadJobInitResult, 5> kReadJobInitResultFields = {
    ZVK_F(data::ReadJobInitResult, id), ZVK_F(data::ReadJobInitResult, file_num),
    ZVK_F(data::ReadJobInitResult, include_hidden), ZVK_F(data::ReadJobInitResult, conn_id),
    ZVK_F(data::ReadJobInitResult, result)};
// `data` is not part of the JSON form.
inline constexpr Fields<data::FileBlockFromCM, 4> kFileBlockFromCMFields = {
    ZVK_F(data::FileBlockFromCM, id), ZVK_F(data::FileBlockFromCM, file_num),
    ZVK_F(data::FileBlockFromCM, compressed), ZVK_F(data::FileBlockFromCM, conn_id)};
inline constexpr Fields<data::FileReadDone, 3> kFileReadDoneFields = {
    ZVK_F(data::FileReadDone, id), ZVK_F(data::FileReadDone, file_num),
    ZVK_F(data::FileReadDone, conn_id)};
inline constexpr Fields<data::FileReadError, 4> kFileReadErrorFields = {
    ZVK_F(data::FileReadError, id), ZVK_F(data::FileReadError, file_num),
    ZVK_F(data::FileReadError, err), ZVK_F(data::FileReadError, conn_id)};
// Here last_modified comes before file_size, while kCheckDigestFields has them the other way
// round. Each table follows its own record, so do not copy the order from one to the other.
inline constexpr Fields<data::FileDigestFromCM, 6> kFileDigestFromCMFields = {
    ZVK_F(data::FileDigestFromCM, id),        ZVK_F(data::FileDigestFromCM, file_num),
    ZVK_F(data::FileDigestFromCM, last_modified), ZVK_F(data::FileDigestFromCM, file_size),
    ZVK_F(data::FileDigestFromCM, is_resume), ZVK_F(data::FileDigestFromCM, conn_id)};
inline constexpr Fields<data::AllFilesResult, 4> kAllFilesResultFields = {
    ZVK_F(data::AllFilesResult, id), ZVK_F(data::AllFilesResult, conn_id),
    ZVK_F(data::AllFilesResult, path), ZVK_F(data::AllFilesResult, result)};

// Ordered by axis, both x bounds and then both y bounds, not by corner. This matches the
// declaration order of control::Resolution.
inline constexpr Fields<control::Resolution, 4> kResolutionFields = {
    ZVK_F(control::Resolution, minx), ZVK_F(control::Resolution, maxx),
    ZVK_F(control::Resolution, miny), ZVK_F(control::Resolution, maxy)};

inline constexpr Fields<fs::ReadEmptyDirs, 2> kReadEmptyDirsFields = {
    ZVK_F(fs::ReadEmptyDirs, dir), ZVK_F(fs::ReadEmptyDirs, include_hidden)};
// Same names and order as kReadEmptyDirsFields, yet it cannot share that table, because a pointer
// to a member of one struct does not apply to the other.
inline constexpr Fields<fs::ReadDir, 2> kReadDirFields = {ZVK_F(fs::ReadDir, dir),
                                                          ZVK_F(fs::ReadDir, include_hidden)};
inline constexpr Fields<fs::RemoveDir, 3> kRemoveDirFields = {
    ZVK_F(fs::RemoveDir, path), ZVK_F(fs::RemoveDir, id), ZVK_F(fs::RemoveDir, recursive)};
inline constexpr Fields<fs::RemoveFile, 3> kRemoveFileFields = {
    ZVK_F(fs::RemoveFile, path), ZVK_F(fs::RemoveFile, id), ZVK_F(fs::RemoveFile, file_num)};
inline constexpr Fields<fs::CreateDir, 2> kCreateDirFields = {ZVK_F(fs::CreateDir, path),
                                                              ZVK_F(fs::CreateDir, id)};
// The files row uses the std::vector<FsFileEntry> alternative of FieldPtr, so its entries are
// handled as a list within the record and have no table of their own.
inline constexpr Fields<fs::NewWrite, 7> kNewWriteFields = {
    ZVK_F(fs::NewWrite, path),  ZVK_F(fs::NewWrite, id),
    ZVK_F(fs::NewWrite, file_num), ZVK_F(fs::NewWrite, files),
    ZVK_F(fs::NewWrite, overwrite_detection), ZVK_F(fs::NewWrite, total_size),
    ZVK_F(fs::NewWrite, conn_id)};
inline constexpr Fields<fs::CancelWrite, 1> kCancelWriteFields = {ZVK_F(fs::CancelWrite, id)};
// Unlike kFileBlockFromCMFields, this table lists data, so the block's bytes are part of the
// record itself.
inline constexpr Fields<fs::WriteBlock, 4> kWriteBlockFields = {
    ZVK_F(fs::WriteBlock, id), ZVK_F(fs::WriteBlock, file_num), ZVK_F(fs::WriteBlock, data),
    ZVK_F(fs::WriteBlock, compressed)};
inline constexpr Fields<fs::WriteDone, 2> kWriteDoneFields = {ZVK_F(fs::WriteDone, id),
                                                              ZVK_F(fs::WriteDone, file_num)};
inline constexpr Fields<fs::WriteError, 3> kWriteErrorFields = {
    ZVK_F(fs::WriteError, id), ZVK_F(fs::WriteError, file_num), ZVK_F(fs::WriteError, err)};
inline constexpr Fields<fs::WriteOffset, 3> kWriteOffsetFields = {
    ZVK_F(fs::WriteOffset, id), ZVK_F(fs::WriteOffset, file_num),
    ZVK_F(fs::WriteOffset, offset_blk)};
inline constexpr Fields<fs::CheckDigest, 6> kCheckDigestFields = {
    ZVK_F(fs::CheckDigest, id),        ZVK_F(fs::CheckDigest, file_num),
    ZVK_F(fs::CheckDigest, file_size), ZVK_F(fs::CheckDigest, last_modified),
    ZVK_F(fs::CheckDigest, is_upload), ZVK_F(fs::CheckDigest, is_resume)};
inline constexpr Fields<fs::Rename, 3> kRenameFields = {
    ZVK_F(fs::Rename, id), ZVK_F(fs::Rename, path), ZVK_F(fs::Rename, new_name)};
inline constexpr Fields<fs::ReadFile, 6> kReadFileFields = {
    ZVK_F(fs::ReadFile, path),    ZVK_F(fs::ReadFile, id),
    ZVK_F(fs::ReadFile, file_num), ZVK_F(fs::ReadFile, include_hidden),
    ZVK_F(fs::ReadFile, conn_id), ZVK_F(fs::ReadFile, overwrite_detection)};
inline constexpr Fields<fs::CancelRead, 2> kCancelReadFields = {ZVK_F(fs::CancelRead, id),
                                                                ZVK_F(fs::CancelRead, conn_id)};
inline constexpr Fields<fs::SendConfirmForRead, 5> kSendConfirmForReadFields = {
    ZVK_F(fs::SendConfirmForRead, id), ZVK_F(fs::SendConfirmForRead, file_num),
    ZVK_F(fs::SendConfirmForRead, skip), ZVK_F(fs::SendConfirmForRead, offset_blk),
    ZVK_F(fs::SendConfirmForRead, conn_id)};
inline constexpr Fields<fs::ReadAllFiles, 4> kReadAllFilesFields = {
    ZVK_F(fs::ReadAllFiles, path), ZVK_F(fs::ReadAllFiles, id),
    ZVK_F(fs::ReadAllFiles, include_hidden), ZVK_F(fs::ReadAllFiles, conn_id)};

#undef ZVK_F

// The member table of each FS struct variant by type.
template <class R>
constexpr const auto& fs_fields();
// The return type is auto because each table has its own N and thus its own type. Returning a
// reference avoids copying the array. The primary template has no body, so a type without a
// specialization fails to compile when called. fs::SendConfirm is such a type, since its payload
// is a bare byte array, and generic code over all FS alternatives must branch around it at compile
// time.
template <> constexpr const auto& fs_fields<fs::ReadEmptyDirs>() { return kReadEmptyDirsFields; }
template <> constexpr const auto& fs_fields<fs::ReadDir>() { return kReadDirFields; }
template <> constexpr const auto& fs_fields<fs::RemoveDir>() { return kRemoveDirFields; }
template <> constexpr const auto& fs_fields<fs::RemoveFile>() { return kRemoveFileFields; }
template <> constexpr const auto& fs_fields<fs::CreateDir>() { return kCreateDirFields; }
template <> constexpr const auto& fs_fields<fs::NewWrite>() { return kNewWriteFields; }
template <> constexpr const auto& fs_fields<fs::CancelWrite>() { return kCancelWriteFields; }
template <> constexpr const auto& fs_fields<fs::WriteBlock>() { return kWriteBlockFields; }
template <> constexpr const auto& fs_fields<fs::WriteDone>() { return kWriteDoneFields; }
template <> constexpr const auto& fs_fields<fs::WriteError>() { return kWriteErrorFields; }
template <> constexpr const auto& fs_fields<fs::WriteOffset>() { return kWriteOffsetFields; }
template <> constexpr const auto& fs_fields<fs::CheckDigest>() { return kCheckDigestFields; }
template <> constexpr const auto& fs_fields<fs::Rename>() { return kRenameFields; }
template <> constexpr const auto& fs_fields<fs::ReadFile>() { return kReadFileFields; }
template <> constexpr const auto& fs_fields<fs::CancelRead>() { return kCancelReadFields; }
template <> constexpr const auto& fs_fields<fs::SendConfirmForRead>() { return kSendConfirmForReadFields; }
// A new FS struct variant needs its own line here as well as a table above.
template <> constexpr const auto& fs_fields<fs::ReadAllFiles>() { return kReadAllFilesFields; }

}  // namespace zvk_common::ipc_data::detail
