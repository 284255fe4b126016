#ifndef QUORLIX_PLATFORM_FILETIME_H
#define QUORLIX_PLATFORM_FILETIME_H

#include <cstdint>

// FILETIME arithmetic and local time under the process's TZ.
namespace quorlix::platform {

struct LocalDateTime {
  int year, month, day, hour, minute, second;
};

// UTC FILETIME (100 ns since 1601-01-01) to local calendar time, with the daylight-saving rule of that
// instant. False when the highest bit is set or the instant cannot be represented.
bool FileTimeToLocal(uint64_t fileTime, LocalDateTime* out);

// Local calendar time to UTC FILETIME, with the daylight-saving rule of that date itself. False when the
// parts form no valid calendar time (years 1601 to 30827).
bool LocalToFileTime(const LocalDateTime& local, uint64_t* fileTime);

}  // namespace quorlix::platform

#endif
