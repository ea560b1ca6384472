// The IPC codec beside nlohmann::json on the same text in the same run: read
// (our reader to Data / nlohmann parse to its tree) and write (our writer from
// Data / nlohmann dump of its tree), in bytes per second of message text, for
// a Data::SyncConfig pair with 100 options and for a Data::Login.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "libs/zvk_common/src/ipc_data/data.h"

namespace {

using namespace zvk_common::ipc_data;

// The sample is mixed on purpose of the loop below: i % 3 is 0 for 34 of the 100 options, which
// get the longer text with their number, and the other 66 get "Y".
Data sync_config_message() {
  zvk_common::config::Config c;
  c.id = "123456789";
  c.enc_id = "00c2VhbGVkLWlkLXRleHQtZm9yLXRoZS1iZW5jaG1hcms=";
  c.password = "01yPHqqYSqTUSifz5pfpMnuU2xINJjp83vEI==";
  c.salt = "s4lt3d";
  // Round brackets matter here: they ask for 64 bytes of 0xA5, where braces would make a list of
  // two bytes.
  c.key_pair.secret_key = Bytes(64, 0xA5);
  c.key_pair.public_key = Bytes(32, 0x5A);
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs-ny.example.net", true}, {"rs-sg.example.net", false}};
  zvk_common::config::Config2 c2;
  c2.rendezvous_server = "rs-ny.example.net:21116";
  c2.nat_type = 1;
  c2.serial = 3;
  c2.unlock_pin = "00cGlu";
  c2.trusted_devices_v2 = zvk_common::config::TomlValue{std::string(200, 'g')};
  c2.socks = zvk_common::config::Socks5Server{"127.0.0.1:1080", "user", "secret"};
  for (int i = 0; i < 100; ++i)
    c2.options["option-key-" + std::to_string(i)] = i % 3 ? "Y" : "some longer value " + std::to_string(i);
  return Data{data::SyncConfig{std::pair{c, c2}}};
}

Data login_message() {
  return Data{data::Login{42, false, false, false, "987654321", "Remote User", "https://avatar.example/a.png",
                          true, "", true, true, true, true, true, false, false, false, false, false}};
}

// Both messages are built on the first call, whichever is asked for, and live until the program
// ends, so the returned reference stays valid. 0 picks the sync message and any other number the
// login.
const Data& message(int which) {
  static const Data sync = sync_config_message();
  static const Data login = login_message();
  return which == 0 ? sync : login;
}

// The text is written before the loop, so only the parse is timed. The byte count is taken after
// the loop, as iterations times text length.
void BM_ReadOurs(benchmark::State& state, int which) {
  std::string text = write_data_message(message(which));
  for (auto _ : state) {
    auto m = parse_data_message(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadNlohmann(benchmark::State& state, int which) {
  std::string text = write_data_message(message(which));
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One untimed write gives the message length that the rate is worked out from; each timed pass
// then builds a fresh string from the same record.
void BM_WriteOurs(benchmark::State& state, int which) {
  const Data& m = message(which);
  std::size_t size = write_data_message(m).size();
  for (auto _ : state) {
    std::string text = write_data_message(m);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The tree is parsed from our own writer's text, so both writers start from the same content. The
// rate uses the length of this dump, not of our text.
void BM_WriteNlohmann(benchmark::State& state, int which) {
  std::string text = write_data_message(message(which));
  auto j = nlohmann::json::parse(text);
  std::size_t size = j.dump().size();
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The last argument is passed on as `which`, so it must agree with the label: 0 for sync_config, 1
// for login.
BENCHMARK_CAPTURE(BM_ReadOurs, sync_config, 0);
BENCHMARK_CAPTURE(BM_ReadNlohmann, sync_config, 0);
BENCHMARK_CAPTURE(BM_WriteOurs, sync_config, 0);
BENCHMARK_CAPTURE(BM_WriteNlohmann, sync_config, 0);
BENCHMARK_CAPTURE(BM_ReadOurs, login, 1);
BENCHMARK_CAPTURE(BM_ReadNlohmann, login, 1);
BENCHMARK_CAPTURE(BM_WriteOurs, login, 1);
BENCHMARK_CAPTURE(BM_WriteNlohmann, login, 1);

}  // namespace

BENCHMARK_MAIN();
