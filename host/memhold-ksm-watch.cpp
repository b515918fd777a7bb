// memhold-ksm-watch: shows a Linux host's same-page merging: its counters,
// what the scanner costs, and, VM by VM, what is merged and what of its
// memory cannot be.
//
// Prints, every S seconds (1) until interrupted or N readings have been made,
// the kernel's same-page merging counters, the memory that merging saves,
// and the scanner's price since the previous reading: its share of a CPU,
// the pages it looked at a second, its CPU time a page, and how long one
// full scan takes at that rate; and what merging lends: what the guests
// would take back if they wrote every merged page, against what the host
// could find now, the merged pages copied a second and how long that lasts.
// With --processes, each reading also lists every virtual machine and every
// other process with merged pages, VMs first, most merged first: its merged
// pages, the memory that merging saves it where the kernel says
// (ksm_process_profit), the share of its resident memory that is merged, and
// of a VM the guest memory offered to merging and the memory the scanner
// never merges, with the reason; a VM whose figures cannot be read with
// those unknown. With --csv, one header line and then one line per process
// per reading. With --prometheus FILE, each reading also replaces FILE, in
// one step, with the same figures in Prometheus's text format, for
// node_exporter's textfile collector: readable by the watch's group only,
// in a directory of root's that no one else may write. Each process is
// listed with its owner, a VM that a user started (not root nor the VM
// manager's own user) marked so. A reading that passes its deadline stops
// looking at more processes and says it is partial. Other processes are
// read by a worker (worker.hpp), one at a time: a process whose reads wait
// is named not read, and the reading goes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "described.hpp"
#include "formats.hpp"
#include "kernel.hpp"
#include "loan.hpp"
#include "scanner.hpp"
#include "vms/areas.hpp"
#include "vms/ksmtuned.hpp"
#include "vms/memory_csv.hpp"
#include "vms/monitors.hpp"
#include "vms/process.hpp"
#include "worker.hpp"

const char *const usage_line =
    "usage: memhold-ksm-watch [--processes] [--interval S] [--count N] [--csv]\n"
    "                         [--prometheus FILE] [--deadline S] [--help] [--version]\n";
const std::string ksm = "/sys/kernel/mm/ksm/";

constexpr int no_merging = 1;   // this kernel has no same-page merging
constexpr int bad_usage = 2;    // the command line, or a FILE that cannot or may not be written
constexpr int not_written = 3;  // the metrics of the last reading could not be written

// ---- The platform's calls ---------------------------------------------------------

static volatile sig_atomic_t interrupted = 0;

// Ctrl-C ends the watch as its count would; a reader that has gone, too.
static void on_interrupt(int) {
  interrupted = 1;
}
static void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);  // no SA_RESTART: it cuts the wait short
  signal(SIGPIPE, SIG_IGN);
}

