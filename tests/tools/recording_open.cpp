// recording_open: stands in for "open" on the PATH of the close tests. Each
// start appends one line to $OPEN_RECORD: the monotonic time in nanoseconds,
// then every argument, separated by tabs.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("OPEN_RECORD");
  if (!record) return 2;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
  line += "\n";
  FILE* f = std::fopen(record, "a");
  if (!f) return 3;
  std::fputs(line.c_str(), f);
  std::fclose(f);
  return 0;
}
