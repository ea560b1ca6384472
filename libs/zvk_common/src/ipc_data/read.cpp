// Reading Data from the text of one frame. Payloads whose tag came first are
// read straight from the text; a payload that came before its tag is held as
// a BufferedValue and read from there by the same template.

#include <utility>

#include "libs/zvk_common/src/ipc_data/config_json.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/fields.h"
#include "libs/zvk_common/src/ipc_data/names.h"
#include "libs/zvk_common/src/ipc_data/source.h"

namespace zvk_common::ipc_data {

namespace detail {
namespace {

using DataVariant = decltype(Data::value);

// V(std::in_place_index<I>) needs its index at compile time, so the pack expands into a table with
// one maker per alternative and the run-time index picks from it. Each alternative is built
// without arguments and so must be default constructible.
template <class V, std::size_t... I>
V default_alternative(std::size_t index, std::index_sequence<I...>) {
  using Make = V (*)();
  static constexpr Make kMake[] = {[]() -> V { return V(std::in_place_index<I>); }...};
  // The lookup has no bounds check: index must be below the number of alternatives in V. Callers
  // pass indexes that belong to the name table read with the same type.
  return kMake[index]();
}

// Spares callers the index sequence: they name the variant type, and the sequence 0 to size - 1 is
// derived from it here.
template <class V>
V default_alternative(std::size_t index) {
  return default_alternative<V>(index, std::make_index_sequence<std::variant_size_v<V>>{});
}

// ---- strict records -------------------------------------------------------

template <class S>
Result<std::vector<FsFileEntry>> read_file_list(S& s) {
  // The kind is looked at before begin_array, so that a value of another type is reported with the
  // expected "a sequence".
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Array) return std::unexpected(invalid_type(s, "a sequence"));
  ZVK_TRY(s.begin_array());
  std::vector<FsFileEntry> out;
  // Declared outside the loop because one flag serves every next_element call of this list.
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(more, s.next_element(first));
    // The one successful way out of the loop. An empty array takes it on the first pass and gives
    // an empty vector.
    if (!more) return out;
    // Each entry is a two-element array [name, size] and gets a fresh Tuple. The calls must follow
    // the order of the data: begin, then each position announced before its value is read, then
    // end.
    Tuple t{2, "a tuple of size 2"};
    ZVK_TRY(tuple_begin(s, t));
    ZVK_TRY(tuple_element(s, t, 0));
    ZVK_TRY_ASSIGN(name, read_text(s));
    ZVK_TRY(tuple_element(s, t, 1));
    ZVK_TRY_ASSIGN(size, read_int<std::uint64_t>(s, "u64"));
    ZVK_TRY(tuple_end(s, t));
    out.push_back(FsFileEntry{std::move(name), size});
  }
}

// `data` of WriteBlock: a byte array, or a string whose UTF-8 bytes it is.
template <class S>
Result<Bytes> read_block_data(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::String) {
    ZVK_TRY_ASSIGN(v, s.string());
    // The text is copied byte by byte, not character by character: "é" becomes the two bytes 0xC3
    // and 0xA9.
    return Bytes(v.begin(), v.end());
  }
  // Tested here rather than left to read_bytes, so that the message names a byte array for
  // whatever is neither a string nor an array.
  if (k != Kind::Array) return std::unexpected(invalid_type(s, "a byte array"));
  return read_bytes(s);
}

// {"Ok": bytes} or {"Err": text}.
template <class S>
Result<BytesResult> read_bytes_result(S& s) {
  // The arguments of read_external set the pattern for the other externally tagged types below: a
  // predicate telling which indexes carry a payload, a maker for names without one, and a reader
  // for names with one. Both names here carry a payload, so the maker merely completes the call.
  return read_external<BytesResult>(
      s, kResultNames, "Result", [](std::size_t) { return true; },
      [](std::size_t) { return BytesResult{}; },
      [](auto& x, std::size_t i) -> Result<BytesResult> {
        if (i == 0) {
          ZVK_TRY_ASSIGN(b, read_bytes(x));
          return BytesResult(std::move(b));
        }
        ZVK_TRY_ASSIGN(t, read_text(x));
        // An "Err" text is a value that was read successfully. The std::unexpected goes inside the
        // BytesResult, while the surrounding Result still reports success; a malformed payload
        // would instead fail that outer Result.
        return BytesResult(std::unexpected(std::move(t)));
      });
}

