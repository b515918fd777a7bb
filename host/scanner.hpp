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

// Sets one of its settings (run, pages_to_scan, sleep_millisecs): empty, or
// why it could not.
std::string write_setting(const char *name, std::uint64_t value);

// What it tracks now, in pages: the shared pages (pages_shared), those that
// map one (pages_sharing: the saving), those it checks and cannot merge yet
// (pages_unshared), those that change too fast to merge (pages_volatile),
// and the zero pages merged (ksm_zero_pages, where the kernel has it). Each
// is empty where it cannot be read.
struct counters {
  std::optional<std::uint64_t> pages_shared, pages_sharing, pages_unshared, pages_volatile,
      zero_pages;
  // The saving: pages_sharing and the merged zero pages.
  std::uint64_t saved() const;
  // Every page it tracks: all of them.
  std::uint64_t tracked() const;
};
counters read_counters();

// Its price so far, since boot: the CPU time of the ksmd kernel thread, the
// pages it has looked at, and the times it slept between batches of
// pages_to_scan (its voluntary context switches). Each is empty where it
// cannot be read.
struct price {
  double at = 0;  // CLOCK_MONOTONIC, seconds
  std::optional<double> cpu_seconds;
  std::optional<std::uint64_t> pages_scanned, full_scans, wakes;
};
price read_price();

// Beside its looks at pages, the scanner's CPU goes to each wake (a batch of
// pages_to_scan) and to each page it merges (it compares the page in full,
// write-protects it in every mapping, replaces it). The kernel counts
// neither's CPU apart: in looks, as measured on QEMU guests under its emulator, where a look
// cost 0.75 us, a wake 53 us and a merge 2.6 us more.
constexpr double wake_in_looks = 70, merge_in_looks = 3.5;
// A look at a page already merged finds it in the tree at once: a fifth of
// a look, as measured on a plain process whose pages had all merged.
constexpr double merged_look_in_looks = 0.2;

// The CPU time of one look: the thread's CPU time, less its wakes', over
// the pages it looked at; from two readings (the later one second), or
// from one since boot (`since` empty). The merges it made stay in: the
// kernel keeps no count of them. The count of wakes is of all its sleeps,
// which a process can add to (the scanner waits for each process's
// memory-map lock), so the wakes take at most half the CPU time. Empty
// when the CPU time or the pages are unknown, or too few pages were looked
// at for the figure to mean anything.
std::optional<double> look_cost(const price &now, const price *since = nullptr);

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
