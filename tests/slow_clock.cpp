// Preloaded into a program: a clock_gettime that takes about 3 us, as a
// guest's emulated clock source (HPET, the ACPI PM timer) can.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>

namespace {
using clock_gettime_t = int (*)(clockid_t, timespec *);

std::int64_t ns(const timespec &t) {
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}
}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *t) {
  static const auto real = reinterpret_cast<clock_gettime_t>(dlsym(RTLD_NEXT, "clock_gettime"));
  timespec start, now;
  real(CLOCK_MONOTONIC, &start);
  do
    real(CLOCK_MONOTONIC, &now);
  while (ns(now) - ns(start) < 3000);
  return real(id, t);
}