// g++ 12 follows the constant member tables into the branches of the visit
// that the table never takes and warns about stores beyond small records.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <class S, class R>
Result<void> read_field(S& s, R& r, const FieldPtr<R>& ptr) {
  // The pointer variant says at run time which member to fill, and the visit turns that back into
  // a static type M. The type alone selects the reader, so two members of the same type in any
  // record are parsed alike.
  return std::visit(
      [&](auto m) -> Result<void> {
        using M = std::remove_reference_t<decltype(r.*m)>;
        if constexpr (std::is_same_v<M, std::int32_t>) {
          ZVK_TRY_ASSIGN(v, read_int<std::int32_t>(s, "i32"));
          r.*m = v;
        } else if constexpr (std::is_same_v<M, std::uint32_t>) {
          ZVK_TRY_ASSIGN(v, read_int<std::uint32_t>(s, "u32"));
          r.*m = v;
        } else if constexpr (std::is_same_v<M, std::uint64_t>) {
          ZVK_TRY_ASSIGN(v, read_int<std::uint64_t>(s, "u64"));
          r.*m = v;
        } else if constexpr (std::is_same_v<M, bool>) {
          ZVK_TRY_ASSIGN(v, read_flag(s));
          r.*m = v;
        } else if constexpr (std::is_same_v<M, std::string>) {
          ZVK_TRY_ASSIGN(v, read_text(s));
          r.*m = std::move(v);
        } else if constexpr (std::is_same_v<M, Bytes>) {
          // Because the choice goes by type, each Bytes member of a record accepts both an array
          // of numbers and a string, as read_block_data does.
          ZVK_TRY_ASSIGN(v, read_block_data(s));
          r.*m = std::move(v);
        } else if constexpr (std::is_same_v<M, std::vector<FsFileEntry>>) {
          ZVK_TRY_ASSIGN(v, read_file_list(s));
          r.*m = std::move(v);
        } else {
          // This branch takes whatever type is not listed above, which fits BytesResult. A record
          // with a new member type needs its own branch before this one.
          ZVK_TRY_ASSIGN(v, read_bytes_result(s));
          r.*m = std::move(v);
        }
        return {};
      },
      ptr);
}
#pragma GCC diagnostic pop

// Ties a field table to a record: the table supplies both the names to match and the members to
// fill. The expected text is handed to the record reader to describe the type.
template <class R, std::size_t N, class S>
Result<R> read_fields(S& s, const Fields<R, N>& fields, std::string_view expected) {
  // The names keep the order of the table, so the index that comes back for a name is also the
  // index of its member pointer in fields.
  std::array<std::string_view, N> names = field_names(fields);
  // Value-initialised, so that numbers and flags start from zero and false instead of
  // indeterminate values while the members are filled one at a time.
  R r{};
  // The callback takes its source as a parameter and must read from x, not from the captured s,
  // because the record reader decides which source it hands over.
  ZVK_TRY(read_strict_record(s, names, expected,
                             [&](auto& x, std::size_t i) { return read_field(x, r, fields[i].ptr); }));
  return r;
}

// ---- input requests -------------------------------------------------------

// The number of Unicode scalar values in valid UTF-8, and the first one.
std::size_t count_chars(std::string_view t, char32_t& first) {
  // For empty text the loop does not run: the result is 0 and first keeps the value the caller
  // gave it.
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // The lead byte gives the length of the whole sequence. For example 0xE2 has the top bits
    // 1110, so 0xE2 & 0xF0 is 0xE0 and the length is 3. Valid input matters here, since a stray
    // continuation byte would be counted as a two to four byte sequence or so by these tests.
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (n == 0) {
      // The mask drops the length bits of the lead byte, and each following byte adds six bits.
      // For "é", 0xC3 & 0x1F is 3, and (3 << 6) | (0xA9 & 0x3F) is 0xE9.
      char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      // The second condition keeps the loop inside the text even if the lead byte promises more
      // bytes than are left.
      for (std::size_t k = 1; k < len && i + k < t.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
      first = cp;
    }
    i += len;
    ++n;
  }
  return n;
}

template <class S>
Result<InputKey> read_input_key(S& s) {
  // Indexes 0 to 79 are keys known by name alone, and their cast needs InputKeyKind to be in the
  // same order as kInputKeyNames. Indexes 80 and 81 carry a payload, a character and a numeric
  // code.
  return read_external<InputKey>(
      s, kInputKeyNames, "InputKey", [](std::size_t i) { return i >= 80; },
      [](std::size_t i) { return InputKey::named(static_cast<InputKeyKind>(i)); },
      [](auto& x, std::size_t i) -> Result<InputKey> {
        if (i == 80) {
          ZVK_TRY_ASSIGN(k, x.kind());
          // Checked before string() so that a number or an object is reported as a wrong type,
          // separately from a string of the wrong length below.
          if (k != Kind::String) return std::unexpected(invalid_type(x, "a character"));
          ZVK_TRY_ASSIGN(t, x.string());
          char32_t c = 0;
          // Characters are counted, not bytes: the three bytes of "€" pass as one, while "" counts
          // 0 and "ab" counts 2 and both are refused. A letter followed by a combining mark counts
          // 2 as well.
          if (count_chars(t, c) != 1)
            // The text is typed input: it stays out of the message.
            return std::unexpected(x.place(Error{
                ErrorKind::InvalidValue,
                fmt::format("invalid value: a string of {} characters, expected a character",
                            count_chars(t, c)),
                0, 0}));
          return InputKey::character(c);
        }
        // Index 81 is what remains. Reading as u16 limits the code to 0 to 65535.
        ZVK_TRY_ASSIGN(code, read_int<std::uint16_t>(x, "u16"));
        return InputKey::raw_code(code);
      });
}

template <class S>
Result<PointerButton> read_pointer_button(S& s) {
  // No button carries a payload, so the value comes from casting the index, which needs the
  // enumerators to follow kPointerButtonNames. The last callback completes the call, and its Left
  // has no meaning of its own.
  return read_external<PointerButton>(
      s, kPointerButtonNames, "PointerButton", [](std::size_t) { return false; },
      [](std::size_t i) { return static_cast<PointerButton>(i); },
      [](auto&, std::size_t) -> Result<PointerButton> { return PointerButton::Left; });
}

