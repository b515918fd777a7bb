// Starts the real memhold executable with chosen arguments and standard input,
// and reads what a user or the host can observe: its output, its exit status
// and the memory the waiting process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace driver {

// Takes "--exe=PATH" (the executable under test, by default the one built
// beside the tests) and "--launcher=WORDS" (what starts it, e.g. wine).
void configure(int argc, char **argv);
bool windows_build();
bool sanitized_build();
// Run by QEMU's user-mode emulator (another architecture's build), which
// ignores most memory advice.
bool emulated_build();
// Why the executable cannot be run here, or "" when it can.
std::string unavailable();

// The tool's text with each "\n" as the build writes it (CRLF on Windows).
std::string native(std::string text);

// Where the tool's standard output goes.
enum class Output {
  pipe,         // to the driver, which reads it
  full,         // /dev/full: every write fails with ENOSPC
  closed_pipe,  // a pipe whose reading end is closed
};

struct Launch {
  std::vector<std::string> args;
  // Make any real allocation fail fast: a data-size limit, or the
  // sanitizer allocator's size limit.
  bool cap_memory = false;
  // Offer every page of the process to the kernel's same-page merging.
  bool merge = false;
  // Words that start the tool (and its launcher), e.g. a tracer.
  std::vector<std::string> prefix = {};
  // A cgroup's process list file that the tool joins before it starts.
  std::string cgroup = "";
  Output output = Output::pipe;
};

struct Outcome {
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal
};

class Tool {
 public:
  explicit Tool(const Launch &launch);
  ~Tool();  // kills the tool if it still runs
  Tool(const Tool &) = delete;
  Tool &operator=(const Tool &) = delete;

  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

  // Reads output until standard output holds `text` or the tool closes it.
  bool wait_for(const std::string &text, std::chrono::milliseconds limit);
  // True if the tool is still running after `time`, reading its output meanwhile.
  bool still_running_after(std::chrono::milliseconds time);
  void send(const std::string &input);
  void close_input();
  // Closes nothing: reads all output until the tool exits, then its status.
  Outcome finish(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  bool pump(std::chrono::steady_clock::time_point deadline, const std::string *until);
  pid_t pid_ = -1;
  int in_ = -1, outfd_ = -1, errfd_ = -1;
  std::string out_, err_;
};

// Runs the tool to its end with `input` on standard input, then end of file.
Outcome run(const Launch &launch, const std::string &input = "");

// The held block inside a waiting process.
struct Block {
  std::uint64_t start = 0, length = 0;
};

// Finds the run of `length` bytes of 0x61 in the process's writable anonymous
// memory: the start is where such a run begins. Returns a zero Block if none.
Block find_block(pid_t pid, std::uint64_t length);
// The sum of one field of smaps ("Rss", "AnonHugePages") over the mappings
// that cover [start, start + length), in bytes.
std::uint64_t smaps_bytes(pid_t pid, const Block &block, const std::string &field);
// Offsets inside the block (every byte when `stride` is 0, else one 4 KiB
// page every `stride` bytes plus the last page) whose byte differs from 0x61;
// returns the first such offset or UINT64_MAX when all match.
std::uint64_t first_difference(pid_t pid, const Block &block, std::uint64_t stride = 0);
// The byte just after the block.
int byte_after(pid_t pid, const Block &block);

// The CPUs the tool may run on, as a test case: all that the tests may use,
// or one, through the words that start the tool.
struct Cpus {
  std::string name;
  std::vector<std::string> prefix;
  std::uint64_t count;
};
void PrintTo(const Cpus &cpus, std::ostream *os);
std::vector<Cpus> cpu_cases();

// The number that a /proc or /sys file holds.
std::int64_t read_number(const std::string &path);
// What a file holds, or "" when it cannot be read.
std::string text_of(const std::string &path);

// A memory cgroup of its own (v2 memory.max, or v1 memory.limit_in_bytes),
// limited to `limit` bytes, removed at the end.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::uint64_t limit);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup &) = delete;
  MemoryCgroup &operator=(const MemoryCgroup &) = delete;
  bool made() const { return !dir_.empty(); }
  std::string procs() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
};

// Swap on a new zram device for as long as it lives; then the device is
// taken out of use and removed, also when a test fails.
class ZramSwap {
 public:
  explicit ZramSwap(std::uint64_t bytes);
  ~ZramSwap();
  ZramSwap(const ZramSwap &) = delete;
  ZramSwap &operator=(const ZramSwap &) = delete;
  // Why there is no such swap, or "" when it is in use.
  const std::string &why_not() const { return why_not_; }

 private:
  std::string device_, why_not_;
  bool on_ = false;
};

// ---- The kernel's same-page merging ------------------------------------------

// Why the scanner's settings cannot be changed here, or "" when they can.
std::string why_no_scanner();

// Sets the scanner running (by default fast) or stopped for as long as it
// lives, then puts every setting back, also when a test fails.
class Scanner {
 public:
  explicit Scanner(bool run, int pages_to_scan = 20000, int sleep_millisecs = 10);
  ~Scanner();
  // Stops it; what it merged stays merged.
  void stop();
  // "" while every setting holds what this test set; else which setting
  // another user of the scanner changed, to what. A test that waits on the
  // scanner asks as it waits, and fails at once rather than at its limit.
  std::string changed() const;
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_, set_;
};

}  // namespace driver
