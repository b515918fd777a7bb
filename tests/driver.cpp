/*
 * Starts memhold as a child process and watches it from outside, through its pipes, its exit
 * status and files under /proc. configure comes first, because the launch and the build checks
 * read the path and launcher words that it stores. A Tool forks and execs in its constructor, and
 * its waiting methods gather output through pump into out_ and err_. While the tool waits,
 * find_block locates its fill and the resulting Block goes to the functions that measure or
 * compare memory. The cgroup, swap and scanner classes change host state in constructors and undo
 * it in destructors, so they must outlive the Tool that depends on them.
 */
#include "driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef PR_SET_MEMORY_MERGE
// Defined here for system headers that lack it; where the kernel does not know the option, prctl
// fails and the child exits with 126.
#define PR_SET_MEMORY_MERGE 67
#endif

namespace driver {
namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset.
std::string env_or(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string exe_path = MEMHOLD_DEFAULT_EXE;
std::string launcher_words;

// Splits on whitespace alone, with no quoting: a path that contains a space becomes two words.
// Blank text gives an empty vector.
std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;)
    result.push_back(word);
  return result;
}

// Call it straight after the failing call: another library call in between may overwrite errno.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The sanitizer allocator warns on standard error when it returns null.
std::string without_allocator_warnings(const std::string &text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos)
      kept += line + '\n';
  return kept;
}

// Under Wine, a capped test's process must not be the one that starts the
// Wine server: the server would inherit its limit. The suite starts one for
// all its tests; run alone, a test starts one here, outside the limit (when
// one runs already, this changes nothing).
void start_wine_server() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    // The server stays for 30 seconds after its last client. It puts itself in the background, so
    // the parent's waitpid returns once it has been started instead of lasting as long as the
    // server.
    execlp("wineserver", "wineserver", "-p30", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid > 0)
    waitpid(pid, nullptr, 0);
}

}  // namespace

// Arguments that match neither prefix are ignored, and a repeated option takes its last value. The
// 6 and 11 below are the lengths of "--exe=" and "--launcher=". A WINEDEBUG that is already set is
// kept, since setenv is told not to overwrite.
void configure(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--exe=", 0) == 0)
      exe_path = arg.substr(6);
    else if (arg.rfind("--launcher=", 0) == 0)
      launcher_words = arg.substr(11);
  }
  // Wine's own diagnostics would mix with the tool's standard error.
  if (!launcher_words.empty())
    setenv("WINEDEBUG", "-all", 0);
}

// Judged by the file name's suffix alone. The size check comes first because size() - 4 would wrap
// around for a shorter name.
bool windows_build() {
  const std::string &exe = exe_path;
  return exe.size() > 4 && exe.compare(exe.size() - 4, 4, ".exe") == 0;
}

bool emulated_build() {
  return launcher_words.find("qemu-") != std::string::npos;
}

bool sanitized_build() {
#ifdef MEMHOLD_SANITIZED
  return !windows_build();
#else
  return false;
#endif
}

std::string unavailable() {
  const std::string &exe = exe_path;
  if (access(exe.c_str(), X_OK) != 0)
    return exe + " has not been built";
  const auto launcher = words(launcher_words);
  // Without a launcher the executable's own check is enough, and a launcher given with a slash is
  // not searched for in PATH.
  if (launcher.empty() || launcher[0].find('/') != std::string::npos)
    return "";
  std::istringstream path(env_or("PATH", ""));
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/" + launcher[0]).c_str(), X_OK) == 0)
      return "";
  return launcher[0] + " is not installed (" +
         (emulated_build() ? "Debian package qemu-user-static): the arm64 build is not tested"
                           : "Debian packages wine, wine64): the Windows build is not tested");
}

// Expects bare "\n" line ends: "a\nb" becomes "a\r\nb", while a "\r\n" already in the text would
// become "\r\r\n".
std::string native(std::string text) {
  if (!windows_build())
    return text;
  std::string result;
  for (char c : text)
    result += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return result;
}