template <class S>
Result<std::pair<std::int32_t, std::int32_t>> read_i32_pair(S& s) {
  // Both numbers are required, in array order; the caller decides what first and second stand for.
  Tuple t{2, "a tuple of size 2"};
  ZVK_TRY(tuple_begin(s, t));
  ZVK_TRY(tuple_element(s, t, 0));
  ZVK_TRY_ASSIGN(a, read_int<std::int32_t>(s, "i32"));
  ZVK_TRY(tuple_element(s, t, 1));
  ZVK_TRY_ASSIGN(b, read_int<std::int32_t>(s, "i32"));
  ZVK_TRY(tuple_end(s, t));
  return std::pair{a, b};
}

// For types in which each variant needs its "c". It captures nothing, which lets it convert to the
// plain function pointer that absent_if takes.
constexpr auto kNoAbsent = [](std::size_t) { return false; };

// Makes the callback that read_adjacent uses when "c" is missing. An empty optional means that the
// variant cannot do without its payload; otherwise the result is a T holding alternative i in its
// default state. T needs a member named value that is a variant.
template <class T>
auto absent_if(bool (*allowed)(std::size_t)) {
  // The pointer is captured by value, so the returned lambda stays valid after this call has
  // ended.
  return [allowed](std::size_t i) -> std::optional<T> {
    if (!allowed(i)) return std::nullopt;
    return T{default_alternative<decltype(T::value)>(i)};
  };
}

template <class S>
Result<DataKeyboard> read_keyboard(S& s) {
  // The index is the position of the tag in kKeyboardNames. Index 0 takes text, and the others
  // share one payload type, a key, which is therefore read once before the switch wraps it.
  return read_adjacent<DataKeyboard>(
      s, kKeyboardNames, "DataKeyboard",
      [](auto& x, std::size_t i) -> Result<DataKeyboard> {
        if (i == 0) {
          ZVK_TRY_ASSIGN(t, read_text(x));
          return DataKeyboard{keyboard::Sequence{std::move(t)}};
        }
        ZVK_TRY_ASSIGN(key, read_input_key(x));
        switch (i) {
          case 1:
            return DataKeyboard{keyboard::KeyDown{key}};
          case 2:
            return DataKeyboard{keyboard::KeyUp{key}};
          case 3:
            return DataKeyboard{keyboard::KeyClick{key}};
          // Index 4 is handled as the default so that each path returns a value.
          default:
            return DataKeyboard{keyboard::GetKeyState{key}};
        }
      },
      absent_if<DataKeyboard>(kNoAbsent));
}

template <class S>
Result<DataKeyboardResponse> read_keyboard_response(S& s) {
  // The index is ignored: whichever name matched, the payload is a flag and the result is
  // GetKeyState.
  return read_adjacent<DataKeyboardResponse>(
      s, kKeyboardResponseNames, "DataKeyboardResponse",
      [](auto& x, std::size_t) -> Result<DataKeyboardResponse> {
        ZVK_TRY_ASSIGN(b, read_flag(x));
        return DataKeyboardResponse{keyboard_response::GetKeyState{b}};
      },
      absent_if<DataKeyboardResponse>(kNoAbsent));
}

template <class S>
Result<DataMouse> read_mouse(S& s) {
  return read_adjacent<DataMouse>(
      s, kMouseNames, "DataMouse",
      [](auto& x, std::size_t i) -> Result<DataMouse> {
        // Cases are grouped by the shape of the payload: a pair for 0 and 1, a button for 2 to 4,
        // a number for 5 and 6. Each group reads first and then picks its type by index.
        switch (i) {
          case 0:
          case 1: {
            ZVK_TRY_ASSIGN(p, read_i32_pair(x));
            if (i == 0) return DataMouse{mouse::MoveTo{p.first, p.second}};
            return DataMouse{mouse::MoveRelative{p.first, p.second}};
          }
          case 2:
          case 3:
          case 4: {
            ZVK_TRY_ASSIGN(b, read_pointer_button(x));
            if (i == 2) return DataMouse{mouse::Down{b}};
            if (i == 3) return DataMouse{mouse::Up{b}};
            return DataMouse{mouse::Click{b}};
          }
          case 5:
          case 6: {
            ZVK_TRY_ASSIGN(d, read_int<std::int32_t>(x, "i32"));
            if (i == 5) return DataMouse{mouse::ScrollX{d}};
            return DataMouse{mouse::ScrollY{d}};
          }
          // Index 7 has no payload. It reaches this branch when a "c" is present, which must then
          // be a unit value; when "c" is missing, the predicate at the end of the call supplies
          // the same Refresh.
          default:
            ZVK_TRY(read_unit(x));
            return DataMouse{mouse::Refresh{}};
        }
      },
      absent_if<DataMouse>([](std::size_t i) { return i == 7; }));
}

template <class S>
Result<DataControl> read_control(S& s) {
  return read_adjacent<DataControl>(
      s, kControlNames, "DataControl",
      [](auto& x, std::size_t) -> Result<DataControl> {
        // The field table does the work here, and the text names the variant for messages about a
        // wrong type.
        ZVK_TRY_ASSIGN(r, read_fields(x, kResolutionFields, "struct variant DataControl::Resolution"));
        return DataControl{r};
      },
      absent_if<DataControl>(kNoAbsent));
}

// ---- file-system requests -------------------------------------------------

