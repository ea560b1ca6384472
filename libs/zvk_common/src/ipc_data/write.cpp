// Writing Data: compact JSON, "t" first, "c" left out for unit variants and
// null for an absent optional payload, record members in declaration order.

#include <utility>

#include "libs/zvk_common/src/base/utf8.h"
#include "libs/zvk_common/src/ipc_data/config_json.h"
#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/fields.h"
#include "libs/zvk_common/src/ipc_data/names.h"
#include "libs/zvk_common/src/json/writer.h"

namespace zvk_common::ipc_data {

namespace detail {
namespace {

using json::append_bool;
using json::append_i64;
using json::append_null;
using json::append_string;
using json::append_u64;

// Writes bytes as a JSON array of decimal numbers, the form read_bytes takes: the bytes 1 and 255
// give [1,255], and an empty vector gives [].
void bytes(std::string& out, const Bytes& b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(',');
    append_u64(out, b[i]);
  }
  out.push_back(']');
}

// This and the three wrappers below also serve as the writer argument of optional().
void text(std::string& out, std::string_view t) { append_string(out, t); }
void flag(std::string& out, bool b) { append_bool(out, b); }
void i64(std::string& out, std::int64_t v) { append_i64(out, v); }
void u64(std::string& out, std::uint64_t v) { append_u64(out, v); }

// Null stands only for a missing value. An empty string that is present is written as "", so the
// two stay distinct for the receiver.
template <class T, class F>
void optional(std::string& out, const std::optional<T>& v, F&& write) {
  if (v) {
    write(out, *v);
  } else {
    append_null(out);
  }
}

void string_map(std::string& out, const StringMap& m) {
  // Room for the members as they stand (quotes, colon, comma); escapes
  // grow it further only where there are some.
  std::size_t size = 2;
  // Each member adds 6: four quotes, a colon and a comma. For {"a":"bc"} the sum is 2 + 1 + 2 + 6
  // = 11, one more than the 10 characters written, since the first member has no comma.
  for (const auto& [k, v] : m) size += k.size() + v.size() + 6;
  // reserve takes a total capacity, so the text already in `out` has to be counted in.
  out.reserve(out.size() + size);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, k);
    out.push_back(':');
    append_string(out, v);
  }
  out.push_back('}');
}

// {"t":"Name"} or {"t":"Name","c":
void tag_open(std::string& out, std::string_view name, bool with_payload) {
  // The object is left open in both cases. The caller has to append the closing brace, after the
  // payload if it asked for one.
  out += "{\"t\":";
  append_string(out, name);
  if (with_payload) out += ",\"c\":";
}

// Writes {"Ok":[1,2]} on success and {"Err":"message"} on failure, so a result is always an object
// with one member.
void bytes_result(std::string& out, const BytesResult& r) {
  if (r) {
    out += "{\"Ok\":";
    bytes(out, *r);
  } else {
    out += "{\"Err\":";
    text(out, r.error());
  }
  out.push_back('}');
}

// Writes a record from its table of names and member pointers. The table alone decides which
// members appear, under what name and in what order; a struct member that isn't in the table is
// silently left out.
template <class R, std::size_t N>
void fields(std::string& out, const R& r, const Fields<R, N>& f) {
  out.push_back('{');
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    append_string(out, f[i].name);
    out.push_back(':');
    std::visit(
        [&](auto m) {
          // The visit picks the pointer type held by this table entry, and the member's own type
          // then selects the format below.
          const auto& v = r.*m;
          using M = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<M, std::int32_t>) {
            i64(out, v);
          } else if constexpr (std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::uint64_t>) {
            u64(out, v);
          } else if constexpr (std::is_same_v<M, bool>) {
            flag(out, v);
          } else if constexpr (std::is_same_v<M, std::string>) {
            text(out, v);
          } else if constexpr (std::is_same_v<M, Bytes>) {
            bytes(out, v);
          } else if constexpr (std::is_same_v<M, std::vector<FsFileEntry>>) {
            // Each file is a pair, not an object: a name "a.txt" with size 5 becomes ["a.txt",5].
            out.push_back('[');
            for (std::size_t k = 0; k < v.size(); ++k) {
              if (k) out.push_back(',');
              out.push_back('[');
              text(out, v[k].name);
              out.push_back(',');
              u64(out, v[k].size);
              out.push_back(']');
            }
            out.push_back(']');
          } else {
            // The remaining type is BytesResult. A member of a new type ends up here as well, so
            // it needs its own branch above.
            bytes_result(out, v);
          }
        },
        f[i].ptr);
  }
  out.push_back('}');
}