Tool::Tool(const Launch &launch) {
  // The words run from the outermost program inwards: prefix, launcher, executable, arguments, for
  // example "taskset -c 0 wine memhold.exe -size 1". Each program execs or starts the one after
  // it.
  std::vector<std::string> argv = launch.prefix;
  for (auto &word : words(launcher_words))
    argv.push_back(word);
  argv.push_back(exe_path);
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  // These pointers refer to the strings in argv, so argv must not change from here until the exec.
  // The same holds for cenv and env below.
  std::vector<char *> cargv;
  for (auto &arg : argv)
    cargv.push_back(arg.data());
  cargv.push_back(nullptr);

  // dup2 clears the close-on-exec flag on its copies, so of these pipes the tool keeps just
  // descriptors 0 to 2. If it inherited in[1], it would hold its own input open and never see end
  // of file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    fail("pipe");
  // Everything the child needs is prepared here: after fork it only calls
  // async-signal-safe functions and exec. The sanitizer build is capped by
  // its allocator's options, in the child's environment only.
  std::vector<std::string> env;
  // The inherited ASAN_OPTIONS is left out and added again below, so that the child gets a single
  // entry with the extra options after the user's own.
  for (char **var = environ; *var != nullptr; ++var)
    if (std::strncmp(*var, "ASAN_OPTIONS=", 13) != 0)
      env.emplace_back(*var);
  std::string asan = "ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "");
  if (launch.cap_memory && sanitized_build())
    asan += ":allocator_may_return_null=1:max_allocation_size_mb=256";
  env.push_back(asan);
  // QEMU's user-mode emulator maps its guest's memory on its own terms: it
  // is capped by the guest address space that it reserves.
  if (launch.cap_memory && emulated_build())
    env.push_back("QEMU_RESERVED_VA=0x30000000");
  std::vector<char *> cenv;
  for (auto &var : env)
    cenv.push_back(var.data());
  cenv.push_back(nullptr);
  // A data-size limit fails any private writable mapping beyond it, also
  // under Wine, which an address-space limit would stop from starting.
  const rlimit cap{std::uint64_t{512} << 20, std::uint64_t{512} << 20};
  // One kind of cap applies to each build. All of them lie below the smallest nonzero request, 1
  // GiB: 256 MiB for the sanitizer's allocator, 768 MiB (0x30000000) for the emulator's guest, 512
  // MiB for the data-size limit.
  const bool set_rlimit = launch.cap_memory && !sanitized_build() && !emulated_build();
  if (set_rlimit && windows_build())
    start_wine_server();

  pid_ = fork();
  if (pid_ < 0)
    fail("fork");
  // The child reports a failed setup through its exit status, which finish hands to the test: 124
  // for the output, 125 for the cgroup, 126 for merging, 127 for exec. It leaves with _exit, so
  // the stdio buffers copied from the parent are not flushed twice.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);  // as in a shell, whatever the test runner set
    if (launch.output == Output::full) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0)
        _exit(124);
    } else if (launch.output == Output::closed_pipe) {
      // With no reader left, a write raises SIGPIPE. Its default action, restored above, kills the
      // process, which finish reports as 128 + 13 = 141.
      int unread[2];
      if (pipe(unread) != 0 || close(unread[0]) != 0 || dup2(unread[1], 1) < 0)
        _exit(124);
    }
    if (set_rlimit)
      setrlimit(RLIMIT_DATA, &cap);
    if (launch.merge && prctl(PR_SET_MEMORY_MERGE, 1, 0, 0, 0) != 0)
      _exit(126);
    if (!launch.cgroup.empty()) {
      // Writing "0" moves the writing process itself into the group. Doing so before exec charges
      // the tool's memory to the group from its start.
      const int procs = open(launch.cgroup.c_str(), O_WRONLY);
      if (procs < 0 || write(procs, "0", 1) != 1)
        _exit(125);
      close(procs);
    }
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] or err[1] open, pump would never
  // see end of file on that pipe.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outfd_ = out[0];
  errfd_ = err[0];
}

