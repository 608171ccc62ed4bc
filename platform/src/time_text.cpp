#include "zdm/time_text.h"

#include <ctime>
#include <cstdio>

const char *time2str_nsec(uint64_t sec, uint64_t nsec) {
  // A few buffers in turn, so that two texts may be used in one print.
  static thread_local char ring[4][64];
  static thread_local unsigned next = 0;
  char *out = ring[next++ % 4];

  time_t t = static_cast<time_t>(sec);
  struct tm tm_local {};
  if (!localtime_r(&t, &tm_local)) {
    snprintf(out, sizeof ring[0], "%llu.%09llu", static_cast<unsigned long long>(sec),
             static_cast<unsigned long long>(nsec));
    return out;
  }
  size_t n = strftime(out, sizeof ring[0], "%Y-%m-%d %H:%M:%S", &tm_local);
  snprintf(out + n, sizeof ring[0] - n, ".%09llu", static_cast<unsigned long long>(nsec));
  return out;
}
