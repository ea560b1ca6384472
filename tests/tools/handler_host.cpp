// handler_host: serves the message handler for the end-to-end tests of the
// close and hardware-codec requests, with the command line the test chooses.
//
//   handler_host [ARG...]                 serves "_h" + its pid; the handler sees
//                                         ARG as the process's own arguments
//   handler_host --check-hwcodec-config   appends a line to $HOME/hwcodec-probe-marker
//                                         and exits 0 (the probe child)
//
// Log records go to standard error (the logger's own form without a file
// logger); each terminate: the shared application receives prints "terminate:" on
// standard output.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "libs/testing/apple_application/application_control.h"
#include "src/ipc/handler/server.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--check-hwcodec-config") {
    const char* home = std::getenv("HOME");
    std::ofstream(std::string(home ? home : "/tmp") + "/hwcodec-probe-marker", std::ios::app) << "probed\n";
    return 0;
  }
  zvk_testing::apple_application::on_terminate([](const void*) {
    std::printf("terminate:\n");
    std::fflush(stdout);
  });
  vodozarezuv::ipc::IpcRuntime runtime;
  auto err = runtime.run_accept_loop("_h" + std::to_string(::getpid()));
  std::fprintf(stderr, "accept loop ended: %s\n", err.text().c_str());
  return 1;
}
