// What merging costs: the scanner's model, priced by its CPU time a page
// (from this host's history, or measured), and the settings that reach the
// saving in the time asked within a share of one CPU.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "counting.hpp"

namespace price {

struct cost {
  // The CPU time a look, and what it rests on: the scanner's history since
  // boot, or a measurement of `measured` seconds; empty, and why, if unknown.
  std::optional<double> per_page;
  std::string source, unknown;
  double cpu = 0, measured = 0;
  std::optional<std::uint64_t> wakes;  // those counted in it
  double per_wake = 0, per_merge = 0;
  double sleep = 0;  // sleep_millisecs as the kernel times it, in seconds
  std::uint64_t pages = 0;
  double within = 0, ceiling = 0;  // the time asked, in seconds; the share allowed
  // Today's settings, and those recommended: each set's pages_to_scan, the
  // time until the saving, and the share of one CPU. No setting reaches the
  // saving in time where the CPU's work alone takes longer.
  std::optional<std::uint64_t> recommended, at_ceiling;
  bool ceiling_unreachable = false;  // each wake alone passes the ceiling
  double today_seconds = 0, today_share = 0, saving_cpu = 0, least_seconds = 0;
  double recommended_seconds = 0, recommended_share = 0, ceiling_seconds = 0, ceiling_share = 0;
  double today_steady = 0, steady = 0;  // the share once merged
  // The advisor's terms: full-scan time wanted, and whether the
  // pages_to_scan needed lies within its bounds (-1 below, 1 above).
  bool advisor = false;
  std::uint64_t advisor_target = 0;
  int advisor_bound = 0;
  double advisor_first_scan = 0;
};

// The cost of the saving `e`, wanted within `within_minutes` at most
// `max_cpu` percent of one CPU.
cost of(double within_minutes, std::uint64_t max_cpu, const counting::estimate &e);

}  // namespace price
