// memhold-probe from outside: its options and errors, and its verdicts on
// memory that the kernel's same-page merging merges, or does not.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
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
    "                     [--help]\n";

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
  if (cap_memory && driver::sanitized_build())
    GTEST_SKIP() << "the sanitizer's runtime cannot run under a data-size limit";
  const auto result = driver::run({args, cap_memory});
  EXPECT_EQ(result.err, native("memhold-probe: " + message + "\n" + (with_usage ? usage : "")));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

const std::string size_range = "--size takes a whole number from 1 to 4294967295";

INSTANTIATE_TEST_SUITE_P(
    Options, Refused,
    testing::Values(
        Refusal{{"--size"}, "--size needs a value", true, false},
        Refusal{{"--size", "0"}, size_range + ", not '0'", true, false},
        Refusal{{"--size", "12x"}, size_range + ", not '12x'", true, false},
        Refusal{{"--size=-1"}, size_range + ", not '-1'", true, false},
        Refusal{{"--size", ""}, size_range + ", not ''", true, false},
        Refusal{{"--size", "4294967296"}, size_range + ", not '4294967296'", true, false},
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
        // Memory that cannot be had: a region beyond any address space, and
        // one beyond a data-size limit of 512 MiB.
        Refusal{{"--size", "4294967295"},
                "cannot allocate two regions of 4294967295 MiB",
                false,
                false},
        Refusal{{"--size", "1024"}, "cannot allocate two regions of 1024 MiB", false, true},
        // The largest seed is taken: the run gets as far as the allocation.
        Refusal{{"--cross", "18446744073709551615", "--size=4294967295"},
                "cannot allocate two regions of 4294967295 MiB",
                false,
                false}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST_F(ProbeTest, MergeableIsRefusedOnWindows) {
  if (!driver::windows_build())
    GTEST_SKIP() << "the Linux build offers its regions to the kernel (verdict tests)";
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
  if (driver::emulated_build())
    return "QEMU's user-mode emulator does not pass the probe's merging advice on";
  if (const std::string why = driver::why_no_scanner(); !why.empty())
    return why;
  if (access("/proc/self/ksm_merging_pages", R_OK) != 0)
    return "this kernel counts no merged pages per process (Linux 6.1 or later)";
  if (driver::windows_build() && prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0) < 0)
    return "this kernel cannot offer a whole process to the scanner (Linux 6.4 or later)";
  return "";
}

// Only the Linux build sees what its own system does to its pages.
std::string why_no_linux_probe() {
  if (const std::string why = driver::unavailable(); !why.empty())
    return why;
  if (driver::windows_build())
    return "the Windows build cannot see this system's paging, faults or merging";
  if (driver::emulated_build())
    return "QEMU's user-mode emulator ignores the probe's memory advice and locks";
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
};

// Runs the probes side by side to their verdicts; meanwhile the kernel's
// count of each one's merged pages is read every 20 ms, and the highest kept.
std::vector<Watched> watch(const std::vector<driver::Launch> &launches,
                           std::chrono::seconds limit) {
  std::vector<std::unique_ptr<driver::Tool>> tools;
  for (const auto &launch : launches)
    tools.push_back(std::make_unique<driver::Tool>(launch));
  std::vector<Watched> watched(tools.size());
  std::vector<bool> done(tools.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::count(done.begin(), done.end(), false) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (done[i])
        continue;
      try {
        const auto path = "/proc/" + std::to_string(tools[i]->pid()) + "/ksm_merging_pages";
        watched[i].merged = std::max(watched[i].merged, driver::read_number(path));
      } catch (const std::exception &) {  // ended
      }
      done[i] = tools[i]->wait_for("verdict: ", 20ms);
    }
  }
  for (std::size_t i = 0; i < tools.size(); ++i)
    watched[i].result = tools[i]->finish(30s);
  return watched;
}

struct Verdicts {
  std::string name;
  bool scanner;                     // the scanner runs
  std::vector<std::string> probes;  // each probe's --cross seed, or ""
  int status;                       // what each ends with
  std::string verdict;
};
void PrintTo(const Verdicts &c, std::ostream *os) {
  *os << c.name;
}

class Verdict : public testing::TestWithParam<Verdicts> {};

constexpr std::int64_t test_pages = (std::int64_t{64} << 20) / 4096;

