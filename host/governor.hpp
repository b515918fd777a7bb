// How memhold-ksm-governor steers the scanner: from what one interval
// showed (the saving gained, the pages newly offered, the full scans ended,
// the scanner's CPU time, the loan against the cover), the pages_to_scan
// it sets next, and why. No platform calls: the program reads and sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace governor {

// What the administrator allows.
struct limits {
  double ceiling = 0.25;        // the most of one CPU the scanner may take
  std::uint64_t floor = 25;     // pages_to_scan at rest
  std::uint64_t reserve = 0;    // bytes the cover must keep beyond the loan
  double sleep_seconds = 0.02;  // the scanner's sleep as the kernel times it
};

// What one interval showed.
struct interval {
  double seconds = 0;
  std::int64_t gained = 0;   // pages saved more than at its start (fewer: below 0)
  std::int64_t offered = 0;  // pages tracked more than at its start
  std::uint64_t tracked = 0;
  std::uint64_t full_scans = 0;              // full scans that ended in it
  std::optional<double> cpu_share;           // the scanner's CPU time over its length
  std::optional<double> look_cost;           // the CPU time of one look, in seconds
  std::optional<std::uint64_t> lent, cover;  // the loan and the cover, in bytes
};

enum class pace { fast, floor, held_back };
const char *name_of(pace p);

// What the governor keeps from one interval to the next.
struct state {
  pace now = pace::fast;
  std::uint64_t pages_to_scan = 0;
  // Full scans ended since something last merged or was offered.
  std::uint64_t quiet_scans = 0;
};

struct decision {
  pace next = pace::fast;
  std::uint64_t pages_to_scan = 0;
  std::string why;
};

// The pages_to_scan at which the scanner takes `share` of one CPU, by the
// scanner's model: each wake costs as many looks as scanner::wake_in_looks.
std::uint64_t pages_for_share(double share, double look_cost, double sleep_seconds);

// The next setting, from the interval just ended; `s` is updated.
decision decide(state &s, const interval &seen, const limits &allowed);

}  // namespace governor