// finish sets pid_ to -1 once it has reaped the child, so no signal goes to a process id that the
// kernel may have given away. The waitpid after the kill keeps a zombie from staying behind.
Tool::~Tool() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, outfd_, errfd_})
    if (fd >= 0)
      close(fd);
}

// Reads both output pipes until the deadline, until standard output holds
// `until`, or until both pipes are closed. Returns true when `until` appeared.
bool Tool::pump(Clock::time_point deadline, const std::string *until) {
  while (true) {
    // Tested before the deadline and the closed pipes, so text that arrived with the last read
    // still counts. The search covers everything gathered since the start, so text seen by an
    // earlier call matches at once.
    if (until != nullptr && out_.find(*until) != std::string::npos)
      return true;
    // poll skips a negative descriptor and sets its revents to 0, so a pipe that has been closed
    // needs no special case below.
    pollfd fds[2] = {{outfd_, POLLIN, 0}, {errfd_, POLLIN, 0}};
    if (outfd_ < 0 && errfd_ < 0)
      return false;
    // Rounded down to whole milliseconds: less than 1 ms left counts as the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
      fail("poll");
    int *fd_of[2] = {&outfd_, &errfd_};
    std::string *text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is reported even though only POLLIN is asked for, so a closed pipe gets here too
      // and its read returns 0. One read for each report cannot block, as poll has just said that
      // the pipe is ready.
      if (fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = read(*fd_of[i], buffer, sizeof buffer);
      if (got > 0) {
        text_of[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(*fd_of[i]);
        *fd_of[i] = -1;
      }
    }
  }
}

bool Tool::wait_for(const std::string &text, std::chrono::milliseconds limit) {
  return pump(Clock::now() + limit, &text);
}

bool Tool::still_running_after(std::chrono::milliseconds time) {
  pump(Clock::now() + time, nullptr);
  return waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Meant for input that fits in the pipe's buffer: there is one write, and a short count is treated
// as a failure.
void Tool::send(const std::string &input) {
  if (write(in_, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    fail("write to the tool");
}

// The tool's getchar then meets end of file, which ends its wait just as Enter does. The -1 keeps
// the destructor from closing the descriptor again.
void Tool::close_input() {
  close(in_);
  in_ = -1;
}

Outcome Tool::finish(std::chrono::seconds limit) {
  using std::chrono::milliseconds;
  const auto deadline = Clock::now() + limit;
  // The result stays -1 when the limit passes first; the tool then still runs, and the destructor
  // kills it.
  int status = 0, result = -1;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Reading in turns of at most 20 ms between the exit checks keeps the pipes drained; otherwise
    // a tool with much to say could block on a full pipe and never exit.
    pump(std::min(deadline, Clock::now() + milliseconds(20)), nullptr);
  }
  // What the tool wrote is in the pipes by now. Helpers that a launcher
  // started (Wine's services) may hold them open long after: read only what
  // is there.
  pump(Clock::now() + milliseconds(100), nullptr);
  return {out_, sanitized_build() ? without_allocator_warnings(err_) : err_, result};
}

Outcome run(const Launch &launch, const std::string &input) {
  Tool tool(launch);
  if (!input.empty())
    tool.send(input);
  tool.close_input();
  return tool.finish();
}

namespace {

// The end is exclusive. A mapping counts as writable and anonymous when it starts with "rw", has
// inode 0 and carries no name, which leaves out files as well as "[heap]" and "[stack]".
struct Mapping {
  std::uint64_t start, end;
  bool writable_anonymous;
};

std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<Mapping> result;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    result.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                      std::stoull(range.substr(dash + 1), nullptr, 16),
                      perms.compare(0, 2, "rw") == 0 && inode == "0" && path.empty()});
  }
  return result;
}

