// Black-box tests: the real executable, its output, exit status and memory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"

using namespace std::chrono_literals;
using driver::Launch;
using driver::native;

namespace {

const std::string banner =
    "\nOrvastine - Test shared memory by KVM - Version 1.0"
    "\nCreate on April 21, 2020, Last compilation on March 14, 2020"
    "\nWritten by the memhold developers\n\n";
const std::string help =
    "GENERAL OPTIONS\n"
    "-?          This help\n"
    "-size       Size of allocated memory (Go)        Defaut: 10\n";
const std::string prompt = "Memory allocated. Press Enter to free memory and quit\n";

std::string announcement(std::uint32_t count) {
  return "Memory Asked : " + std::to_string(static_cast<std::int32_t>(count)) +
         " Go - Wait .... please\n";
}

std::string no_memory(std::uint32_t count) {
  return "memhold: cannot allocate " + std::to_string(count) + " GiB (" +
         std::to_string(std::uint64_t{count} << 30) + " bytes)\n";
}

std::string shown(const std::vector<std::string> &args) {
  std::string text = "memhold";
  for (const auto &arg : args)
    text += " [" + arg + "]";
  return text;
}

// A readable test name from the arguments: "3_msize_2x9" for case 3, "-size 2.9".
std::string name_of(std::size_t index, const std::vector<std::string> &args) {
  std::string name = std::to_string(index);
  for (const auto &arg : args) {
    name += '_';
    for (const char c : arg)
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : (c == '-' ? 'm' : 'x');
  }
  return name;
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return name_of(info.index, info.param.args);
}

// Every table's case starts with the arguments it runs the tool with.
struct Args {
  std::vector<std::string> args;
};
struct Count {
  std::vector<std::string> args;
  std::uint32_t count;
};
struct Hold {
  std::vector<std::string> args;
  std::uint32_t gib;
  std::uint64_t stride;  // 0: every byte is read; else a page every `stride` bytes
};
void PrintTo(const Args &c, std::ostream *os) {
  *os << shown(c.args);
}
void PrintTo(const Count &c, std::ostream *os) {
  *os << shown(c.args);
}
void PrintTo(const Hold &c, std::ostream *os) {
  *os << shown(c.args);
}

// Skips, saying why, where the executable cannot be run (Windows build
// without Wine, or not built).
class ToolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = driver::unavailable(); !why.empty())
      GTEST_SKIP() << why;
  }
};
template <class Case>
class TableTest : public ToolTest, public testing::WithParamInterface<Case> {};

// ---- Help ------------------------------------------------------------------

using Help = TableTest<Args>;

TEST_P(Help, PrintsBannerAndOptionsThenExitsZero) {
  const auto result = driver::run({this->GetParam().args, true});
  EXPECT_EQ(result.out, native(banner + help));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FirstArgument, Help,
    testing::Values(Args{{"/?"}}, Args{{"-?"}}, Args{{"--?"}}, Args{{"-help"}}, Args{{"--help"}},
                    Args{{"-?", "x"}},
                    // The help is given before "-size" is read: it shows the default.
                    Args{{"-?", "-size", "3"}}, Args{{"--help", "-size", "0"}}),
    case_name<Args>);

// ---- Count from the command line -----------------------------------------
// Each case runs with memory capped, so that a real count fails fast through
// the allocation error; a count of 0 holds nothing and ends at end of input.

using CommandLine = TableTest<Count>;

