// memhold-probe from outside: its options and errors, and its verdicts on
// memory that the kernel's same-page merging merges, or does not.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

#ifndef PR_GET_MEMORY_MERGE
#define PR_GET_MEMORY_MERGE 68
#endif

using namespace std::chrono_literals;
using driver::native;

namespace {

const std::string usage =
    "usage: memhold-probe [--size MiB] [--timeout S] [--cross SEED] [--mergeable]\n"
    "                     [--help] [--version]\n";

std::string shown(const std::vector<std::string> &args) {
  std::string text = "memhold-probe";
  for (const auto &arg : args)
    text += " [" + arg + "]";
  return text;
}

// Every line fits in 80 columns, as on a terminal.
void expect_lines_within_80_columns(const std::string &out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    EXPECT_LE(line.size(), 80u) << line;
  }
}

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = driver::unavailable(); !why.empty())
      GTEST_SKIP() << why;
  }
};

TEST_F(ProbeTest, HelpListsTheOptions) {
  const auto result = driver::run({{"--help"}, true});
  EXPECT_EQ(result.out.rfind(native(usage), 0), 0u) << result.out;
  for (const char *option : {"--size", "--timeout", "--cross", "--mergeable"})
    EXPECT_NE(result.out.find(option, usage.size()), std::string::npos) << option;
  // Windows merges identical pages within the guest: the help says so.
  EXPECT_EQ(result.out.find("only --cross gives an answer") != std::string::npos,
            driver::windows_build());
  expect_lines_within_80_columns(result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// ---- Refused command lines and memory ------------------------------------------

struct Refusal {
  std::vector<std::string> args;
  std::string message;  // the first line on standard error, after "memhold-probe: "
  bool with_usage;      // followed by the usage line
  bool cap_memory;
};
void PrintTo(const Refusal &c, std::ostream *os) {
  *os << shown(c.args);
}

class Refused : public ProbeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, WithAMessageAndStatus2) {
  const auto &[args, message, with_usage, cap_memory] = GetParam();
  const auto result = driver::run({args, cap_memory});
  EXPECT_EQ(result.err, native("memhold-probe: " + message + "\n" + (with_usage ? usage : "")));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

const std::string size_range =
    "--size takes a whole number of MiB from 1 to 4294967295, or one with a unit (512M, 2G)";

INSTANTIATE_TEST_SUITE_P(
    Options, Refused,
    testing::Values(
        Refusal{{"--size"}, "--size needs a value", true, false},
        Refusal{{"--size", "0"}, size_range + ", not '0'", true, false},
        Refusal{{"--size", "12x"}, size_range + ", not '12x'", true, false},
        Refusal{{"--size=-1"}, size_range + ", not '-1'", true, false},
        Refusal{{"--size", ""}, size_range + ", not ''", true, false},
        Refusal{{"--size", "4294967296"}, size_range + ", not '4294967296'", true, false},
        Refusal{{"--size", "4096T"}, size_range + ", not '4096T'", true, false},
        Refusal{{"--size", "2GiB"}, size_range + ", not '2GiB'", true, false},
        Refusal{{"--size", "G"}, size_range + ", not 'G'", true, false},
        Refusal{{"--size", "1.5G"}, size_range + ", not '1.5G'", true, false},
        Refusal{{"--timeout", "0"},
                "--timeout takes a whole number from 1 to 31536000, not '0'",
                true,
                false},
        Refusal{{"--cross", "18446744073709551616"},
                "--cross takes a whole number from 0 to 18446744073709551615, not "
                "'18446744073709551616'",
                true,
                false},
        Refusal{{"--mergeable=1"}, "--mergeable takes no value", true, false},
        Refusal{{"--bogus"}, "unknown argument '--bogus'", true, false},
        Refusal{{"--size", "8", "64"}, "unknown argument '64'", true, false},
        // Memory that cannot be had: a region beyond any address space.
        Refusal{{"--size", "4294967295"},
                "cannot allocate two regions of 4294967295 MiB",
                false,
                false},
        // A size with its unit is taken: so far that it cannot be had.
        Refusal{{"--size", "4095T"}, "cannot allocate two regions of 4293918720 MiB", false, false},
        // The largest seed is taken: the run gets as far as the allocation.
        Refusal{{"--cross", "18446744073709551615", "--size=4294967295"},
                "cannot allocate two regions of 4294967295 MiB",
                false,
                false}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// Beyond a data-size limit of 512 MiB, which the sanitizers' runtime cannot
// run under.
INSTANTIATE_TEST_SUITE_P(
    Capped, Refused,
    testing::Values(Refusal{
        {"--size", "1024"}, "cannot allocate two regions of 1024 MiB", false, true}),
    [](const auto &) { return std::string("DataSizeLimit"); });

TEST_F(ProbeTest, MergeableIsRefusedOnWindows) {
  const auto result = driver::run({{"--mergeable", "--size", "1"}});
  EXPECT_EQ(result.err,
            native("memhold-probe: --mergeable is for Linux: Windows cannot offer memory to "
                   "merging\n"));
  EXPECT_EQ(result.status, 2);
}

// ---- Verdicts ------------------------------------------------------------------
// The probes' memory is offered to the kernel's scanner: the Linux build asks
// for it itself (--mergeable), the Windows build's whole Wine process is
// offered by the test.

std::string why_no_verdict_test() {
  if (const std::string why = driver::unavailable(); !why.empty())
    return why;
  if (const std::string why = driver::why_no_scanner(); !why.empty())
    return why;
  if (access("/proc/self/ksm_merging_pages", R_OK) != 0)
    return "this kernel counts no merged pages per process (Linux 6.1 or later)";
  if (driver::windows_build() && prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0) < 0)
    return "this kernel cannot offer a whole process to the scanner (Linux 6.4 or later)";
  return "";
}

// The text's last line, without its line end.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// What the report's line `label` says, up to its end.
std::string field(const std::string &out, const std::string &label) {
  const auto at = out.find("\n  " + label);
  if (at == std::string::npos)
    return "";
  const auto from = at + 3 + label.size();
  const auto text = out.substr(from, out.find_first_of("\r\n", from) - from);
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

// The whole numbers in a text, in order.
std::vector<std::int64_t> numbers(const std::string &text) {
  std::vector<std::int64_t> found;
  for (std::size_t at = text.find_first_of("0123456789"); at != std::string::npos;) {
    std::size_t used = 0;
    found.push_back(std::stoll(text.substr(at), &used));
    at = text.find_first_of("0123456789", at + used);
  }
  return found;
}

// Each test page was timed once at most: "N test pages (N distinct)".
void expect_no_page_timed_twice(const std::string &out) {
  const auto timed = numbers(field(out, "timed:"));
  ASSERT_GE(timed.size(), 2u) << out;
  EXPECT_GT(timed[0], 0);
  EXPECT_EQ(timed[0], timed[1]) << "test pages timed, and distinct ones";
}

// The probe's arguments, with its memory offered to the kernel's scanner.
driver::Launch offered(std::vector<std::string> args) {
  driver::Launch launch{std::move(args)};
  if (driver::windows_build())
    launch.merge = true;
  else
    launch.args.push_back("--mergeable");
  return launch;
}

struct Watched {
  driver::Outcome result;
  std::int64_t merged = 0;  // the kernel's highest count of the probe's merged pages
  double mark_s = -1;       // when that count first reached the mark, from the start
  double verdict_s = -1;    // when the verdict came
};

using seconds = std::chrono::duration<double>;

// Runs the probes side by side to their verdicts; meanwhile the kernel's
// count of each one's merged pages is read every 2 ms, the highest kept,
// the moment it first reaches `mark` noted, and each reading passed to
// `seen` (which may act on it). With `from`, only once the probe has said
// it: before, the count may be of what the process held before it became
// the probe. Where another user of the scanner changes a setting of
// `scanner`, it throws at once (which fails the test) and the probes are
// ended.
std::vector<Watched> watch(const driver::Scanner &scanner,
                           const std::vector<driver::Launch> &launches, std::chrono::seconds limit,
                           std::int64_t mark = 1,
                           const std::function<void(std::int64_t)> &seen = {},
                           const std::string &from = "") {
  std::vector<std::unique_ptr<driver::Tool>> tools;
  const auto start = std::chrono::steady_clock::now();
  for (const auto &launch : launches)
    tools.push_back(std::make_unique<driver::Tool>(launch));
  std::vector<Watched> watched(tools.size());
  std::vector<bool> done(tools.size(), false);
  const auto deadline = start + limit;
  while (std::count(done.begin(), done.end(), false) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    if (const std::string why = scanner.changed(); !why.empty())
      throw std::runtime_error(why);
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (done[i])
        continue;
      const seconds now = std::chrono::steady_clock::now() - start;
      if (tools[i]->out().find(from) != std::string::npos)
        try {
          const auto path = "/proc/" + std::to_string(tools[i]->pid()) + "/ksm_merging_pages";
          const auto merged = driver::read_number(path);
          watched[i].merged = std::max(watched[i].merged, merged);
          if (watched[i].mark_s < 0 && merged >= mark)
            watched[i].mark_s = now.count();
          if (seen)
            seen(merged);
        } catch (const std::exception &) {  // ended
        }
      done[i] = tools[i]->wait_for("verdict: ", 2ms);
      if (done[i])
        watched[i].verdict_s = seconds(std::chrono::steady_clock::now() - start).count();
    }
  }
  for (std::size_t i = 0; i < tools.size(); ++i)
    watched[i].result = tools[i]->finish(30s);
  return watched;
}

// The least share of successes, out of `trials`, below which `successes`
// or more would come less than once in a million: the bound of a sample's
// error (exact, for a binomial count).
double lowest_share(std::int64_t successes, std::int64_t trials) {
  const auto chance_of_at_least = [&](double share) {
    double sum = 0;
    for (std::int64_t k = successes; k <= trials; ++k)
      sum += std::exp(std::lgamma(double(trials) + 1) - std::lgamma(double(k) + 1) -
                      std::lgamma(double(trials - k) + 1) + double(k) * std::log(share) +
                      double(trials - k) * std::log1p(-share));
    return sum;
  };
  if (successes <= 0)
    return 0;
  double low = 0, high = 1;
  for (int i = 0; i < 50; ++i)
    (chance_of_at_least((low + high) / 2) < 1e-6 ? low : high) = (low + high) / 2;
  return low;
}

// "slow writes: test S of N, control C of M": the slow test writes beyond
// the control's, and the test writes kept.
std::pair<std::int64_t, std::int64_t> slow_beyond_control(const std::string &out) {
  const auto counts = numbers(field(out, "slow writes:"));
  if (counts.size() != 4)
    return {0, 0};
  return {std::max<std::int64_t>(counts[0] - counts[2], 0), counts[1]};
}

// What MERGED promises: the slow test writes are copies of pages that the
// host had merged. The share of them is a sample of the merged share of
// the test pages not yet timed (the timed ones were copied), so the
// kernel's highest count must reach that share's lower bound.
void expect_merged_as_sampled(const std::string &out, std::int64_t merged, std::int64_t pages) {
  const auto [slow, kept] = slow_beyond_control(out);
  ASSERT_GT(kept, 0) << "no test writes kept";
  const auto timed = numbers(field(out, "timed:"));
  ASSERT_FALSE(timed.empty());
  const double least = lowest_share(slow, kept) * double(pages - timed.front());
  EXPECT_GE(double(merged), least)
      << slow << " of " << kept << " test writes slow beyond the control";
}

// The share and count of "N% of M timed" at the end of a MERGED line.
std::pair<double, std::int64_t> verdict_share(const std::string &out) {
  const auto line = last_line(out);
  const auto at = line.rfind(": ");
  const auto found = numbers(line.substr(at == std::string::npos ? 0 : at));
  if (found.size() != 2)
    return {-1, 0};
  return {double(found[0]) / 100, found[1]};
}

struct Verdicts {
  std::string name;
  bool scanner;                     // the scanner runs
  std::vector<std::string> probes;  // each probe's --cross seed, or ""
  int status;                       // what each ends with
  std::string verdict;
  int timeout = 15;   // of a probe that is not to answer MERGED
  bool busy = false;  // two threads spin on the CPUs meanwhile
};
void PrintTo(const Verdicts &c, std::ostream *os) {
  *os << c.name;
}

class Verdict : public testing::TestWithParam<Verdicts> {};

constexpr std::int64_t test_pages = (std::int64_t{64} << 20) / 4096;

// Keeps `count` threads spinning for as long as it lives.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Spinners() {
    stop_ = true;
    for (auto &thread : threads_)
      thread.join();
  }
  Spinners(const Spinners &) = delete;
  Spinners &operator=(const Spinners &) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_P(Verdict, MatchesWhatTheKernelMerged) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  const auto &[name, scanner_runs, probes, status, verdict, timeout, busy] = GetParam();
  const driver::Scanner scanner(scanner_runs);
  const Spinners spinners(busy ? 2 : 0);
  std::vector<driver::Launch> launches;
  for (const auto &seed : probes) {
    launches.push_back(
        offered({"--size", "64", "--timeout", std::to_string(status == 0 ? 120 : timeout)}));
    if (!seed.empty())
      launches.back().args.insert(launches.back().args.end(), {"--cross", seed});
  }
  const auto watched = watch(scanner, launches, 180s);
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const auto &[result, merged, mark_s, verdict_s] = watched[i];
    SCOPED_TRACE("probe " + std::to_string(i + 1) + ":\n" + result.out + result.err);
    std::printf("probe %zu: %s; by chance: %s\n", i + 1, last_line(result.out).c_str(),
                field(result.out, "by chance:").c_str());
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(last_line(result.out).rfind("verdict: " + verdict + ":", 0), 0u)
        << "the last line gives the verdict";
    const auto shares = numbers(field(result.out, "highest share:"));
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_LT(shares[1], 50) << "the control never looks merged";
    expect_no_page_timed_twice(result.out);
    expect_lines_within_80_columns(result.out);
    if (status == 0) {
      expect_merged_as_sampled(result.out, merged, test_pages);
    } else {
      // Not a terminal: a progress line at the start and every 5 s, no "\r".
      for (const char *line : {"\n0 s: ", "\n5 s: ", "\n10 s: "})
        EXPECT_NE(result.out.find(native(line)), std::string::npos) << line;
      EXPECT_EQ(
          std::count(result.out.begin(), result.out.end(), '\r'),
          driver::windows_build() ? std::count(result.out.begin(), result.out.end(), '\n') : 0);
    }
    // Only the probe's pages are offered (the Windows build's whole process
    // is): none of the control pages merged.
    if (!driver::windows_build()) {
      EXPECT_LE(merged, status == 0 ? test_pages : 0) << "pages merged beyond the test pages";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, Verdict,
    testing::Values(Verdicts{"IdenticalPages", true, {""}, 0, "MERGED"},
                    Verdicts{"ScannerOff", false, {""}, 1, "NOT MERGED"},
                    Verdicts{"ScannerOffBusy", false, {""}, 1, "NOT MERGED", 30, true},
                    Verdicts{"CrossSameSeed", true, {"7", "7"}, 0, "MERGED"},
                    Verdicts{"CrossOtherSeeds", true, {"7", "8"}, 1, "NOT MERGED"}),
    [](const auto &info) { return info.param.name; });

// A scanner that takes about 40 s over the probe's 2048 pages (one page
// every 20 ms) merges the test pages one by one in its second scan. The
// probe answers once its samples show that some are merged: soon after the
// kernel's count has passed 5% of them.
TEST(SlowScanner, MergedSoonAfterTheFirstMerges) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  const driver::Scanner scanner(true, 1, 20);
  constexpr std::int64_t pages = 1024;
  const auto watched =
      watch(scanner, {offered({"--size", "4", "--timeout", "180"})}, 260s, pages / 20);
  const auto &[result, merged, mark_s, verdict_s] = watched.front();
  SCOPED_TRACE(result.out + result.err);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(last_line(result.out).rfind("verdict: MERGED:", 0), 0u);
  ASSERT_GT(mark_s, 0) << "the kernel never merged 5% of the test pages";
  std::printf("kernel past 5%% after %.1f s, verdict after %.1f s (%.2f times); shown merged %s\n",
              mark_s, verdict_s, verdict_s / mark_s, field(result.out, "shown merged:").c_str());
  EXPECT_LE(verdict_s, 1.6 * mark_s) << "s; the kernel passed 5% after " << mark_s << " s";
  expect_merged_as_sampled(result.out, merged, pages);
}

// A host that merges part of the test pages and then stops (a throttled or
// stopped scanner keeps what it merged): MERGED, with about that share.
TEST(PartialMerge, MergedWithTheShareMerged) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  // 500 pages every 20 ms: the kernel's count grows by 250 test pages (1.5%)
  // a step, and is read every 2 ms.
  driver::Scanner scanner(true, 500, 20);
  std::int64_t at_stop = -1;
  const auto stop_at_a_quarter = [&](std::int64_t merged) {
    if (at_stop < 0 && merged >= test_pages / 4) {
      scanner.stop();
      at_stop = merged;
    }
  };
  const auto watched =
      watch(scanner, {offered({"--size", "64", "--timeout", "60"})}, 120s, 1, stop_at_a_quarter);
  const auto &[result, merged, mark_s, verdict_s] = watched.front();
  SCOPED_TRACE(result.out + result.err);
  ASSERT_GE(at_stop, 0) << "the kernel never merged a quarter of the test pages";
  const double kernel_share = double(merged) / double(test_pages);
  ASSERT_LE(kernel_share, 0.35) << "the scanner went on after it was stopped";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(last_line(result.out).rfind("verdict: MERGED:", 0), 0u);
  // The share that the verdict gives is a sample of the merged share of the
  // pages not yet timed: within its sampling error of what the kernel
  // merged, at a millionth (about 5 standard deviations).
  const auto [share, of] = verdict_share(result.out);
  ASSERT_GT(of, 0) << "no share in the verdict";
  std::printf("kernel merged %.1f%%, the verdict says %.0f%% of %lld\n", 100 * kernel_share,
              100 * share, static_cast<long long>(of));
  const double error = 5 * std::sqrt(kernel_share * (1 - kernel_share) / double(of));
  EXPECT_NEAR(share, kernel_share, error) << "of " << of << " test writes";
}

