// Preloaded into memhold: makes the kernel seem slow to supply one page size,
// as a hypervisor can be. MEMHOLD_SLOW_PAGES names it: "huge" or "small".
// Each MADV_POPULATE_WRITE of that size takes 50 ms longer; a range counts as
// small pages when it lies in one advised MADV_NOHUGEPAGE.
#include <dlfcn.h>
#include <sys/mman.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
using madvise_t = int (*)(void *, size_t, int);

std::mutex guard;
struct range {
  std::uintptr_t start, end;
} small[4096];
std::size_t ranges = 0;

bool in_small(std::uintptr_t at) {
  const std::lock_guard<std::mutex> hold(guard);
  for (std::size_t i = 0; i < ranges; ++i)
    if (small[i].start <= at && at < small[i].end)
      return true;
  return false;
}
}  // namespace

extern "C" int madvise(void *at, size_t length, int advice) {
  static const auto real = reinterpret_cast<madvise_t>(dlsym(RTLD_NEXT, "madvise"));
  const char *slow = std::getenv("MEMHOLD_SLOW_PAGES");
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  if (advice == MADV_NOHUGEPAGE) {
    const std::lock_guard<std::mutex> hold(guard);
    if (ranges < std::size(small))
      small[ranges++] = {start, start + length};
  }
  const int result = real(at, length, advice);
  if (advice == MADV_POPULATE_WRITE && slow != nullptr &&
      std::strcmp(slow, in_small(start) ? "small" : "huge") == 0) {
    timespec pause{0, 50000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return result;
}
