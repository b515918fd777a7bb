// memhold-ksm-watch: shows a Linux host's same-page merging: its counters
// and, VM by VM, what is merged and what of its memory cannot be.
//
// Prints, every S seconds (1) until interrupted or N readings have been made,
// the kernel's same-page merging counters and the memory that merging saves.
// With --processes, each reading also lists every virtual machine and every
// other process with merged pages, VMs first, most merged first: its merged
// pages, the memory that merging saves it where the kernel says
// (ksm_process_profit), the share of its resident memory that is merged, and
// of a VM the guest memory offered to merging and the memory the scanner
// never merges, with the reason. With --csv, one header line and then one
// line per process per reading. With --prometheus FILE, each reading also
// replaces FILE, in one step, with the same figures in Prometheus's text
// format, for node_exporter's textfile collector.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "vms.hpp"

const char *const usage_line =
    "usage: memhold-ksm-watch [--processes] [--interval S] [--count N] [--csv]\n"
    "                         [--prometheus FILE] [--help]\n";
const std::string ksm = "/sys/kernel/mm/ksm/";

constexpr int no_merging = 1;  // this kernel has no same-page merging
constexpr int bad_usage = 2;   // the command line, or a FILE that cannot be written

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

// Temporary files beside the metrics file, renamed over it once written.
const std::string temporary_prefix = ".memhold-ksm-watch-";

static std::string directory_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `text` beside `path`, then puts it in its place in one step, so that
// a reader sees the old file or the new one, never half of one. 0 or errno.
static int replace_file(const std::string &path, const std::string &text) {
  std::string temporary = directory_of(path) + "/" + temporary_prefix + "XXXXXX";
  const int fd = mkstemp(temporary.data());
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
  // The exporter may run as another user.
  if (error == 0 && fchmod(fd, 0644) != 0)
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
    error = errno;
  if (error != 0)
    unlink(temporary.c_str());
  return error;
}

// Whether a file can be made beside `path`: 0 or errno.
static int can_write_beside(const std::string &path) {
  std::string trial = directory_of(path) + "/" + temporary_prefix + "XXXXXX";
  const int fd = mkstemp(trial.data());
  if (fd < 0)
    return errno;
  close(fd);
  unlink(trial.c_str());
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
      "Shows this host's same-page merging (KSM): its counters and, VM by VM, what\n"
      "is merged and what of each VM's memory the scanner never merges, and why.\n"
      "\n"
      "  --processes        also list the VMs and the processes with merged pages\n"
      "  --interval S       seconds between readings (default 1)\n"
      "  --count N          readings to make, then exit (default: until interrupted)\n"
      "  --csv              one header line, then one line per process per reading\n"
      "  --prometheus FILE  at each reading, replace FILE with the figures in\n"
      "                     Prometheus's text format (node_exporter's textfile\n"
      "                     collector)\n"
      "  --help             print this help and exit\n"
      "\n"
      "Exit status: 0 after N readings or Ctrl-C; 1 no same-page merging in this\n"
      "kernel; 2 bad command line, or a FILE that cannot be written.\n",
      usage_line);
}

static options read_options(int argc, char **argv) {
  options chosen;
  std::string mistake;
  for (const auto &[name, value] :
       command_line::read(argc, argv, {"--interval", "--count", "--prometheus"}, mistake)) {
    char *end = nullptr;
    if (name == "--processes") {
      chosen.processes = true;
    } else if (name == "--csv") {
      chosen.csv = true;
    } else if (name == "--interval") {
      chosen.interval = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(chosen.interval > 0) || !std::isfinite(chosen.interval))
        usage_error(std::string("--interval takes a positive number of seconds, not '") + value +
                    "'");
    } else if (name == "--count") {
      errno = 0;
      chosen.count = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || errno != 0 || chosen.count < 1)
        usage_error(std::string("--count takes a whole number of at least 1, not '") + value + "'");
    } else if (name == "--prometheus") {
      chosen.prometheus = value;
    } else if (name == "--help" || name == "-h") {
      print_help();
      std::exit(0);
    } else {
      usage_error("unknown argument '" + name + "'");
    }
  }
  if (!mistake.empty())
    usage_error(mistake);
  return chosen;
}