// ---- What this system does itself ------------------------------------------------

// The fields of the probe's region in smaps: of the mappings of `bytes`
// (a sanitizer's runtime reserves some too), the one most resident.
std::map<std::string, std::int64_t> region_smaps(pid_t pid, std::uint64_t bytes) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::int64_t> best, fields;
  bool region = false;
  const auto keep = [&] {
    if (region && fields["Rss"] >= best["Rss"])
      best = fields;
    fields.clear();
  };
  for (std::string line; std::getline(smaps, line);) {
    const auto colon = line.find(':'), dash = line.find('-');
    if (dash != std::string::npos && dash < line.find(' ') && colon > line.find(' ')) {
      keep();
      region = std::stoull(line.substr(dash + 1), nullptr, 16) -
                   std::stoull(line.substr(0, dash), nullptr, 16) ==
               bytes;
    } else if (region && colon != std::string::npos) {
      const auto value = numbers(line.substr(colon));
      if (!value.empty())
        fields[line.substr(0, colon)] = value.front();
    }
  }
  keep();
  return best;
}

TEST(ProbeMemory, LockedInSmallPagesAndOfferedToTheOomKiller) {
  if (const std::string why = driver::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  if (geteuid() != 0)
    GTEST_SKIP() << "locking 32 MiB needs root (or a raised RLIMIT_MEMLOCK)";
  driver::Tool probe({{"--size", "16", "--timeout", "60"}});
  ASSERT_TRUE(probe.wait_for("memhold-probe: watching", 30s)) << probe.out() << probe.err();
  EXPECT_NE(probe.out().find("memhold-probe: locked in memory\n"), std::string::npos);
  const auto region = region_smaps(probe.pid(), 32 << 20);
  ASSERT_FALSE(region.empty()) << "no mapping of the probe's 32 MiB";
  EXPECT_EQ(region.at("Rss"), 32 << 10) << "kB resident";
  // The sanitizers' runtime makes mlock do nothing (it would lock its shadow).
  if (!driver::sanitized_build()) {
    EXPECT_EQ(region.at("Locked"), 32 << 10) << "kB locked";
  }
  EXPECT_EQ(region.at("THPeligible"), 0) << "small pages only";
  EXPECT_EQ(driver::read_number("/proc/" + std::to_string(probe.pid()) + "/oom_score_adj"), 1000);
}

// The kernel's merging offered to the whole process (as systemd's
// MemoryKSM=yes does), scanner on, no --mergeable: the probe keeps its pages
// out, and no merge of this system's is taken for the host's.
TEST(OwnMerging, KeptOutOfTheAnswer) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  if (const std::string why = driver::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  if (prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0) < 0)
    GTEST_SKIP() << "this kernel cannot offer a whole process to the scanner (Linux 6.4 or later)";
  const driver::Scanner scanner(true);
  driver::Launch launch{{"--size", "64", "--timeout", "15"}};
  launch.merge = true;
  // Offered whole, the process is merged from its fork on, before it is the
  // probe: what counts is from the moment the probe holds its pages.
  const auto watched = watch(scanner, {launch}, 60s, 1, {}, "memhold-probe: watching");
  const auto &[result, merged, mark_s, verdict_s] = watched.front();
  SCOPED_TRACE(result.out + result.err);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(last_line(result.out).rfind("verdict: NOT MERGED:", 0), 0u);
  EXPECT_EQ(merged, 0) << "pages merged by this system";
  EXPECT_EQ(field(result.out, "merged here:"), "0 pages, by this system itself");
}

