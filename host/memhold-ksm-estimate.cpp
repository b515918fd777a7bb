// memhold-ksm-estimate: tells what the kernel's same-page merging would save
// on this host, VM by VM, before it runs, and what keeps it from merging a
// VM's memory. It reads every resident page that the scanner would consider
// (the areas offered to merging) and every resident page of each VM's guest
// memory, offered or not, of each virtual machine or of the processes named,
// hashes each page, and counts each content's copies across them all: k
// copies merge into ceil(k / the kernel's max_page_sharing) pages; the saving
// now counts the pages offered, the saving if all were offered every page
// read. Nothing is paged in, and nothing written but a fingerprint asked
// for (for memhold-ksm-place), but every page read is marked referenced, as
// any access marks it: the host's reclaim then takes the guests' idle
// memory for memory in use until it ages again. Linux only:
// it reads other processes' memory, which needs the rights to trace them.
// Its steps: which processes (estimate/pages), reading their pages
// (estimate/pages) and counting their contents (estimate/counting), what
// merging costs (estimate/price), who shares with whom (estimate/pairs),
// the report (estimate/report), and the fingerprint's sample
// (estimate/sampler).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "estimate/counting.hpp"
#include "estimate/pages.hpp"
#include "estimate/pairs.hpp"
#include "estimate/price.hpp"
#include "estimate/report.hpp"
#include "formats.hpp"
#include "kernel.hpp"

const char *const usage_line =
    "usage: memhold-ksm-estimate [--pid PID]... [--memory MiB] [--within MINUTES]\n"
    "                            [--max-cpu PERCENT] [--json | --csv [--pairs]]\n"
    "                            [--fingerprint FILE] [--help] [--version]\n";

// Exit statuses: each failure has its own.
constexpr int partial = 1;  // a process not there, ended, refused or read in part: the rest counted
constexpr int bad_usage = 2;     // the command line
constexpr int may_not_read = 3;  // the rights that reading needs, or every process refused
constexpr int no_merging = 4;    // this kernel has no same-page merging
constexpr int nothing_read = 5;  // no VMs found, or none of the processes named
constexpr int not_written = 6;   // the fingerprint could not be written

struct options {
  std::vector<int> pids;
  std::uint64_t memory_mib = 256;
  double within_minutes = 30;  // the saving wanted within this time
  std::uint64_t max_cpu = 25;  // and at most this percent of one CPU
  bool json = false, csv = false, pairs = false;
  std::string fingerprint;  // the file to write the host's fingerprint to
};

[[noreturn]] static void fail(int status, const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-estimate: %s\n", message.c_str());
  std::exit(status);
}

[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-estimate: %s\n%s", message.c_str(), usage_line);
  std::exit(bad_usage);
}

static void print_help() {
  std::printf(
      "%s"
      "Tells what same-page merging (KSM) would save on this host, VM by VM,\n"
      "before it runs, and what keeps a VM's memory from merging: reads every\n"
      "resident page offered to merging and of each VM's guest memory, hashes it,\n"
      "and counts the copies of each content. Nothing is paged in, and nothing\n"
      "written but the fingerprint asked for, but each page read is marked\n"
      "referenced: the host's reclaim then takes the guests' idle memory for\n"
      "memory in use until it ages again.\n"
      "\n"
      "  --pid PID      this process instead of the virtual machines (repeatable)\n"
      "  --memory MiB   most memory for the table of contents (default 256), and as\n"
      "                 much for the pages merged; beyond it, a sample is counted\n"
      "                 and scaled up\n"
      "  --within MINUTES the setting that reaches the saving within this time\n"
      "                 (default 30; fractions allowed)\n"
      "  --max-cpu PERCENT  the most of one CPU that setting may take (default 25)\n"
      "  --json         print one JSON object\n"
      "  --csv          print a header and a row per process\n"
      "  --pairs        with --csv, a row per pair of processes that share pages\n"
      "  --fingerprint FILE  also write the host's fingerprint to FILE, for\n"
      "                 memhold-ksm-place\n"
      "  --help         print this help and exit\n"
      "  --version      print the version and exit\n"
      "\n"
      "Exit status: 0 estimated; 1 a process was not there, ended, or its memory\n"
      "(or a part) could not be read (each named), the others counted;\n"
      "2 bad command line; 3 the rights that reading needs are missing\n"
      "(CAP_SYS_ADMIN, or ptrace's: CAP_SYS_PTRACE, kernel.yama.ptrace_scope), or\n"
      "no process could be read; 4 no same-page merging in this kernel; 5 no\n"
      "virtual machine found, or none of the processes named; 6 the fingerprint\n"
      "could not be written.\n",
      usage_line);
}

