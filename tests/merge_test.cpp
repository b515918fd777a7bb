// The tool's purpose: the kernel's same-page merging merges the block it holds.
// Needs root and a kernel that can offer a whole process to the scanner.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

#ifndef PR_GET_MEMORY_MERGE
#define PR_GET_MEMORY_MERGE 68
#endif

using namespace std::chrono_literals;

namespace {

std::string why_merging_cannot_be_tested() {
  if (const std::string why = driver::why_no_scanner(); !why.empty())
    return why;
  if (prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0) < 0)
    return "this kernel cannot offer a whole process to the scanner (Linux 6.4 or later)";
  return "";
}

// The lines of one reading of memhold-ksm-watch.
std::vector<std::string> watch_for_a_while(const std::string &options = "") {
  const std::string command = MEMHOLD_KSM_WATCH " --count 1 " + options;
  FILE *pipe = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr)
    lines.emplace_back(line);
  pclose(pipe);
  return lines;
}

template <std::size_t N>
std::array<std::string, N> fields_of(const std::string &line) {
  std::istringstream fields(line);
  std::array<std::string, N> result;
  for (auto &field : result)
    fields >> field;
  return result;
}

TEST(Merging, TheHeldBlockIsMergedAndTheWatcherShowsTheSaving) {
  if (const std::string why = why_merging_cannot_be_tested(); !why.empty())
    GTEST_SKIP() << why;
  constexpr std::int64_t pages = (std::int64_t{1} << 30) / 4096;
  const driver::Scanner scanner(true);
  driver::Tool tool({{"-size", "1"}, false, true});
  ASSERT_TRUE(tool.wait_for("Memory allocated.", 120s)) << tool.out() << tool.err();

  const std::string merging = "/proc/" + std::to_string(tool.pid()) + "/ksm_merging_pages";
  std::int64_t merged = 0;
  // However busy the machine, the scanner gets there: for up to 4 minutes,
  // unless another user of the scanner slows it down.
  for (int tries = 0; tries < 2400 && merged < pages * 99 / 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    if (const std::string why = scanner.changed(); !why.empty())
      FAIL() << why;
    merged = driver::read_number(merging);
  }
  ASSERT_GE(merged, pages * 99 / 100) << "pages of the block merged";

  // Each shared page saves all its sharers but itself.
  const auto counters = watch_for_a_while();
  ASSERT_FALSE(counters.empty());
  const auto [time, shared, sharing, saved_mib] = fields_of<4>(counters.back());
  EXPECT_GE(std::stoll(saved_mib), 1024 * 95 / 100) << "ksm-watch: " << counters.back();

  // The per-process view lists the tool with its merged pages.
  std::int64_t listed = -1;
  for (const auto &line : watch_for_a_while("--processes"))
    if (const auto [pid, name, owner, pages_merged] = fields_of<4>(line);
        pid == std::to_string(tool.pid()) && name == "memhold")
      listed = std::stoll(pages_merged);
  EXPECT_GE(listed, pages * 99 / 100) << "ksm-watch --processes: the tool's merged pages";

  tool.send("\n");
  EXPECT_EQ(tool.finish(60s).status, 0);
}

}  // namespace