// The probe's 128 MiB in a memory cgroup of less, with swap on zram, scanner
// off, memory not lockable (as for a user without the privilege): paged out
// and brought back pages fault again on their first write, which must never
// read as merged.
struct PagingCase {
  std::string name;
  std::uint64_t limit_mib;
  bool mergeable;
};
void PrintTo(const PagingCase &c, std::ostream *os) {
  *os << c.name;
}

class Paging : public testing::TestWithParam<PagingCase> {};

TEST_P(Paging, NeverMerged) {
  if (const std::string why = driver::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  if (const std::string why = driver::why_no_scanner(); !why.empty())
    GTEST_SKIP() << why;
  const auto &[name, limit_mib, mergeable] = GetParam();
  const driver::Scanner scanner(false);
  const driver::ZramSwap swap(std::uint64_t{512} << 20);
  if (!swap.why_not().empty())
    GTEST_SKIP() << swap.why_not();
  const driver::MemoryCgroup group(limit_mib << 20);
  if (!group.made())
    GTEST_SKIP() << "no memory cgroup can be made here";
  driver::Launch launch{{"--size", "64", "--timeout", "20"}};
  if (mergeable)
    launch.args.push_back("--mergeable");
  launch.cgroup = group.procs();
  launch.prefix = {"prlimit", "--memlock=0:0", "setpriv", "--bounding-set=-ipc_lock", "--"};
  const auto result = driver::run(launch);
  SCOPED_TRACE(result.out + result.err);
  EXPECT_EQ(field(result.out, "locked:").rfind("no, ", 0), 0u);
  const std::string verdict = last_line(result.out);
  EXPECT_EQ(verdict.rfind("verdict: MERGED", 0), std::string::npos);
  if (result.status == 2) {
    EXPECT_EQ(verdict.rfind("verdict: INCONCLUSIVE: this system paged out", 0), 0u);
  } else {
    EXPECT_EQ(result.status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, Paging,
                         testing::Values(PagingCase{"Half", 64, false},
                                         PagingCase{"HalfMergeable", 64, true},
                                         PagingCase{"Most", 100, false},
                                         PagingCase{"MostMergeable", 100, true}),
                         [](const auto &info) { return info.param.name; });

// An emulated clock source costs microseconds a read: that swamps the copy
// that the probe times, so it says so without watching instead of guessing.
// A clock slowed only for a while (the first reads) is measured again once
// it is fast, and the probe watches.
struct SlowClocks {
  std::string name;
  std::string slow_reads;  // how many reads are slow; "" all
};
void PrintTo(const SlowClocks &c, std::ostream *os) {
  *os << c.name;
}

class SlowClock : public testing::TestWithParam<SlowClocks> {};

TEST_P(SlowClock, InconclusiveOnlyWhenItStaysSlow) {
  if (const std::string why = driver::unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const auto &[name, slow_reads] = GetParam();
  driver::Launch launch{{"--size", "1", "--timeout", "1"}};
  launch.prefix = {"env", "LD_PRELOAD=" SLOW_CLOCK_LIBRARY,
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!slow_reads.empty())
    launch.prefix.push_back("SLOW_CLOCK_READS=" + slow_reads);
  const auto result = driver::run(launch);
  SCOPED_TRACE(result.out + result.err);
  const std::string verdict = last_line(result.out);
  const auto cost = numbers(field(result.out, "clock read:"));
  ASSERT_FALSE(cost.empty());
  if (slow_reads.empty()) {
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(verdict.rfind("verdict: INCONCLUSIVE: reading the clock takes ", 0), 0u);
    EXPECT_NE(verdict.find(", too slow to time a copy"), std::string::npos);
    EXPECT_GE(cost.front(), 3000) << "ns";
    EXPECT_EQ(result.out.find("watching"), std::string::npos) << "nothing was timed";
  } else {
    EXPECT_EQ(verdict.find("clock"), std::string::npos);
    EXPECT_LT(cost.front(), 500) << "ns";
    EXPECT_NE(result.out.find("watching for up to 1 s"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Clock, SlowClock,
                         testing::Values(SlowClocks{"Always", ""},
                                         SlowClocks{"ForItsFirstReads", "3000"}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
