// What every host program asks of the kernel alike: its monotonic clock and
// its page size.
#pragma once

#include <cstdint>

namespace kernel {

// CLOCK_MONOTONIC, in seconds.
double monotonic_seconds();
// The size of a page, in bytes.
std::uint64_t page_bytes();

}  // namespace kernel