// Uses the external form: a key with a value is an object with one member, and a named key is a
// bare string.
void input_key(std::string& out, const InputKey& k) {
  if (k.kind == InputKeyKind::Layout) {
    std::string ch;
    // `layout` is a character code, written as a string holding that character: 0x41 gives
    // {"Layout":"A"}. It goes through text() so that a quote or a backslash is escaped.
    append_utf8(ch, k.layout);
    out += "{\"Layout\":";
    text(out, ch);
    out.push_back('}');
  } else if (k.kind == InputKeyKind::Raw) {
    out += "{\"Raw\":";
    u64(out, k.raw);
    out.push_back('}');
  } else {
    // Layout and Raw were handled above, so only keys without a value of their own are looked up
    // by name.
    text(out, kInputKeyNames[k.index()]);
  }
}

void pointer_button(std::string& out, PointerButton b) {
  // The enumerator's value is the index into the name table, so the enumeration and the table must
  // keep the same order.
  text(out, kPointerButtonNames[static_cast<std::size_t>(b)]);
}

void keyboard_value(std::string& out, const DataKeyboard& k) {
  // The position in the variant selects the name, so alternatives and names have to be reordered
  // together. The same holds for the mouse, file, portable service and custom event writers below.
  std::size_t i = k.value.index();
  tag_open(out, kKeyboardNames[i], true);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, keyboard::Sequence>) {
          text(out, v.text);
        } else {
          // Alternatives other than Sequence must have a `key` member. A new one without it stops
          // the build here.
          input_key(out, v.key);
        }
      },
      k.value);
  out.push_back('}');
}

void mouse_value(std::string& out, const DataMouse& m) {
  std::size_t i = m.value.index();
  // Alternative 7 gets no "c", so it has to be Refresh, whose branch below writes nothing. If the
  // positions shifted, a "c": would be left without a value, or a value would follow without its
  // "c":.
  tag_open(out, kMouseNames[i], i != 7);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Both kinds of move write their coordinates as a pair, for example "c":[10,-5].
        if constexpr (std::is_same_v<T, mouse::MoveTo> || std::is_same_v<T, mouse::MoveRelative>) {
          out.push_back('[');
          i64(out, v.x);
          out.push_back(',');
          i64(out, v.y);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, mouse::ScrollX> || std::is_same_v<T, mouse::ScrollY>) {
          i64(out, v.delta);
        } else if constexpr (std::is_same_v<T, mouse::Refresh>) {
        } else {
          // What is left are the button events, whose payload is the button's name alone.
          pointer_button(out, v.button);
        }
      },
      m.value);
  out.push_back('}');
}

// SendConfirm carries a plain byte array. The other alternatives are records, written from the
// table that fs_fields gives for their type.
void fs_value(std::string& out, const FS& f) {
  std::size_t i = f.value.index();
  tag_open(out, kFsVariantNames[i], true);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, fs::SendConfirm>) {
          bytes(out, v.bytes);
        } else {
          fields(out, v, fs_fields<T>());
        }
      },
      f.value);
  out.push_back('}');
}

void portable_value(std::string& out, const DataPortableService& p) {
  std::size_t i = p.value.index();
  // These positions must be exactly the alternatives that have no branch below. Nothing checks
  // this at compile time: an alternative without a branch writes nothing, so adding or moving one
  // means updating this list too.
  bool unit = i == 0 || i == 1 || i == 8 || i == 9;
  tag_open(out, kPortableServiceNames[i], !unit);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, portable::AuthToken>) {
          text(out, v.token);
        } else if constexpr (std::is_same_v<T, portable::AuthResult>) {
          flag(out, v.ok);
        } else if constexpr (std::is_same_v<T, portable::ConnCount>) {
          // A missing count still writes "c":null, because the variant as such has a payload.
          optional(out, v.count, u64);
        } else if constexpr (std::is_same_v<T, portable::Mouse>) {
          // The six parts go into one flat array by position, so their order here is the format
          // and the receiver has no names to go by.
          const auto& [a, b, c, d, e, g] = v.value;
          out.push_back('[');
          bytes(out, a);
          out.push_back(',');
          i64(out, b);
          out.push_back(',');
          text(out, c);
          out.push_back(',');
          u64(out, d);
          out.push_back(',');
          flag(out, e);
          out.push_back(',');
          flag(out, g);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, portable::Pointer>) {
          out.push_back('[');
          bytes(out, std::get<0>(v.value));
          out.push_back(',');
          i64(out, std::get<1>(v.value));
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, portable::Key>) {
          bytes(out, v.bytes);
        } else if constexpr (std::is_same_v<T, portable::CmShowElevation>) {
          flag(out, v.show);
        }
      },
      p.value);
  out.push_back('}');
}

