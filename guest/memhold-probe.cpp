// memhold-probe: tells, from inside a virtual machine, whether the host merges
// the guest's identical memory pages. A page that the host has merged is
// shared copy-on-write: the first write to it makes the host copy the page,
// which takes microseconds instead of nanoseconds. The probe holds test pages
// that can merge and control pages that cannot, interleaved in one region,
// times one write to a test page and one to its control page, pair by pair,
// round by round, and answers MERGED once the pairs where only the test write
// was slow outnumber those where only the control write was, by more than
// chance would give once in a billion runs. Whatever this system does itself
// (paging, its own merging) is kept out of the answer.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "command_line.hpp"

static_assert(sizeof(void *) == 8, "a 64-bit process is needed");

// ---- Platform differences (Windows / Linux): probe/platform.hpp ----------
#include "probe/platform.hpp"
// ---------------------------------------------------------------------------

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t samples_per_round = 32;
constexpr std::uint64_t round_ms = 1000;  // the shortest
// A pass over the test pages lasts a third of the timeout: at least one of
// the host's scans when the timeout allows three, so that a page that a
// timed write copied has been merged again before it is timed again.
constexpr std::uint64_t passes_per_timeout = 3;
// A write is slow above this many times the median of each pair's faster
// write in the same round, and never below the floor: a copy by the host
// takes several microseconds, a write to a private page well under one.
// Taken from both kinds alike, the bar favours neither.
constexpr std::uint64_t slow_factor = 10;
constexpr std::uint64_t slow_floor_ns = 1000;
// MERGED when the pairs where only the test write was slow outnumber those
// where only the control write was by more than chance gives this often.
constexpr double false_alarm = 1e-9;
constexpr const char *false_alarm_text = "1 in 1000000000";
// Once the evidence is in, this many rounds more give the share of the test
// pages merged that the verdict states: rounds from before the host merged
// anything would dilute it.
constexpr std::uint64_t share_rounds = 2;
constexpr double quiet_share = 0.05;  // of the control's writes slow, at most
// A round counts only when this share of its samples of each kind is kept.
constexpr double kept_share = 0.75;
// More samples left out than this, and no verdict can be trusted.
constexpr double left_out_share = 0.10;
// A timed write spans one read of the clock. Above this, ten times the
// median private write passes half the fastest copy that a host was seen to
// make (11 us). Measured reads: 20-55 ns from the TSC or kvm-clock, 560-830
// ns from an emulated HPET or ACPI PM timer under QEMU's emulator.
constexpr std::uint64_t slowest_clock_ns = 500;

const char *const usage_line =
    "usage: memhold-probe [--size MiB] [--timeout S] [--cross SEED] [--mergeable]\n"
    "                     [--help] [--version]\n";

struct options {
  std::uint64_t size_mib = 256;
  std::uint64_t timeout_s = 600;
  bool cross = false;
  std::uint64_t seed = 0;
  bool mergeable = false;
};

[[noreturn]] static void fail(const std::string &message) {
  std::fprintf(stderr, "memhold-probe: %s\n", message.c_str());
  std::exit(2);
}

[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-probe: %s\n%s", message.c_str(), usage_line);
  std::exit(2);
}

static void print_help() {
  std::printf(
      "%s"
      "Tells, from inside a virtual machine, whether the host merges identical\n"
      "memory pages.\n"
      "\n"
      "  --size MiB     size of the test pages and of the control pages (default 256),\n"
      "                 in MiB, or with a unit: 512M, 2G\n"
      "  --timeout S    seconds to watch before the answer is NOT MERGED (default 600)\n"
      "  --cross SEED   fill the test pages with content unique to SEED, so that they\n"
      "                 can merge only with those of another probe started with the\n"
      "                 same SEED, in another guest\n"
      "  --mergeable    offer the pages to this system's own same-page merging (Linux)\n"
      "  --help         print this help and exit\n"
      "  --version      print the version and exit\n"
      "\n"
      "Exit status: 0 MERGED, 1 NOT MERGED, 2 INCONCLUSIVE or an error.\n",
      usage_line);
  if (windows)
    std::printf(
        "\n"
        "Windows combines identical pages within the guest by itself, and the test\n"
        "pages are all alike: only --cross gives an answer that only the host can.\n");
}