TEST_P(CommandLine, AnnouncesTheCountItReads) {
  const auto &[args, count] = this->GetParam();
  const auto result = driver::run({args, true});
  SCOPED_TRACE(shown(args));
  if (count == 0) {
    EXPECT_EQ(result.out, native(banner + announcement(0) + prompt));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  } else {
    EXPECT_EQ(result.out, native(banner + announcement(count)));
    EXPECT_EQ(result.err, native(no_memory(count)));
    EXPECT_EQ(result.status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, CommandLine,
    testing::Values(
        Count{{"-size", "3"}, 3}, Count{{"-size", "2.9"}, 2}, Count{{"-size", "5GB"}, 5},
        Count{{"-size", "0x10"}, 16}, Count{{"-size", "1e1"}, 10}, Count{{"-size", "abc"}, 0},
        Count{{"-size", "-0.5"}, 0}, Count{{"-size", "-1"}, 4294967295},
        Count{{"-size", "4294967297"}, 1}, Count{{"-size", "1e10"}, 1410065408},
        Count{{"-size", "1e19"}, 0}, Count{{"-size", "inf"}, 0}, Count{{"-size", "nan"}, 0},
        Count{{"-size", "-inf"}, 0}, Count{{"-size", ""}, 0}, Count{{"-size", "  +7"}, 7},
        Count{{"-size", "2147483648"}, 2147483648}, Count{{"-size", "4294967296"}, 0},
        Count{{"-size", "-4294967295.9"}, 1}, Count{{"-size", "9223372036854774784"}, 4294966272},
        Count{{"-size", "-9223372036854775808"}, 0}, Count{{"-size", "9223372036854775808"}, 0},
        Count{{"-size", "1,5"}, 1}, Count{{"-size", "0x1p4"}, 16}, Count{{"-size", "1e-300"}, 0},
        // Rounded to a double first: the last value below 2^63, and the first
        // that rounds up to it, the largest 64-bit integer among those.
        Count{{"-size", "9223372036854775295"}, 4294966272},
        Count{{"-size", "9223372036854775296"}, 0}, Count{{"-size", "9223372036854775807"}, 0}),
    case_name<Count>);

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(Count{{}, 10},                           // default
                    Count{{"-size", "3", "-size", "5"}, 5},  // the last one wins
                    Count{{"-size", "-size", "4"}, 4},       // "-size" read as a value
                    Count{{"-size", "4", "-size"}, 4},       // no value: count kept
                    Count{{"-size"}, 10},                    //
                    Count{{"-SIZE", "3"}, 3}, Count{{"-SiZe", "0"}, 0}, Count{{"--size", "3"}, 10},
                    Count{{"-size=3"}, 10}, Count{{"-sizes", "3"}, 10}, Count{{"size", "3"}, 10},
                    Count{{"junk", "-size", "0", "more"}, 0},
                    // Help switches count only first and exactly.
                    Count{{"-size", "2", "-?"}, 2}, Count{{"x", "/?"}, 10}, Count{{"-HELP"}, 10},
                    Count{{"-Help"}, 10}, Count{{"/?x"}, 10}),
    case_name<Count>);

// ---- The wait --------------------------------------------------------------

using Wait = ToolTest;

TEST_F(Wait, EndsAtEndOfInput) {
  const auto result = driver::run({{"-size", "0"}, true});
  EXPECT_EQ(result.out, native(banner + announcement(0) + prompt));
  EXPECT_EQ(result.status, 0);
}

TEST_F(Wait, EndsAtTheFirstCharacterWithInputStillOpen) {
  for (const std::string typed : {"\n", "x", "several words\n"}) {
    driver::Tool tool({{"-size", "0"}, true});
    ASSERT_TRUE(tool.wait_for(native(prompt), 30s));
    EXPECT_TRUE(tool.still_running_after(200ms)) << "it must wait for a keystroke";
    tool.send(typed);
    const auto result = tool.finish(30s);
    EXPECT_EQ(result.status, 0) << "typed [" << typed << "]";
    EXPECT_EQ(result.out, native(banner + announcement(0) + prompt));
    EXPECT_EQ(result.err, "");
  }
}

// ---- Output that cannot be written -------------------------------------------

struct Unwritable {
  std::vector<std::string> args;
  driver::Output output;
};
void PrintTo(const Unwritable &c, std::ostream *os) {
  *os << shown(c.args);
}

using Unreadable = TableTest<Unwritable>;

// A write to standard output that fails ends the tool with status 1 and the
// reason, before anything is allocated: the capped cases would otherwise end
// in the allocation error. A closed pipe ends it by SIGPIPE, as it ends other
// tools (Windows has no such signal: there it is a failed write).
TEST_P(Unreadable, OutputThatCannotBeWrittenIsAFailure) {
  const auto &[args, output] = this->GetParam();
  Launch launch{args, true};
  launch.output = output;
  const auto result = driver::run(launch);
  if (output == driver::Output::closed_pipe && !driver::windows_build()) {
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
    return;
  }
  const std::string said = native("memhold: cannot write to standard output: ");
  if (output == driver::Output::full)
    EXPECT_EQ(result.err, said + native("No space left on device\n"));
  else  // the reason is the Windows runtime's
    EXPECT_EQ(result.err.rfind(said, 0), 0u) << result.err;
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Output, Unreadable,
                         testing::Values(Unwritable{{"-size", "0"}, driver::Output::full},
                                         Unwritable{{"-size", "1"}, driver::Output::full},
                                         Unwritable{{"-?"}, driver::Output::full},
                                         Unwritable{{"--help", "-size", "1"}, driver::Output::full},
                                         Unwritable{{"-size", "0"}, driver::Output::closed_pipe},
                                         Unwritable{{"-size", "1"}, driver::Output::closed_pipe},
                                         Unwritable{{"-?"}, driver::Output::closed_pipe}),
                         [](const auto &info) {
                           return name_of(info.index, info.param.args) +
                                  (info.param.output == driver::Output::full ? "_full"
                                                                             : "_closed_pipe");
                         });

// ---- The held block --------------------------------------------------------

using Holds = TableTest<Hold>;

TEST_P(Holds, EveryByteIsResidentAndFilledUntilEnter) {
  const auto &[args, gib, stride] = this->GetParam();
  const std::uint64_t length = std::uint64_t{gib} << 30;
  driver::Tool tool({args});
  const std::string expected = native(banner + announcement(gib) + prompt);
  ASSERT_TRUE(tool.wait_for(expected, 300s)) << tool.out() << tool.err();
  // The prompt says the work is done: the block is checked as it stands then.
  kill(tool.pid(), SIGSTOP);
  EXPECT_EQ(tool.out(), expected);

  const auto block = driver::find_block(tool.pid(), length);
  ASSERT_EQ(block.length, length) << "no run of " << length << " bytes of 0x61 at the prompt";
  EXPECT_GE(driver::smaps_bytes(tool.pid(), block, "Rss"), length);
  EXPECT_EQ(driver::first_difference(tool.pid(), block, stride), UINT64_MAX);
  EXPECT_NE(driver::byte_after(tool.pid(), block), 'a') << "written past the block";
  kill(tool.pid(), SIGCONT);

  tool.send("\n");
  const auto result = tool.finish(120s);
  EXPECT_EQ(result.out, expected) << "nothing is printed after the prompt";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Holds,
                         testing::Values(Hold{{"-size", "1"}, 1, 0},
                                         // Past 2^32 bytes: the length must not wrap.
                                         Hold{{"-size", "4"}, 4, 0},
                                         Hold{{}, 10, std::uint64_t{16} << 20}),
                         case_name<Hold>);

// ---- Who fills the block (Windows) ---------------------------------------------
// Each thread's page faults are counted by the kernel, also for Wine's
// threads: the process's count includes the threads that have ended, so what
// the helper threads did is the process's count less that of the threads
// still there at the prompt: each fills its own slice, and its writes make
// the slice resident. (The Linux build's population is seen under strace, in
// the fill tests.)

// A field of a process's or a thread's stat: 3 its state, 10 its minor faults.
std::string stat_field(const std::string &stat, int number) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos)
    return "";  // a thread gone meanwhile
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= number; ++i)  // the fields after the name
    fields >> field;
  return field;
}