// Minutes, in decimals ("0.5"): from a hundredth to a week.
static double minutes(const std::string &option, const char *text) {
  char *end = nullptr;
  const double value =
      std::isdigit(static_cast<unsigned char>(*text)) ? std::strtod(text, &end) : 0;
  if (end == nullptr || *end != '\0' || std::strchr(text, 'e') || std::strchr(text, 'E') ||
      std::strchr(text, 'x') || std::strchr(text, 'X') || !(value >= 0.01 && value <= 10080))
    usage_error(option + " takes a number of minutes from 0.01 to 10080, not '" + text + "'");
  return value;
}

static options read_options(int argc, char **argv) {
  options chosen;
  using command_line::whole_number;
  command_line::read(
      argc, argv, {"memhold-ksm-estimate", print_help, usage_error},
      {{"--pid", true,
        [&](auto &name, const char *value) {
          chosen.pids.push_back(
              static_cast<int>(whole_number(name, value, 1, 4194304, usage_error)));
        }},
       {"--memory", true,
        [&](auto &name, const char *value) {
          chosen.memory_mib = whole_number(name, value, 1, 1048576, usage_error);
        }},
       {"--within", true,
        [&](auto &name, const char *value) { chosen.within_minutes = minutes(name, value); }},
       {"--max-cpu", true,
        [&](auto &name, const char *value) {
          chosen.max_cpu = whole_number(name, value, 1, 100, usage_error);
        }},
       {"--json", false, [&](auto &, const char *) { chosen.json = true; }},
       {"--csv", false, [&](auto &, const char *) { chosen.csv = true; }},
       {"--pairs", false, [&](auto &, const char *) { chosen.pairs = true; }},

       {"--fingerprint", true, [&](auto &name, const char *value) {
          if (*value == '\0')
            usage_error(name + " needs a file");
          chosen.fingerprint = value;
        }}});
  if (chosen.json && chosen.csv)
    usage_error("--json and --csv exclude each other");
  if (chosen.pairs && !chosen.csv)
    usage_error("--pairs goes with --csv: the text and JSON hold the pairs already");
  return chosen;
}

// What reading other processes' memory needs: ptrace's rights to each
// (CAP_SYS_PTRACE, unless it runs as the same user with no more
// capabilities, and as Yama's kernel.yama.ptrace_scope allows), and
// CAP_SYS_ADMIN, without which their page maps hide the page frames.
constexpr int cap_sys_ptrace = 19, cap_sys_admin = 21;

struct rights {
  bool may_trace = false, frames = false;
  int ptrace_scope = 0;  // 0 without Yama
};

static rights read_rights() {
  rights held;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) {
      const std::uint64_t effective = std::strtoull(line.c_str() + 7, nullptr, 16);
      held.may_trace = (effective >> cap_sys_ptrace & 1) != 0;
      held.frames = (effective >> cap_sys_admin & 1) != 0;
    }
  std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> held.ptrace_scope;
  return held;
}

// Why the kernel refuses to let this process read another's memory.
static std::string refusal(const rights &held) {
  const std::string scope = "kernel.yama.ptrace_scope " + std::to_string(held.ptrace_scope);
  if (held.ptrace_scope >= 3)
    return scope;
  if (!held.may_trace)
    return held.ptrace_scope > 0 ? "no CAP_SYS_PTRACE, " + scope : "no CAP_SYS_PTRACE";
  return "refused by a security module";
}

static void check_host(const rights &held) {
  if (!held.frames)
    fail(may_not_read,
         "no CAP_SYS_ADMIN: without it the page maps hide the page frames, and the "
         "kernel's zero page cannot be told from pages of zeros (run as root)");
  if (held.ptrace_scope >= 3 || (held.ptrace_scope == 2 && !held.may_trace))
    fail(may_not_read, "no process's memory may be read: " + refusal(held) +
                           (held.ptrace_scope >= 3 ? " (until the next boot)" : ""));
  if (access((std::string(counting::ksm) + "run").c_str(), F_OK) != 0)
    fail(no_merging, std::string("this kernel has no same-page merging (") + counting::ksm +
                         " is missing): nothing would be merged");
}