// A size in MiB: a whole number of MiB, or one of MiB, GiB or TiB with its
// unit (512M, 2G), from 1 MiB to 4294967295 MiB.
static std::uint64_t size_mib(const char *text) {
  const std::string number = text;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // (Capped where it is too large anyway, so that it cannot wrap.)
  for (; digits < number.size() && number[digits] >= '0' && number[digits] <= '9'; ++digits)
    value = std::min<std::uint64_t>(value * 10 + std::uint64_t(number[digits] - '0'), 1ull << 40);
  const std::string unit = number.substr(digits);
  const std::uint64_t per = unit.empty() || unit == "M" || unit == "m" ? 1
                            : unit == "G" || unit == "g"               ? 1024
                            : unit == "T" || unit == "t"               ? 1048576
                                                                       : 0;
  value *= per;
  if (digits == 0 || value < 1 || value > UINT32_MAX)
    usage_error(
        "--size takes a whole number of MiB from 1 to 4294967295, or one with a unit "
        "(512M, 2G), not '" +
        number + "'");
  return value;
}

static options read_options(int argc, char **argv) {
  options chosen;
  using command_line::whole_number;
  command_line::read(
      argc, argv, {"memhold-probe", print_help, usage_error},
      {{"--size", true, [&](auto &, const char *value) { chosen.size_mib = size_mib(value); }},
       {"--timeout", true,
        [&](auto &name, const char *value) {
          chosen.timeout_s = whole_number(name, value, 1, 31536000, usage_error);
        }},
       {"--cross", true,
        [&](auto &name, const char *value) {
          chosen.cross = true;
          chosen.seed = whole_number(name, value, 0, UINT64_MAX, usage_error);
        }},
       {"--mergeable", false, [&](auto &, const char *) { chosen.mergeable = true; }}});
  return chosen;
}

// A fast, well-mixed 64-bit generator: each output depends on all of `x`.
static std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Every word of a page from `key` and the word's place among all the pages
// so filled: no two pages alike, and the same pages in every process that
// uses the same key.
static void fill_unique(unsigned char *page, std::uint64_t bytes, std::uint64_t first_word,
                        std::uint64_t key) {
  const std::uint64_t base = splitmix64(key);
  for (std::uint64_t i = 0; i < bytes / 8; ++i) {
    const std::uint64_t word = splitmix64(base ^ (first_word + i));
    std::memcpy(page + i * 8, &word, 8);
  }
}

// ---- The pages ------------------------------------------------------------

// Test page i is page 2i of the region, its control page 2i + 1: the two
// kinds are of one age and one place, so that paging, reclaim and placement,
// in the guest or on the host, treat them alike.
struct memory {
  unsigned char *region = nullptr;
  std::uint64_t page = 0;
  std::uint64_t pairs = 0;
  std::string content;     // of the test pages
  std::string not_locked;  // why the pages can be paged out, or ""
  unsigned char *test(std::uint64_t i) const { return region + 2 * i * page; }
  unsigned char *control(std::uint64_t i) const { return region + (2 * i + 1) * page; }
};

static memory prepare_memory(const options &chosen, std::mt19937_64 &random) {
  memory m;
  m.page = page_bytes();
  const std::uint64_t bytes = chosen.size_mib * mib;
  m.pairs = bytes / m.page;
  offer_to_oom_killer();
  m.region = static_cast<unsigned char *>(allocate_region(2 * bytes));
  if (m.region == nullptr)
    fail("cannot allocate two regions of " + std::to_string(chosen.size_mib) + " MiB");
  if (!chosen.mergeable)
    keep_from_merging(m.region, 2 * bytes);
  else if (const std::string why = offer_to_merging(m.region, 2 * bytes); !why.empty())
    fail(why);

  const std::uint64_t control_key = random();
  const std::uint64_t words = m.page / 8;
  for (std::uint64_t i = 0; i < m.pairs; ++i) {
    if (chosen.cross)
      fill_unique(m.test(i), m.page, i * words, chosen.seed);
    else
      std::memset(m.test(i), 0x61, m.page);
    fill_unique(m.control(i), m.page, i * words, control_key);
  }
  m.content = chosen.cross ? "unique to seed " + std::to_string(chosen.seed) : "every byte 0x61";
  m.not_locked = lock_region(m.region, 2 * bytes);
  return m;
}