void custom_event_value(std::string& out, const CustomEvent& e) {
  std::size_t i = e.value.index();
  // Only alternative 0 has a payload, and it has to be Cursor for the "c": opened here to get its
  // object.
  tag_open(out, kCustomEventNames[i], i == 0);
  if (const auto* c = std::get_if<custom_event::Cursor>(&e.value)) {
    out += "{\"x\":";
    json::append_f32(out, c->x);
    out += ",\"y\":";
    json::append_f32(out, c->y);
    out += ",\"argb\":";
    u64(out, c->argb);
    out += ",\"btns\":";
    i64(out, c->btns);
    out += ",\"text\":";
    text(out, c->text);
    // Closes the cursor object. The brace after the if closes the tagged object around it.
    out.push_back('}');
  }
  out.push_back('}');
}

// Writes an array of arrays of numbers, one inner array for each id. An empty list gives [].
void record_ids(std::string& out, const std::vector<RecordId>& ids) {
  out.push_back('[');
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k) out.push_back(',');
    out.push_back('[');
    for (std::size_t j = 0; j < ids[k].size(); ++j) {
      if (j) out.push_back(',');
      u64(out, ids[k][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// List and Clear are bare strings; Remove and Renew are objects with one member, such as
// {"Remove":[[1,2]]}.
void trusted_device_command(std::string& out, const TrustedDeviceCommand& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, trusted_device::List>) {
          text(out, "List");
        } else if constexpr (std::is_same_v<T, trusted_device::Clear>) {
          text(out, "Clear");
        } else {
          // Whatever isn't Remove is written as Renew. A further alternative that also has `ids`
          // would compile and go out under that name, so give it a branch of its own.
          out += std::is_same_v<T, trusted_device::Remove> ? "{\"Remove\":" : "{\"Renew\":";
          record_ids(out, v.ids);
          out.push_back('}');
        }
      },
      c.value);
}

// Nests two external forms: {"Ok":{"Devices":"..."}}, {"Ok":"Done"} or {"Err":"message"}.
void trusted_device_result(std::string& out, const std::expected<TrustedDeviceReply, std::string>& r) {
  if (!r) {
    out += "{\"Err\":";
    text(out, r.error());
    out.push_back('}');
    return;
  }
  out += "{\"Ok\":";
  if (const auto* d = std::get_if<trusted_device::Devices>(&r->value)) {
    out += "{\"Devices\":";
    // The device list is JSON text already, but it is sent as a string, so its quotes are escaped
    // and the receiver has to parse it a second time.
    text(out, d->json);
    out.push_back('}');
  } else {
    // Stands for every reply other than Devices.
    text(out, "Done");
  }
  out.push_back('}');
}

void string_pair(std::string& out, const std::pair<std::string, std::string>& p) {
  out.push_back('[');
  text(out, p.first);
  out.push_back(',');
  text(out, p.second);
  out.push_back(']');
}

// Shared by Socks and by the first half of SocksWs, so that a missing server is null in both.
void opt_socks(std::string& out, const std::optional<config::Socks5Server>& s) {
  optional(out, s, write_socks5_server);
}

template <class T>
constexpr bool kIsUnit = std::is_empty_v<T>;

