#include "platform/filetime.h"

#include <ctime>

namespace quorlix::platform {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
constexpr int64_t kMaxFileTime = INT64_MAX;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool FileTimeToLocal(uint64_t fileTime, LocalDateTime* out) {
  if (!out || fileTime > static_cast<uint64_t>(kMaxFileTime)) return false;
  // Whole seconds: the stored text has no finer part.
  time_t t = static_cast<time_t>(static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDelta);
  // localtime_r reads TZ only once per process; the zone may have changed since.
  tzset();
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return false;
  // The calendar range of the reader: a later local year could be written but never read back.
  if (tm.tm_year + 1900 > 30827) return false;
  *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  return true;
}

bool LocalToFileTime(const LocalDateTime& local, uint64_t* fileTime) {
  if (!fileTime) return false;
  if (local.year < 1601 || local.year > 30827 || local.month < 1 || local.month > 12 || local.day < 1 ||
      local.day > DaysInMonth(local.year, local.month) || local.hour < 0 || local.hour > 23 ||
      local.minute < 0 || local.minute > 59 || local.second < 0 || local.second > 59)
    return false;
  struct tm tm {};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  // -1: the zone's rule for that date decides whether daylight saving applies.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime's -1 is also a valid instant; an untouched tm_wday tells the failure apart
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return false;
  int64_t seconds = static_cast<int64_t>(t) + kEpochDelta;
  if (seconds < 0 || seconds > kMaxFileTime / kTicksPerSecond) return false;
  *fileTime = static_cast<uint64_t>(seconds) * kTicksPerSecond;
  return true;
}

}  // namespace quorlix::platform