static std::uint64_t median(std::vector<std::uint64_t> values) {
  if (values.empty())
    return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// ---- The clock --------------------------------------------------------------

struct clock_cost {
  std::uint64_t read_ns;  // what one read takes, the median of 11 batches' means
  std::uint64_t step_ns;  // the smallest step seen between two reads, 0 if none
};

// Each timed write spans one read of the clock. The mean over a batch of
// back-to-back reads holds whatever the clock's steps are; the median batch
// leaves out one that an interrupt or the scheduler lengthened.
constexpr int clock_batches = 11, clock_reads = 101;

static clock_cost measure_clock_once() {
  std::vector<std::uint64_t> means;
  clock_cost cost{0, 0};
  for (int b = 0; b < clock_batches; ++b) {
    const std::uint64_t first = now_ns();
    std::uint64_t last = first;
    for (int r = 1; r < clock_reads; ++r) {
      const std::uint64_t now = now_ns();
      if (now > last && (cost.step_ns == 0 || now - last < cost.step_ns))
        cost.step_ns = now - last;
      last = now;
    }
    means.push_back((last - first) / (clock_reads - 1));
  }
  cost.read_ns = median(means);
  return cost;
}

static std::string duration(std::uint64_t ns) {
  char text[32];
  if (ns < 10000)
    std::snprintf(text, sizeof text, "%" PRIu64 " ns", ns);
  else if (ns < 10000000)
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1000);
  else
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1000000);
  return text;
}

// Why this clock cannot time a copy, or "".
static std::string clock_unfit(const clock_cost &cost) {
  const std::uint64_t tick = std::max(clock_resolution_ns(), cost.step_ns);
  if (cost.read_ns > slowest_clock_ns)
    return "reading the clock takes " + duration(cost.read_ns) + ", too slow";
  if (cost.step_ns == 0)
    return "the clock did not move in " + std::to_string(clock_batches * clock_reads) +
           " reads, too coarse";
  if (tick > slow_floor_ns)
    return "the clock ticks every " + duration(tick) + ", too coarse";
  return "";
}

// A whole measurement can be slowed for a while: by another busy process,
// or by the host's scanner, whose every write-protection of this process's
// pages interrupts its CPU. A slow clock stays slow: the fastest of up to
// 20 measurements 100 ms apart counts, and they end once it is fit.
constexpr int clock_tries = 20;
constexpr std::uint64_t clock_retry_ms = 100;

static clock_cost measure_clock() {
  clock_cost best = measure_clock_once();
  for (int t = 1; t < clock_tries && !clock_unfit(best).empty(); ++t) {
    sleep_ms(clock_retry_ms);
    const clock_cost next = measure_clock_once();
    best.read_ns = std::min(best.read_ns, next.read_ns);
    if (next.step_ns != 0 && (best.step_ns == 0 || next.step_ns < best.step_ns))
      best.step_ns = next.step_ns;
  }
  return best;
}

// ---- The watch --------------------------------------------------------------

enum class kept { timed, paged, faulted };

// One write of the byte it already holds, timed. The read first brings the
// page's mapping in, so that only a copy made on write is timed; the
// contents never change, so the page can be merged again. A page that this
// system had paged out, or that took a fault in this system (its own
// merging, a page brought back in read-only), tells nothing of the host,
// whose copy makes no fault here; with --mergeable this system's merging is
// what is measured, so only paging leaves a sample out.
static kept time_write(volatile unsigned char *byte, bool mergeable, std::uint64_t &ns) {
  if (paged_out(const_cast<unsigned char *>(byte)))
    return kept::paged;
  const faults before = faults_so_far();
  const unsigned char value = *byte;
  const std::uint64_t start = now_ns();
  *byte = value;
  ns = now_ns() - start;
  const faults after = faults_so_far();
  if (after.major != before.major)
    return kept::paged;
  return !mergeable && after.minor != before.minor ? kept::faulted : kept::timed;
}

