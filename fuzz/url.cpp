// Random text must never crash the URL parser, and every URL it accepts must
// read back from its own serialisation as the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libs/zvk_common/src/url/url.h"

namespace {

using zvk_common::url::Url;

void check_round_trip(const Url& u) {
  const std::string href = u.href();
  auto again = zvk_common::url::parse(href);
  if (!again || !(*again == u) || again->href() != href) {
    std::fprintf(stderr, "round trip failed for %s\n", href.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto u = zvk_common::url::parse(input)) check_round_trip(*u);

  // The same text relative to bases of each kind: special, file, non-special
  // with a host, and opaque.
  static const char* const kBases[] = {"http://u:p@h.example:81/a/b?q#f", "file:///C:/d/e", "sc://h/a/b",
                                       "sc:opaque?q"};
  for (const char* b : kBases) {
    auto base = zvk_common::url::parse(b);
    if (!base) std::abort();
    if (auto u = zvk_common::url::parse(input, *base)) check_round_trip(*u);
  }
  return 0;
}
