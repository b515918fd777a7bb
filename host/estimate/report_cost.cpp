// The report of what merging costs.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "formats.hpp"
#include "report.hpp"

namespace report {

using counting::estimate;

// A figure, or null where it is unknown.
static std::string figure(bool known, double value) {
  // The value is ignored where it is unknown, so callers may pass a placeholder. It must be
  // finite, as JSON has no inf or nan; an exponent such as 1.5e-06 is valid JSON.
  if (!known)
    return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Tests whether there is a value, not what it is: a count of 0 is printed as 0, not as null.
static std::string count_or_null(const std::optional<std::uint64_t> &value) {
  return value ? std::to_string(*value) : "null";
}

// Returns members without braces, for write() to set inside the host's object. Each key is written
// in every case; four flags decide which groups of figures are null, so that a placeholder is
// never taken for a measurement.
std::string cost_json(const estimate &e, const price::cost &c) {
  const bool known = c.per_page.has_value();
  const bool recommended = c.recommended.has_value(), ceiling = c.at_ceiling.has_value();
  // The advisor's figures also need a known cost a page, whatever c.advisor says.
  const bool advisor = c.advisor && known;
  // Arguments are evaluated before figure() looks at its flag, hence value_or(0) for the cost:
  // dereferencing an empty optional would be undefined. The steady share at the new setting is
  // given if there is a recommended or a ceiling setting. Shares are fractions of one CPU except
  // advisor_max_cpu, a percentage: a ceiling of 0.25 gives 25. smart_scan has three states, null
  // where the setting is absent.
  return "\"pages_to_scan\": " + std::to_string(e.to_scan) +
         ", \"sleep_millisecs\": " + std::to_string(e.sleep_ms) +
         ", \"sleep_seconds\": " + figure(true, c.sleep) +
         ", \"cost_per_page_seconds\": " + figure(known, c.per_page.value_or(0)) +
         ", \"cost_source\": " + (known ? "\"" + c.source + "\"" : "null") +
         ", \"cost_cpu_seconds\": " + figure(known, c.cpu) +
         ", \"cost_pages\": " + (known ? std::to_string(c.pages) : "null") +
         ", \"cost_wakes\": " + (known ? count_or_null(c.wakes) : "null") +
         ", \"wake_cost_seconds\": " + figure(known, c.per_wake) +
         ", \"merge_cost_seconds\": " + figure(known, c.per_merge) +
         ", \"cost_measured_seconds\": " + figure(c.source == "measured", c.measured) +
         ", \"cost_unknown\": " + (known ? "null" : formats::json_string(c.unknown)) +
         ", \"saving_seconds\": " + figure(known, c.today_seconds) +
         ", \"saving_cpu_seconds\": " + figure(known, c.saving_cpu) +
         ", \"cpu_share\": " + figure(known, c.today_share) +
         ", \"within_seconds\": " + figure(true, c.within) +
         ", \"max_cpu_share\": " + figure(true, c.ceiling) +
         ", \"recommended_pages_to_scan\": " + count_or_null(c.recommended) +
         ", \"recommended_saving_seconds\": " + figure(recommended, c.recommended_seconds) +
         ", \"recommended_cpu_share\": " + figure(recommended, c.recommended_share) +
         ", \"ceiling_pages_to_scan\": " + count_or_null(c.at_ceiling) +
         ", \"ceiling_saving_seconds\": " + figure(ceiling, c.ceiling_seconds) +
         ", \"ceiling_cpu_share\": " + figure(ceiling, c.ceiling_share) +
         ", \"steady_cpu_share\": " + figure(known, c.today_steady) +
         ", \"recommended_steady_cpu_share\": " + figure(recommended || ceiling, c.steady) +
         ", \"advisor_target_scan_time\": " +
         figure(advisor, static_cast<double>(c.advisor_target)) +
         ", \"advisor_max_cpu\": " + figure(advisor, c.ceiling * 100) +
         ", \"advisor_within_bounds\": " +
         (advisor && (recommended || ceiling) ? (c.advisor_bound == 0 ? "true" : "false")
                                              : "null") +
         ", \"advisor_first_scan_seconds\": " + figure(advisor, c.advisor_first_scan) +
         ", \"smart_scan\": " +
         (e.settings.smart_scan ? (*e.settings.smart_scan ? "true" : "false") : "null");
}

static std::string duration(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else if (seconds < 7200)
    std::snprintf(text, sizeof text, "%.1f min", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  return text;
}

// Takes a fraction and keeps two significant digits, so small shares stay visible: 0.0123 gives
// "1.2%", 0.00045 gives "0.045%".
static std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g%% of one CPU", share * 100);
  return text;
}

// Builds one passage at a time in a shared buffer and prints it, wrapped, before the next
// overwrites it. The order is the measured cost, today's setting, the recommended one, the
// ceiling, the advisor's terms, and the steady state.
void cost_text(const estimate &e, const price::cost &c) {
  std::printf("\nwhat merging costs (predicted from the scanner's model and its cost a page):\n");
  // Every later passage is derived from the cost a page, so without it only the reason is printed.
  if (!c.per_page) {
    std::printf("%s", wrapped("cost a page: unknown: " + c.unknown, 2, 4).c_str());
    return;
  }
  // snprintf cuts a passage at 399 characters, so a longer wording needs a larger buffer.
  char text[400];
  // Kept in a named string because its c_str() is used in the calls below. A count of 0 wakes is
  // printed as a count; only a missing one is said to be not counted.
  const std::string wakes =
      c.wakes ? " and " + std::to_string(*c.wakes) + " wakes" : " (its wakes not counted)";
  // A cost from history covers all scans since boot and has no measuring time to show; any other
  // source is worded as a measurement of c.measured seconds.
  if (c.source == "history")
    std::snprintf(text, sizeof text,
                  "cost a page: %.3g s of CPU, from this host's history: %.1f s of CPU for %" PRIu64
                  " pages%s (all its scans since boot)",
                  *c.per_page, c.cpu, c.pages, wakes.c_str());
  else
    std::snprintf(text, sizeof text,
                  "cost a page: %.3g s of CPU, measured over %.1f s: %.2f s of CPU for %" PRIu64
                  " pages%s",
                  *c.per_page, c.measured, c.cpu, c.pages, wakes.c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  std::snprintf(text, sizeof text,
                "a wake: %.3g s of CPU, a merge: %.3g s more (%.0f and %.1f pages' worth, "
                "as measured on QEMU guests under its emulator)",
                c.per_wake, c.per_merge, scanner::wake_in_looks, scanner::merge_in_looks);
  std::printf("%s", wrapped(text, 2, 4).c_str());
  // Shows both the sleep that is set, in milliseconds, and the one the prediction uses, c.sleep,
  // in seconds: 0.0204 is printed as 20 ms. The strings from duration() and percent() are
  // temporaries that live until the call ends, which is long enough for snprintf.
  std::snprintf(text, sizeof text,
                "today (pages_to_scan %" PRIu64 ", sleep_millisecs %" PRIu64
                ", slept as %.0f ms): the saving in %s, two full scans%s, for %.1f s of CPU, at %s",
                e.to_scan, e.sleep_ms, c.sleep * 1000, duration(c.today_seconds).c_str(),
                e.running ? "" : " once it runs", c.saving_cpu, percent(c.today_share).c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  const std::string within = duration(c.within);
  // Without a recommended setting, the time at the largest pages_to_scan is given instead, to show
  // how far off the wish is.
  if (c.recommended)
    std::snprintf(text, sizeof text,
                  "within %s at the least CPU: pages_to_scan %" PRIu64
                  " (sleep_millisecs as it is): %s, at %s",
                  within.c_str(), *c.recommended, duration(c.recommended_seconds).c_str(),
                  percent(c.recommended_share).c_str());
  else
    std::snprintf(text, sizeof text,
                  "within %s: no setting; at the most pages_to_scan the saving takes %s",
                  within.c_str(), duration(c.least_seconds).c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  // The wording continues the passage before: "that passes the ceiling" refers to the recommended
  // setting, and without one the line starts with "at". If there is neither a ceiling setting nor
  // an unreachable ceiling, nothing is printed here.
  if (c.at_ceiling) {
    std::snprintf(text, sizeof text,
                  "%s the ceiling of %s: at pages_to_scan %" PRIu64 " instead, the saving in %s",
                  c.recommended ? "that passes" : "at", percent(c.ceiling).c_str(), *c.at_ceiling,
                  duration(c.ceiling_seconds).c_str());
    std::printf("%s", wrapped(text, 2, 4).c_str());
  } else if (c.ceiling_unreachable) {
    std::snprintf(text, sizeof text,
                  "no pages_to_scan stays within the ceiling of %s at sleep_millisecs %" PRIu64
                  ": each wake alone takes more; raise sleep_millisecs",
                  percent(c.ceiling).c_str(), e.sleep_ms);
    std::printf("%s", wrapped(text, 2, 4).c_str());
  }
  // The advisor's bounds are dereferenced without a test, so c.advisor may be set only where both
  // were read.
  if (c.advisor) {
    std::snprintf(text, sizeof text,
                  "in the kernel advisor's terms: advisor_mode scan-time, "
                  "advisor_target_scan_time %" PRIu64
                  ", advisor_max_cpu %.0f; it starts at "
                  "advisor_min_pages_to_scan %" PRIu64
                  " (a first full scan of %s) and sets "
                  "pages_to_scan anew after each full scan",
                  c.advisor_target, c.ceiling * 100, *e.settings.advisor_min_pages_to_scan,
                  duration(c.advisor_first_scan).c_str());
    std::printf("%s", wrapped(text, 2, 4).c_str());
    // The setting held to the ceiling goes before the recommended one: with 2000 recommended and
    // 1200 at the ceiling, 1200 is compared.
    const std::uint64_t wanted = c.at_ceiling ? *c.at_ceiling : c.recommended.value_or(0);
    // The sign tells which bound is passed, and 0 that none is. If 300 is wanted and the minimum
    // is 500, the bound is negative: the advisor stays at 500 and scans faster than needed. Above
    // the maximum it scans slower.
    if (c.advisor_bound != 0) {
      std::snprintf(text, sizeof text,
                    "pages_to_scan %" PRIu64 " is %s its bound, advisor_%s_pages_to_scan %" PRIu64
                    ": it scans %s than needed",
                    wanted, c.advisor_bound < 0 ? "below" : "above",
                    c.advisor_bound < 0 ? "min" : "max",
                    c.advisor_bound < 0 ? *e.settings.advisor_min_pages_to_scan
                                        : *e.settings.advisor_max_pages_to_scan,
                    c.advisor_bound < 0 ? "faster, at more CPU," : "slower");
      // Indented deeper, as a remark on the advisor's passage above.
      std::printf("%s", wrapped(text, 4, 6).c_str());
    }
  }
  // The joined string is a temporary, and its c_str() is valid only until this call ends, so it
  // must not be moved into a pointer kept beforehand. A missing smart_scan counts as off.
  std::snprintf(text, sizeof text,
                "once merged, the scanner goes on looking at every offered page: %s today%s%s",
                percent(c.today_steady).c_str(),
                c.recommended || c.at_ceiling
                    ? (", " + percent(c.steady) + " at the setting above").c_str()
                    : "",
                e.settings.smart_scan.value_or(0) == 1
                    ? " (less with smart_scan, on here: it skips pages that did not merge)"
                    : "");
  std::printf("%s", wrapped(text, 2, 4).c_str());
  // Printed whenever a cost is known, to tell measured figures from predicted ones. It goes to
  // wrapped() directly, not through the buffer.
  std::printf("%s",
              wrapped("measured: the pages, the cost a page and the wakes; predicted: the "
                      "rest, with a wake and a merge priced in pages. Two "
                      "full scans see every page twice; copies met on both sides of where the "
                      "scanner stands may wait for a third. Pages that change merge late or "
                      "never, and a busy host slows the scanner.",
                      2, 2)
                  .c_str());
}

}  // namespace report