static std::string percent(double share) {
  return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%";
}

// The evidence that test writes are slow more often than control writes,
// from the pairs where only one of the two was slow: `test` where it was the
// test write, `control` where it was the control's. Without merging by the
// host, the two writes of a pair are alike (same age, same place, timed in a
// random order), so each such pair is the test's with chance 1/2 whatever
// came before. The evidence is the likelihood of "the test's with chance q",
// averaged over q from 1/2 to 1, against that of 1/2:
//   sum_{k <= test} C(n+1, k) / ((control + 1) C(n+1, test)),  n = test + control.
// Without merging its expected value stays 1 pair after pair, so the chance
// that it ever reaches 1/x is at most x, however long the probe watches
// (Ville's inequality): no allowance is needed for looking after each round.
// Returned as its natural logarithm, which stays finite however many pairs.
static double log_evidence(std::uint64_t test, std::uint64_t control) {
  const double n1 = static_cast<double>(test + control + 1);
  const auto log_choose = [n1](std::uint64_t k) {
    const double kd = static_cast<double>(k);
    return std::lgamma(n1 + 1) - std::lgamma(kd + 1) - std::lgamma(n1 - kd + 1);
  };
  // The terms grow up to the middle, then fall off: summed from the largest.
  const std::uint64_t largest = std::min(test, (test + control + 1) / 2);
  const double top = log_choose(largest);
  double sum = 0;
  for (std::uint64_t k = test + 1; k-- > 0;) {
    const double term = std::exp(log_choose(k) - top);
    sum += term;
    if (k < largest && term < 1e-17 * sum)
      break;
  }
  return top + std::log(sum) - std::log(static_cast<double>(control + 1)) - log_choose(test);
}

// "1 in N": how rarely chance alone gives evidence this strong, at most.
static std::string odds(double log_evidence) {
  char text[40];
  const double digits = std::max(log_evidence, 0.0) / std::log(10.0);
  if (digits < 7) {
    std::snprintf(text, sizeof text, "1 in %.0f", std::pow(10.0, digits));
  } else {
    const double whole = std::floor(digits);
    std::snprintf(text, sizeof text, "1 in %.1fe+%02.0f", std::pow(10.0, digits - whole), whole);
  }
  return text;
}

struct watch {
  std::uint64_t rounds = 0, interval_ms = 0, timed = 0, distinct = 0;
  std::uint64_t paged = 0, faulted = 0;  // samples left out
  std::uint64_t noisy_rounds = 0;
  std::int64_t merged_here = -1;  // this kernel's count of the probe's merged pages, at most
  std::vector<std::uint64_t> private_writes, slow_writes;
  // Over the rounds that count: writes kept and slow of each kind, and the
  // pairs where only the test write (or only the control's) was slow.
  std::uint64_t test_kept = 0, test_slow = 0, control_kept = 0, control_slow = 0;
  std::uint64_t only_test = 0, only_control = 0;
  double highest_evidence = 0;  // its logarithm
  double highest_test = 0, highest_control = 0;
  std::int64_t first_slow_s = -1, merged_s = -1;
  // Test writes kept and slow since the evidence was in, and the rounds.
  std::uint64_t since_kept = 0, since_slow = 0, since_rounds = 0;

  double share_since() const {
    return since_kept ? static_cast<double>(since_slow) / static_cast<double>(since_kept) : 0.0;
  }
};

// One pair's writes: a nanosecond count where it was timed.
struct pair_sample {
  bool test_kept = false, control_kept = false;
  std::uint64_t test_ns = 0, control_ns = 0;
};

