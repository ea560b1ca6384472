// The executable `service`: picks its role from the command line, nothing else.
#include "src/platform/macos/service_main.h"

int main(int argc, char** argv) {
  vodozarezuv::platform::macos::prepare_process();
  return vodozarezuv::platform::macos::service_main_entry(argc, argv);
}
