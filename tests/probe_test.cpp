// memhold-probe from outside: its options and errors, and its verdicts on
// memory that the kernel's same-page merging merges, or does not.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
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
    "usage: memhold-probe [--size MiB] [--timeout S] [--cross SEED] [--mergeable] [--help]\n";

std::string shown(const std::vector<std::string> &args) {
  std::string text = "memhold-probe";
  for (const auto &arg : args)
    text += " [" + arg + "]";
  return text;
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
  EXPECT_EQ(result.err, native("memhold-probe: --mergeable is for Linux only: Windows cannot offer "
                               "memory to same-page merging\n"));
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

struct Verdicts {
  std::string name;
  bool scanner;                     // the scanner runs
  std::vector<std::string> probes;  // each probe's own arguments
  int status;                       // what each ends with
  std::string verdict;
};
void PrintTo(const Verdicts &c, std::ostream *os) {
  *os << c.name;
}

class Verdict : public testing::TestWithParam<Verdicts> {};

// The text's last line, without its line end.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

constexpr std::int64_t test_pages = (std::int64_t{64} << 20) / 4096;

// The probes run side by side; meanwhile the kernel's count of each one's
// merged pages is read every 20 ms, and the highest kept.
TEST_P(Verdict, MatchesWhatTheKernelMerged) {
  if (const std::string why = why_no_verdict_test(); !why.empty())
    GTEST_SKIP() << why;
  const auto &[name, scanner_runs, probes, status, verdict] = GetParam();
  const driver::Scanner scanner(scanner_runs);
  std::vector<std::unique_ptr<driver::Tool>> tools;
  for (const auto &own : probes) {
    driver::Launch launch{{"--size", "64"}};
    launch.args.insert(launch.args.end(), {"--timeout", status == 0 ? "120" : "15"});
    if (!own.empty())
      launch.args.insert(launch.args.end(), {"--cross", own});
    if (driver::windows_build())
      launch.merge = true;
    else
      launch.args.push_back("--mergeable");
    tools.push_back(std::make_unique<driver::Tool>(launch));
  }
  std::vector<std::int64_t> merged(tools.size(), 0);
  std::vector<bool> done(tools.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::count(done.begin(), done.end(), false) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (done[i])
        continue;
      try {
        const auto path = "/proc/" + std::to_string(tools[i]->pid()) + "/ksm_merging_pages";
        merged[i] = std::max(merged[i], driver::read_number(path));
      } catch (const std::exception &) {  // ended
      }
      done[i] = tools[i]->wait_for("verdict: ", 20ms);
    }
  }
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto result = tools[i]->finish(30s);
    SCOPED_TRACE("probe " + std::to_string(i + 1) + ":\n" + result.out + result.err);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(last_line(result.out).rfind("verdict: " + verdict + ":", 0), 0u)
        << "the last line gives the verdict";
    const auto shares = result.out.find("highest share:");
    ASSERT_NE(shares, std::string::npos);
    const auto control = result.out.find("control ", shares);
    EXPECT_LT(std::stoi(result.out.substr(control + 8)), 50)
        << "the control region never looks merged";
    if (status == 0) {
      EXPECT_GE(merged[i], test_pages * 9 / 10) << "the kernel merged the test region";
    } else {
      // Not a terminal: a progress line at the start and every 5 s, no "\r".
      for (const char *line : {"\n0 s: ", "\n5 s: ", "\n10 s: "})
        EXPECT_NE(result.out.find(native(line)), std::string::npos) << line;
      EXPECT_EQ(
          std::count(result.out.begin(), result.out.end(), '\r'),
          driver::windows_build() ? std::count(result.out.begin(), result.out.end(), '\n') : 0);
    }
    // Only the two regions are offered (the Windows build's whole process is):
    // none of the control's pages merged.
    if (!driver::windows_build()) {
      EXPECT_LE(merged[i], status == 0 ? test_pages : 0) << "pages merged beyond the test region";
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

}  // namespace