// Writes only the value of "c". The caller must have opened the tag with a payload first, and must
// close the object afterwards.
void payload(std::string& out, const Data& message) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        using namespace data;
        if constexpr (std::is_same_v<T, Login>) {
          fields(out, v, kLoginFields);
        } else if constexpr (std::is_same_v<T, ChatMessage>) {
          fields(out, v, kChatMessageFields);
        } else if constexpr (std::is_same_v<T, SwitchPermission>) {
          fields(out, v, kSwitchPermissionFields);
        } else if constexpr (std::is_same_v<T, SystemInfo> || std::is_same_v<T, TemporaryPassword> ||
                             std::is_same_v<T, HwCodecConfig>) {
          optional(out, v.value, text);
        } else if constexpr (std::is_same_v<T, ClickTime> || std::is_same_v<T, MouseMoveTime>) {
          i64(out, v.value);
        } else if constexpr (std::is_same_v<T, UserSid>) {
          optional(out, v.value, u64);
        } else if constexpr (std::is_same_v<T, OnlineStatus>) {
          // A missing status is null as a whole; one that is present is a pair such as [5,true].
          optional(out, v.value, [](std::string& o, const std::pair<std::int64_t, bool>& p) {
            o.push_back('[');
            i64(o, p.first);
            o.push_back(',');
            flag(o, p.second);
            o.push_back(']');
          });
        } else if constexpr (std::is_same_v<T, data::Config>) {
          // The array is always written, and only its second place can be null: ["name",null].
          // This differs from the optional pairs in this function, where null replaces the entire
          // array.
          out.push_back('[');
          text(out, v.name);
          out.push_back(',');
          optional(out, v.value, text);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Options>) {
          optional(out, v.value, string_map);
        } else if constexpr (std::is_same_v<T, NatType>) {
          optional(out, v.value, i64);
        } else if constexpr (std::is_same_v<T, ConfirmedKey>) {
          optional(out, v.value, [](std::string& o, const std::pair<Bytes, Bytes>& p) {
            o.push_back('[');
            bytes(o, p.first);
            o.push_back(',');
            bytes(o, p.second);
            o.push_back(']');
          });
        } else if constexpr (std::is_same_v<T, RawMessage>) {
          bytes(out, v.value);
        } else if constexpr (std::is_same_v<T, Socks>) {
          opt_socks(out, v.value);
        } else if constexpr (std::is_same_v<T, data::FS>) {
          fs_value(out, v.value);
        } else if constexpr (std::is_same_v<T, SyncConfig>) {
          // write_sync_config_reply builds this same array by hand, so a change to its shape has
          // to be made there as well.
          optional(out, v.value, [](std::string& o, const std::pair<config::Config, config::Config2>& p) {
            o.push_back('[');
            write_config(o, p.first);
            o.push_back(',');
            write_config2(o, p.second);
            o.push_back(']');
          });
        } else if constexpr (std::is_same_v<T, ClipboardFileEnabled> ||
                             std::is_same_v<T, VoiceCallResponse>) {
          flag(out, v.value);
        } else if constexpr (std::is_same_v<T, data::PrivacyModeState>) {
          out.push_back('[');
          i64(out, v.id);
          out.push_back(',');
          // The state is itself a tagged object, inside the array. tag_open leaves it open, so the
          // next append closes it and adds the separator, which gives [1,{"t":"Name"},"text"].
          tag_open(out, kPrivacyModeStateNames[static_cast<std::size_t>(v.state)], false);
          out += "},";
          text(out, v.text);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Keyboard>) {
          keyboard_value(out, v.value);
        } else if constexpr (std::is_same_v<T, KeyboardResponse>) {
          tag_open(out, "GetKeyState", true);
          // The tag is fixed, so this relies on GetKeyState being the alternative held; std::get
          // throws if it is another one. Control below depends on Resolution in the same way.
          flag(out, std::get<keyboard_response::GetKeyState>(v.value.value).pressed);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, data::Mouse>) {
          mouse_value(out, v.value);
        } else if constexpr (std::is_same_v<T, Control>) {
          tag_open(out, "Resolution", true);
          fields(out, std::get<control::Resolution>(v.value.value), kResolutionFields);
          out.push_back('}');
        } else if constexpr (std::is_same_v<T, Theme> || std::is_same_v<T, Language> ||
                             std::is_same_v<T, SwitchSidesRequest> || std::is_same_v<T, UrlLink> ||
                             std::is_same_v<T, CloseVoiceCall> || std::is_same_v<T, CmErr> ||
                             std::is_same_v<T, SecurityConfigError>) {
          text(out, v.value);
        } else if constexpr (std::is_same_v<T, data::DataPortableService>) {
          portable_value(out, v.value);
        } else if constexpr (std::is_same_v<T, SwitchSidesUuid>) {
          out.push_back('[');
          text(out, v.uuid);
          out.push_back(',');
          text(out, v.peer_id);
          out.push_back(',');
          text(out, kSwitchUuidActionNames[static_cast<std::size_t>(v.action)]);
          out.push_back(',');
          // Always the fourth element, null when there is no result yet, so the array length
          // doesn't vary.
          optional(out, v.result, flag);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, FileTransferLog> ||
                             std::is_same_v<T, WaylandScreencastRestoreToken>) {
          string_pair(out, v.value);
        } else if constexpr (std::is_same_v<T, ControlledSessionCount> ||
                             std::is_same_v<T, ControllingSessionCount>) {
          u64(out, v.value);
        } else if constexpr (std::is_same_v<T, ReadJobInitResult>) {
          fields(out, v, kReadJobInitResultFields);
        } else if constexpr (std::is_same_v<T, FileBlockFromCM>) {
          fields(out, v, kFileBlockFromCMFields);
        } else if constexpr (std::is_same_v<T, FileReadDone>) {
          fields(out, v, kFileReadDoneFields);
        } else if constexpr (std::is_same_v<T, FileReadError>) {
          fields(out, v, kFileReadErrorFields);
        } else if constexpr (std::is_same_v<T, FileDigestFromCM>) {
          fields(out, v, kFileDigestFromCMFields);
        } else if constexpr (std::is_same_v<T, AllFilesResult>) {
          fields(out, v, kAllFilesResultFields);
        } else if constexpr (std::is_same_v<T, VideoConnCount>) {
          optional(out, v.value, u64);
        } else if constexpr (std::is_same_v<T, TrustedDeviceManagement>) {
          trusted_device_command(out, v.value);
        } else if constexpr (std::is_same_v<T, TrustedDeviceResponse>) {
          trusted_device_result(out, v.value);
        } else if constexpr (std::is_same_v<T, InstallOption>) {
          optional(out, v.value, string_pair);
        } else if constexpr (std::is_same_v<T, SocksWs>) {
          // There are three cases: null when nothing is set, [null,"text"] without a server, and
          // [{...},"text"] with one.
          optional(out, v.value,
                   [](std::string& o, const std::pair<std::optional<config::Socks5Server>, std::string>& p) {
                     o.push_back('[');
                     opt_socks(o, p.first);
                     o.push_back(',');
                     text(o, p.second);
                     o.push_back(']');
                   });
        } else if constexpr (std::is_same_v<T, HasNoActiveConns> ||
                             std::is_same_v<T, ControlPermissionsRemoteModify>) {
          optional(out, v.value, flag);
        } else if constexpr (std::is_same_v<T, Whiteboard>) {
          out.push_back('[');
          text(out, v.name);
          out.push_back(',');
          custom_event_value(out, v.event);
          out.push_back(']');
        } else {
          // The lambda is compiled for every alternative of Data, so a variant with members but no
          // branch is caught at build time instead of being sent without its value.
          static_assert(kIsUnit<T>, "every variant with a payload is written above");
        }
      },
      message.value);
}

}  // namespace
}  // namespace detail