class Memory {
 public:
  explicit Memory(pid_t pid)
      : fd_(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY)) {
    if (fd_ < 0)
      fail("open /proc/<pid>/mem");
  }
  ~Memory() { close(fd_); }
  // Returns fewer bytes than asked where readable memory ends, and an empty string when nothing
  // can be read, so callers must look at the size.
  std::string read(std::uint64_t address, std::uint64_t length) const {
    std::string bytes(length, '\0');
    const ssize_t got = pread(fd_, bytes.data(), length, static_cast<off_t>(address));
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

 private:
  int fd_;
};

constexpr std::uint64_t page = 4096;
// Bounds how much of the block the test process holds at a time, since the block itself may be
// many GiB.
constexpr std::uint64_t chunk = std::uint64_t{64} << 20;

}  // namespace

Block find_block(pid_t pid, std::uint64_t length) {
  std::vector<Mapping> anonymous;
  for (const Mapping &m : mappings(pid))
    if (m.writable_anonymous)
      anonymous.push_back(m);
  const Memory memory(pid);
  const std::string fill(page, 'a');
  for (std::size_t i = 0; i < anonymous.size(); ++i) {
    // The block may run on through the neighbouring mappings (its huge-page
    // advice splits it); finished threads leave their stacks right before it.
    std::uint64_t end = anonymous[i].end;
    // The kernel lists mappings in ascending address order, so looking ahead is enough. A gap, or
    // a mapping filtered out above, ends the run.
    for (std::size_t j = i + 1; j < anonymous.size() && anonymous[j].start == end; ++j)
      end = anonymous[j].end;
    const std::uint64_t start = anonymous[i].start;
    if (end - start < length)
      continue;
    // The block starts near the front of its own mapping, after the
    // allocator's header: look there only (reading untouched memory costs
    // memory, and a sanitizer's shadow mappings are terabytes). Find its
    // first full page of 0x61, step back to where the run begins, then up
    // to the 16-byte alignment that every allocator here gives (a header
    // may end in a byte that happens to be 0x61).
    const std::string head =
        memory.read(start, std::min<std::uint64_t>(anonymous[i].end - start, 8 << 20));
    for (std::uint64_t at = 0; at + page <= head.size(); at += page) {
      if (head.compare(at, page, fill) != 0)
        continue;
      while (at > 0 && head[at - 1] == 'a')
        --at;
      // With a 16-byte header, the first full page is found at offset 4096 and the walk back stops
      // at 16. If the header's last byte is 0x61 the walk stops at 15, and (15 + 15) & ~15 gives
      // 16 again.
      const std::uint64_t found = (start + at + 15) & ~std::uint64_t{15};
      if (end - found >= length)
        return {found, length};
      break;
    }
  }
  return {};
}

std::uint64_t smaps_bytes(pid_t pid, const Block &block, const std::string &field) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::uint64_t total = 0;
  bool covering = false;
  for (std::string line; std::getline(smaps, line);) {
    // Tells a mapping's header from a field line. In "7f00-7f10 rw-p 00000000 00:00 0" the first
    // colon comes after the first space; "AnonHugePages: 0 kB" also starts with a hex digit but
    // has no dash.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      const auto dash = line.find('-');
      const std::uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uint64_t end = std::stoull(line.substr(dash + 1), nullptr, 16);
      // An overlap test on half-open ranges. A mapping that overlaps the block is counted whole,
      // including whatever lies outside the block.
      covering = start < block.start + block.length && end > block.start;
    } else if (covering && line.rfind(field + ":", 0) == 0) {
      // smaps counts in kB: "Rss: 2048 kB" adds 2097152 bytes. stoull skips the padding before the
      // number and stops at the unit.
      total += std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return total;
}

