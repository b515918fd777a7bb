// The governor's choice of pages_to_scan: fast while pages merge or new
// memory is offered, the floor once full scans bring nothing new, the floor
// too while the loan would pass the cover.
#include "governor.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "scanner.hpp"

namespace governor {

const char *name_of(pace p) {
  return p == pace::fast ? "fast" : p == pace::floor ? "floor" : "held_back";
}

// Where this host's scanner has no history yet: 2.5 us a look, as measured
// on a host of QEMU guests under its emulator.
constexpr double unknown_look_cost = 2.5e-6;
// Full scans that must bring nothing new before the scanner rests: one
// may have begun before the last merge.
constexpr std::uint64_t quiet_scans_to_rest = 2;
// A fast setting is changed only when the CPU asks for a quarter more or less.
constexpr double worth_changing = 1.25;

std::uint64_t pages_for_share(double share, double look_cost, double sleep_seconds) {
  // share = (pages + wake) x look / ((pages + wake) x look + sleep)
  const double pages = share * sleep_seconds / ((1 - share) * look_cost) - scanner::wake_in_looks;
  return pages < 1 ? 1 : static_cast<std::uint64_t>(pages);
}

static std::string text(const char *pattern, double a, double b = 0, double c = 0) {
  char out[256];
  std::snprintf(out, sizeof out, pattern, a, b, c);
  return out;
}

static double mib(std::uint64_t bytes) {
  return std::floor(static_cast<double>(bytes) / (1 << 20));
}

// The fast setting: the ceiling by the model at first, then by the CPU
// that the scanner took at the setting before, never past four times the
// model's (a scanner with little to scan takes little CPU at any setting).
static std::uint64_t fast_pages(const state &s, const interval &seen, const limits &allowed) {
  const std::uint64_t model = pages_for_share(
      allowed.ceiling, seen.look_cost.value_or(unknown_look_cost), allowed.sleep_seconds);
  const std::uint64_t most = std::max(allowed.floor, 4 * model);
  std::uint64_t pages = model;
  const bool measured =
      s.now == pace::fast && s.pages_to_scan != 0 && seen.cpu_share && *seen.cpu_share > 0;
  if (measured)
    pages = static_cast<std::uint64_t>(static_cast<double>(s.pages_to_scan) *
                                       std::min(4.0, allowed.ceiling / *seen.cpu_share));
  pages = std::clamp(pages, allowed.floor, most);
  // The model's bound moves with each interval's look cost: a small step,
  // either way, is kept as it was.
  const double ratio =
      static_cast<double>(pages) / static_cast<double>(std::max<std::uint64_t>(s.pages_to_scan, 1));
  if (s.now == pace::fast && ratio < worth_changing && ratio > 1 / worth_changing)
    return s.pages_to_scan;
  return pages;
}

decision decide(state &s, const interval &seen, const limits &allowed) {
  decision d;
  const auto notable = static_cast<std::int64_t>(std::max<std::uint64_t>(256, seen.tracked / 1000));
  if (seen.lent && seen.cover && *seen.lent + allowed.reserve > *seen.cover) {
    d.next = pace::held_back;
    d.why = text(
        "the loan (%.0f MiB) and the reserve (%.0f MiB) pass the cover (%.0f MiB): "
        "merging more would lend what the host could not find",
        mib(*seen.lent), mib(allowed.reserve), mib(*seen.cover));
  } else if (seen.offered >= notable) {
    d.next = pace::fast;
    d.why =
        text("%.0f pages newly offered in %.1f s", static_cast<double>(seen.offered), seen.seconds);
  } else if (seen.gained >= notable) {
    d.next = pace::fast;
    d.why = text("%.0f pages merged in %.1f s", static_cast<double>(seen.gained), seen.seconds);
  } else if (s.now != pace::floor && s.quiet_scans + seen.full_scans >= quiet_scans_to_rest) {
    d.next = pace::floor;
    d.why = text("%.0f full scans brought nothing new",
                 static_cast<double>(s.quiet_scans + seen.full_scans));
  } else {
    d.next = s.now == pace::held_back ? pace::fast : s.now;
    d.why =
        s.now == pace::held_back
            ? "the cover holds the loan and the reserve again"
            : "the scanner took " + text("%.1f%% of a CPU (ceiling %.0f%%)",
                                         seen.cpu_share.value_or(0) * 100, allowed.ceiling * 100);
  }
  const bool news = d.next == pace::fast && (seen.offered >= notable || seen.gained >= notable);
  s.quiet_scans = news || d.next == pace::held_back ? 0 : s.quiet_scans + seen.full_scans;
  d.pages_to_scan = d.next == pace::fast ? fast_pages(s, seen, allowed) : allowed.floor;
  s.now = d.next;
  s.pages_to_scan = d.pages_to_scan;
  return d;
}

}  // namespace governor
