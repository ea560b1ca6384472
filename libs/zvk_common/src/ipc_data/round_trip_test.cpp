// Write, read, compare: every Data variant, every FS request, every key and
// button, each also in the equivalent forms the reader accepts ("c" before
// "t", and the array form).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "libs/zvk_common/src/ipc_data/data.h"
#include "libs/zvk_common/src/ipc_data/test_print.h"

namespace zvk_common::ipc_data {
namespace {

// The two keys differ in length and in fill byte, 64 nines against 32 eights, so a mix-up of the
// two would show in the comparison.
config::Config sample_config() {
  config::Config c;
  c.id = "id";
  c.enc_id = "enc";
  c.key_pair.secret_key = Bytes(64, 9);
  c.key_pair.public_key = Bytes(32, 8);
  c.key_confirmed = true;
  c.keys_confirmed = {{"x", true}};
  return c;
}

// Covers a negative number, digits kept as text, a nested socks record and an option whose value
// is empty, which must come back as an entry and not vanish.
config::Config2 sample_config2() {
  config::Config2 c;
  c.rendezvous_server = "r";
  c.nat_type = 2;
  c.serial = -3;
  c.unlock_pin = "1234";
  c.trusted_devices_v2 = config::TomlValue{std::string("v2")};
  c.socks = config::Socks5Server{"h:1", "u", "p"};
  c.options = {{"a", "b"}, {"c", ""}};
  return c;
}

// The position of each element must equal its variant index, which EveryDataVariant checks. A new
// variant therefore goes in at its own index, not simply at the end.
std::vector<Data> one_of_each() {
  using namespace data;
  // Different first and last bytes, 1 and 255, make a reversed or shortened id visible and reach
  // the top of the u8 range.
  RecordId id{};
  id[0] = 1;
  id[31] = 255;
  // Some names are qualified because the using directive brings in names that also exist in the
  // outer namespace, such as PrivacyModeState, and the bare name would be ambiguous.
  return {
      Data{Login{7, true, true, false, "p", "n", "a", true, "pf", false, true, false, true, false,
                 true, false, true, false, true}},
      Data{ChatMessage{"hello\n\"world\""}},
      Data{SwitchPermission{"file", true}},
      Data{SystemInfo{"info"}},
      Data{ClickTime{-5}},
      Data{MouseMoveTime{1700000000000}},
      Data{Authorize{}},
      Data{Close{}},
      Data{UserSid{501u}},
      Data{OnlineStatus{std::pair<std::int64_t, bool>{12, false}}},
      Data{data::Config{"permanent-password", "x"}},
      Data{Options{StringMap{{"k", "v"}}}},
      Data{NatType{1}},
      Data{ConfirmedKey{std::pair{Bytes{1, 2}, Bytes{3}}}},
      Data{RawMessage{{0, 127, 255}}},
      Data{Socks{config::Socks5Server{"socks5://h", "", "pw"}}},
      Data{data::FS{{fs::CancelRead{1, 2}}}},
      Data{Test{}},
      Data{SyncConfig{std::pair{sample_config(), sample_config2()}}},
      Data{ClipboardFileEnabled{true}},
      Data{data::PrivacyModeState{3, ipc_data::PrivacyModeState::OffUnknown, "t"}},
      Data{TestRendezvousServer{}},
      Data{Deployed{}},
      Data{Keyboard{{keyboard::GetKeyState{InputKey::named(InputKeyKind::CapsLock)}}}},
      Data{KeyboardResponse{{keyboard_response::GetKeyState{false}}}},
      Data{data::Mouse{{mouse::MoveRelative{-1, 1}}}},
      Data{Control{{control::Resolution{-1, 2, -3, 4}}}},
      Data{Theme{"light"}},
      Data{Language{"de"}},
      Data{Empty{}},
      Data{Disconnected{}},
      Data{data::DataPortableService{{portable::Pointer{{Bytes{1}, -7}}}}},
      Data{SwitchSidesRequest{"peer"}},
      Data{SwitchSidesUuid{"u", "p", SwitchUuidAction::Consume, false}},
      Data{SwitchSidesBack{}},
      Data{UrlLink{"pelmora://x"}},
      Data{VoiceCallIncoming{}},
      Data{StartVoiceCall{}},
      Data{VoiceCallResponse{true}},
      Data{CloseVoiceCall{"bye"}},
      Data{FileTransferLog{{"a", "b"}}},
      Data{ControlledSessionCount{UINT64_MAX}},
      Data{TemporaryPassword{}},
      Data{CmErr{"err"}},
      Data{ReadJobInitResult{1, 2, true, 3, BytesResult{Bytes{4, 5}}}},
      Data{FileBlockFromCM{1, 2, true, 3, {}}},
      Data{FileReadDone{1, 2, 3}},
      Data{FileReadError{1, 2, "e", 3}},
      Data{FileDigestFromCM{1, 2, 3, 4, true, 5}},
      Data{AllFilesResult{1, 2, "/p", BytesResult{std::unexpected(std::string("denied"))}}},
      Data{CheckHwcodec{}},
      Data{VideoConnCount{3u}},
      Data{WaylandScreencastRestoreToken{{"key", "get"}}},
      Data{HwCodecConfig{R"({"signature":1})"}},
      Data{TrustedDeviceManagement{{trusted_device::Renew{{id}}}}},
      Data{TrustedDeviceResponse{TrustedDeviceReply{trusted_device::Devices{"{}"}}}},
      Data{SecurityConfigError{"Invalid configuration file"}},
      Data{InstallOption{std::pair<std::string, std::string>{"k", "v"}}},
      Data{ControllingSessionCount{0}},
      Data{SocksWs{std::pair<std::optional<config::Socks5Server>, std::string>{
          config::Socks5Server{"p", "u", "w"}, "N"}}},
      Data{HasNoActiveConns{true}},
      Data{Whiteboard{"w", {custom_event::Cursor{0.1f, -3.4028235e38f, 1, -1, "t"}}}},
      Data{ControlPermissionsRemoteModify{false}},
  };
}

// The written text in the other accepted forms: "c" first, and [name, c].
std::vector<std::string> equivalent_forms(const std::string& written) {
  // The writer's text starts with {"t":" which is six characters, so the name begins at offset 6
  // and runs to the next quote.
  std::size_t name_end = written.find('"', 6);
  std::string name = written.substr(6, name_end - 6);
  std::string prefix = R"({"t":")" + name + R"(")";
  // A text that ends right after the tag belongs to a unit variant. Its other forms spell out the
  // missing payload as null.
  if (written == prefix + "}") return {R"({"c":null,"t":")" + name + R"("})", R"([")" + name + R"(",null])"};
  // Skips the five characters of ,"c": and leaves out the closing brace. For
  // {"t":"Theme","c":"light"} the prefix is 12 long and the text 25, so the payload starts at 17
  // and has 25 - 12 - 6 = 7 characters, quotes included.
  std::string payload = written.substr(prefix.size() + 5, written.size() - prefix.size() - 6);
  // The first form puts the payload before its tag, which makes the reader buffer it. The last
  // adds white space, an extra member "x" and the tag written as an object with a null value.
  return {R"({"c":)" + payload + R"(,"t":")" + name + R"("})",
          R"([")" + name + R"(",)" + payload + "]",
          " {\n\"x\" : [ ] , \"t\" : {\"" + name + "\":null} ,\"c\":" + payload + " }\n"};
}

void expect_round_trip(const Data& m) {
  std::string text = write_data_message(m);
  auto back = read_data_message(text);
  // ASSERT leaves only this helper, and it must, since *back below needs a value. The calling test
  // goes on with its next message.
  ASSERT_TRUE(back) << text << ": " << back.error().text();
  EXPECT_EQ(*back, m) << text;
  // Each form is compared with the original message and not with the first result, so a failure
  // points to that form alone.
  for (const auto& form : equivalent_forms(text)) {
    auto again = read_data_message(form);
    ASSERT_TRUE(again) << form << ": " << again.error().text();
    EXPECT_EQ(*again, m) << form;
  }
}

TEST(RoundTrip, EveryDataVariant) {
  auto all = one_of_each();
  std::set<std::size_t> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(data_variant_index(all[i]), i);
    // The set gathers distinct indexes. Together with the size check after the loop it proves that
    // the sample list leaves no variant out.
    seen.insert(all[i].index());
    expect_round_trip(all[i]);
  }
  EXPECT_EQ(seen.size(), kDataVariantCount);
  EXPECT_EQ(data_variant_name(0), "Login");
  EXPECT_EQ(data_variant_name(18), "SyncConfig");
  EXPECT_EQ(data_variant_name(62), "ControlPermissionsRemoteModify");
  // One past the last index gives an empty name.
  EXPECT_EQ(data_variant_name(63), "");
}

TEST(RoundTrip, AbsentOptionalPayloads) {
  using namespace data;
  // These are the 15 variants whose whole payload is optional, each without a value.
  for (const Data& m : {Data{SystemInfo{}}, Data{UserSid{}}, Data{OnlineStatus{}}, Data{Options{}},
                        Data{NatType{}}, Data{ConfirmedKey{}}, Data{Socks{}}, Data{SyncConfig{}},
                        Data{TemporaryPassword{}}, Data{VideoConnCount{}}, Data{HwCodecConfig{}},
                        Data{InstallOption{}}, Data{SocksWs{}}, Data{HasNoActiveConns{}},
                        Data{ControlPermissionsRemoteModify{}}}) {
    std::string text = write_data_message(m);
    // The writer states an empty payload as null and does not leave "c" out, so the bare form has
    // to be tested separately below.
    EXPECT_NE(text.find(R"(,"c":null})"), std::string::npos) << text;
    expect_round_trip(m);
    // "c" may be left out for exactly these and the unit variants.
    std::string bare = R"({"t":")" + std::string(data_variant_name(m)) + R"("})";
    // The result is compared with m directly: a failed read is not equal to a message, so it fails
    // the check without being dereferenced.
    EXPECT_EQ(read_data_message(bare), m) << bare;
  }
}

// Goes through the name table instead of sample values, so it covers each variant, including those
// that must refuse a missing payload.
TEST(RoundTrip, PayloadRequiredUnlessUnitOrOptional) {
  std::size_t may_be_absent = 0;
  for (std::size_t i = 0; i < kDataVariantCount; ++i) {
    std::string bare = R"({"t":")" + std::string(data_variant_name(i)) + R"("})";
    auto r = read_data_message(bare);
    if (r) {
      ++may_be_absent;
    } else {
      // The kind matters: the refusal has to be for the missing payload and not, say, for an
      // unknown tag.
      EXPECT_EQ(r.error().kind, json::ErrorKind::MissingField) << bare;
    }
  }
  // 11 unit variants and 15 with an optional payload. The number changes when a variant of either
  // sort is added.
  EXPECT_EQ(may_be_absent, 26u);
}

TEST(RoundTrip, EveryFileSystemRequest) {
  // The order follows the variant index, as the loop asserts. Most numbers differ from their
  // neighbours so that exchanged fields are noticed, and the limits of several integer types are
  // included.
  std::vector<FS> all = {
      FS{fs::ReadEmptyDirs{"/a", true}},
      FS{fs::ReadDir{"/b", false}},
      FS{fs::RemoveDir{"/c", 1, true}},
      FS{fs::RemoveFile{"/d", 2, 3}},
      FS{fs::CreateDir{"/e", -4}},
      FS{fs::NewWrite{"/f", 5, 6, {{"x", 1}, {"y/z", UINT64_MAX}}, true, 99, 7}},
      FS{fs::CancelWrite{8}},
      FS{fs::WriteBlock{9, 10, {0, 1, 255}, true}},
      FS{fs::WriteDone{11, 12}},
      FS{fs::WriteError{13, 14, "disk full"}},
      FS{fs::WriteOffset{15, 16, UINT32_MAX}},
      FS{fs::CheckDigest{17, 18, UINT64_MAX, 1700000000, true, false}},
      FS{fs::SendConfirm{{8, 1, 16, 0}}},
      FS{fs::Rename{19, "/g", "h"}},
      FS{fs::ReadFile{"/i", 20, 21, true, 22, false}},
      FS{fs::CancelRead{23, 24}},
      FS{fs::SendConfirmForRead{25, 26, true, 27, 28}},
      FS{fs::ReadAllFiles{"/j", INT32_MIN, false, INT32_MAX}},
  };
  ASSERT_EQ(all.size(), kFsVariantCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].value.index(), i);
    Data m{data::FS{all[i]}};
    expect_round_trip(m);
    std::string text = write_data_message(m);
    // Checks the written tag itself, since a wrong name used by both writer and reader would still
    // survive a round trip.
    EXPECT_NE(text.find(R"({"t":")" + std::string(fs_variant_name(i)) + R"(","c":)"), std::string::npos);
    // The inner FS object in its own other forms, and by index when buffered.
    std::string inner = text.substr(14, text.size() - 15);
    std::string name = std::string(fs_variant_name(i));
    // Cuts the payload out of the inner object: six characters before the name and six after it
    // make 12, and the closing brace makes the 13 in the length.
    std::string inner_payload = inner.substr(name.size() + 12, inner.size() - name.size() - 13);
    for (const std::string& form :
         {R"({"c":)" + inner_payload + R"(,"t":")" + name + R"("})",
          R"([")" + name + R"(",)" + inner_payload + "]"}) {
      // The same inner text is read twice: here with the outer tag first, straight from the frame,
      // and below with "c" first, from a buffered value.
      EXPECT_EQ(read_data_message(R"({"t":"FS","c":)" + form + "}"), m) << form;
      EXPECT_EQ(read_data_message(R"({"c":)" + form + R"(,"t":"FS"})"), m) << form;
    }
    // Here the tag of the inner array is a number, the variant index, in place of the name.
    EXPECT_EQ(read_data_message(R"({"c":[)" + std::to_string(i) + "," + inner_payload + R"(],"t":"FS"})"), m);
  }
}

