// The scanner's settings and price: what /sys/kernel/mm/ksm and the ksmd
// kernel thread's /proc/PID/stat say.
#include "scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kernel.hpp"
#include "vms/bounded.hpp"

namespace scanner {

// ---- The platform's calls ---------------------------------------------------------

// The most of a setting, or of a process's stat, read.
constexpr std::size_t most_line_bytes = 1024;

// The count must stay below 1,000,000,000, as nanosleep refuses a larger nanosecond part. A signal
// can end the sleep early, so callers should measure the time that passed.
static void nap(long nanoseconds) {
  const timespec pause{0, nanoseconds};
  nanosleep(&pause, nullptr);
}

// The clock and the jiffies of /proc/timer_list, or zeros.
static void jiffies(double &at, unsigned long long &count) {
  // Zeroed before anything can fail: every early return then leaves the zeros that sleep_seconds
  // takes to mean no reading.
  at = 0;
  count = 0;
  const int fd = open("/proc/timer_list", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  // "now at N nsecs" comes first; "jiffies: N" after the first CPU's timers.
  std::string text;
  // The file grows with CPUs and timers, so it is read in blocks only until the jiffies line turns
  // up, or until about 1 MiB has been gathered.
  char block[16384];
  for (ssize_t got; text.size() < (1u << 20) && text.find("\njiffies: ") == std::string::npos &&
                    (got = read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<std::size_t>(got));
  close(fd);
  // Both marks must be there, and a line end after the count: a block can end in the middle of the
  // number, which would then be read short.
  const std::size_t now = text.find("now at "), tick = text.find("\njiffies: ");
  if (now == std::string::npos || tick == std::string::npos ||
      text.find('\n', tick + 11) == std::string::npos)
    return;
  at = std::strtod(text.c_str() + now + 7, nullptr) / 1e9;
  count = std::strtoull(text.c_str() + tick + 11, nullptr, 10);
}

// The PID of the ksmd kernel thread, or 0. A kernel thread is a child of
// kthreadd (PID 2) and carries PF_KTHREAD, which no user process can set,
// so a process that names itself ksmd is never taken for it.
static int ksmd() {
  constexpr unsigned long kernel_thread = 0x00200000;  // PF_KTHREAD
  DIR *proc = opendir("/proc");
  int found = 0;
  // A null `proc` is tested before readdir, and the walk ends at the first match.
  for (dirent *entry; proc != nullptr && found == 0 && (entry = readdir(proc)) != nullptr;) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
      continue;
    const std::string stat =
        vms::head(std::string("/proc/") + entry->d_name + "/stat", most_line_bytes);
    // A process can put spaces and parentheses in its own name. The first ')' of the line must
    // therefore be the one that closes "(ksmd)", 6 characters past the space where the match
    // starts.
    const std::size_t name = stat.find(" (ksmd) ");
    if (name == std::string::npos || stat.find(')') != name + 6)
      continue;
    char state = 0;
    int parent = 0;
    unsigned long flags = 0;
    // Parsing starts past the 8 characters of " (ksmd) ", at the state; the four fields skipped
    // between parent and flags are the process group, session, terminal and its foreground group.
    if (std::sscanf(stat.c_str() + name + 8, "%c %d %*d %*d %*d %*d %lu", &state, &parent,
                    &flags) == 3 &&
        parent == 2 && (flags & kernel_thread) != 0)
      found = std::atoi(entry->d_name);
  }
  if (proc != nullptr)
    closedir(proc);
  return found;
}
static int write_text(const std::string &path, const std::string &text) {
  // Without O_CREAT, a setting that the kernel lacks comes back as an error.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const ssize_t wrote = write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as EIO. The error is taken before close, which
  // may change errno.
  const int error = wrote == static_cast<ssize_t>(text.size()) ? 0 : wrote < 0 ? errno : EIO;
  close(fd);
  return error;
}
// ---------------------------------------------------------------------------------

static const std::string ksm = "/sys/kernel/mm/ksm/";

// Empty means no reading, as distinct from a setting of 0. The digit test is needed because
// strtoull gives 0 for text that holds no number, and accepts a leading minus sign.
static std::optional<std::uint64_t> number(const char *name) {
  const std::string text = vms::head(ksm + name, most_line_bytes);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 10);
}

settings read_settings() {
  settings s;
  s.run = number("run");
  s.pages_to_scan = number("pages_to_scan");
  s.sleep_millisecs = number("sleep_millisecs");
  s.max_page_sharing = number("max_page_sharing");
  s.smart_scan = number("smart_scan");
  s.use_zero_pages = number("use_zero_pages");
  // "[none] scan-time": the chosen one is in brackets.
  const std::string modes = vms::head(ksm + "advisor_mode", most_line_bytes);
  // For "[none] scan-time" the brackets are at 0 and 5, so 4 characters from 1 are kept: "none".
  // Without both brackets in order, the mode stays empty.
  const std::size_t open = modes.find('['), close = modes.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open)
    s.advisor_mode = modes.substr(open + 1, close - open - 1);
  s.advisor_target_scan_time = number("advisor_target_scan_time");
  s.advisor_max_cpu = number("advisor_max_cpu");
  s.advisor_min_pages_to_scan = number("advisor_min_pages_to_scan");
  s.advisor_max_pages_to_scan = number("advisor_max_pages_to_scan");
  return s;
}

bool running() {
  // An empty optional equals no number, so a kernel without the setting counts as not running, as
  // does a run of 2.
  return number("run") == 1u;
}