// Takes one round's pairs into the watch: which writes were slow, and which
// pairs had only one of the two slow.
static void count_round(watch &w, const std::vector<pair_sample> &pairs, std::uint64_t per_round,
                        std::uint64_t elapsed_s) {
  std::vector<std::uint64_t> faster;
  std::uint64_t tests = 0, controls = 0;
  for (const pair_sample &p : pairs) {
    tests += p.test_kept ? 1 : 0;
    controls += p.control_kept ? 1 : 0;
    if (p.test_kept && p.control_kept)
      faster.push_back(std::min(p.test_ns, p.control_ns));
  }
  const std::uint64_t threshold = std::max(slow_floor_ns, slow_factor * median(faster));
  std::uint64_t test_slow = 0, control_slow = 0, only_test = 0, only_control = 0;
  for (const pair_sample &p : pairs) {
    const bool test = p.test_kept && p.test_ns > threshold;
    const bool control = p.control_kept && p.control_ns > threshold;
    test_slow += test ? 1 : 0;
    control_slow += control ? 1 : 0;
    if (p.test_kept && p.control_kept) {
      only_test += test && !control ? 1 : 0;
      only_control += control && !test ? 1 : 0;
    }
    if (test)
      w.slow_writes.push_back(p.test_ns);
    if (p.control_kept)
      w.private_writes.push_back(p.control_ns);
  }
  const auto share = [](std::uint64_t slow, std::uint64_t of) {
    return of ? static_cast<double>(slow) / static_cast<double>(of) : 0.0;
  };
  const double test_share = share(test_slow, tests), control_share = share(control_slow, controls);
  if (w.first_slow_s < 0 && test_slow > 0)
    w.first_slow_s = static_cast<std::int64_t>(elapsed_s);
  if (static_cast<double>(std::min(tests, controls)) < kept_share * static_cast<double>(per_round))
    return;
  w.highest_test = std::max(w.highest_test, test_share);
  w.highest_control = std::max(w.highest_control, control_share);
  w.noisy_rounds += control_share <= quiet_share ? 0 : 1;
  w.test_kept += tests;
  w.test_slow += test_slow;
  w.control_kept += controls;
  w.control_slow += control_slow;
  w.only_test += only_test;
  w.only_control += only_control;
  if (w.merged_s >= 0) {
    w.since_kept += tests;
    w.since_slow += test_slow;
  } else if (w.only_test > w.only_control) {
    const double e = log_evidence(w.only_test, w.only_control);
    w.highest_evidence = std::max(w.highest_evidence, e);
    if (e >= -std::log(false_alarm))
      w.merged_s = static_cast<std::int64_t>(elapsed_s);
  }
}

