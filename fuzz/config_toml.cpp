// Random bytes as a record file: the reads and loads must not crash, and a
// record that reads must be written back into a file that reads the same.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/zvk_common/src/config/config.h"

namespace cfg = zvk_common::config;

namespace {

// Makes one temporary directory per process and points HOME at it. The fuzz entry calls this
// before it asks for any config path.
const std::string& fuzz_home() {
  // The string is never freed, so the exit handler can still read the path whatever the order of
  // static destruction.
  static const std::string& home = *new std::string([] {
    std::string tmpl = "/tmp/zvk-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("HOME", tmpl.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(fuzz_home()); });
    return tmpl;
  }());
  return home;
}

// Truncation keeps a shorter input from leaving the tail of a longer one, and the stream closes on
// return, before anything reads the file.
void write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// trusted_devices_v2 is compared by presence alone: two records with different contents there
// still count as the same.
bool same_except_raw(const cfg::Config2& a, const cfg::Config2& b) {
  return a.rendezvous_server == b.rendezvous_server && a.nat_type == b.nat_type && a.serial == b.serial &&
         a.unlock_pin == b.unlock_pin && a.trusted_devices == b.trusted_devices && a.socks == b.socks &&
         a.options == b.options && a.trusted_devices_v2.has_value() == b.trusted_devices_v2.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_home();
  const std::string path = cfg::config_file_for_suffix("");
  const std::string path2 = cfg::config_file_for_suffix("2");
  // The static makes this run for the first input only; later inputs reuse the directory.
  static const bool dir_made = std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  (void)dir_made;
  write_bytes(path, data, size);
  write_bytes(path2, data, size);

  (void)cfg::load_main_config_file();
  (void)cfg::load_config2_file_strict(path2);
  if (auto c = cfg::read_config_record(path)) {
    std::string text = cfg::config_to_toml(*c);
    // Only the first file is overwritten, so path2 still holds the raw input for the check below.
    write_bytes(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto again = cfg::read_config_record(path);
    if (!again || *again != *c) std::abort();
  }
  if (auto c2 = cfg::read_config2_file(path2)) {
    std::string text = cfg::config2_to_toml(*c2);
    // This round trip parses the text directly, without going through a file.
    auto again = cfg::parse_config2_toml(text);
    if (!again || !same_except_raw(*again, *c2)) std::abort();
  }
  return 0;
}