template <class S>
Result<FS> read_fs(S& s) {
  return read_adjacent<FS>(
      s, kFsVariantNames, "FS",
      [](auto& x, std::size_t i) -> Result<FS> {
        // SendConfirm carries bare bytes and not an object with named fields, so it is taken out
        // before the table-driven path that serves the other requests.
        if (i == 12) {
          ZVK_TRY_ASSIGN(b, read_bytes(x));
          return FS{fs::SendConfirm{std::move(b)}};
        }
        // The alternative is created first, empty, so that the visit below can recover its static
        // type from the run-time index and choose the matching field table by that type.
        FS out{default_alternative<decltype(FS::value)>(i)};
        Result<void> r = std::visit(
            [&](auto& alt) -> Result<void> {
              using A = std::decay_t<decltype(alt)>;
              // Index 12 has already returned, so this branch does not run. It is needed because
              // std::visit compiles the lambda for each alternative, and this one is not read
              // through a field table.
              if constexpr (std::is_same_v<A, fs::SendConfirm>) {
                return {};
              } else {
                std::string expected = fmt::format("struct variant FS::{}", kFsVariantNames[i]);
                ZVK_TRY_ASSIGN(v, read_fields(x, fs_fields<A>(), expected));
                // alt refers into out.value, so this assignment fills the result in place and
                // leaves the active alternative as it was.
                alt = std::move(v);
                return {};
              }
            },
            out.value);
        // The visit yields Result<void>, a different type from the Result<FS> returned here, so
        // the error is moved over by hand.
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
      },
      absent_if<FS>(kNoAbsent));
}

// ---- service and session payloads -----------------------------------------

template <class S>
Result<DataPortableService> read_portable_service(S& s) {
  return read_adjacent<DataPortableService>(
      s, kPortableServiceNames, "DataPortableService",
      [](auto& x, std::size_t i) -> Result<DataPortableService> {
        // Cases 2 to 7 and 10 read a payload; the rest are unit variants. The predicate at the end
        // of the call must stay in step with this switch: it lists the units 0, 1, 8 and 9, and
        // also 4, whose payload is optional.
        switch (i) {
          case 2: {
            ZVK_TRY_ASSIGN(t, read_text(x));
            return DataPortableService{portable::AuthToken{std::move(t)}};
          }
          case 3: {
            ZVK_TRY_ASSIGN(b, read_flag(x));
            return DataPortableService{portable::AuthResult{b}};
          }
          case 4: {
            // A null payload gives a ConnCount without a number, which is also what a missing "c"
            // gives.
            ZVK_TRY_ASSIGN(n, read_optional(x, [](auto& y) { return read_int<std::uint64_t>(y, "u64"); }));
            return DataPortableService{portable::ConnCount{n}};
          }
          case 5: {
            // The size given to the Tuple must equal the number of positions read below, 0 to 5.
            Tuple t{6, "a tuple of size 6"};
            ZVK_TRY(tuple_begin(x, t));
            ZVK_TRY(tuple_element(x, t, 0));
            ZVK_TRY_ASSIGN(a, read_bytes(x));
            ZVK_TRY(tuple_element(x, t, 1));
            ZVK_TRY_ASSIGN(b, read_int<std::int32_t>(x, "i32"));
            ZVK_TRY(tuple_element(x, t, 2));
            ZVK_TRY_ASSIGN(c, read_text(x));
            ZVK_TRY(tuple_element(x, t, 3));
            ZVK_TRY_ASSIGN(d, read_int<std::uint32_t>(x, "u32"));
            ZVK_TRY(tuple_element(x, t, 4));
            ZVK_TRY_ASSIGN(e, read_flag(x));
            ZVK_TRY(tuple_element(x, t, 5));
            ZVK_TRY_ASSIGN(f, read_flag(x));
            ZVK_TRY(tuple_end(x, t));
            // The order of the std::tuple follows the array positions. Neighbours e and f are both
            // flags, so exchanging them would still compile and silently change the meaning.
            return DataPortableService{
                portable::Mouse{std::tuple{std::move(a), b, std::move(c), d, e, f}}};
          }
          case 6: {
            Tuple t{2, "a tuple of size 2"};
            ZVK_TRY(tuple_begin(x, t));
            ZVK_TRY(tuple_element(x, t, 0));
            ZVK_TRY_ASSIGN(a, read_bytes(x));
            ZVK_TRY(tuple_element(x, t, 1));
            ZVK_TRY_ASSIGN(b, read_int<std::int32_t>(x, "i32"));
            ZVK_TRY(tuple_end(x, t));
            return DataPortableService{portable::Pointer{std::tuple{std::move(a), b}}};
          }
          case 7: {
            ZVK_TRY_ASSIGN(b, read_bytes(x));
            return DataPortableService{portable::Key{std::move(b)}};
          }
          case 10: {
            ZVK_TRY_ASSIGN(b, read_flag(x));
            return DataPortableService{portable::CmShowElevation{b}};
          }
          // The read_unit call checks that the payload is a unit value before the default
          // alternative for this index is returned.
          default:
            ZVK_TRY(read_unit(x));
            return DataPortableService{default_alternative<decltype(DataPortableService::value)>(i)};
        }
      },
      absent_if<DataPortableService>(
          [](std::size_t i) { return i == 0 || i == 1 || i == 4 || i == 8 || i == 9; }));
}