TEST_P(Verdict, MatchesWhatTheKernelMerged) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  const auto &[name, scanner_runs, probes, status, verdict] = GetParam();
  const driver::Scanner scanner(scanner_runs);
  std::vector<driver::Launch> launches;
  for (const auto &seed : probes) {
    launches.push_back(offered({"--size", "64", "--timeout", status == 0 ? "120" : "15"}));
    if (!seed.empty())
      launches.back().args.insert(launches.back().args.end(), {"--cross", seed});
  }
  const auto watched = watch(launches, 180s);
  for (std::size_t i = 0; i < watched.size(); ++i) {
    const auto &[result, merged] = watched[i];
    SCOPED_TRACE("probe " + std::to_string(i + 1) + ":\n" + result.out + result.err);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(last_line(result.out).rfind("verdict: " + verdict + ":", 0), 0u)
        << "the last line gives the verdict";
    const auto shares = numbers(field(result.out, "highest share:"));
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_LT(shares[1], 50) << "the control never looks merged";
    expect_no_page_timed_twice(result.out);
    expect_lines_within_80_columns(result.out);
    if (status == 0) {
      EXPECT_GE(merged, test_pages * 9 / 10) << "the kernel merged the test pages";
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

INSTANTIATE_TEST_SUITE_P(Scanner, Verdict,
                         testing::Values(Verdicts{"IdenticalPages", true, {""}, 0, "MERGED"},
                                         Verdicts{"ScannerOff", false, {""}, 1, "NOT MERGED"},
                                         Verdicts{"CrossSameSeed", true, {"7", "7"}, 0, "MERGED"},
                                         Verdicts{
                                             "CrossOtherSeeds", true, {"7", "8"}, 1, "NOT MERGED"}),
                         [](const auto &info) { return info.param.name; });

// A scanner that takes about 45 s over the probe's 2048 pages (one page
// every 22 ms). A write copies a merged page until the scanner comes round
// again, so a probe that timed the same pages again and again would undo
// what it measures and see far fewer than 90% of them slow.
TEST(SlowScanner, MergedWithinThreeScans) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  if (driver::windows_build())
    GTEST_SKIP() << "the whole Wine process is offered: a slow scan of it would take hours";
  const driver::Scanner scanner(true, 1, 22);
  const auto watched = watch({offered({"--size", "4", "--timeout", "200"})}, 260s);
  const auto &[result, merged] = watched.front();
  SCOPED_TRACE(result.out + result.err);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(last_line(result.out).rfind("verdict: MERGED:", 0), 0u);
  const auto after = numbers(field(result.out, "90% slow:"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_LE(after[0], 150) << "seconds: within about three scans";
  EXPECT_GE(numbers(field(result.out, "highest share:")).front(), 90);
  expect_no_page_timed_twice(result.out);
  // Each timed page was copied, and stays so until the scanner comes back:
  // the kernel's count covers the others.
  const auto timed = numbers(field(result.out, "timed:"));
  ASSERT_FALSE(timed.empty());
  EXPECT_GE(merged, (1024 - timed.front()) * 9 / 10) << "the kernel merged the untimed test pages";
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
  if (const std::string why = why_no_linux_probe(); !why.empty())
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
  if (const std::string why = why_no_linux_probe(); !why.empty())
    GTEST_SKIP() << why;
  if (prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0) < 0)
    GTEST_SKIP() << "this kernel cannot offer a whole process to the scanner (Linux 6.4 or later)";
  const driver::Scanner scanner(true);
  driver::Launch launch{{"--size", "64", "--timeout", "15"}};
  launch.merge = true;
  const auto watched = watch({launch}, 60s);
  const auto &[result, merged] = watched.front();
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
  if (const std::string why = why_no_linux_probe(); !why.empty())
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
// that the probe times, so it says so at once instead of guessing.
TEST(SlowClock, InconclusiveAtOnce) {
  if (const std::string why = why_no_linux_probe(); !why.empty())
    GTEST_SKIP() << why;
  driver::Launch launch{{"--size", "1", "--timeout", "60"}};
  launch.prefix = {"env", "LD_PRELOAD=" SLOW_CLOCK_LIBRARY,
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  const auto result = driver::run(launch);
  SCOPED_TRACE(result.out + result.err);
  EXPECT_EQ(result.status, 2);
  const std::string verdict = last_line(result.out);
  EXPECT_EQ(verdict.rfind("verdict: INCONCLUSIVE: reading the clock takes ", 0), 0u);
  EXPECT_NE(verdict.find(", too slow to time a copy"), std::string::npos);
  const auto cost = numbers(field(result.out, "clock read:"));
  ASSERT_FALSE(cost.empty());
  EXPECT_GE(cost.front(), 3000) << "ns";
  EXPECT_EQ(result.out.find("watching"), std::string::npos) << "nothing was timed";
}

}  // namespace