// ---- One reading ------------------------------------------------------------------

static std::optional<std::uint64_t> number(const std::string &path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value))
    return std::nullopt;
  return value;
}

struct row {
  vms::process p;
  std::uint64_t merged = 0;
  std::optional<std::int64_t> profit;  // before Linux 6.1, none; below 0 where merging costs
  double share = 0;                    // of its resident memory, merged
};

struct reading {
  std::time_t time = 0;
  std::optional<std::uint64_t> pages_shared, pages_sharing, pages_unshared, general_profit,
      full_scans;
  bool running = false;
  std::vector<row> processes;
};

// Every VM, and every other process with merged pages: VMs first, most
// merged first. A process that ends or may not be read meanwhile is left out.
static std::vector<row> processes() {
  std::vector<row> found;
  for (const int pid : vms::pids()) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    row r;
    const auto merged = number(dir + "ksm_merging_pages");
    if (!merged || !vms::read(pid, r.p) || (*merged == 0 && !r.p.vm) ||
        (r.p.vm && !vms::read_memory(r.p)))
      continue;
    std::ifstream statm(dir + "statm");  // its size, then its resident pages
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident))
      continue;
    r.merged = *merged;
    std::ifstream stat(dir + "ksm_stat");
    for (std::string line; std::getline(stat, line);)
      if (line.rfind("ksm_process_profit ", 0) == 0)
        r.profit = std::strtoll(line.c_str() + 19, nullptr, 10);
    // A merged page is mapped, but not counted as resident by every kernel.
    const std::uint64_t whole = std::max(resident, r.merged);
    r.share = whole ? static_cast<double>(r.merged) / static_cast<double>(whole) : 0;
    found.push_back(std::move(r));
  }
  std::stable_sort(found.begin(), found.end(), [](const row &a, const row &b) {
    return a.p.vm != b.p.vm ? a.p.vm : a.merged > b.merged;
  });
  return found;
}

static reading read_host(bool with_processes) {
  reading r;
  r.time = std::time(nullptr);
  r.pages_shared = number(ksm + "pages_shared");
  r.pages_sharing = number(ksm + "pages_sharing");
  r.pages_unshared = number(ksm + "pages_unshared");
  r.general_profit = number(ksm + "general_profit");
  r.full_scans = number(ksm + "full_scans");
  r.running = vms::scanner_running();
  if (with_processes)
    r.processes = processes();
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

// The first `width` characters of UTF-8 text, padded to `width`.
static std::string column(const std::string &text, std::size_t width) {
  std::string out;
  std::size_t characters = 0;
  for (const char c : text) {
    const bool starts = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    if (starts && characters == width)
      break;
    characters += starts;
    out += c;
  }
  return out + std::string(width - characters, ' ');
}

static std::string mib(std::int64_t bytes) {
  return std::to_string(bytes >> 20);  // (toward minus infinity, as the kernel's own figures)
}

static std::string display(const reading &r, bool with_processes) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t sharing = r.pages_sharing.value_or(0);
  // Each shared page stands in for all its sharers: those are what is saved.
  std::string out = format("%-8s %14" PRIu64 " %14" PRIu64 " %12" PRIu64 "\n",
                           local_time(r.time, "%H:%M:%S").c_str(), r.pages_shared.value_or(0),
                           sharing, sharing * static_cast<std::uint64_t>(page) >> 20);
  if (!with_processes)
    return out;
  out += format("  %8s %-24s %13s %11s %9s %12s\n", "pid", "name", "merged_pages", "profit_MiB",
                "resident", "offered_MiB");
  for (const row &p : r.processes) {
    out += format("  %8d ", p.p.pid) + column(vms::shown(p.p.name), 24) +
           format(" %13" PRIu64 " %11s %8.0f%% %12s", p.merged,
                  p.profit ? mib(*p.profit).c_str() : "-", 100 * p.share,
                  p.p.vm ? mib(static_cast<std::int64_t>(p.p.offered_bytes)).c_str() : "-");
    if (p.p.vm) {
      out += "  virtual machine";
      for (std::size_t i = 0; i < p.p.blocked.size(); ++i)
        out += (i ? ", " : "; blocked: ") + mib(static_cast<std::int64_t>(p.p.blocked[i].bytes)) +
               " MiB " + vms::words_for(p.p.blocked[i].why);
    }
    out += "\n";
  }
  return out;
}

