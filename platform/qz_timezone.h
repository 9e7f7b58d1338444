// The machine's offset of local time from GMT, as the C library's time-zone rules give it.
#ifndef QZ_TIMEZONE_H
#define QZ_TIMEZONE_H

#include <ctime>

namespace qz_platform {

// Seconds of local time ahead of GMT at the given instant (negative west of Greenwich),
// daylight saving included. Reads the current time-zone rules on every call.
long GMTOffsetAt(std::time_t when);

// GMTOffsetAt the moment of the first call, computed once for the whole process; concurrent
// first callers all wait for and see the one complete value.
long MachineGMTOffset();

}  // namespace qz_platform

#endif
