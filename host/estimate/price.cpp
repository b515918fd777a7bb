// What merging costs.
#include "price.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace price {

// The scanner's model: every sleep_millisecs (s, as the kernel times it) it
// wakes and looks at pages_to_scan (p) pages, each for c seconds of CPU,
// each wake for w more; of the N pages offered, a full scan takes
// ceil(N/p) wakes. A page merges at the scanner's second look at it
// unchanged: the saving is predicted after two full scans, by which time it
// has seen every page twice and merged the M pages that the saving frees,
// each for m seconds more. The time is the sleeps and the CPU work. (Copies
// of one content on both sides of where it stands may wait for a third
// scan: the first copy waits for its match in a tree that is emptied at the
// end of each full scan.)
constexpr double scans_to_merge = 2;

// While the scanner runs and its history is too short: two readings, until
// they span enough pages or ten seconds have passed.
static void measure(cost &c) {
  const scanner::price first = scanner::read_price();
  for (int tenths = 0; tenths < 100 && !c.per_page; ++tenths) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const scanner::price now = scanner::read_price();
    c.per_page = scanner::look_cost(now, &first);
    if (c.per_page) {
      c.measured = now.at - first.at;
      c.cpu = *now.cpu_seconds - *first.cpu_seconds;
      c.pages = *now.pages_scanned - *first.pages_scanned;
      if (now.wakes && first.wakes)
        c.wakes = *now.wakes - *first.wakes;
    }
  }
}

// The model at one pages_to_scan: the CPU of the saving, its time, and the
// share of one CPU meanwhile and once merged.
struct at_setting {
  double cpu, seconds, share, steady;
};

static at_setting model(const cost &c, double n, double merged, double p) {
  const double k = *c.per_page, wakes = std::ceil(n / p);
  const double cpu = scans_to_merge * (n * k + wakes * c.per_wake) + merged * c.per_merge;
  const double seconds = scans_to_merge * wakes * c.sleep + cpu;
  // Once merged, each full scan looks at the merged pages, at a fraction of
  // a look, and at those that did not merge; it wakes at least once.
  const double looks = k * (n - merged + merged * scanner::merged_look_in_looks);
  const double scan_wakes = std::max(wakes, 1.0);
  const double scan_cpu = looks + scan_wakes * c.per_wake;
  return {cpu, seconds, seconds > 0 ? cpu / seconds : 0,
          scan_cpu / (scan_wakes * c.sleep + scan_cpu)};
}

constexpr std::uint64_t most_pages_to_scan = 4294967295;

// The least pages_to_scan for which `fits` holds, where it holds for all
// above it; empty if it holds for none.
template <class Fits>
static std::optional<std::uint64_t> least(Fits fits) {
  if (!fits(most_pages_to_scan))
    return std::nullopt;
  std::uint64_t low = 1, high = most_pages_to_scan;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (fits(middle))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

cost of(double within_minutes, std::uint64_t max_cpu, const counting::estimate &e) {
  cost c;
  c.within = within_minutes * 60;
  c.ceiling = static_cast<double>(max_cpu) / 100;
  c.sleep = scanner::sleep_seconds(e.sleep_ms);
  const scanner::price now = scanner::read_price();
  c.per_page = scanner::look_cost(now);
  if (c.per_page) {
    c.source = "history";
    c.cpu = *now.cpu_seconds;
    c.pages = *now.pages_scanned;
    c.wakes = now.wakes;
  } else if (!now.cpu_seconds) {
    c.unknown = "the CPU time of the kernel's ksmd thread cannot be read";
  } else if (e.running) {
    measure(c);
    if (c.per_page)
      c.source = "measured";
    else
      c.unknown =
          "the scanner looked at too few pages since boot and in 10 s of measuring; "
          "let it run longer, or raise pages_to_scan, and estimate again";
  } else {
    c.unknown =
        "the scanner looked at too few pages since boot and is stopped; start it "
        "(echo 1 >" +
        std::string(counting::ksm) + "run) for a minute and estimate again";
  }
  if (!c.per_page)
    return c;
  const double k = *c.per_page, n = static_cast<double>(e.pages);
  const double merged = static_cast<double>(e.saved);
  c.per_wake = scanner::wake_in_looks * k;
  c.per_merge = scanner::merge_in_looks * k;
  const auto at = [&](std::uint64_t p) { return model(c, n, merged, static_cast<double>(p)); };
  const at_setting today = at(e.to_scan);
  c.today_seconds = today.seconds;
  c.today_share = today.share;
  c.saving_cpu = today.cpu;
  c.today_steady = today.steady;
  c.least_seconds = at(most_pages_to_scan).seconds;
  // The least pages_to_scan whose saving comes in the time asked: the time
  // only shortens as it grows. Without sleep, the scanner takes a whole CPU
  // whatever it is.
  c.recommended = least([&](std::uint64_t p) { return at(p).seconds <= c.within; });
  if (c.recommended) {
    const at_setting chosen_one = at(*c.recommended);
    c.recommended_seconds = chosen_one.seconds;
    c.recommended_share = chosen_one.share;
    c.steady = chosen_one.steady;
  }
  // Past the ceiling (or past any setting): the most pages_to_scan within
  // it, the share only growing with it; of those that wake as often, the
  // least. Where a wake alone passes it, none.
  if ((!c.recommended || c.recommended_share > c.ceiling) && c.sleep > 0 && c.ceiling < 1) {
    const auto over = least([&](std::uint64_t p) { return at(p).share > c.ceiling; });
    c.ceiling_unreachable = over == 1u;
    if (!c.ceiling_unreachable) {
      const double top = over ? static_cast<double>(*over - 1) : most_pages_to_scan;
      c.at_ceiling = n > 0 ? static_cast<std::uint64_t>(std::ceil(n / std::ceil(n / top))) : 1;
      const at_setting top_one = at(*c.at_ceiling);
      c.ceiling_seconds = top_one.seconds;
      c.ceiling_share = top_one.share;
      c.steady = top_one.steady;
    }
  }
  // The advisor aims at a full-scan time, in whole seconds, within its CPU
  // share, between its bounds of pages_to_scan; it starts at its least and
  // sets pages_to_scan anew after each full scan.
  const scanner::settings &set = e.settings;
  c.advisor =
      !set.advisor_mode.empty() && set.advisor_min_pages_to_scan && set.advisor_max_pages_to_scan;
  if (c.advisor) {
    c.advisor_target =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(c.within / scans_to_merge), 1);
    const std::optional<std::uint64_t> wanted = c.at_ceiling ? c.at_ceiling : c.recommended;
    if (wanted)
      c.advisor_bound = *wanted < *set.advisor_min_pages_to_scan   ? -1
                        : *wanted > *set.advisor_max_pages_to_scan ? 1
                                                                   : 0;
    // Its first full scan merges nothing yet.
    const double p =
        static_cast<double>(std::max<std::uint64_t>(*set.advisor_min_pages_to_scan, 1));
    c.advisor_first_scan = std::ceil(n / p) * (c.sleep + c.per_wake) + n * k;
  }
  return c;
}

}  // namespace price
