#pragma once
// The hardware-codec probe: the service starts its own executable once, with
// "--check-hwcodec-config", and supervises it from a detached thread: about
// 30 seconds to end, then SIGKILL; the child is reaped and its end logged.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace glimsa::common::hwcodec {

struct HwcodecProbeSetup {
  // The program to start; none when it cannot be had.
  std::function<std::optional<std::string>()> program;
  // Sleeps the whole duration (a signal does not cut it short).
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The running executable and the real sleep.
HwcodecProbeSetup default_hwcodec_probe_setup();

// Unless the option enable-hwcodec is "N" or a configuration was received,
// starts the probe thread, at most once per process; returns at once.
void launch_hwcodec_probe();
void launch_hwcodec_probe(HwcodecProbeSetup setup);

// The body of the probe thread.
void hwcodec_probe_supervisor(const HwcodecProbeSetup& setup);

// "exit status: 3", "signal: 9 (SIGKILL)": a wait status as the platform words it.
std::string exit_status_text(int wait_status);

}  // namespace glimsa::common::hwcodec
