#pragma once
// Stand-in for NSLog and CFAbsoluteTimeGetCurrent.
//
// ns_log formats like printf and keeps each line (tests read them through
// libs/testing/apple_displays); the line also goes to standard error, as
// NSLog's does. The absolute time is the main queue's clock (main_queue.h) in
// seconds, from a fixed base, so time moves only as the queue is served.

#include <cstdarg>

namespace platform::apple::displays {

void ns_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

double absolute_time_get_current();

}  // namespace platform::apple::displays
