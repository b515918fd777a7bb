// What every host program asks of the kernel alike; see kernel.hpp.
#include "kernel.hpp"

#include <time.h>
#include <unistd.h>

namespace kernel {

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t page_bytes() {
  return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace kernel