// Appends to `out` without clearing it, so several pieces can share one buffer. A unit variant
// gives {"t":"Name"}, and one whose optional value is missing gives {"t":"Name","c":null}.
void write_data_message(const Data& message, std::string& out) {
  // The same emptiness test as kIsUnit. The two have to agree, or the "c": opened by the tag and
  // the value written by payload() would no longer match.
  bool unit = std::visit([](const auto& v) { return std::is_empty_v<std::decay_t<decltype(v)>>; },
                         message.value);
  detail::tag_open(out, kDataVariantNames[message.index()], !unit);
  if (!unit) detail::payload(out, message);
  out.push_back('}');
}

void write_config2_json(const config::Config2& config2, const std::string& trusted_devices,
                        const std::optional<config::TomlValue>& trusted_devices_v2, std::string& out) {
  // An estimate that saves reallocations, not a limit. Ten options and 1000 characters of device
  // text reserve 256 + 1000 + 480 = 1736 bytes beyond what `out` holds, and longer output still
  // grows the string.
  out.reserve(out.size() + 256 + trusted_devices.size() + config2.options.size() * 48);
  detail::write_config2_with_trust_fields(out, config2, trusted_devices, trusted_devices_v2);
}

// Writes a SyncConfig message whose second half is already JSON text. The result has the shape
// payload() gives for a SyncConfig that holds a value.
void write_sync_config_reply(const config::Config& config, std::string_view config2_json, std::string& out) {
  // The index is taken from a real Data value, so it follows any reordering of the variants. Being
  // static, it is worked out on the first call only.
  static const std::size_t sync_config = Data{data::SyncConfig{}}.index();
  detail::tag_open(out, kDataVariantNames[sync_config], true);
  out.push_back('[');
  detail::write_config(out, config);
  out.push_back(',');
  // Inserted as it stands, with no escaping or check, so it must be exactly one complete JSON
  // value, such as the text that write_config2_json appends.
  out += config2_json;
  // Closes the pair and then the tagged object.
  out += "]}";
}

std::string write_data_message(const Data& message) {
  std::string out;
  // Spares short messages repeated growth; longer ones enlarge the string as usual.
  out.reserve(128);
  write_data_message(message, out);
  return out;
}

}  // namespace zvk_common::ipc_data