// ---- CSV --------------------------------------------------------------------------

const std::string csv_header =
    "time,pid,name,virtual_machine,merged_pages,profit_bytes,resident_share," +
    vms::csv_memory_header() + "\n";

static std::string csv_rows(const reading &r) {
  const std::string stamp = local_time(r.time, "%Y-%m-%dT%H:%M:%S");
  std::string rows;
  for (const row &p : r.processes) {
    rows += stamp + format(",%d,", p.p.pid) + vms::csv_field(p.p.name) +
            format(",%s,%" PRIu64 ",%s,%.3f,", p.p.vm ? "yes" : "no", p.merged,
                   p.profit ? std::to_string(*p.profit).c_str() : "", p.share) +
            vms::csv_memory(p.p) + "\n";
  }
  return rows;
}

// ---- Prometheus's text format ----------------------------------------------------

static std::string label(const std::string &value) {
  std::string out;
  for (const char c : value)
    out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  return out;
}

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
    if (h.value)  // general_profit came with Linux 6.1
      out += metric(h.name, h.kind, h.help, {{"", static_cast<std::int64_t>(*h.value)}});
  out += metric("memhold_ksm_scanner_running", "gauge",
                "1 while the scanner runs (/sys/kernel/mm/ksm/run is 1), else 0.",
                {{"", r.running ? 1 : 0}});
  samples merged, profit, memory;
  for (const row &p : r.processes) {
    const std::string who =
        "pid=\"" + std::to_string(p.p.pid) + "\",name=\"" + label(p.p.name) + "\"";
    const std::string labels = "{" + who + ",virtual_machine=\"" + (p.p.vm ? "yes" : "no") + "\"}";
    merged.emplace_back(labels, static_cast<std::int64_t>(p.merged));
    if (p.profit)
      profit.emplace_back(labels, *p.profit);
    if (!p.p.vm)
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
  out += metric("memhold_ksm_vm_memory_bytes", "gauge",
                "A VM's guest memory: offered to merging, or never merged for the reason that "
                "state names.",
                memory);
  return out;
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  if (!chosen.prometheus.empty())
    if (const int error = can_write_beside(chosen.prometheus)) {
      std::fprintf(stderr, "memhold-ksm-watch: cannot write beside %s: %s\n",
                   chosen.prometheus.c_str(), std::strerror(error));
      return bad_usage;
    }
  if (access((ksm + "pages_sharing").c_str(), F_OK) != 0) {
    std::fprintf(stderr,
                 "memhold-ksm-watch: this kernel offers no same-page merging (%s is missing)\n",
                 ksm.c_str());
    return no_merging;
  }
  if (!vms::scanner_running())
    std::fprintf(stderr,
                 "memhold-ksm-watch: the scanner is not running; start it with: echo 1 > %srun\n",
                 ksm.c_str());
  catch_signals();

  put(chosen.csv
          ? csv_header
          : format("%-8s %14s %14s %12s\n", "time", "pages_shared", "pages_sharing", "saved_MiB"));
  for (long readings = 1; !interrupted; ++readings) {
    const reading r = read_host(chosen.processes || chosen.csv || !chosen.prometheus.empty());
    put(chosen.csv ? csv_rows(r) : display(r, chosen.processes));
    if (!chosen.prometheus.empty())
      if (const int error = replace_file(chosen.prometheus, prometheus(r))) {
        // Said, and tried again at the next reading.
        std::fprintf(stderr, "memhold-ksm-watch: cannot write %s: %s\n", chosen.prometheus.c_str(),
                     std::strerror(error));
      }
    if (chosen.count != 0 && readings >= chosen.count)
      break;
    wait_seconds(chosen.interval);
  }
  return 0;
}