// Test pages are drawn without replacement within a pass (a page that was
// timed has been copied, and stays so until the host's scanner comes round
// again), and the rounds are spaced so that a pass lasts a third of the
// timeout.
static watch watch_writes(const options &chosen, const memory &m, std::mt19937_64 &random) {
  watch w;
  const std::uint64_t per_round = std::min(samples_per_round, m.pairs);
  const std::uint64_t rounds_per_pass = (m.pairs + per_round - 1) / per_round;
  w.interval_ms =
      std::max(round_ms, chosen.timeout_s * 1000 / passes_per_timeout / rounds_per_pass);
  std::vector<std::uint64_t> order(m.pairs);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::vector<bool> was_timed(m.pairs, false);
  std::uint64_t next = 0, last_line = 0;
  const bool terminal = output_is_terminal();
  const std::uint64_t start = now_ns();
  while (true) {
    const std::uint64_t round_start = now_ns();
    std::vector<pair_sample> pairs(per_round);
    for (pair_sample &sample : pairs) {
      if (next == m.pairs)
        next = 0;
      std::swap(order[next], order[next + random() % (m.pairs - next)]);
      const std::uint64_t pair = order[next++];
      const std::uint64_t offset = random() % m.page;
      // In a random order: whatever the first write of a pair pays more, or
      // less, falls on either kind alike.
      const bool test_first = random() % 2 == 0;
      for (const bool test : {test_first, !test_first}) {
        std::uint64_t &ns = test ? sample.test_ns : sample.control_ns;
        const kept k =
            time_write((test ? m.test(pair) : m.control(pair)) + offset, chosen.mergeable, ns);
        (test ? sample.test_kept : sample.control_kept) = k == kept::timed;
        w.paged += k == kept::paged ? 1 : 0;
        w.faulted += k == kept::faulted ? 1 : 0;
      }
      w.distinct += was_timed[pair] ? 0 : 1;
      was_timed[pair] = true;
    }
    ++w.rounds;
    w.timed += per_round;
    if (!chosen.mergeable)
      w.merged_here = std::max(w.merged_here, pages_merged_here());
    const std::uint64_t elapsed_s = (now_ns() - start) / 1000000000;
    w.since_rounds += w.merged_s >= 0 ? 1 : 0;
    count_round(w, pairs, per_round, elapsed_s);

    const std::string status = std::to_string(elapsed_s) + " s: slow test writes " +
                               std::to_string(w.test_slow) + " of " + std::to_string(w.test_kept) +
                               ", control " + std::to_string(w.control_slow) + "; left out " +
                               std::to_string(w.paged + w.faulted);
    if (terminal) {
      std::printf("\r%-72s", status.c_str());
      std::fflush(stdout);
    } else if (w.merged_s >= 0 || w.rounds == 1 || elapsed_s >= last_line + 5) {
      last_line = elapsed_s;
      std::printf("%s\n", status.c_str());
      std::fflush(stdout);
    }
    if (w.since_rounds == share_rounds || now_ns() - start >= chosen.timeout_s * 1000000000)
      break;
    const std::uint64_t spent_ms = (now_ns() - round_start) / 1000000;
    sleep_ms(w.interval_ms - std::min(spent_ms, w.interval_ms));
  }
  if (terminal)
    std::printf("\n");
  return w;
}

// ---- The answer -------------------------------------------------------------

struct answer {
  int status;
  std::string line;  // the verdict line's own words
};

static answer judge(const options &chosen, const watch &w, const std::string &clock) {
  const std::uint64_t left_out = w.paged + w.faulted, samples = 2 * w.timed;
  if (!clock.empty())
    return {2, "INCONCLUSIVE: " + clock + " to time a copy"};
  if (w.merged_here > 0)
    return {2, "INCONCLUSIVE: this system merged " + std::to_string(w.merged_here) +
                   " of the probe's pages itself"};
  if (w.merged_s >= 0) {
    const std::string seen = w.since_kept == 0 ? std::string()
                                               : ": " + percent(w.share_since()) + " of " +
                                                     std::to_string(w.since_kept) + " timed";
    if (chosen.cross)
      return {0, "MERGED: the host shares pages with another guest" + seen};
    if (chosen.mergeable)
      return {0, "MERGED: this system's kernel shares identical pages" + seen};
    if (windows)
      return {0, "MERGED: the host or Windows shares identical pages" + seen};
    return {0, "MERGED: the host shares this guest's identical pages" + seen};
  }
  if (static_cast<double>(left_out) > left_out_share * static_cast<double>(samples))
    return {2, "INCONCLUSIVE: this system paged out or faulted " + std::to_string(left_out) +
                   " of " + std::to_string(samples) + " samples"};
  // A host this busy could hide copies among the control's slow writes.
  if (w.noisy_rounds * 2 > w.rounds)
    return {2, "INCONCLUSIVE: the control's writes were slow too, in " +
                   std::to_string(w.noisy_rounds) + " of " + std::to_string(w.rounds) + " rounds"};
  return {1, "NOT MERGED: at most " + percent(w.highest_test) + " of the test writes slow in " +
                 std::to_string(chosen.timeout_s) + " s"};
}

static std::string clock_text(const clock_cost &cost) {
  return duration(cost.read_ns) + " (steps of " + duration(cost.step_ns) + ")";
}

