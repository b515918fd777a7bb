// The kernel's same-page scanner (ksmd), for every host program: how it is
// set, and what it has cost so far. Linux only: it reads /sys and /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scanner {

// Its settings, from /sys/kernel/mm/ksm; what this kernel lacks is empty.
struct settings {
  std::optional<std::uint64_t> run, pages_to_scan, sleep_millisecs, max_page_sharing, smart_scan,
      use_zero_pages;
  // The scan-time advisor (Linux 6.9): "none" or "scan-time", and its bounds.
  std::string advisor_mode;
  std::optional<std::uint64_t> advisor_target_scan_time, advisor_max_cpu, advisor_min_pages_to_scan,
      advisor_max_pages_to_scan;
};
settings read_settings();
// Whether it runs (run is 1).
bool running();

// Its price so far, since boot: the CPU time of the ksmd kernel thread and
// the pages it has looked at. Each is empty where it cannot be read.
struct price {
  double at = 0;  // CLOCK_MONOTONIC, seconds
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> pages_scanned, full_scans;
};
price read_price();

// The thread's CPU time over the pages it looked at, in seconds a page: from
// two readings (the later one second), or from one since boot (`since`
// empty). Empty when either is unknown or too few pages were looked at for
// the figure to mean anything.
std::optional<double> cost_per_page(const price &now, const price *since = nullptr);

// The scanner's sleep as the kernel times it: sleep_millisecs rounded up to
// whole ticks of its clock (1/HZ), and one tick more, as its timers never
// fire early. The tick comes from the jiffies and the clock that
// /proc/timer_list gives (root's), read twice 0.1 s apart; where that
// cannot be read, sleep_millisecs as it is.
double sleep_seconds(std::uint64_t sleep_millisecs);

}  // namespace scanner