template <class S>
Result<PrivacyModeState> read_privacy_mode_state(S& s) {
  // The generic reader is used with std::size_t as its result, so it yields the index of the
  // matched name instead of an object. No state carries data, so each may come without "c". The
  // cast below needs the enumerators to be in the order of the name table.
  ZVK_TRY_ASSIGN(h, read_adjacent<std::size_t>(
                        s, kPrivacyModeStateNames, "PrivacyModeState",
                        [](auto& x, std::size_t i) -> Result<std::size_t> {
                          ZVK_TRY(read_unit(x));
                          return i;
                        },
                        [](std::size_t i) -> std::optional<std::size_t> { return i; }));
  return static_cast<PrivacyModeState>(h);
}

template <class S>
Result<SwitchUuidAction> read_switch_uuid_action(S& s) {
  // As with the pointer buttons, the index is the value and no name has a payload; the Check in
  // the last callback completes the call.
  return read_external<SwitchUuidAction>(
      s, kSwitchUuidActionNames, "SwitchUuidAction", [](std::size_t) { return false; },
      [](std::size_t i) { return static_cast<SwitchUuidAction>(i); },
      [](auto&, std::size_t) -> Result<SwitchUuidAction> { return SwitchUuidAction::Check; });
}

// The order is shared by three things: these names, the cases of read_cursor_member, and the
// positions of the array form. Moving one entry means moving its case too.
inline constexpr std::array<std::string_view, 5> kCursorMembers = {"x", "y", "argb", "btns",
                                                                   "text"};

// Reads one member by its position in kCursorMembers, so both forms of a cursor use the same code.
// Index 3, for example, is "btns" and is read as an i32.
template <class S>
Result<void> read_cursor_member(S& s, custom_event::Cursor& c, std::size_t i) {
  switch (i) {
    case 0: {
      ZVK_TRY_ASSIGN(v, read_f32(s));
      c.x = v;
      return {};
    }
    case 1: {
      ZVK_TRY_ASSIGN(v, read_f32(s));
      c.y = v;
      return {};
    }
    case 2: {
      ZVK_TRY_ASSIGN(v, read_int<std::uint32_t>(s, "u32"));
      c.argb = v;
      return {};
    }
    case 3: {
      ZVK_TRY_ASSIGN(v, read_int<std::int32_t>(s, "i32"));
      c.btns = v;
      return {};
    }
    default: {
      ZVK_TRY_ASSIGN(v, read_text(s));
      c.text = std::move(v);
      return {};
    }
  }
}

// An object of the five members, or an array of exactly five.
template <class S>
Result<custom_event::Cursor> read_cursor(S& s) {
  custom_event::Cursor c;
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k == Kind::Array) {
    Tuple t{5, "struct Cursor with 5 elements"};
    ZVK_TRY(tuple_begin(s, t));
    // In the array form the position is the member index, so [x, y, argb, btns, text] needs no
    // names.
    for (std::size_t i = 0; i < 5; ++i) {
      ZVK_TRY(tuple_element(s, t, i));
      ZVK_TRY(read_cursor_member(s, c, i));
    }
    ZVK_TRY(tuple_end(s, t));
    return c;
  }
  // In the object form the record reader turns each name into its index, and the members may then
  // be filled in whichever order the callbacks arrive.
  ZVK_TRY(read_strict_record(s, kCursorMembers, "struct Cursor",
                             [&](auto& x, std::size_t i) { return read_cursor_member(x, c, i); }));
  return c;
}

template <class S>
Result<CustomEvent> read_custom_event(S& s) {
  return read_adjacent<CustomEvent>(
      s, kCustomEventNames, "CustomEvent",
      [](auto& x, std::size_t i) -> Result<CustomEvent> {
        if (i == 0) {
          ZVK_TRY_ASSIGN(c, read_cursor(x));
          return CustomEvent{std::move(c)};
        }
        // Indexes 1 and 2 are both units, so the payload is checked once before they are told
        // apart. Only index 0, the cursor, is refused when "c" is missing.
        ZVK_TRY(read_unit(x));
        if (i == 1) return CustomEvent{custom_event::Clear{}};
        return CustomEvent{custom_event::Exit{}};
      },
      absent_if<CustomEvent>([](std::size_t i) { return i != 0; }));
}

template <class S>
Result<std::vector<RecordId>> read_record_id_list(S& s) {
  ZVK_TRY_ASSIGN(k, s.kind());
  if (k != Kind::Array) return std::unexpected(invalid_type(s, "a sequence"));
  ZVK_TRY(s.begin_array());
  std::vector<RecordId> out;
  bool first = true;
  while (true) {
    ZVK_TRY_ASSIGN(more, s.next_element(first));
    if (!more) return out;
    // Each record id is an array of 32 numbers, each read as u8. The inner array is opened and
    // closed within one pass of the outer loop, so the list continues at the next id.
    RecordId id{};
    Tuple t{32, "an array of length 32"};
    ZVK_TRY(tuple_begin(s, t));
    for (std::size_t i = 0; i < 32; ++i) {
      ZVK_TRY(tuple_element(s, t, i));
      ZVK_TRY_ASSIGN(b, read_int<std::uint8_t>(s, "u8"));
      id[i] = b;
    }
    ZVK_TRY(tuple_end(s, t));
    out.push_back(id);
  }
}

