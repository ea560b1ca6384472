// Random key numbers, raw keys, characters, input-source identifiers and
// layout data through the stuck-key release job and keycode_of_char: nothing
// may crash, and every key code that comes out is one a layout or the fixed
// tables can give (a code below 128) or 65535.
//
// Input: byte 0 picks the case (mod 3).
//   0: a key number (8 bytes, little-endian), released through the job
//   1: a raw key (kind, code: 2 bytes each) and whether synthesis is set up
//   2: a character (4 bytes), an identifier length, the identifier bytes, and
//      layout data (the rest; the AZERTY layout when empty)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/platform/apple/text_input/layout.h"
#include "libs/testing/apple/events_control.h"
#include "libs/testing/apple/main_queue_control.h"
#include "libs/testing/apple/text_input_control.h"
#include "libs/trosel/src/macos/macos_impl/injector.h"
#include "libs/trosel/src/macos/macos_impl/keycodes.h"
#include "libs/vaskel/src/macos/simulate/simulate.h"
#include "libs/zvk_common/src/log/logger.h"
#include "src/server/input_service/input_service.h"

namespace {

namespace ti = platform::apple::text_input;
namespace is = vodozarezuv::server::input_service;
using trosel::macos::macos_impl::kNoKeyCode;

[[noreturn]] void fail(const char* what, unsigned long value) {
  std::fprintf(stderr, "%s: %lu\n", what, value);
  std::abort();
}

void check_code(std::uint16_t code, bool raw_allowed) {
  if (code < 128 || code == kNoKeyCode || raw_allowed) return;
  fail("unexpected key code", code);
}

std::uint64_t read_le(const std::uint8_t* p, std::size_t avail, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < avail; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void quiet_logs() {
  static const bool done = [] {
    namespace lg = zvk_common::log;
    static std::string dir = "/tmp/fuzz_key_codes.XXXXXX";
    if (!::mkdtemp(dir.data())) return false;
    static lg::LoggerHolder& holder = *new lg::LoggerHolder();
    lg::FileLoggerSetup setup;
    setup.directory = dir;
    setup.base_name = "fuzz";
    setup.spec = *lg::parse_filter_spec("off");
    return lg::install_file_logger(std::move(setup), holder);
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet_logs();
  if (size == 0) return 0;
  zvk_testing::apple::clear_posted_events();
  const std::uint8_t* p = data + 1;
  std::size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      std::uint64_t number = read_le(p, n, 8);
      is::record_key_state(is::PressedKey::numbered(number), true);
      is::release_stuck_keys(true);
      zvk_testing::apple::pump_main_queue();
      auto posted = zvk_testing::apple::posted_events();
      bool named = number >= 1 && number <= 75;
      if (posted.size() != ((named || number >= 9999) ? 1u : 0u)) fail("posts for key number", number);
      for (const auto& e : posted) check_code(e.key_code, false);
      break;
    }
    case 1: {
      auto kind = static_cast<std::uint16_t>(read_le(p, n, 2));
      auto code = static_cast<std::uint16_t>(read_le(n > 2 ? p + 2 : p, n > 2 ? n - 2 : 0, 2));
      if (n > 4 && (p[4] & 1)) vaskel::macos::simulate::init_synthesis(0, vaskel::macos::simulate::TapLocation::Hid);
      is::record_key_state(is::PressedKey::raw(kind, code), true);
      is::release_stuck_keys(true);
      zvk_testing::apple::pump_main_queue();
      auto posted = zvk_testing::apple::posted_events();
      bool expect = kind == vaskel::macos::simulate::kRawKindMacVirtualKeycode &&
                    vaskel::macos::simulate::synth_tap_location().has_value();
      if (posted.size() != (expect ? 1u : 0u)) fail("posts for raw kind", kind);
      if (expect && posted[0].key_code != code) fail("raw key code changed", posted[0].key_code);
      break;
    }
    default: {
      auto ch = static_cast<char32_t>(read_le(p, n, 4) % 0x110000);
      std::size_t at = n > 4 ? 4 : n;
      std::size_t id_len = at < n ? p[at++] : 0;
      if (id_len > n - at) id_len = n - at;
      std::string id(reinterpret_cast<const char*>(p + at), id_len);
      at += id_len;
      std::vector<std::uint8_t> layout(p + at, p + n);
      if (layout.empty()) layout = ti::encode_layout(ti::azerty_layout_spec());
      zvk_testing::apple::set_current_source(zvk_testing::apple::SourceSpec{layout, id});
      trosel::macos::macos_impl::MacInputInjector injector;
      check_code(trosel::macos::macos_impl::keycode_of_char(injector, ch), false);
      for (const auto& [id_text, map] : injector.layout_keymaps)
        for (const auto& [c, code] : map) check_code(code, false);
      if (zvk_testing::apple::outstanding_source_references() != 0) fail("input source leaked", 0);
      break;
    }
  }
  return 0;
}
