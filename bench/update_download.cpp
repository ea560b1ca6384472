// Download and SHA-256 check of a 64 MiB update artifact from a local HTTPS
// release server, beside `curl -o` plus `sha256sum` of the same file in the
// same run. The ratio shows what the private directory, the exclusive
// temporary file, the size limit and the hash read-back add to a plain
// download and hash. Needs root (a private network namespace).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <optional>
#include <string>

#include "libs/platform/posix/spawn.h"
#include "libs/testing/testing.h"
#include "libs/testing/net/netns.h"
#include "libs/testing/net/pki.h"
#include "src/updater/download/download.h"
#include "libs/testing/release_server/release_server.h"

namespace {

namespace download = vodozarezuv::updater::download;
using vodozarezuv::updater::release_server::ReleaseServer;
using vodozarezuv::updater::release_server::Route;

constexpr std::size_t kSize = 64u << 20;
// The certificate, the URL and the connect-to entries all use this name, so they must change
// together. Connections reach the local server through connect-to, not through DNS.
constexpr const char* kHost = "releases.test";
const std::string kPath = "/norvanta/norvanta/releases/download/v1.2.3/Norvanta.dmg";
// Built from kPath, so it must stay below it: globals in one file are initialized from top to
// bottom.
const std::string kUrl = std::string("https://") + kHost + kPath;

zvk_testing::pki::CertSpec host_spec() {
  zvk_testing::pki::CertSpec spec;
  spec.common_name = kHost;
  spec.dns = {kHost};
  // Clearing the addresses leaves the DNS name as the only identity in the certificate.
  spec.ips = {};
  return spec;
}

std::string artifact() {
  std::string s(kSize, '\0');
  // Random bytes do not compress, so the full 64 MiB has to be transferred. sodium_init must have
  // run before this.
  randombytes_buf(s.data(), s.size());
  return s;
}

// Gives lowercase hex, high half of each byte first (0xAB becomes "ab"), the form sha256sum
// prints, because the curl benchmark compares the two as text.
std::string hex_sha256(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The member order matters: the CA needs the directory, the environment variable needs the CA's
// file, and the server needs a certificate from the CA.
struct Setup {
  zvk_testing::TempHome home;
  zvk_testing::TempDir dir;
  zvk_testing::pki::TestCa ca{dir.path(), "bench"};
  zvk_testing::ScopedEnv roots{"SSL_CERT_FILE", ca.ca_file()};
  ReleaseServer server{ca.issue("releases", host_spec())};
  std::string sha;
  download::StrictClientOptions options;
  Setup() {
    std::string body = artifact();
    // The hash is taken first because the body is moved into the server on the next line.
    sha = hex_sha256(body);
    server.set(kPath, Route::ok(std::move(body)));
    options.connect_to = {server.connect_to(kHost)};
  }
};

// Benchmark functions receive only the state, so main passes the fixture through this pointer. It
// is set before the benchmarks run and points at a local of main.
Setup* g_setup = nullptr;

void BM_DownloadUpdateArtifact(benchmark::State& state) {
  for (auto _ : state) {
    auto r = download::download_update_artifact(kUrl, "Norvanta.dmg", kSize, g_setup->sha, g_setup->options);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    // Each pass leaves a 64 MiB file, so it is removed inside the timed loop. The curl benchmark
    // also times its removal.
    std::filesystem::remove_all(r->directory);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  const std::string file = g_setup->dir / "curl.dmg";
  for (auto _ : state) {
    auto curl = platform::run_process(
        "/usr/bin/curl",
        {"--silent", "--fail", "--proto", "=https", "--cacert", g_setup->ca.ca_file(), "--connect-to",
         g_setup->server.connect_to(kHost), "--noproxy", "*", "-o", file, kUrl},
        std::chrono::seconds(60));
    auto sum = platform::run_process("/usr/bin/sha256sum", {file}, std::chrono::seconds(60));
    // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
    // compared. If it fails to print a digest, the comparison fails too.
    if (!curl || curl->exit_status != 0 || !sum || sum->out.substr(0, 64) != g_setup->sha) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
    std::filesystem::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Wall time is needed because the work happens in child processes, which this thread's CPU time
// would leave out.
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadUpdateArtifact)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This comes before Setup so that the server is created inside the private network. Lacking root
  // returns 0, so it does not count as a failure.
  if (!zvk_testing::net::enter_private_network()) {
    fprintf(stderr, "bench_update_download needs root for a private network namespace\n");
    return 0;
  }
  if (sodium_init() < 0) return 1;
  Setup setup;
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