TEST(RoundTrip, EveryInputKey) {
  std::vector<InputKey> keys;
  // The first 80 indexes are the keys without a payload, so the cast covers them all.
  for (std::size_t i = 0; i < 80; ++i) keys.push_back(InputKey::named(static_cast<InputKeyKind>(i)));
  // The characters take one, two, three and four bytes in UTF-8, followed by a quote, a backslash
  // and a control character, which JSON has to escape.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'"', U'\\', char32_t{1}})
    keys.push_back(InputKey::character(c));
  // The two ends of the u16 range.
  keys.push_back(InputKey::raw_code(0));
  keys.push_back(InputKey::raw_code(65535));
  std::set<std::size_t> indices;
  for (const auto& k : keys) {
    // All characters share one index and both raw codes another, so the set should hold 80 + 2
    // entries at the end.
    indices.insert(k.index());
    Data m{data::Keyboard{{keyboard::KeyDown{k}}}};
    expect_round_trip(m);
    if (k.index() < 80) {
      // A key without payload also reads as {"Name":null}, and its name is
      // the one in the table.
      std::string name(input_key_name(k.index()));
      EXPECT_EQ(write_data_message(m), R"({"t":"Keyboard","c":{"t":"KeyDown","c":")" + name + R"("}})");
      EXPECT_EQ(read_data_message(R"({"t":"Keyboard","c":{"t":"KeyDown","c":{")" + name + R"(":null}}})"), m);
    }
  }
  EXPECT_EQ(indices.size(), kInputKeyCount);
  // The table is in text order here, not numeric order: "F10" follows "F1" directly, and "F2"
  // comes after it at 13.
  EXPECT_EQ(input_key_name(9), "F1");
  EXPECT_EQ(input_key_name(10), "F10");
  EXPECT_EQ(input_key_name(13), "F2");
  EXPECT_EQ(input_key_name(80), "Layout");
  EXPECT_EQ(input_key_name(81), "Raw");
}