template <class S>
Result<TrustedDeviceCommand> read_trusted_device_command(S& s) {
  // Names 0 and 1 are units and are built by default. Names 2 and 3 both carry a list of ids, so
  // the list is read before the index decides between Remove and Renew.
  return read_external<TrustedDeviceCommand>(
      s, kTrustedDeviceCommandNames, "TrustedDeviceCommand", [](std::size_t i) { return i >= 2; },
      [](std::size_t i) {
        return TrustedDeviceCommand{default_alternative<decltype(TrustedDeviceCommand::value)>(i)};
      },
      [](auto& x, std::size_t i) -> Result<TrustedDeviceCommand> {
        ZVK_TRY_ASSIGN(ids, read_record_id_list(x));
        if (i == 2) return TrustedDeviceCommand{trusted_device::Remove{std::move(ids)}};
        return TrustedDeviceCommand{trusted_device::Renew{std::move(ids)}};
      });
}

template <class S>
Result<TrustedDeviceReply> read_trusted_device_reply(S& s) {
  // Only index 1 carries a payload, a text; a name without one gives Done.
  return read_external<TrustedDeviceReply>(
      s, kTrustedDeviceReplyNames, "TrustedDeviceReply", [](std::size_t i) { return i == 1; },
      [](std::size_t) { return TrustedDeviceReply{trusted_device::Done{}}; },
      [](auto& x, std::size_t) -> Result<TrustedDeviceReply> {
        ZVK_TRY_ASSIGN(t, read_text(x));
        return TrustedDeviceReply{trusted_device::Devices{std::move(t)}};
      });
}

template <class S>
Result<std::expected<TrustedDeviceReply, std::string>> read_trusted_device_result(S& s) {
  using R = std::expected<TrustedDeviceReply, std::string>;
  // Two layers meet here. "Ok" holds a reply that is itself externally tagged, and "Err" holds a
  // text that becomes the error inside R. The outer Result fails only when the reading fails.
  return read_external<R>(
      s, kResultNames, "Result", [](std::size_t) { return true; }, [](std::size_t) { return R{}; },
      [](auto& x, std::size_t i) -> Result<R> {
        if (i == 0) {
          ZVK_TRY_ASSIGN(r, read_trusted_device_reply(x));
          return R(std::move(r));
        }
        ZVK_TRY_ASSIGN(t, read_text(x));
        return R(std::unexpected(std::move(t)));
      });
}

// ---- Data payloads --------------------------------------------------------

template <class S>
Result<std::pair<std::string, std::string>> read_string_pair(S& s) {
  Tuple t{2, "a tuple of size 2"};
  ZVK_TRY(tuple_begin(s, t));
  ZVK_TRY(tuple_element(s, t, 0));
  ZVK_TRY_ASSIGN(a, read_text(s));
  ZVK_TRY(tuple_element(s, t, 1));
  ZVK_TRY_ASSIGN(b, read_text(s));
  ZVK_TRY(tuple_end(s, t));
  return std::pair{std::move(a), std::move(b)};
}

// Returns from the enclosing function on success, which is why the cases that use it have no
// break. Commas within expr are harmless as long as they stand inside a call's parentheses. The
// variable has a prefix to keep it apart from names used in expr.
#define ZVK_WRAP(Variant, expr)                       \
  do {                                                \
    ZVK_TRY_ASSIGN(zvk_v, expr);                      \
    return Data{data::Variant{std::move(zvk_v)}};     \
  } while (0)