static void wait_seconds(double seconds) {
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
  while (!interrupted && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static std::string local_time(std::time_t when, const char *format) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// A number of /proc or /sys, from its file opened for reading (or -1, errno
// set): the value, or none with `error` set to errno.
static std::optional<std::uint64_t> number(int fd, int *error = nullptr) {
  char text[32] = {};
  const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
  const int why = errno;
  if (fd >= 0)
    close(fd);
  char *end = nullptr;
  const unsigned long long value = got > 0 ? std::strtoull(text, &end, 10) : 0;
  if (got > 0 && end != text)
    return value;
  if (error)
    *error = got == 0 ? ESRCH : why;  // empty once the process has let go of its memory
  return std::nullopt;
}
static std::optional<std::uint64_t> number(const std::string &path) {
  return number(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The metrics file's directory, opened from / (or from the working
// directory) one component at a time, none of them a symbolic link: whoever
// owns a directory on the way cannot send root's file elsewhere. The
// directory itself must belong to root (or to whoever runs the watch) and be
// writable by no one else. Empty, or why it is refused.
static std::string open_directory(const std::string &path, int &directory) {
  const bool absolute = path.rfind('/', 0) == 0;
  directory = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return std::strerror(errno);
  std::string walked;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    slash = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".")
      continue;
    walked += (walked.empty() && !absolute ? "" : "/") + part;
    struct stat seen {};
    const bool link =
        fstatat(directory, part.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode);
    // O_NOFOLLOW: a link put there since is refused all the same.
    const int next =
        link ? -1 : openat(directory, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int why = errno;
    close(directory);
    directory = next;
    if (next < 0)
      return walked + (link ? " is a symbolic link" : ": " + std::string(std::strerror(why)));
  }
  struct stat own {};
  if (fstat(directory, &own) != 0)
    return std::strerror(errno);
  if (own.st_uid != 0 && own.st_uid != geteuid())
    return "it belongs to user " + std::to_string(own.st_uid) + ", not to root";
  if ((own.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "others than its owner may write in it";
  return "";
}

// Temporary files beside the metrics file, renamed over it once written.
const std::string temporary_prefix = ".memhold-ksm-watch-";

// A new file in `directory`, by a name no one can foresee: its fd or -1.
static int make_temporary(int directory, std::string &name) {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != sizeof random)
    return -1;
  name = temporary_prefix;
  for (const unsigned char byte : random)
    name += "0123456789abcdef"[byte >> 4], name += "0123456789abcdef"[byte & 15];
  return openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// Writes `text` beside `name` in `directory`, then puts it in its place in
// one step, so that a reader sees the old file or the new one, never half of
// one. Readable by its owner and by the watch's group, which the node
// exporter's must be: what a process merges is its owner's to read only.
// 0 or errno.
static int replace_file(int directory, const std::string &name, const std::string &text) {
  std::string temporary;
  const int fd = make_temporary(directory, temporary);
  if (fd < 0)
    return errno;
  int error = 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0)
      error = errno;
    else
      done += static_cast<std::size_t>(wrote);
  }
  if (error == 0 && fchmod(fd, 0640) != 0)
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
    error = errno;
  if (error != 0)
    unlinkat(directory, temporary.c_str(), 0);
  return error;
}

// Puts the reading in FILE (`file` in `where`), its directory opened anew
// and judged as at the start: it may have been made again meanwhile, or
// swapped. Empty, or why not.
static std::string write_metrics(const std::string &where, const std::string &file,
                                 const std::string &text) {
  int directory = -1;
  std::string failed = open_directory(where, directory);
  if (failed.empty())
    if (const int error = replace_file(directory, file, text))
      failed = std::strerror(error);
  if (directory >= 0)
    close(directory);
  return failed;
}

// Whether a file can be made in `directory`: 0 or errno.
static int can_write_in(int directory) {
  std::string trial;
  const int fd = make_temporary(directory, trial);
  if (fd < 0)
    return errno;
  close(fd);
  unlinkat(directory, trial.c_str(), 0);
  return 0;
}

// Standard output: a reader that has gone ends the watch quietly.
static void put(const std::string &text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    if (errno == EPIPE)
      std::exit(0);
    std::fprintf(stderr, "memhold-ksm-watch: cannot write to standard output: %s\n",
                 std::strerror(errno));
    std::exit(1);
  }
}

// ---------------------------------------------------------------------------

struct options {
  bool processes = false, csv = false;
  double interval = 1;
  // Seconds a reading may look at processes: well within the packaged
  // unit's 30 s, so that a host of many processes, or a user's processes
  // that make each look costly, leave a partial reading, not a killed watch
  // and a stale metrics file.
  double deadline = 20;
  long count = 0;  // 0: until interrupted
  std::string prometheus;
};

[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-watch: %s\n%s", message.c_str(), usage_line);
  std::exit(bad_usage);
}

static void print_help() {
  std::printf(
      "%s"
      "Shows this host's same-page merging (KSM): its counters, what the scanner\n"
      "costs, and, VM by VM, what is merged and what of each VM's memory the\n"
      "scanner never merges, and why.\n"
      "\n"
      "  --processes        also list the VMs and the processes with merged pages\n"
      "  --interval S       seconds between readings (default 1)\n"
      "  --count N          readings to make, then exit (default: until interrupted)\n"
      "  --csv              one header line, then one line per process per reading\n"
      "  --prometheus FILE  at each reading, replace FILE with the figures in\n"
      "                     Prometheus's text format (node_exporter's textfile\n"
      "                     collector), readable by the watch's group only; its\n"
      "                     directory must be root's, writable by no one else\n"
      "  --deadline S       seconds a reading may look at processes (default 20);\n"
      "                     past them it stops and is marked partial\n"
      "  --help             print this help and exit\n"
      "  --version          print the version and exit\n"
      "\n"
      "Exit status: 0 after N readings, Ctrl-C, or once standard output's reader\n"
      "has gone; 1 no same-page merging in this kernel, or standard output cannot\n"
      "be written; 2 bad command line, or a FILE that cannot be written or whose\n"
      "directory is refused (reached through a symbolic link, not root's, or\n"
      "writable by others); 3 the last reading's metrics could not be written.\n",
      usage_line);
}

// A positive number of seconds, or a usage error.
static double seconds(const std::string &option, const char *value) {
  char *end = nullptr;
  const double given = std::strtod(value, &end);
  if (end == value || *end != '\0' || !(given > 0) || !std::isfinite(given))
    usage_error(option + " takes a positive number of seconds, not '" + value + "'");
  return given;
}

static options read_options(int argc, char **argv) {
  options chosen;
  command_line::read(
      argc, argv, {"memhold-ksm-watch", print_help, usage_error},
      {{"--processes", false, [&](auto &, const char *) { chosen.processes = true; }},
       {"--csv", false, [&](auto &, const char *) { chosen.csv = true; }},
       {"--interval", true,
        [&](auto &name, const char *value) { chosen.interval = seconds(name, value); }},
       {"--count", true,
        [&](auto &, const char *value) {
          char *end = nullptr;
          errno = 0;
          chosen.count = std::strtol(value, &end, 10);
          if (end == value || *end != '\0' || errno != 0 || chosen.count < 1)
            usage_error(std::string("--count takes a whole number of at least 1, not '") + value +
                        "'");
        }},
       {"--prometheus", true, [&](auto &, const char *value) { chosen.prometheus = value; }},
       {"--deadline", true,
        [&](auto &name, const char *value) { chosen.deadline = seconds(name, value); }},
       {"-h", false, [](auto &, const char *) {
          print_help();
          std::exit(0);
        }}});
  return chosen;
}

// ---- One reading ------------------------------------------------------------------

struct row {
  vms::process p;
  std::optional<std::uint64_t> merged;  // none where it cannot be read
  std::optional<std::int64_t> profit;   // before Linux 6.4, none; below 0 where merging costs
  std::optional<double> share;          // of its resident memory, merged
  std::optional<std::uint64_t> lent;    // its part of what merging lends, in bytes
  bool memory = false;                  // a VM's guest memory read
};

// The scanner's price over the interval since the previous reading (none at
// the first); each empty where it is unknown.
struct price {
  scanner::price total;  // since boot, for the metrics' counters
  std::optional<double> cpu_share, pages_per_second, seconds_per_page, full_scan_seconds;
};

// What merging lends the host, and the copies a second over the interval
// since the previous reading (none at the first), with the seconds the
// cover lasts at that rate; each empty where it is unknown.
struct lending {
  loan::host host;
  std::optional<double> copies_per_second, cover_seconds;
};

struct reading {
  std::time_t time = 0;
  std::optional<std::uint64_t> pages_shared, pages_sharing, pages_unshared, general_profit,
      full_scans;
  bool running = false;
  price scanner;
  lending loan;
  std::vector<row> processes;
  // Whether every process was looked at and every VM read: a reading
  // stopped at its deadline is partial, those it did not reach not looked
  // at; so is one with a VM not read, or read in part (each named).
  bool complete = true;
  std::size_t not_looked_at = 0, not_read = 0;
};

// Why a VM's figures are unknown, said once a run: the same cause holds for
// every VM and every reading.
static void say_once(bool &said, const std::string &message) {
  if (!said)
    std::fprintf(stderr, "memhold-ksm-watch: %s\n", message.c_str());
  said = true;
}

// ---- The worker: every read of another process ----------------------------------

// A process's reads are waited for this long at most (and never past the
// reading's deadline): then it is not read, and its worker abandoned.
constexpr double most_seconds_a_process = 5;
// A reply holds a process's names and sums: a few KiB.
constexpr std::size_t most_reply_bytes = 1 << 20;

// In the worker: reads the process whose pid is asked for, and replies
// twice: who it is (its name, owner and program), then its figures. A
// process that is no VM and merges nothing is said to be left out.
static void read_one(const std::string &request, const worker::reply_fn &send) {
  worker::reader in(request);
  const int pid = static_cast<int>(in.i64());
  row r;
  std::string who;
  worker::writer said(who);
  const bool there = !in.bad() && vms::read_who(pid, r.p);
  said.flag(there);
  described::put(said, r.p);
  send(who);
  if (!there)
    return;
  std::string figures;
  worker::writer out(figures);
  int error = 0;
  r.merged =
      vms::read_name(r.p) ? number(vms::open_file(r.p, "ksm_merging_pages"), &error) : std::nullopt;
  std::string statm, stat;  // its size, then its resident pages
  std::uint64_t size = 0, resident = 0;
  const bool listed = !vms::ended(r.p) && (r.p.vm || r.merged.value_or(0) != 0) &&
                      vms::read_text(r.p, "statm", statm) &&
                      std::sscanf(statm.c_str(), "%" SCNu64 " %" SCNu64, &size, &resident) == 2;
  if (listed) {
    r.memory = r.p.vm && vms::read_memory(r.p);
    if (vms::read_text(r.p, "ksm_stat", stat))
      if (const auto at = stat.find("ksm_process_profit "); at != std::string::npos)
        r.profit = std::strtoll(stat.c_str() + at + 19, nullptr, 10);
    r.lent = loan::process_part(stat);
  }
  // Its figures are its own only if it has not ended since.
  out.flag(listed && error != ESRCH && !vms::ended(r.p));
  described::put(out, r.p);
  out.i64(error);
  out.u64(resident);
  for (const auto *value : {&r.merged, &r.lent}) {
    out.flag(value->has_value());
    out.u64(value->value_or(0));
  }
  out.flag(r.profit.has_value());
  out.i64(r.profit.value_or(0));
  out.flag(r.memory);
  send(figures);
}

// The worker, started anew after one is abandoned.
static worker::worker &the_worker() {
  static std::unique_ptr<worker::worker> w;
  if (!w || !w->running())
    w = std::make_unique<worker::worker>(read_one, most_reply_bytes);
  return *w;
}

// One process read by the worker, the reading's deadline or its own held:
// none where it is left out. Its figures unknown, and its reason why not
// read set, where the worker did not answer or could not hold it.
static std::optional<row> read_process(int pid, double deadline, int &error, bool &unchecked,
                                       bool &stopped) {
  worker::worker &w = the_worker();
  const double until = std::min(deadline, kernel::monotonic_seconds() + most_seconds_a_process);
  std::string request, who, figures;
  worker::writer(request).i64(pid);
  row r;
  r.p.pid = pid;
  worker::answer a = w.call(request, who, until);
  worker::reader first(who);
  if (a == worker::answer::given) {
    const bool there = first.flag();
    if (!described::take(first, r.p) || (!there && r.p.why_unread == vms::unread::none))
      return std::nullopt;
    if (!there)  // it may be a VM: named, by its PID
      return r;
  }
  unchecked = r.p.unchecked;
  if (a == worker::answer::given)
    a = w.reply(figures, until);
  stopped = a == worker::answer::interrupted;
  if (a != worker::answer::given) {
    r.p.why_unread = vms::unread::waits;
    return r;
  }
  worker::reader in(figures);
  if (!in.flag() || !described::take(in, r.p))
    return std::nullopt;
  error = static_cast<int>(in.i64());
  const std::uint64_t resident = in.u64();
  for (auto *value : {&r.merged, &r.lent}) {
    const bool known = in.flag();
    const std::uint64_t figure = in.u64();
    if (known)
      *value = figure;
  }
  const bool profit = in.flag();
  const std::int64_t saved = in.i64();
  if (profit)
    r.profit = saved;
  r.memory = in.flag();
  if (in.bad())
    return std::nullopt;
  // A merged page is mapped, but not counted as resident by every kernel.
  if (r.merged) {
    const std::uint64_t whole = std::max(resident, *r.merged);
    r.share = whole ? static_cast<double>(*r.merged) / static_cast<double>(whole) : 0;
  }
  return r;
}

// Every VM, and every other process with merged pages: VMs first, most
// merged first. A process that ends meanwhile is left out; a VM whose
// figures cannot be read is listed with those unknown, and one whose reads
// wait is listed not read.
static std::vector<row> processes(double deadline, reading &into) {
  static bool said_programs = false, said_merged = false, said_memory = false;
  std::vector<row> found;
  const std::vector<int> pids = vms::pids();
  for (std::size_t i = 0; i < pids.size() && !interrupted; ++i) {
    if (kernel::monotonic_seconds() > deadline) {
      into.complete = false;
      into.not_looked_at = pids.size() - i;
      break;
    }
    const int pid = pids[i];
    int error = 0;
    bool unchecked = false, stopped = false;
    std::optional<row> r = read_process(pid, deadline, error, unchecked, stopped);
    if (unchecked)
      say_once(said_programs,
               "processes that may be VMs left out: their programs (/proc/PID/exe) cannot be "
               "seen without CAP_SYS_PTRACE");
    if (stopped)
      break;
    if (!r)
      continue;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    // Not read at all (its figures unknown), or read in part: named.
    const bool unread = r->p.why_unread != vms::unread::none;
    const bool figures = !unread || r->p.why_unread == vms::unread::areas;
    if (unread) {
      into.complete = false;
      ++into.not_read;
    }
    if (figures && r->p.vm && !r->memory) {
      say_once(said_memory,
               "guest memory unknown: " + dir + "smaps cannot be read (it takes root)");
    }
    if (figures && !r->merged)
      say_once(said_merged,
               "merged pages unknown: " + dir + "ksm_merging_pages: " + std::strerror(error) +
                   (error == ENOENT ? " (Linux 5.19 and later have it)" : " (it takes root)"));
    found.push_back(std::move(*r));
  }
  std::stable_sort(found.begin(), found.end(), [](const row &a, const row &b) {
    return a.p.vm != b.p.vm ? a.p.vm : a.merged.value_or(0) > b.merged.value_or(0);
  });
  return found;
}

// What the scanner walks in one full scan, in pages: the pages it looked at
// between two readings at each of which full_scans had grown since the one
// before, over the full scans between them. Each such reading comes within
// one interval's pages after a full scan's end, so the figure is good to
// that much. None until two such readings have been seen.
struct walk {
  std::optional<scanner::price> mark;  // the last reading after which a full scan ended
  std::optional<double> pages;
};

static price scanner_price(const std::optional<scanner::price> &before, walk &walked) {
  price p;
  p.total = scanner::read_price();
  const scanner::price &now = p.total;
  if (!before)
    return p;
  p.seconds_per_page = scanner::cost_per_page(now, &*before);
  const double seconds = now.at - before->at;
  if (seconds <= 0)
    return p;
  if (now.cpu_seconds && before->cpu_seconds)
    p.cpu_share = (*now.cpu_seconds - *before->cpu_seconds) / seconds;
  if (now.pages_scanned && before->pages_scanned && *now.pages_scanned >= *before->pages_scanned)
    p.pages_per_second = static_cast<double>(*now.pages_scanned - *before->pages_scanned) / seconds;
  if (now.full_scans && before->full_scans && now.pages_scanned &&
      *now.full_scans > *before->full_scans) {
    const auto &mark = walked.mark;
    if (mark && mark->full_scans && mark->pages_scanned && *now.full_scans > *mark->full_scans &&
        *now.pages_scanned >= *mark->pages_scanned)
      walked.pages = static_cast<double>(*now.pages_scanned - *mark->pages_scanned) /
                     static_cast<double>(*now.full_scans - *mark->full_scans);
    walked.mark = now;
  }
  if (walked.pages && p.pages_per_second && *p.pages_per_second > 0)
    p.full_scan_seconds = *walked.pages / *p.pages_per_second;
  return p;
}

static lending read_loan(std::optional<loan::host> &before) {
  lending l;
  l.host = loan::read_host();
  if (before)
    l.copies_per_second = loan::copy_rate(l.host, *before);
  l.cover_seconds = loan::cover_seconds(l.host, l.copies_per_second);
  before = l.host;
  return l;
}

static reading read_host(bool with_processes, double deadline,
                         const std::optional<scanner::price> &before, walk &walked,
                         std::optional<loan::host> &lent_before) {
  const double started = kernel::monotonic_seconds();
  reading r;
  r.time = std::time(nullptr);
  r.pages_shared = number(ksm + "pages_shared");
  r.pages_sharing = number(ksm + "pages_sharing");
  r.pages_unshared = number(ksm + "pages_unshared");
  r.general_profit = number(ksm + "general_profit");
  r.running = scanner::running();
  r.scanner = scanner_price(before, walked);
  r.full_scans = r.scanner.total.full_scans;
  r.loan = read_loan(lent_before);
  if (with_processes)
    r.processes = processes(started + deadline, r);
  return r;
}

// ---- The display ------------------------------------------------------------------

static std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
static std::string format(const char *pattern, ...) {
  char text[512];
  va_list values;
  va_start(values, pattern);
  std::vsnprintf(text, sizeof text, pattern, values);
  va_end(values);
  return text;
}

// UTF-8 text in `width` characters, padded: one longer is cut, its last
// characters the mark of a name cut.
static std::string column(const std::string &text, std::size_t width) {
  const std::string mark = vms::name_cut_mark;
  std::string out;
  std::size_t characters = 0, fits = 0;  // the bytes of the first width - 3 characters
  for (const char c : text) {
    const bool starts = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (starts && characters == width - mark.size())
      fits = out.size();
    if (starts && characters == width)
      return out.substr(0, fits) + mark;
    characters += starts;
    out += c;
  }
  return out + std::string(width - characters, ' ');
}

static std::string mib(std::int64_t bytes) {
  return std::to_string(bytes >> 20);  // (toward minus infinity, as the kernel's own figures)
}

// A figure with `decimals` decimals, or "-" where it is unknown.
static std::string figure(const std::optional<double> &value, int decimals, double scale = 1) {
  return value ? format("%.*f", decimals, *value * scale) : "-";
}

const std::string listing_header =
    format("%-8s %14s %14s %12s %9s %10s %8s %11s %9s %10s %9s %9s\n", "time", "pages_shared",
           "pages_sharing", "saved_MiB", "ksmd_CPU", "scanned/s", "us/page", "full_scan_s",
           "lent_MiB", "cover_MiB", "copies/s", "cover_s");

// What a partial reading says.
static std::string partial(const reading &r) {
  std::string why;
  if (r.not_looked_at > 0)
    why = format("its deadline passed, %zu processes not looked at", r.not_looked_at);
  if (r.not_read > 0)
    why +=
        (why.empty() ? "" : "; ") + format("%zu not read, or read in part, each named", r.not_read);
  return "  partial reading: " + why;
}

static std::string display(const reading &r, bool with_processes) {
  const std::uint64_t page = kernel::page_bytes();
  const std::uint64_t sharing = r.pages_sharing.value_or(0);
  const price &s = r.scanner;
  const lending &l = r.loan;
  const auto in_mib = [](const std::optional<std::uint64_t> &bytes) {
    return bytes ? mib(static_cast<std::int64_t>(*bytes)) : "-";
  };
  // Each shared page stands in for all its sharers: those are what is saved.
  std::string out =
      format("%-8s %14" PRIu64 " %14" PRIu64 " %12" PRIu64 " %9s %10s %8s %11s %9s %10s %9s %9s\n",
             local_time(r.time, "%H:%M:%S").c_str(), r.pages_shared.value_or(0), sharing,
             sharing * page >> 20, s.cpu_share ? (figure(s.cpu_share, 1, 100) + "%").c_str() : "-",
             figure(s.pages_per_second, 0).c_str(), figure(s.seconds_per_page, 3, 1e6).c_str(),
             figure(s.full_scan_seconds, 1).c_str(), in_mib(l.host.lent_bytes).c_str(),
             in_mib(l.host.cover_bytes).c_str(), figure(l.copies_per_second, 0).c_str(),
             figure(l.cover_seconds, 0).c_str());
  if (!with_processes)
    return out;
  out += format("  %8s %-24s %-12s %13s %11s %9s %9s %12s\n", "pid", "name", "owner",
                "merged_pages", "profit_MiB", "lent_MiB", "resident", "offered_MiB");
  for (const row &p : r.processes) {
    out += format("  %8d ", p.p.pid) + column(formats::printable(p.p.name), 24) + " " +
           column(formats::printable(p.p.owner), 12) +
           format(" %13s %11s %9s %9s %12s", p.merged ? std::to_string(*p.merged).c_str() : "-",
                  p.profit ? mib(*p.profit).c_str() : "-", in_mib(p.lent).c_str(),
                  p.share ? format("%.0f%%", 100 * *p.share).c_str() : "-",
                  p.memory ? mib(static_cast<std::int64_t>(p.p.offered_bytes)).c_str() : "-");
    // Read in part: its figures, then why; not read at all: why alone.
    const bool figures =
        p.p.why_unread == vms::unread::none || p.p.why_unread == vms::unread::areas;
    if (figures && p.p.vm) {
      out += p.p.hosts ? "  virtual machine" : "  user's virtual machine";
      for (std::size_t i = 0; i < p.p.blocked.size(); ++i)
        out += (i ? ", " : "; blocked: ") + mib(static_cast<std::int64_t>(p.p.blocked[i].bytes)) +
               " MiB " + vms::words_for(p.p.blocked[i].why);
    }
    if (p.p.why_unread != vms::unread::none)
      out += (figures && p.p.vm ? "; " : "  ") + ("not read: " + vms::words_for(p.p.why_unread));
    out += "\n";
  }
  if (!r.complete)
    out += partial(r) + "\n";
  return out;
}

// ---- CSV --------------------------------------------------------------------------

const std::string csv_header =
    "time,pid,name,name_cut,owner,virtual_machine,merged_pages,profit_bytes,resident_share," +
    vms::csv_memory_header() +
    ",scanner_cpu_share,scanner_pages_per_second,scanner_us_per_page,scanner_full_scan_seconds,"
    "reading_complete,loan_bytes,host_loan_bytes,host_cover_bytes,host_copies_per_second,"
    "host_cover_seconds,not_read\n";

// An unknown figure is an empty field.
static std::string csv_figure(const std::optional<double> &value, int decimals, double scale = 1) {
  return value ? format("%.*f", decimals, *value * scale) : "";
}

static std::string csv_rows(const reading &r) {
  const std::string stamp = local_time(r.time, "%Y-%m-%dT%H:%M:%S");
  // The scanner's figures are the host's, on each row of the reading, as its time.
  const price &s = r.scanner;
  const std::string scanner = "," + csv_figure(s.cpu_share, 4) + "," +
                              csv_figure(s.pages_per_second, 0) + "," +
                              csv_figure(s.seconds_per_page, 4, 1e6) + "," +
                              csv_figure(s.full_scan_seconds, 2) + (r.complete ? ",yes" : ",no");
  const auto bytes = [](const std::optional<std::uint64_t> &b) {
    return b ? std::to_string(*b) : "";
  };
  const lending &l = r.loan;
  const std::string lent = "," + bytes(l.host.lent_bytes) + "," + bytes(l.host.cover_bytes) + "," +
                           csv_figure(l.copies_per_second, 1) + "," +
                           csv_figure(l.cover_seconds, 0);
  std::string rows;
  for (const row &p : r.processes) {
    rows += stamp + format(",%d,", p.p.pid) + formats::csv_field(p.p.name) +
            (p.p.name_cut ? ",yes," : ",no,") + formats::csv_field(p.p.owner) +
            format(",%s,%s,%s,%s,", p.p.vm ? "yes" : "no",
                   p.merged ? std::to_string(*p.merged).c_str() : "",
                   p.profit ? std::to_string(*p.profit).c_str() : "",
                   p.share ? format("%.3f", *p.share).c_str() : "") +
            // A VM whose memory could not be read has its fields empty, as
            // a process that is no VM.
            (p.memory ? vms::csv_memory(p.p) : vms::csv_memory(vms::process{})) + scanner + "," +
            bytes(p.lent) + lent + "," + vms::name_of(p.p.why_unread) + "\n";
  }
  return rows;
}

// ---- Prometheus's text format ----------------------------------------------------

using samples = std::vector<std::pair<std::string, std::int64_t>>;

static std::string metric(const char *name, const char *kind, const char *help,
                          const samples &samples) {
  std::string out = format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, kind);
  for (const auto &[labels, value] : samples)
    out += std::string(name) + labels + " " + std::to_string(value) + "\n";
  return out;
}

// The reading in base units, the host's counters as the kernel names them.
static std::string prometheus(const reading &r) {
  std::string out;
  const struct {
    const std::optional<std::uint64_t> &value;
    const char *name, *kind, *help;
  } host[] = {
      {r.pages_shared, "memhold_ksm_pages_shared", "gauge",
       "Shared pages that merging keeps in use (pages_shared)."},
      {r.pages_sharing, "memhold_ksm_pages_sharing", "gauge",
       "Pages that map a shared page: those that merging saves (pages_sharing)."},
      {r.pages_unshared, "memhold_ksm_pages_unshared", "gauge",
       "Pages the scanner checks again and again but cannot merge (pages_unshared)."},
      {r.general_profit, "memhold_ksm_general_profit_bytes", "gauge",
       "Memory that merging saves, less what it costs (general_profit)."},
      {r.full_scans, "memhold_ksm_full_scans_total", "counter",
       "Full scans of the memory offered to merging (full_scans)."},
  };
  for (const auto &h : host)
    if (h.value)  // general_profit came with Linux 6.4
      out += metric(h.name, h.kind, h.help, {{"", static_cast<std::int64_t>(*h.value)}});
  out += metric("memhold_ksm_reading_complete", "gauge",
                "1 when the reading looked at every process and read every VM, 0 when it "
                "stopped at its deadline or a process was not read (memhold_ksm_process_not_read).",
                {{"", r.complete ? 1 : 0}});
  out += metric("memhold_ksm_scanner_running", "gauge",
                "1 while the scanner runs (/sys/kernel/mm/ksm/run is 1), else 0.",
                {{"", r.running ? 1 : 0}});
  // The scanner's price as counters since boot: its rates are PromQL's to
  // take. (The node exporter's ksmd collector serves neither.)
  const scanner::price &total = r.scanner.total;
  if (total.cpu_seconds)
    out += format(
        "# HELP memhold_ksm_scanner_cpu_seconds_total CPU time of the ksmd kernel "
        "thread since boot.\n# TYPE memhold_ksm_scanner_cpu_seconds_total counter\n"
        "memhold_ksm_scanner_cpu_seconds_total %.2f\n",
        *total.cpu_seconds);
  if (total.pages_scanned)
    out += metric("memhold_ksm_pages_scanned_total", "counter",
                  "Pages the scanner has looked at since boot (pages_scanned).",
                  {{"", static_cast<std::int64_t>(*total.pages_scanned)}});
  const loan::host &lent = r.loan.host;
  if (lent.copies)
    out += metric("memhold_ksm_copied_bytes_total", "counter",
                  "Memory of the merged pages copied since boot, as a write or a swap-in asked "
                  "for a page of its own (cow_ksm and ksm_swpin_copy, in bytes).",
                  {{"", static_cast<std::int64_t>(*lent.copies * kernel::page_bytes())}});
  if (lent.lent_bytes)
    out += metric("memhold_ksm_loan_bytes", "gauge",
                  "Memory that merging lends: what the guests would take back if they wrote "
                  "every merged page.",
                  {{"", static_cast<std::int64_t>(*lent.lent_bytes)}});
  if (lent.cover_bytes)
    out += metric("memhold_ksm_cover_bytes", "gauge",
                  "Memory the host could find now: available memory and free swap.",
                  {{"", static_cast<std::int64_t>(*lent.cover_bytes)}});
  samples merged, profit, memory, part, unread;
  for (const row &p : r.processes) {
    const std::string who = "pid=\"" + std::to_string(p.p.pid) + "\",name=\"" +
                            formats::prometheus_label(p.p.name) + "\",owner=\"" +
                            formats::prometheus_label(p.p.owner) + "\"";
    const std::string labels = "{" + who + ",virtual_machine=\"" + (p.p.vm ? "yes" : "no") + "\"}";
    if (p.merged)
      merged.emplace_back(labels, static_cast<std::int64_t>(*p.merged));
    if (p.profit)
      profit.emplace_back(labels, *p.profit);
    if (p.lent)
      part.emplace_back(labels, static_cast<std::int64_t>(*p.lent));
    if (p.p.why_unread != vms::unread::none)
      unread.emplace_back("{" + who + ",reason=\"" + vms::name_of(p.p.why_unread) + "\"}", 1);
    if (!p.memory)
      continue;
    memory.emplace_back("{" + who + ",state=\"offered\"}",
                        static_cast<std::int64_t>(p.p.offered_bytes));
    for (const vms::reason why : vms::reasons)
      memory.emplace_back("{" + who + ",state=\"" + vms::name_of(why) + "\"}",
                          static_cast<std::int64_t>(p.p.blocked_bytes(why)));
  }
  out += metric("memhold_ksm_process_merged_pages", "gauge",
                "Pages of the process that map a merged page (ksm_merging_pages).", merged);
  out += metric("memhold_ksm_process_profit_bytes", "gauge",
                "Memory that merging saves the process, less what it costs (ksm_process_profit).",
                profit);
  out += metric("memhold_ksm_process_loan_bytes", "gauge",
                "What the process would take back if it wrote every merged page of its own.", part);
  out += metric("memhold_ksm_process_not_read", "gauge",
                "1 for a process not read, or read in part, for the reason given: its figures "
                "are missing or short.",
                unread);
  out += metric("memhold_ksm_vm_memory_bytes", "gauge",
                "A VM's guest memory: offered to merging, or never merged for the reason that "
                "state names.",
                memory);
  return out;
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  const auto slash = chosen.prometheus.rfind('/');
  const std::string where =
      slash == std::string::npos ? "." : chosen.prometheus.substr(0, slash + 1);
  const std::string file = chosen.prometheus.substr(slash + 1);  // (npos + 1 is 0)
  if (!chosen.prometheus.empty()) {
    int directory = -1;
    std::string refused = file.empty() || file == "." || file == ".."
                              ? "it names no file"
                              : open_directory(where, directory);
    if (refused.empty())
      if (const int error = can_write_in(directory))
        refused = std::strerror(error);
    if (directory >= 0)
      close(directory);
    if (!refused.empty()) {
      std::fprintf(stderr, "memhold-ksm-watch: cannot write beside %s: %s\n",
                   chosen.prometheus.c_str(), refused.c_str());
      return bad_usage;
    }
  }
  if (access((ksm + "pages_sharing").c_str(), F_OK) != 0) {
    std::fprintf(stderr,
                 "memhold-ksm-watch: this kernel offers no same-page merging (%s is missing)\n",
                 ksm.c_str());
    return no_merging;
  }
  if (!scanner::running())
    std::fprintf(stderr,
                 "memhold-ksm-watch: the scanner is not running; start it with: echo 1 > %srun\n",
                 ksm.c_str());
  catch_signals();

  vms::raise_descriptor_limit();
  put(chosen.csv ? csv_header : listing_header);
  int status = 0;  // of the last reading's metrics
  std::optional<scanner::price> before;
  walk walked;
  std::optional<loan::host> lent_before;
  for (long readings = 1; !interrupted; ++readings) {
    const reading r = read_host(chosen.processes || chosen.csv || !chosen.prometheus.empty(),
                                chosen.deadline, before, walked, lent_before);
    before = r.scanner.total;
    if (!r.complete)
      std::fprintf(stderr, "memhold-ksm-watch: %s\n", partial(r).substr(2).c_str());
    put(chosen.csv ? csv_rows(r) : display(r, chosen.processes));
    if (!chosen.prometheus.empty()) {
      // Said, and tried again at the next reading; the watch's status says it.
      const std::string failed = write_metrics(where, file, prometheus(r));
      if (!failed.empty())
        std::fprintf(stderr, "memhold-ksm-watch: cannot write %s: %s\n", chosen.prometheus.c_str(),
                     failed.c_str());
      status = failed.empty() ? 0 : not_written;
    }
    if (chosen.count != 0 && readings >= chosen.count)
      break;
    wait_seconds(chosen.interval);
  }
  return status;
}