std::string write_setting(const char *name, std::uint64_t value) {
  const int error = write_text(ksm + name, std::to_string(value));
  return error == 0 ? "" : std::strerror(error);
}

std::uint64_t counters::saved() const {
  // A counter that could not be read adds nothing, so a result of 0 can also mean that nothing was
  // readable.
  return pages_sharing.value_or(0) + zero_pages.value_or(0);
}

std::uint64_t counters::tracked() const {
  return pages_shared.value_or(0) + pages_sharing.value_or(0) + pages_unshared.value_or(0) +
         pages_volatile.value_or(0) + zero_pages.value_or(0);
}

counters read_counters() {
  // The counters are read one after another while the scanner may be at work, so they need not
  // describe the same instant.
  counters c;
  c.pages_shared = number("pages_shared");
  c.pages_sharing = number("pages_sharing");
  c.pages_unshared = number("pages_unshared");
  c.pages_volatile = number("pages_volatile");
  c.zero_pages = number("ksm_zero_pages");
  return c;
}

price read_price() {
  price p;
  p.at = kernel::monotonic_seconds();
  p.pages_scanned = number("pages_scanned");
  p.full_scans = number("full_scans");
  // With no ksmd found, the CPU time and the wakes stay empty, while the page counts above may
  // still be filled.
  if (const int pid = ksmd()) {
    // utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
    const std::string stat = vms::head("/proc/" + std::to_string(pid) + "/stat", most_line_bytes);
    // Fields are counted from the last ')', since the name before it could hold spaces.
    const std::size_t after = stat.rfind(')');
    unsigned long long user = 0, system = 0;
    if (after != std::string::npos &&
        std::sscanf(stat.c_str() + after + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) == 2)
      p.cpu_seconds =
          static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    const std::string status = vms::head("/proc/" + std::to_string(pid) + "/status", 4096);
    // The leading newline keeps "nonvoluntary_ctxt_switches:" from matching, and the line end
    // looked for next shows that the number was not cut off.
    const std::size_t at = status.find("\nvoluntary_ctxt_switches:");
    if (at != std::string::npos && status.find('\n', at + 1) != std::string::npos)
      p.wakes = std::strtoull(status.c_str() + at + 25, nullptr, 10);
  }
  return p;
}

// Each call blocks for about 0.1 s, even where it ends up returning the plain setting.
double sleep_seconds(std::uint64_t sleep_millisecs) {
  const double asked = static_cast<double>(sleep_millisecs) / 1000;
  double first_at = 0, last_at = 0;
  unsigned long long first = 0, last = 0;
  jiffies(first_at, first);
  nap(100000000);
  jiffies(last_at, last);
  // A failed reading leaves zeros, which these tests catch; they also keep the division below from
  // a zero or negative time.
  if (sleep_millisecs == 0 || first == 0 || last <= first || last_at <= first_at)
    return asked;
  // The kernel's HZ, of those it can be built with, nearest to the count.
  const double counted = static_cast<double>(last - first) / (last_at - first_at);
  double hz = 100;
  for (const double candidate : {250.0, 300.0, 1000.0})
    if (std::abs(candidate - counted) < std::abs(hz - counted))
      hz = candidate;
  // For 20 ms at 250 Hz: 5 ticks, and one more, make 6/250 = 24 ms; at 100 Hz, 3 ticks make 30 ms.
  // The 1e-9 keeps a product that rounding left just above a whole number from costing an extra
  // tick.
  return (std::ceil(asked * hz - 1e-9) + 1) / hz;
}

std::optional<double> cost_per_page(const price &now, const price *since) {
  // Below this many pages, the clock's ticks (10 ms) outweigh the pages.
  constexpr std::uint64_t enough = 100000;
  if (!now.cpu_seconds || !now.pages_scanned)
    return std::nullopt;
  double cpu = *now.cpu_seconds;
  std::uint64_t pages = *now.pages_scanned;
  if (since != nullptr) {
    // A count lower than the earlier one would wrap round in the unsigned subtraction, so it gives
    // no figure.
    if (!since->cpu_seconds || !since->pages_scanned || *since->pages_scanned > pages)
      return std::nullopt;
    cpu -= *since->cpu_seconds;
    pages -= *since->pages_scanned;
  }
  // Tested after the subtraction, so two readings need enough pages between them, however many
  // were scanned since boot.
  if (pages < enough || cpu <= 0)
    return std::nullopt;
  return cpu / static_cast<double>(pages);
}

std::optional<double> look_cost(const price &now, const price *since) {
  const std::optional<double> per_page = cost_per_page(now, since);
  // Without a usable count of wakes, the figure falls back to the plain cost per page, wakes
  // included.
  if (!per_page || !now.wakes ||
      (since != nullptr && (!since->wakes || *since->wakes > *now.wakes)))
    return per_page;
  // These optionals can be read unchecked: cost_per_page gave a value, so both page counts exist
  // and do not run backwards.
  const double pages =
      static_cast<double>(*now.pages_scanned - (since != nullptr ? *since->pages_scanned : 0));
  const double wakes = static_cast<double>(*now.wakes - (since != nullptr ? *since->wakes : 0));
  // The CPU time is spread over pages plus wakes counted as looks. At 1.5 us a page, 200,000 pages
  // and 2,000 wakes give 0.3 s over 340,000 looks, about 0.88 us. With 4,000 wakes it would be
  // 0.625 us, so the floor of half, 0.75 us, holds.
  return std::max(*per_page * pages / (pages + wake_in_looks * wakes), *per_page / 2);
}

}  // namespace scanner