// The index is the position in kDataVariantNames and also in the Data variant, so the case
// numbers, the name table and the order of alternatives must change together. Variants without a
// payload have no case and go to the default.
template <class S>
Result<Data> read_data_payload(S& s, std::size_t index) {
  // Readers for optional payloads that several cases need. They take the source as a parameter, so
  // they work for the text and for a buffered value alike.
  auto opt_text = [](auto& x) { return read_optional(x, [](auto& y) { return read_text(y); }); };
  auto opt_bool = [](auto& x) { return read_optional(x, [](auto& y) { return read_flag(y); }); };
  auto opt_u64 = [](auto& x) {
    return read_optional(x, [](auto& y) { return read_int<std::uint64_t>(y, "u64"); });
  };
  switch (index) {
    case 0:
      ZVK_WRAP(Login, read_fields(s, kLoginFields, "struct variant Data::Login"));
    case 1:
      ZVK_WRAP(ChatMessage, read_fields(s, kChatMessageFields, "struct variant Data::ChatMessage"));
    case 2:
      ZVK_WRAP(SwitchPermission,
               read_fields(s, kSwitchPermissionFields, "struct variant Data::SwitchPermission"));
    case 3:
      ZVK_WRAP(SystemInfo, opt_text(s));
    case 4:
      ZVK_WRAP(ClickTime, read_int<std::int64_t>(s, "i64"));
    case 5:
      ZVK_WRAP(MouseMoveTime, read_int<std::int64_t>(s, "i64"));
    case 8:
      ZVK_WRAP(UserSid, read_optional(s, [](auto& y) { return read_int<std::uint32_t>(y, "u32"); }));
    case 9:
      ZVK_WRAP(OnlineStatus, read_optional(s, [](auto& y) -> Result<std::pair<std::int64_t, bool>> {
                 Tuple t{2, "a tuple of size 2"};
                 ZVK_TRY(tuple_begin(y, t));
                 ZVK_TRY(tuple_element(y, t, 0));
                 ZVK_TRY_ASSIGN(a, read_int<std::int64_t>(y, "i64"));
                 ZVK_TRY(tuple_element(y, t, 1));
                 ZVK_TRY_ASSIGN(b, read_flag(y));
                 ZVK_TRY(tuple_end(y, t));
                 return std::pair{a, b};
               }));
    // The pair itself is required, but its second element may be null: ["name",null] gives a
    // Config without a value. Such cases are written out because the macro wraps a single value
    // only.
    case 10: {
      Tuple t{2, "a tuple of size 2"};
      ZVK_TRY(tuple_begin(s, t));
      ZVK_TRY(tuple_element(s, t, 0));
      ZVK_TRY_ASSIGN(name, read_text(s));
      ZVK_TRY(tuple_element(s, t, 1));
      ZVK_TRY_ASSIGN(value, opt_text(s));
      ZVK_TRY(tuple_end(s, t));
      return Data{data::Config{std::move(name), std::move(value)}};
    }
    case 11:
      ZVK_WRAP(Options, read_optional(s, [](auto& y) { return read_string_map(y); }));
    case 12:
      ZVK_WRAP(NatType, read_optional(s, [](auto& y) { return read_int<std::int32_t>(y, "i32"); }));
    case 13:
      ZVK_WRAP(ConfirmedKey, read_optional(s, [](auto& y) { return read_bytes_pair(y); }));
    case 14:
      ZVK_WRAP(RawMessage, read_bytes(s));
    case 15:
      ZVK_WRAP(Socks, read_opt_socks(s));
    case 16:
      ZVK_WRAP(FS, read_fs(s));
    case 18:
      ZVK_WRAP(SyncConfig, read_optional(s, [](auto& y) { return read_config_pair(y); }));
    case 19:
      ZVK_WRAP(ClipboardFileEnabled, read_flag(s));
    // Three positions of different types. Errors leave at the first bad element, so a Data is
    // built only from a complete tuple.
    case 20: {
      Tuple t{3, "a tuple of size 3"};
      ZVK_TRY(tuple_begin(s, t));
      ZVK_TRY(tuple_element(s, t, 0));
      ZVK_TRY_ASSIGN(id, read_int<std::int32_t>(s, "i32"));
      ZVK_TRY(tuple_element(s, t, 1));
      ZVK_TRY_ASSIGN(state, read_privacy_mode_state(s));
      ZVK_TRY(tuple_element(s, t, 2));
      ZVK_TRY_ASSIGN(text, read_text(s));
      ZVK_TRY(tuple_end(s, t));
      return Data{data::PrivacyModeState{id, state, std::move(text)}};
    }
    case 23:
      ZVK_WRAP(Keyboard, read_keyboard(s));
    case 24:
      ZVK_WRAP(KeyboardResponse, read_keyboard_response(s));
    case 25:
      ZVK_WRAP(Mouse, read_mouse(s));
    case 26:
      ZVK_WRAP(Control, read_control(s));
    case 27:
      ZVK_WRAP(Theme, read_text(s));
    case 28:
      ZVK_WRAP(Language, read_text(s));
    case 31:
      ZVK_WRAP(DataPortableService, read_portable_service(s));
    case 32:
      ZVK_WRAP(SwitchSidesRequest, read_text(s));
    case 33: {
      Tuple t{4, "a tuple of size 4"};
      ZVK_TRY(tuple_begin(s, t));
      ZVK_TRY(tuple_element(s, t, 0));
      ZVK_TRY_ASSIGN(uuid, read_text(s));
      ZVK_TRY(tuple_element(s, t, 1));
      ZVK_TRY_ASSIGN(peer, read_text(s));
      ZVK_TRY(tuple_element(s, t, 2));
      ZVK_TRY_ASSIGN(action, read_switch_uuid_action(s));
      ZVK_TRY(tuple_element(s, t, 3));
      ZVK_TRY_ASSIGN(result, opt_bool(s));
      ZVK_TRY(tuple_end(s, t));
      return Data{data::SwitchSidesUuid{std::move(uuid), std::move(peer), action, result}};
    }
    case 35:
      ZVK_WRAP(UrlLink, read_text(s));
    case 38:
      ZVK_WRAP(VoiceCallResponse, read_flag(s));
    case 39:
      ZVK_WRAP(CloseVoiceCall, read_text(s));
    case 40:
      ZVK_WRAP(FileTransferLog, read_string_pair(s));
    case 41:
      ZVK_WRAP(ControlledSessionCount, read_int<std::uint64_t>(s, "u64"));
    case 42:
      ZVK_WRAP(TemporaryPassword, opt_text(s));
    case 43:
      ZVK_WRAP(CmErr, read_text(s));
    case 44:
      ZVK_WRAP(ReadJobInitResult,
               read_fields(s, kReadJobInitResultFields, "struct variant Data::ReadJobInitResult"));
    case 45:
      ZVK_WRAP(FileBlockFromCM,
               read_fields(s, kFileBlockFromCMFields, "struct variant Data::FileBlockFromCM"));
    case 46:
      ZVK_WRAP(FileReadDone, read_fields(s, kFileReadDoneFields, "struct variant Data::FileReadDone"));
    case 47:
      ZVK_WRAP(FileReadError,
               read_fields(s, kFileReadErrorFields, "struct variant Data::FileReadError"));
    case 48:
      ZVK_WRAP(FileDigestFromCM,
               read_fields(s, kFileDigestFromCMFields, "struct variant Data::FileDigestFromCM"));
    case 49:
      ZVK_WRAP(AllFilesResult,
               read_fields(s, kAllFilesResultFields, "struct variant Data::AllFilesResult"));
    case 51:
      ZVK_WRAP(VideoConnCount, opt_u64(s));
    case 52:
      ZVK_WRAP(WaylandScreencastRestoreToken, read_string_pair(s));
    case 53:
      ZVK_WRAP(HwCodecConfig, opt_text(s));
    case 54:
      ZVK_WRAP(TrustedDeviceManagement, read_trusted_device_command(s));
    // The payload is a result inside a message: an "Err" here still makes a valid Data.
    case 55:
      ZVK_WRAP(TrustedDeviceResponse, read_trusted_device_result(s));
    case 56:
      ZVK_WRAP(SecurityConfigError, read_text(s));
    case 57:
      ZVK_WRAP(InstallOption, read_optional(s, [](auto& y) { return read_string_pair(y); }));
    case 58:
      ZVK_WRAP(ControllingSessionCount, read_int<std::uint64_t>(s, "u64"));
    case 59:
      // There are two levels of absence. A null payload gives no pair at all, while [null,"x"]
      // gives a pair whose first element is empty.
      ZVK_WRAP(SocksWs,
               read_optional(s, [](auto& y)
                                    -> Result<std::pair<std::optional<config::Socks5Server>, std::string>> {
                 Tuple t{2, "a tuple of size 2"};
                 ZVK_TRY(tuple_begin(y, t));
                 ZVK_TRY(tuple_element(y, t, 0));
                 ZVK_TRY_ASSIGN(a, read_opt_socks(y));
                 ZVK_TRY(tuple_element(y, t, 1));
                 ZVK_TRY_ASSIGN(b, read_text(y));
                 ZVK_TRY(tuple_end(y, t));
                 return std::pair{std::move(a), std::move(b)};
               }));
    case 60:
      ZVK_WRAP(HasNoActiveConns, opt_bool(s));
    case 61: {
      Tuple t{2, "a tuple of size 2"};
      ZVK_TRY(tuple_begin(s, t));
      ZVK_TRY(tuple_element(s, t, 0));
      ZVK_TRY_ASSIGN(name, read_text(s));
      ZVK_TRY(tuple_element(s, t, 1));
      ZVK_TRY_ASSIGN(event, read_custom_event(s));
      ZVK_TRY(tuple_end(s, t));
      return Data{data::Whiteboard{std::move(name), std::move(event)}};
    }
    case 62:
      ZVK_WRAP(ControlPermissionsRemoteModify, opt_bool(s));
    default:
      // The unit variants.
      ZVK_TRY(read_unit(s));
      // For a unit variant the index is all there is to know, so the default alternative is
      // already the complete value.
      return Data{default_alternative<DataVariant>(index)};
  }
}