TEST(RoundTrip, EveryPointerButton) {
  for (std::size_t i = 0; i < kPointerButtonCount; ++i) {
    auto b = static_cast<PointerButton>(i);
    // The three actions share one payload type but have separate branches in the reader, so each
    // button is tried with each of them.
    for (const Data& m : {Data{data::Mouse{{mouse::Down{b}}}}, Data{data::Mouse{{mouse::Up{b}}}},
                          Data{data::Mouse{{mouse::Click{b}}}}}) {
      expect_round_trip(m);
    }
    std::string name(pointer_button_name(b));
    Data down{data::Mouse{{mouse::Down{b}}}};
    EXPECT_EQ(write_data_message(down), R"({"t":"Mouse","c":{"t":"Down","c":")" + name + R"("}})");
    // A button is a name without payload, so the object form with null must give the same value as
    // the plain string.
    EXPECT_EQ(read_data_message(R"({"t":"Mouse","c":{"t":"Down","c":{")" + name + R"(":null}}})"), down);
  }
  EXPECT_EQ(pointer_button_name(PointerButton::ScrollRight), "ScrollRight");
}

TEST(RoundTrip, LossyForms) {
  // A block's bytes do not travel in FileBlockFromCM.
  Data block{data::FileBlockFromCM{1, 2, false, 3, {1, 2, 3}}};
  // Equality with the original is not expected here, so the helper for round trips cannot be used.
  auto back = read_data_message(write_data_message(block));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->get<data::FileBlockFromCM>()->data.empty());
  // A cursor position that is not finite is written as null, which does not
  // read back.
  Data cursor{data::Whiteboard{"w", {custom_event::Cursor{NAN, 0, 0, 0, ""}}}};
  EXPECT_FALSE(read_data_message(write_data_message(cursor)));
  // Finite floats come back as the same float.
  for (float f : {0.1f, 1.0f / 3.0f, 1e-45f, 3.4028235e38f, -0.0f, 16777216.0f, 1e10f}) {
    // Both signs of each value are written, which also puts the negative zero in one place or the
    // other.
    Data m{data::Whiteboard{"w", {custom_event::Cursor{f, -f, 0, 0, ""}}}};
    auto r = read_data_message(write_data_message(m));
    ASSERT_TRUE(r) << write_data_message(m);
    const auto& c = std::get<custom_event::Cursor>(r->get<data::Whiteboard>()->event.value);
    // The bits are compared because -0.0f == 0.0f is true, and a lost sign would pass an ordinary
    // comparison.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c.x), std::bit_cast<std::uint32_t>(f)) << write_data_message(m);
  }
}

}  // namespace
}  // namespace zvk_common::ipc_data