std::uint64_t first_difference(pid_t pid, const Block &block, std::uint64_t stride) {
  const Memory memory(pid);
  const std::string fill(chunk, 'a');
  // The length must not exceed chunk, the size of fill. After a short read whose bytes all match,
  // find_if gives the end, so the offset returned is that of the first byte that could not be
  // read.
  auto check = [&](std::uint64_t offset, std::uint64_t length) -> std::uint64_t {
    const std::string bytes = memory.read(block.start + offset, length);
    if (bytes.size() == length && std::memcmp(bytes.data(), fill.data(), length) == 0)
      return UINT64_MAX;
    const auto bad = std::find_if(bytes.begin(), bytes.end(), [](char c) { return c != 'a'; });
    return offset + static_cast<std::uint64_t>(bad - bytes.begin());
  };
  const std::uint64_t step = stride == 0 ? chunk : stride;
  for (std::uint64_t offset = 0; offset < block.length; offset += step) {
    const std::uint64_t length = std::min(stride == 0 ? chunk : page, block.length - offset);
    if (const auto bad = check(offset, length); bad != UINT64_MAX)
      return bad;
  }
  // The strided loop can step over the tail, so the last page is checked separately. For 1 GiB and
  // a stride of 2 MiB, the loop reads 512 pages, the last at 1022 MiB, and this reads the final 4
  // KiB. A block shorter than a page is read from offset 0.
  return block.length == 0
             ? UINT64_MAX
             : check(block.length - std::min(page, block.length), std::min(page, block.length));
}

// Gives 0 to 255, or -1 when the byte cannot be read, as when the block ends where the mapped
// memory does.
int byte_after(pid_t pid, const Block &block) {
  const std::string byte = Memory(pid).read(block.start + block.length, 1);
  return byte.empty() ? -1 : static_cast<unsigned char>(byte[0]);
}

void PrintTo(const Cpus &cpus, std::ostream *os) {
  *os << cpus.name;
}

// The tool inherits the test's CPU affinity, so the count taken here is also what it sees when
// started without a prefix. The second case needs CPU 0 to be among the allowed ones.
std::vector<Cpus> cpu_cases() {
  cpu_set_t set;
  const int all = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return {{"AllAllowed", {}, static_cast<std::uint64_t>(all)},
          {"OneAllowed", {"taskset", "-c", "0"}, 1}};
}

// Reads the leading number and ignores what follows. A word such as "max", which cgroup files can
// hold, throws just as a missing file does.
std::int64_t read_number(const std::string &path) {
  std::int64_t number = 0;
  if (!(std::ifstream(path) >> number))
    throw std::runtime_error("no number in " + path);
  return number;
}

std::string text_of(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each early return leaves dir_ empty, which is how made() reports that there is no group. The
// process id in the name keeps test processes running side by side apart; within one process, a
// second group at the same time fails at mkdir.
MemoryCgroup::MemoryCgroup(std::uint64_t limit) {
  const std::string name = "memhold-test-" + std::to_string(getpid());
  std::string limit_file;
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    if (text_of("/sys/fs/cgroup/cgroup.controllers").find("memory") == std::string::npos)
      return;
    // In v2 a child group has memory.max only once its parent passes the memory controller down,
    // so this comes before mkdir.
    std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+memory" << std::flush;
    dir_ = "/sys/fs/cgroup/" + name;
    limit_file = "memory.max";
  } else if (std::filesystem::exists("/sys/fs/cgroup/memory/cgroup.procs")) {
    dir_ = "/sys/fs/cgroup/memory/" + name;
    limit_file = "memory.limit_in_bytes";
  } else {
    return;
  }
  if (mkdir(dir_.c_str(), 0755) != 0) {
    dir_.clear();
    return;
  }
  if (!(std::ofstream(dir_ + "/" + limit_file) << limit << std::flush))
    dir_.clear();
}

