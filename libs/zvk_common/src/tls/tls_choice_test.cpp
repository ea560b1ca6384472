/*
 * Tests how URLs are reduced to cache keys, and how the remembered choice depends on the URL, the
 * option and earlier stores. The cache and the option override belong to the process and are not
 * reset between tests, so each test sets the option values it relies on, and host names used in
 * one test can still be remembered in the next.
 */
#include "libs/zvk_common/src/tls/tls_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/zvk_common/src/config/options.h"

namespace zvk_common::tls {
namespace {

// The override layer decides the option without touching any file.
void set_insecure_fallback(const std::string& value) {
  config::OVERRIDE_OPTION_MAP().write([&](auto& m) { m["allow-insecure-tls-fallback"] = value; });
}

// The rows cover each cut of the key function: scheme, user information, path and query. Case,
// port and IPv6 brackets must come through unchanged, and text without a scheme is taken as
// starting at the host.
TEST(TlsCacheKey, Table) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://user:pw@Host.Example:8443/path?q=1", "Host.Example:8443"},
      {"wss://host.example", "host.example"},
      {"host.example:21118", "host.example:21118"},
      {"host.example/x?y", "host.example"},
      {"https://host.example?x=1", "host.example"},
      {"https://host.example/a@b.example/c", "b.example"},
      {"https://host.example/p?mail=a@other:1?z", "other:1"},
      {"https://a@b@c.example/", "c.example"},
      {"https://[::1]:443/", "[::1]:443"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tls_cache_key_of_url(c.url), c.key) << c.url;
}

TEST(TlsCacheKey, PlainUrls) {
  EXPECT_TRUE(is_plain_url("ws://"));
  EXPECT_TRUE(is_plain_url("http://"));
  EXPECT_TRUE(is_plain_url("http://host/"));
  EXPECT_FALSE(is_plain_url("ws:/"));
  EXPECT_FALSE(is_plain_url("HTTP://host/"));
  EXPECT_FALSE(is_plain_url("https://host/"));
}

// Expects nothing to be remembered for host.example at the start, so no test that stores this host
// may run before it in the same process.
TEST(TlsChoiceCache, PlainUrlsAreNeverStoredOrLookedUp) {
  set_insecure_fallback("Y");
  store_tls_choice("http://host.example/", TlsType::BuiltinTls, true);
  EXPECT_EQ(cached_tls_type("http://host.example/"), TlsType::Plain);
  EXPECT_EQ(cached_accept_invalid_cert("ws://host.example/"), false);
  // The same host over TLS finds nothing: the plain store wrote no entry.
  EXPECT_EQ(cached_tls_type("https://host.example/"), std::nullopt);
  EXPECT_EQ(cached_accept_invalid_cert("https://host.example/"), std::nullopt);
  // The capitalised prefix is not plain and is looked up.
  store_tls_choice("HTTP://host.example/", TlsType::PlatformTls, false);
  EXPECT_EQ(cached_tls_type("HTTP://host.example/"), TlsType::PlatformTls);
}

TEST(TlsChoiceCache, SchemesShareTheHostKeyButNotAnotherPortText) {
  store_tls_choice("https://host.example/api", TlsType::PlatformTls, false);
  EXPECT_EQ(cached_tls_type("wss://host.example/ws"), TlsType::PlatformTls);
  EXPECT_EQ(cached_tls_type("https://host.example/other?x"), TlsType::PlatformTls);
  // The key is text, so a written ":443" makes a different entry although it is the default port
  // of https.
  EXPECT_EQ(cached_tls_type("https://host.example:443/api"), std::nullopt);
  // A later store replaces the entry.
  store_tls_choice("wss://host.example", TlsType::BuiltinTls, false);
  EXPECT_EQ(cached_tls_type("https://host.example/api"), TlsType::BuiltinTls);
}

TEST(TlsChoiceCache, AcceptFlagOnlyCountsWhileOptionIsExactlyY) {
  store_tls_choice("https://bad.example/", TlsType::BuiltinTls, true);
  // Near misses such as "y" and "Y " with a trailing space must count as off.
  for (const char* value : {"", "N", "y", "Y ", "yes"}) {
    set_insecure_fallback(value);
    EXPECT_EQ(cached_accept_invalid_cert("https://bad.example/"), false) << '"' << value << '"';
    EXPECT_EQ(cached_accept_invalid_cert("https://unknown.example/"), false) << '"' << value << '"';
  }
  set_insecure_fallback("Y");
  // The stored true was only hidden while the option was off, so it shows again without a new
  // store.
  EXPECT_EQ(cached_accept_invalid_cert("https://bad.example/"), true);
  EXPECT_EQ(cached_accept_invalid_cert("https://unknown.example/"), std::nullopt);
  // The kind does not depend on the option.
  set_insecure_fallback("N");
  EXPECT_EQ(cached_tls_type("https://bad.example/"), TlsType::BuiltinTls);
}

TEST(TlsChoiceCache, ClearForgetsEverything) {
  set_insecure_fallback("Y");
  store_tls_choice("https://a.example/", TlsType::BuiltinTls, true);
  store_tls_choice("wss://b.example:21118", TlsType::PlatformTls, false);
  clear_tls_choice_cache();
  for (const char* url : {"https://a.example/", "wss://b.example:21118"}) {
    EXPECT_EQ(cached_tls_type(url), std::nullopt) << url;
    // With the option on, nullopt proves that the flag map was emptied too; with it off the answer
    // would be false either way.
    EXPECT_EQ(cached_accept_invalid_cert(url), std::nullopt) << url;
  }
  set_insecure_fallback("N");
  EXPECT_EQ(cached_accept_invalid_cert("https://a.example/"), false);
}

}  // namespace
}  // namespace zvk_common::tls