#undef ZVK_WRAP

// Variants whose "c" may be left out: the unit variants and those whose
// payload is optional.
constexpr bool payload_may_be_absent(std::size_t i) {
  // This list must agree with read_data_payload: it holds the 11 indexes that reach its default
  // and the 15 whose whole payload is optional. Index 10 is not here, since only a part of its
  // pair may be null.
  switch (i) {
    case 3: case 6: case 7: case 8: case 9: case 11: case 12: case 13: case 15: case 17:
    case 18: case 21: case 22: case 29: case 30: case 34: case 36: case 37: case 42: case 50:
    case 51: case 53: case 57: case 59: case 60: case 62:
      return true;
    default:
      return false;
  }
}

}  // namespace
}  // namespace detail

json::Result<Data> read_data_message(std::string_view frame) {
  using namespace detail;
  json::Reader reader(frame);
  TextSource src(reader);
  auto k = src.kind();
  if (!k) return std::unexpected(std::move(k.error()));
  // A message is an object with "t" and "c" or an array of the two. Other kinds, such as a bare
  // string, are turned away before the tag is looked for.
  if (*k != Kind::Array && *k != Kind::Object)
    return std::unexpected(invalid_type(src, "adjacently tagged enum Data"));
  // read_adjacent finds the tag and then calls one of the two callbacks: the first to read a
  // payload, the second when there is none. The first is generic because x may be the text or a
  // buffered value.
  auto msg = read_adjacent<Data>(
      src, kDataVariantNames, "Data",
      [](auto& x, std::size_t i) { return read_data_payload(x, i); },
      [](std::size_t i) -> std::optional<Data> {
        if (!payload_may_be_absent(i)) return std::nullopt;
        return Data{default_alternative<DataVariant>(i)};
      });
  // Errors can be built without a position, as read_input_key does with its zeros, so they go
  // through the reader before they leave.
  if (!msg) return std::unexpected(reader.place(std::move(msg.error())));
  // Runs after the message is complete. If it fails, the message already read is dropped and the
  // error is returned in its place.
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return msg;
}

// For callers that need no reason: a failed read and an exception both become an empty optional.
// Use read_data_message to learn what was wrong.
std::optional<Data> parse_data_message(std::string_view frame) {
  try {
    auto msg = read_data_message(frame);
    if (!msg) return std::nullopt;
    return std::move(*msg);
  } catch (...) {
    // Only allocation can throw here; a frame we cannot hold is no message.
    return std::nullopt;
  }
}

}  // namespace zvk_common::ipc_data