std::uint64_t minor_faults(const std::string &stat) {
  const std::string faults = stat_field(stat, 10);
  return faults.empty() ? 0 : std::stoull(faults);
}

// Stops the process and waits until each of its threads has stopped (or
// ended): a stop signal reaches the threads a moment after kill returns, and
// one still running could fault between two readings.
void stop_every_thread(pid_t pid) {
  kill(pid, SIGSTOP);
  const auto stopped = [](const std::filesystem::directory_entry &task) {
    const std::string state = stat_field(task.path().string() + "/stat", 3);
    return state.empty() || std::string("TtZX").find(state[0]) != std::string::npos;
  };
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (!std::all_of(std::filesystem::directory_iterator(tasks),
                      std::filesystem::directory_iterator(), stopped))
    std::this_thread::sleep_for(1ms);
}

using MadeResident = TableTest<driver::Cpus>;

TEST_P(MadeResident, SliceBySliceByOneThreadPerAllowedCpu) {
  const auto &[name, restrict, cpus] = this->GetParam();
  constexpr std::uint64_t pages = (std::uint64_t{1} << 30) / 4096;
  Launch launch{{"-size", "1"}};
  launch.prefix = restrict;
  driver::Tool tool(launch);
  ASSERT_TRUE(tool.wait_for(native(prompt), 300s)) << tool.out() << tool.err();
  // Wine lets a thread's waiter go a moment before the thread itself has
  // ended: count again until the helpers' share has gone with them (for up
  // to a minute, however busy the machine).
  const std::string proc = "/proc/" + std::to_string(tool.pid());
  std::uint64_t all = 0, ended = 0;
  const auto helpers_gone = [&] { return ended >= pages * (cpus - 1) / cpus * 9 / 10; };
  for (int tries = 0; tries < 600 && (tries == 0 || !helpers_gone()); ++tries) {
    if (tries > 0)
      std::this_thread::sleep_for(100ms);
    stop_every_thread(tool.pid());
    all = minor_faults(proc + "/stat");
    std::uint64_t live = 0;
    for (const auto &task : std::filesystem::directory_iterator(proc + "/task"))
      live += minor_faults(task.path().string() + "/stat");
    kill(tool.pid(), SIGCONT);
    ended = all - live;
  }
  EXPECT_GE(all, pages) << "a fault for each page of the block";
  // The helpers take all slices but the main thread's, each an equal share.
  EXPECT_GE(ended, pages * (cpus - 1) / cpus * 9 / 10) << "faults of the helper threads";
  EXPECT_LE(ended, pages * (cpus - 1) / cpus + pages / 20) << "faults of the helper threads";
  tool.send("\n");
  EXPECT_EQ(tool.finish(60s).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cpus, MadeResident, testing::ValuesIn(driver::cpu_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