static void report(const options &chosen, const memory &m, const watch &w, const clock_cost &clock,
                   const answer &a) {
  const auto after = [](std::int64_t s, const char *otherwise) {
    return s < 0 ? std::string(otherwise) : "after " + std::to_string(s) + " s";
  };
  std::printf("memhold-probe report\n");
  std::printf("  test pages:     %" PRIu64 " MiB, %s\n", chosen.size_mib, m.content.c_str());
  std::printf("  control pages:  %" PRIu64 " MiB, random, one after each test page\n",
              chosen.size_mib);
  std::printf("  locked:         %s\n",
              m.not_locked.empty() ? "yes" : ("no, " + m.not_locked).c_str());
  std::printf("  clock read:     %s\n", clock_text(clock).c_str());
  std::printf("  timed:          %" PRIu64 " test pages (%" PRIu64
              " distinct) and as many"
              " control\n",
              w.timed, w.distinct);
  std::printf("                  in %" PRIu64 " round%s, one every %.1f s\n", w.rounds,
              w.rounds == 1 ? "" : "s", static_cast<double>(w.interval_ms) / 1000);
  if (windows)
    std::printf("  left out:       none, Windows' paging and faults unseen\n");
  else
    std::printf("  left out:       %" PRIu64 " paged out, %" PRIu64 " faulted in this system\n",
                w.paged, w.faulted);
  std::printf("  median write:   private %s, slow %s\n",
              w.private_writes.empty() ? "-" : duration(median(w.private_writes)).c_str(),
              w.slow_writes.empty() ? "-" : duration(median(w.slow_writes)).c_str());
  std::printf("  slow:           above %s and %" PRIu64 " x the median faster write\n",
              duration(slow_floor_ns).c_str(), slow_factor);
  std::printf("  slow writes:    test %" PRIu64 " of %" PRIu64 ", control %" PRIu64 " of %" PRIu64
              "\n",
              w.test_slow, w.test_kept, w.control_slow, w.control_kept);
  std::printf("  pairs:          %" PRIu64 " with only the test slow, %" PRIu64
              " only the control\n",
              w.only_test, w.only_control);
  std::printf("  by chance:      %s at most (MERGED takes %s)\n", odds(w.highest_evidence).c_str(),
              false_alarm_text);
  std::printf("  highest share:  test %s, control %s, in a round\n",
              percent(w.highest_test).c_str(), percent(w.highest_control).c_str());
  std::printf("  first slow:     %s\n", after(w.first_slow_s, "none").c_str());
  std::printf("  shown merged:   %s\n", after(w.merged_s, "never").c_str());
  if (w.merged_s >= 0)
    std::printf("  then:           %s of the next %" PRIu64 " test writes slow\n",
                percent(w.share_since()).c_str(), w.since_kept);
  if (!chosen.mergeable)
    std::printf("  merged here:    %s\n",
                w.merged_here < 0
                    ? "not counted by this system"
                    : (std::to_string(w.merged_here) + " pages, by this system itself").c_str());
  std::printf("verdict: %s\n", a.line.c_str());
  std::fflush(stdout);
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  std::random_device entropy;
  std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy() ^ now_ns());
  const memory m = prepare_memory(chosen, random);
  const clock_cost cost = measure_clock();
  const std::string clock = clock_unfit(cost);

  std::printf("memhold-probe: test pages %" PRIu64 " MiB, %s\n", chosen.size_mib,
              m.content.c_str());
  std::printf("memhold-probe: control pages %" PRIu64 " MiB, random, interleaved\n",
              chosen.size_mib);
  std::printf("memhold-probe: %s\n",
              m.not_locked.empty() ? "locked in memory" : ("not locked: " + m.not_locked).c_str());
  std::printf("memhold-probe: clock read %s\n", clock_text(cost).c_str());
  std::fflush(stdout);

  watch w;
  if (clock.empty()) {
    std::printf("memhold-probe: watching for up to %" PRIu64 " s\n", chosen.timeout_s);
    std::fflush(stdout);
    w = watch_writes(chosen, m, random);
  }
  if (!chosen.mergeable)
    w.merged_here = std::max(w.merged_here, pages_merged_here());
  const answer a = judge(chosen, w, clock);
  report(chosen, m, w, cost, a);
  return a.status;
}
