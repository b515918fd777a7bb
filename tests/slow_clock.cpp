// Preloaded into a program: a clock_gettime that takes about 3 us, as a
// guest's emulated clock source (HPET, the ACPI PM timer) can. With
// SLOW_CLOCK_READS=N only the first N reads are slow, as when something
// else holds the CPU for a while.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {
using clock_gettime_t = int (*)(clockid_t, timespec *);

std::int64_t ns(const timespec &t) {
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t slow_reads() {
  const char *text = std::getenv("SLOW_CLOCK_READS");
  return text ? std::atoll(text) : -1;
}
}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *t) {
  static const auto real = reinterpret_cast<clock_gettime_t>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const std::int64_t slow = slow_reads();
  static std::atomic<std::int64_t> reads{0};
  if (slow >= 0 && reads++ >= slow)
    return real(id, t);
  timespec start, now;
  real(CLOCK_MONOTONIC, &start);
  do
    real(CLOCK_MONOTONIC, &now);
  while (ns(now) - ns(start) < 3000);
  return real(id, t);
}
