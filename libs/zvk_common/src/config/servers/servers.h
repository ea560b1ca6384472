#pragma once
// Which rendezvous server to use and which proxy to go through: the fixed
// order of sources, the latency choice among probed servers, the test for the
// product's own servers, the stored NAT type and serial, and the proxy rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/zvk_common/src/base/guarded.h"
#include "libs/zvk_common/src/config/records.h"

namespace zvk_common::config {

inline constexpr int kDefaultRendezvousPort = 21116;

// Consulted first by every selection; nothing in the system writes it.
RwGuarded<std::string>& FIXED_RENDEZVOUS_OVERRIDE();
// Created with the build's built-in rendezvous host; nothing in the system writes it.
RwGuarded<std::string>& BUILTIN_RENDEZVOUS_HOST();
// Host -> latency in microseconds of the current probe pass (-1: failed).
Guarded<std::unordered_map<std::string, std::int64_t>>& SERVER_LATENCY_MAP();

// "host:port" of the rendezvous server to contact (port 21116 when the chosen
// text has no ":").
std::string rendezvous_server_address();
// The servers to probe; never empty; no port added.
std::vector<std::string> rendezvous_server_candidates();

void clear_server_latencies();
// Records one probe result and moves rendezvous_server of Config2 to the
// fastest host with a positive latency.
void record_server_latency(const std::string& host, std::int64_t latency);

// Whether the server (a URL, or host[:port]) is the built-in rendezvous host
// or lies under the product's server domain, judged on the parsed host.
bool is_builtin_server_host(std::string_view server);

std::int32_t stored_nat_type();
void write_nat_type(std::int32_t value);
// The stored serial, or 3 when it is below 4.
std::int32_t stored_serial();

// Override settings, then the stored proxy, then the default settings.
std::optional<Socks5Server> effective_proxy_settings();
// A proxy from proxy-url / proxy-username / proxy-password; none without proxy-url.
std::optional<Socks5Server> proxy_from_settings_map(const StringMap& map);
// Stores the proxy unless the override settings fix it or it merely repeats
// the default settings; none removes a stored proxy.
void write_proxy_settings(std::optional<Socks5Server> proxy);

}  // namespace zvk_common::config