// rmdir fails while a process is still in the group, so the Tool that joined it must be gone
// first. The retries, 100 ms apart, give up after about 5 seconds.
MemoryCgroup::~MemoryCgroup() {
  // Its processes have ended; the kernel lets the group go shortly after.
  for (int tries = 0; !dir_.empty() && rmdir(dir_.c_str()) != 0 && tries < 50; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

namespace {
const std::string zram_control = "/sys/class/zram-control/";

// Runs a command quietly; true when it exits 0.
bool quietly(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
}  // namespace

ZramSwap::ZramSwap(std::uint64_t bytes) {
  if (geteuid() != 0) {
    why_not_ = "swap is set up by root only; run the tests as root";
    return;
  }
  std::string number;
  // Reading hot_add is what creates the device, and it yields the new number, so it must be read
  // once for each device.
  if (!(std::ifstream(zram_control + "hot_add") >> number)) {
    why_not_ = "this kernel has no zram devices to add (" + zram_control + ")";
    return;
  }
  // Set before the steps that may fail, so that the destructor removes the device even when swap
  // was never turned on. The size must be written before mkswap, as a new device has none.
  device_ = "/dev/zram" + number;
  std::ofstream("/sys/block/zram" + number + "/disksize") << bytes << std::flush;
  on_ = quietly("mkswap " + device_) && quietly("swapon " + device_);
  if (!on_)
    why_not_ = "swap on " + device_ + " could not be turned on (mkswap, swapon)";
}

// Swap goes off first, because the kernel refuses to remove a device in use. hot_remove takes the
// bare number: "/dev/zram" has 9 characters, so "/dev/zram3" gives "3".
ZramSwap::~ZramSwap() {
  if (on_)
    quietly("swapoff " + device_);
  if (!device_.empty())
    std::ofstream(zram_control + "hot_remove") << device_.substr(9) << std::flush;
}

namespace {
const std::string ksm = "/sys/kernel/mm/ksm/";

std::string scanner_setting(const std::string &name) {
  std::string value;
  std::ifstream(ksm + name) >> value;
  return value;
}
}  // namespace

std::string why_no_scanner() {
  if (geteuid() != 0)
    return "same-page merging is set up by root only; run the tests as root";
  if (access((ksm + "run").c_str(), W_OK) != 0)
    return "this kernel offers no same-page merging (" + ksm + " is missing or read-only)";
  return "";
}

Scanner::Scanner(bool run, int pages_to_scan, int sleep_millisecs)
    : set_{{"pages_to_scan", std::to_string(pages_to_scan)},
           {"sleep_millisecs", std::to_string(sleep_millisecs)},
           {"run", run ? "1" : "0"}} {
  // All old values are saved before the first is written. "run" stands last in the list, so the
  // scanner starts with its new pace already set, and stop can reach that entry with back().
  for (const auto &[name, value] : set_)
    saved_.emplace_back(name, scanner_setting(name));
  for (const auto &[name, value] : set_)
    std::ofstream(ksm + name) << value << std::flush;
}

void Scanner::stop() {
  std::string stopped = "0";
  // The expected value changes along with the kernel's, so that changed() does not blame another
  // user for this stop. saved_ is untouched, and the destructor still restores the earlier state.
  set_.back().second.swap(stopped);  // (an assignment trips GCC 12's -Wrestrict)
  std::ofstream(ksm + "run") << "0" << std::flush;
}

std::string Scanner::changed() const {
  for (const auto &[name, value] : set_) {
    const std::string now = scanner_setting(name);
    // Compared as text, which works because the values set are plain decimals, the form in which
    // the kernel prints them back.
    if (now == value)
      continue;
    std::ostringstream why;
    why << "another user of the scanner changed " << ksm << name
        << " while this test ran: the test "
        << "set it to " << value << ", it is now " << now
        << "; this test needs the scanner to itself";
    return why.str();
  }
  return "";
}

// Restores in the order of saving, so the pace is back in place before "run" is.
Scanner::~Scanner() {
  for (const auto &[name, value] : saved_)
    std::ofstream(ksm + name) << value << std::flush;
}

}  // namespace driver