// The folder that is to hold the fingerprint, checked before hours of
// reading rather than after.
static void check_folder(const std::string &file) {
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    fail(not_written, "the fingerprint cannot be written in " + formats::quoted(folder) + ": " +
                          std::strerror(errno));
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  if (!chosen.fingerprint.empty())
    check_folder(chosen.fingerprint);
  const rights held = read_rights();
  check_host(held);
  vms::raise_descriptor_limit();
  bool missing = false, unchecked = false;
  pages::process_list processes = pages::find(chosen.pids, missing, unchecked);
  if (processes.empty() && unchecked)
    fail(may_not_read,
         "no process could be read: whether each is a VM cannot be told without CAP_SYS_PTRACE");
  if (processes.empty())
    fail(nothing_read, chosen.pids.empty()
                           ? "no virtual machine found on this host (name processes with --pid)"
                           : "none of the processes named is there");

  const auto started = std::chrono::steady_clock::now();
  pages::reading r{processes, kernel::page_bytes()};
  counting::contents counted{processes, r.page(), chosen.memory_mib};
  pairs::merged_pages merged{chosen.memory_mib};
  for (std::uint32_t i = 0; i < processes.size(); ++i)
    r.plan(i);
  std::unique_ptr<fingerprint::sampler> sample;
  if (!chosen.fingerprint.empty()) {
    std::uint64_t guest_pages = 0;
    for (const auto &p : processes)
      guest_pages += p->is.guest_bytes / r.page();
    sample = std::make_unique<fingerprint::sampler>(processes.size(), guest_pages);
    sample->count_all(counted.zero_hash.low64);
    counted.sample = sample.get();
  }
  r.read_all([&] {
    auto both = std::make_unique<pages::sinks>();
    both->add(std::make_unique<counting::counter>(counted));
    both->add(std::make_unique<pairs::finder>(merged, r.page(), counted.zero_hash));
    return both;
  });
  const counting::estimate e = counting::tally(counted);
  const std::vector<pairs::pair> shared = pairs::count(counted, merged);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string why = refusal(held);
  bool refused = false;
  for (const auto &p : processes)
    if (p->ended) {
      std::fprintf(stderr, "memhold-ksm-estimate: %s (%d) ended while it was read, left out\n",
                   formats::printable(p->is.name).c_str(), p->is.pid);
      missing = true;
    } else if (p->not_read()) {
      // One never held has no name: named by its PID.
      const std::string who = p->is.name.empty() ? "process" : formats::printable(p->is.name);
      std::fprintf(stderr, "memhold-ksm-estimate: %s (%d) not read, left out: %s\n", who.c_str(),
                   p->is.pid, p->refused ? why.c_str() : vms::words_for(p->is.why_unread).c_str());
      missing = true;
      refused = refused || p->refused;
    } else {
      for (const pages::skipped_area &s : report::skips(*p)) {
        std::fprintf(stderr, "memhold-ksm-estimate: %s (%d): %s not read: %s\n",
                     formats::printable(p->is.name).c_str(), p->is.pid,
                     report::size_text(s.bytes).c_str(), report::skip_words(s).c_str());
        missing = true;
      }
    }
  // Nothing read: no estimate, rather than a saving of nothing.
  if (std::all_of(processes.begin(), processes.end(),
                  [](const auto &p) { return p->ended || p->not_read(); }))
    fail(refused ? may_not_read : nothing_read,
         refused ? "no process could be read: " + why : "every process ended while it was read");
  const report::format as = chosen.json    ? report::format::json
                            : chosen.pairs ? report::format::csv_pairs
                            : chosen.csv   ? report::format::csv
                                           : report::format::text;
  report::write(as, processes, e, price::of(chosen.within_minutes, chosen.max_cpu, e), shared,
                r.page(), seconds, why);
  if (sample) {
    std::fflush(stdout);
    const std::string error = fingerprint::write(
        chosen.fingerprint,
        fingerprint::describe(processes, *sample, r.page(), e.settings.max_page_sharing));
    if (!error.empty())
      fail(not_written, "the fingerprint was not written: " + error);
  }
  return missing ? partial : 0;
}
