// A stand-in for the probe child: it notes its arguments and then does what
// the environment asks.
//
//   HWCODEC_PROBE_CHILD=exit:<n>   exit with status n at once
//   HWCODEC_PROBE_CHILD=hang       sleep until killed
//   HWCODEC_PROBE_CHILD_ARGS=<path> the arguments, one a line, written there first
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (const char* args = std::getenv("HWCODEC_PROBE_CHILD_ARGS")) {
    std::ofstream out(args, std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  }
  const std::string mode = std::getenv("HWCODEC_PROBE_CHILD") ? std::getenv("HWCODEC_PROBE_CHILD") : "";
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "hang")
    for (;;) ::pause();
  return 99;
}
