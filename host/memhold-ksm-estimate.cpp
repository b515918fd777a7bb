// memhold-ksm-estimate: tells what the kernel's same-page merging would save
// on this host, VM by VM, before it runs, and what keeps it from merging a
// VM's memory. It reads every resident page that the scanner would consider
// (the areas offered to merging) and every resident page of each VM's guest
// memory, offered or not, of each virtual machine or of the processes named,
// hashes each page, and counts each content's copies across them all: k
// copies merge into ceil(k / the kernel's max_page_sharing) pages; the saving
// now counts the pages offered, the saving if all were offered every page
// read. Nothing is written and nothing is paged in, but every page read is
// marked referenced, as any access marks it: the host's reclaim then takes
// the guests' idle memory for memory in use until it ages again. Linux only:
// it reads other processes' memory, which needs the rights to trace them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
// xxHash, built with its fastest code for this CPU (AVX2, AVX-512) picked as
// it runs (host/xxhash/).
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "command_line.hpp"
#include "formats.hpp"
#include "loan.hpp"
#include "readable.hpp"
#include "scanner.hpp"
#include "vms.hpp"

const char *const usage_line =
    "usage: memhold-ksm-estimate [--pid PID]... [--memory MiB] [--within MINUTES]\n"
    "                            [--max-cpu PERCENT] [--json | --csv] [--help]\n"
    "                            [--version]\n";
const char *const ksm = "/sys/kernel/mm/ksm/";

// Exit statuses: each failure has its own.
constexpr int partial = 1;  // a process not there, ended, refused or read in part: the rest counted
constexpr int bad_usage = 2;     // the command line
constexpr int may_not_read = 3;  // the rights that reading needs, or every process refused
constexpr int no_merging = 4;    // this kernel has no same-page merging
constexpr int nothing_read = 5;  // no VMs found, or none of the processes named

// Pages are read and hashed in pieces of this many bytes of address space,
// one piece at a time by each thread.
constexpr std::uint64_t piece_bytes = std::uint64_t{64} << 20;
// One read, at most: its pages are hashed while they are still in the cache.
constexpr std::uint64_t read_bytes = std::uint64_t{1} << 20;
// The benchmark's peer is this program built to read the same pages and hash
// none.
#ifdef MEMHOLD_PLAIN_READ
constexpr bool plain_read = true;
#else
constexpr bool plain_read = false;
#endif

struct options {
  std::vector<int> pids;
  std::uint64_t memory_mib = 256;
  double within_minutes = 30;  // the saving wanted within this time
  std::uint64_t max_cpu = 25;  // and at most this percent of one CPU
  bool json = false, csv = false;
};

// An area not read, lest the read wait on a process: why, and its resident
// bytes (the type of its file system, where that is why).
struct skipped_area {
  readable::skip why;
  std::uint64_t bytes;
  std::string file_system;
};

struct process {
  vms::process is;  // who it is, its memory and what blocks its merging
  // Of the pages offered now: those read, those of zeros, those alike.
  std::uint64_t pages = 0, zero = 0, alike_within = 0, alike_across = 0;
  std::uint64_t zero_all = 0, all = 0;  // of every page read, offered or not
  std::atomic<bool> ended{false};
  // Its memory may not be read (ptrace's rights): left out, and said so.
  std::atomic<bool> refused{false};
  bool mapped = true;  // its mappings were read: its guest memory is known
  std::vector<skipped_area> skipped;
};

// One content seen `count` times, in a row, in one process, in pages offered
// to merging now or not.
struct entry {
  XXH128_hash_t hash;
  std::uint32_t place;  // the process's index times 2, plus 1 if offered
  std::uint32_t count;
  std::uint32_t process() const { return place >> 1; }
  bool offered() const { return (place & 1) != 0; }
};

struct by_hash {
  std::size_t operator()(const XXH128_hash_t &h) const { return h.low64; }
};
struct same_hash {
  bool operator()(const XXH128_hash_t &a, const XXH128_hash_t &b) const {
    return XXH128_isEqual(a, b) != 0;
  }
};

// The contents counted so far. Where they would pass the limit, only the
// contents whose hash falls in one of `buckets` (a power of two) are kept,
// and their counts scaled up: all copies of a content fall together. One
// content can hold much of the saving (a block of one byte, as memhold
// fills); to keep it from deciding the sample, a content seen `heavy_run`
// times in one piece is counted from then on whatever its bucket, and not
// scaled. Which contents those are does not depend on their hashes, so the
// sample of the others stays fair.
constexpr std::uint32_t heavy_run = 64;

struct table {
  std::vector<entry> entries;
  std::uint64_t capacity = 0;
  std::uint64_t buckets = 1;
  std::unordered_set<XXH128_hash_t, by_hash, same_hash> heavy;  // at most capacity / 8
  std::mutex lock;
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
      "and counts the copies of each content. Nothing is written or paged in,\n"
      "but each page read is marked referenced: the host's reclaim then takes\n"
      "the guests' idle memory for memory in use until it ages again.\n"
      "\n"
      "  --pid PID      this process instead of the virtual machines (repeatable)\n"
      "  --memory MiB   most memory for the table of contents (default 256); beyond\n"
      "                 it, a sample of the contents is counted and scaled up\n"
      "  --within MINUTES the setting that reaches the saving within this time\n"
      "                 (default 30; fractions allowed)\n"
      "  --max-cpu PERCENT  the most of one CPU that setting may take (default 25)\n"
      "  --json         print one JSON object\n"
      "  --csv          print a header and a row per process\n"
      "  --help         print this help and exit\n"
      "  --version      print the version and exit\n"
      "\n"
      "Exit status: 0 estimated; 1 a process was not there, ended, or its memory\n"
      "(or a part) could not be read (each named), the others counted;\n"
      "2 bad command line; 3 the rights that reading needs are missing\n"
      "(CAP_SYS_ADMIN, or ptrace's: CAP_SYS_PTRACE, kernel.yama.ptrace_scope), or\n"
      "no process could be read; 4 no same-page merging in this kernel; 5 no\n"
      "virtual machine found, or none of the processes named.\n",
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
       {"--csv", false, [&](auto &, const char *) { chosen.csv = true; }}});
  if (chosen.json && chosen.csv)
    usage_error("--json and --csv exclude each other");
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
  if (access((std::string(ksm) + "run").c_str(), F_OK) != 0)
    fail(no_merging, std::string("this kernel has no same-page merging (") + ksm +
                         " is missing): nothing would be merged");
}

// ---- Which processes, and their memory ------------------------------------

// The processes named, or every VM on the host. Sets `missing` when a named
// process is not there. One whose mappings may not be read is kept, refused.
using process_list = std::vector<std::unique_ptr<process>>;

static bool maps_refused(const vms::process &p) {
  const int maps = vms::open_file(p, "smaps");
  if (maps >= 0)
    close(maps);
  return maps < 0 && (errno == EACCES || errno == EPERM);
}

// A process named as a VM's monitor whose program cannot be seen (no
// CAP_SYS_PTRACE) may be a VM or not: it is not read, named or found by a
// scan alike. Sets `unchecked` when one was left out.
static process_list find_processes(const options &chosen, bool &missing, bool &unchecked) {
  process_list found;
  const std::vector<int> pids = chosen.pids.empty() ? vms::pids() : chosen.pids;
  for (const int pid : pids) {
    if (std::any_of(found.begin(), found.end(), [&](const auto &p) { return p->is.pid == pid; }))
      continue;
    auto p = std::make_unique<process>();
    const bool there = vms::read(pid, p->is);
    p->mapped = there && vms::read_memory(p->is);
    p->refused = there && !p->mapped && maps_refused(p->is);
    if (there && p->is.unchecked) {
      std::fprintf(stderr,
                   "memhold-ksm-estimate: %s (%d) is named as a VM's monitor, but its program "
                   "cannot be seen without CAP_SYS_PTRACE: left out\n",
                   formats::printable(p->is.name).c_str(), pid);
      missing = unchecked = true;
    } else if (!p->mapped && !p->refused) {
      if (!chosen.pids.empty()) {
        std::fprintf(stderr, "memhold-ksm-estimate: no process %d, left out\n", pid);
        missing = true;
      }
    } else if (p->is.vm || !chosen.pids.empty()) {
      found.push_back(std::move(p));
    }
  }
  return found;
}

// ---- Reading and counting ----------------------------------------------------

struct piece {
  std::uint32_t process;
  std::uint64_t start, end;
  bool guest;    // of a VM's guest memory: every present page is read
  bool offered;  // the scanner merges its pages now
};

struct work {
  work(process_list &processes, std::uint64_t page_bytes) : read(processes), page(page_bytes) {}
  process_list &read;
  std::uint64_t page;
  std::vector<piece> pieces;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes_done{0};
  table contents;
  XXH128_hash_t zero_hash{};
  // Where a process maps the kernel's shared zero page (never written) the
  // page takes no memory, and the scanner leaves it alone.
  std::uint64_t zero_pfn = 0, huge_zero_pfn = 0;
};

static bool kept(const table &t, const XXH128_hash_t &h) {
  return (h.high64 & (t.buckets - 1)) == 0 || t.heavy.contains(h);
}

// The order of entries: by content, then by place.
struct by_content {
  bool operator()(const entry &a, const entry &b) const {
    if (a.hash.high64 != b.hash.high64)
      return a.hash.high64 < b.hash.high64;
    if (a.hash.low64 != b.hash.low64)
      return a.hash.low64 < b.hash.low64;
    return a.place < b.place;
  }
};

// Sorts the entries and folds those of one content in one place into one.
static void fold(std::vector<entry> &entries) {
  std::sort(entries.begin(), entries.end(), by_content{});
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (out > 0 && XXH128_isEqual(entries[out - 1].hash, entries[i].hash) &&
        entries[out - 1].place == entries[i].place)
      entries[out - 1].count += entries[i].count;
    else
      entries[out++] = entries[i];
  }
  entries.resize(out);
}

// Adds a piece's contents to the table; folds it when full, and when folding
// frees too little, keeps half as many buckets' contents as before.
static void add(table &t, std::vector<entry> &found) {
  std::lock_guard<std::mutex> held(t.lock);
  for (const entry &e : found) {
    if (e.count >= heavy_run && t.heavy.size() < t.capacity / 8)
      t.heavy.insert(e.hash);
    if (!kept(t, e.hash))
      continue;
    if (t.entries.size() == t.capacity) {
      fold(t.entries);
      for (std::size_t before = 0;
           t.entries.size() > t.capacity / 2 && before != t.entries.size();) {
        before = t.entries.size();
        t.buckets *= 2;
        std::erase_if(t.entries, [&](const entry &old) { return !kept(t, old.hash); });
      }
      if (!kept(t, e.hash) || t.entries.size() == t.capacity)
        continue;
    }
    t.entries.push_back(e);
  }
}

// The page map's entry of each page: bit 63 present, bit 61 a file's page or
// shared, bits 0-54 the page frame (to root). Only present private pages of
// their own are merged; of a guest's memory, every present page would be,
// were it offered.
constexpr std::uint64_t pfn_mask = (std::uint64_t{1} << 55) - 1;

static bool a_files(std::uint64_t entry) {
  return (entry >> 61 & 1) != 0;
}

static bool to_read(const work &w, std::uint64_t entry, bool guest) {
  const std::uint64_t pfn = entry & pfn_mask;
  return (entry >> 63 & 1) != 0 && (guest || !a_files(entry)) &&
         (w.zero_pfn == 0 || pfn != w.zero_pfn) &&
         (w.huge_zero_pfn == 0 || pfn - w.huge_zero_pfn >= 512);
}

// The frame of the page that this process maps at `address`, 0 if none.
static std::uint64_t own_pfn(const volatile unsigned char *address) {
  std::uint64_t entry = 0;
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) /
                                     static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) * 8);
  if (pagemap >= 0 && pread(pagemap, &entry, sizeof entry, at) != sizeof entry)
    entry = 0;
  if (pagemap >= 0)
    close(pagemap);
  return entry >> 63 ? entry & pfn_mask : 0;
}

// Where reading memory never written maps the kernel's shared zero page
// (most kernels do; some give each such page its own frame, a page like any
// other), the frame that two such reads share; then the same for the huge
// zero page, in an area that takes huge pages.
static std::uint64_t shared_frame(std::size_t step, bool huge) {
  const std::size_t aligned_to = std::size_t{2} << 20;
  void *area = mmap(nullptr, 2 * step + aligned_to, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    return 0;
  auto *at = reinterpret_cast<volatile unsigned char *>(
      (reinterpret_cast<std::uintptr_t>(area) + aligned_to - 1) & ~(aligned_to - 1));
  auto *start = const_cast<unsigned char *>(at);
  madvise(start, 2 * step, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  (void)at[0];
  (void)at[step];
  const std::uint64_t first = own_pfn(at), second = own_pfn(at + step);
  munmap(area, 2 * step + aligned_to);
  return first != 0 && first == second ? first : 0;
}

static void find_zero_pages(work &w) {
  w.zero_pfn = shared_frame(w.page, false);
  w.huge_zero_pfn = shared_frame(std::size_t{2} << 20, true);
}

// Reads the runs from the process's memory file, one after the other, into
// `into`, up to the first page that cannot be read (its area unmapped
// meanwhile): the bytes read, or -1 with errno set where none could be.
// The memory file, not process_vm_readv: that call pins each page it reads,
// and the kernel copies a merged page that a pin reads, so that reading
// would unmerge the very pages it counts. A read of the memory file takes a
// reference to the page only, and leaves it merged.
static ssize_t read_runs(int mem, const iovec *runs, std::size_t count, unsigned char *into) {
  ssize_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(runs[i].iov_base));
    const iovec local{into + total, runs[i].iov_len};
    // preadv, which the page map's reads do not use: a tracer can tell them apart.
    const ssize_t got = preadv(mem, &local, 1, at);
    if (got < 0)
      return total > 0 ? total : -1;
    total += got;
    if (static_cast<std::size_t>(got) < runs[i].iov_len)
      break;
  }
  return total;
}

// A read of many runs stops at the first page that cannot be read: the
// rest, from page `from`, is read page by page, so that only the pages that
// cannot be read are left out. Marks each page read.
static void read_rest(const work &w, process &p, int mem, const std::vector<iovec> &runs,
                      std::uint64_t from, unsigned char *into, std::vector<std::uint8_t> &done) {
  std::uint64_t k = 0;
  for (const iovec &run : runs)
    for (std::uint64_t at = 0; at < run.iov_len; at += w.page, ++k) {
      if (k < from || p.ended || p.refused)
        continue;
      const iovec page{static_cast<char *>(run.iov_base) + at, w.page};
      const ssize_t got = read_runs(mem, &page, 1, into + k * w.page);
      done[k] = got == static_cast<ssize_t>(w.page);
      if (got < 0 && (errno == EPERM || errno == EACCES))
        p.refused = true;
    }
}

// Reads one piece: the page map first, then the present pages in runs.
static void read_piece(work &w, const piece &at, std::vector<std::uint64_t> &map,
                       std::vector<unsigned char> &buffer, std::vector<iovec> &runs,
                       std::vector<std::uint8_t> &offered, std::vector<std::uint8_t> &done,
                       std::vector<entry> &found) {
  process &p = *w.read[at.process];
  if (p.ended || p.refused)
    return;
  const std::uint64_t pages = (at.end - at.start) / w.page;
  map.assign(pages, 0);
  const int pagemap = vms::open_file(p.is, "pagemap");
  const bool refused = pagemap < 0 && (errno == EACCES || errno == EPERM);
  const auto map_bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
  const bool mapped =
      pagemap >= 0 && pread(pagemap, map.data(), static_cast<std::size_t>(map_bytes),
                            static_cast<off_t>(at.start / w.page * 8)) == map_bytes;
  if (pagemap >= 0)
    close(pagemap);
  if (!mapped) {
    (refused ? p.refused : p.ended) = true;
    return;
  }
  // Opened as the page map is: with ptrace's rights to the process.
  const int mem = vms::open_file(p.is, "mem");
  if (mem < 0) {
    (errno == EACCES || errno == EPERM ? p.refused : p.ended) = true;
    return;
  }
  found.clear();
  const std::uint64_t per_read = read_bytes / w.page;
  std::uint64_t zero = 0, zero_all = 0, counted = 0, all = 0;
  for (std::uint64_t first = 0; first < pages && !p.ended && !p.refused;) {
    // Up to `per_read` present pages, in as many runs as they lie.
    runs.clear();
    offered.clear();
    std::uint64_t taken = 0, i = first;
    for (; i < pages && taken < per_read && runs.size() < IOV_MAX; ++i) {
      if (!to_read(w, map[i], at.guest))
        continue;
      // A file's page in an area offered is the file's until written.
      offered.push_back(at.offered && !a_files(map[i]));
      auto *address = reinterpret_cast<void *>(at.start + i * w.page);
      if (!runs.empty() &&
          static_cast<char *>(runs.back().iov_base) + runs.back().iov_len == address)
        runs.back().iov_len += w.page;
      else
        runs.push_back({address, w.page});
      ++taken;
    }
    first = i;
    if (taken == 0)
      continue;
    const ssize_t got = read_runs(mem, runs.data(), runs.size(), buffer.data());
    // Refused: ptrace's rights to it are missing.
    if (got < 0 && (errno == EPERM || errno == EACCES)) {
      p.refused = true;
      break;
    }
    const std::uint64_t whole = got > 0 ? static_cast<std::uint64_t>(got) / w.page : 0;
    done.assign(taken, 0);
    for (std::uint64_t k = 0; k < whole; ++k)
      done[k] = 1;
    if (whole < taken)
      read_rest(w, p, mem, runs, whole, buffer.data(), done);
    // Read by its PID: the pages are this process's only if it still runs.
    if (vms::ended(p.is)) {
      p.ended = true;
      break;
    }
    for (std::uint64_t k = 0; k < taken; ++k) {
      if (!done[k])
        continue;
      ++all;
      counted += offered[k];
      if (plain_read)
        continue;
      const XXH128_hash_t h = XXH3_128bits(buffer.data() + k * w.page, w.page);
      if (XXH128_isEqual(h, w.zero_hash)) {
        ++zero_all;
        zero += offered[k];
      } else if (!found.empty() && XXH128_isEqual(found.back().hash, h) &&
                 found.back().offered() == (offered[k] != 0)) {
        ++found.back().count;
      } else {
        found.push_back({h, at.process << 1 | offered[k], 1});
      }
    }
  }
  close(mem);
  {
    std::lock_guard<std::mutex> held(w.contents.lock);
    p.pages += counted;
    p.zero += zero;
    p.zero_all += zero_all;
    p.all += all;
  }
  fold(found);
  add(w.contents, found);
}

// The pieces of one process to read: the present pages of the areas offered
// to merging, and of every guest's memory but a confidential guest's, which
// is encrypted with its own key. An area with nothing resident is passed
// over (hugetlbfs's pages count apart from Rss), and one where a read could
// wait on a process is not read, and said so. Present pages are found
// without looking at those absent: a process's claim of terabytes of address
// space costs nothing. Where the kernel lacks the means, the page map is
// walked, at most for 512 entries a resident page (4 KiB of map for the
// 4 KiB page) and 1 GiB of address space more.
constexpr std::uint64_t walked_a_page = 512, walked_more = 262144;

static void plan(work &w, std::uint32_t index) {
  process &p = *w.read[index];
  if (p.ended || p.refused || !p.mapped)
    return;
  const int pagemap = vms::open_file(p.is, "pagemap");
  if (pagemap < 0) {
    (errno == EACCES || errno == EPERM ? p.refused : p.ended) = true;
    return;
  }
  std::optional<readable::file_systems> seen;
  std::vector<readable::run> runs;
  for (const vms::area &a : p.is.areas) {
    const std::uint64_t resident = a.resident + a.hugetlb;
    if (!(a.has("mg") || a.guest) || (a.guest && p.is.confidential) || resident == 0)
      continue;
    if (!seen)
      seen.emplace(p.is);
    readable::skip why{};
    std::string type;
    if (!readable::may_read(a, *seen, why, type)) {
      p.skipped.push_back({why, resident, type});
      continue;
    }
    bool cut = false;
    if (!readable::present(pagemap, a.start, a.end, w.page,
                           resident / w.page * walked_a_page + walked_more, runs, cut)) {
      p.ended = true;
      break;
    }
    std::uint64_t found = 0;
    const bool offered = a.has("mg") && !(a.guest && p.is.pinned);
    // Runs near each other share a piece, of at most piece_bytes of address
    // space.
    std::size_t open = SIZE_MAX;
    for (const readable::run &r : runs) {
      found += r.end - r.start;
      for (std::uint64_t at = r.start; at < r.end;) {
        if (open == SIZE_MAX || at - w.pieces[open].start >= piece_bytes) {
          w.pieces.push_back({index, at, at, a.guest, offered});
          open = w.pieces.size() - 1;
        }
        at = w.pieces[open].end = std::min(r.end, w.pieces[open].start + piece_bytes);
      }
    }
    if (cut)
      p.skipped.push_back({readable::skip::sparse, resident - std::min(resident, found), ""});
  }
  close(pagemap);
}

static void reader(work &w) {
  std::vector<std::uint64_t> map;
  std::vector<unsigned char> buffer(read_bytes);
  std::vector<iovec> runs;
  std::vector<std::uint8_t> offered, done;
  std::vector<entry> found;
  for (std::size_t i; (i = w.next++) < w.pieces.size();) {
    read_piece(w, w.pieces[i], map, buffer, runs, offered, done, found);
    w.bytes_done += w.pieces[i].end - w.pieces[i].start;
  }
}

static std::uint64_t allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
}

// Reads every piece on one thread per allowed CPU; on a terminal, a line
// that says how far it is.
static void read_all(work &w) {
  std::uint64_t total = 0;
  for (const piece &at : w.pieces)
    total += at.end - at.start;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 1; t < allowed_cpus(); ++t)
    threads.emplace_back(reader, std::ref(w));
  std::thread progress;
  std::atomic<bool> done{false};
  if (isatty(2) != 0) {
    progress = std::thread([&] {
      while (!done) {
        std::fprintf(
            stderr, "\rmemhold-ksm-estimate: reading, %3.0f%% of %" PRIu64 " MiB mapped",
            total ? 100.0 * static_cast<double>(w.bytes_done) / static_cast<double>(total) : 100.0,
            total >> 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::fprintf(stderr, "\r\033[K");
    });
  }
  reader(w);
  for (std::thread &t : threads)
    t.join();
  done = true;
  if (progress.joinable())
    progress.join();
}

// ---- The estimate ------------------------------------------------------------

struct estimate {
  std::uint64_t pages = 0, zero = 0, distinct = 0, saved = 0, buckets = 1;
  // Sampled, the saving lies between these for sure (the contents left out
  // saving nothing, or all but nothing), and within `error` of `saved` but
  // for a chance of 3 in 1000 when no one content saves a large part of it.
  std::uint64_t least = 0, most = 0;
  double error = 0;
  scanner::settings settings;
  std::uint64_t max_sharing = 0, to_scan = 0, sleep_ms = 0;
  double scan_seconds = 0;
  // Were every guest's memory offered: all pages read count.
  std::uint64_t pages_if_offered = 0, saved_if_offered = 0;
  bool running = false, ksmtuned = false;
};

// Copies of one content, k in all, merge into ceil(k / max_page_sharing)
// pages, as the kernel chains them. Zero pages go to the kernel's own zero
// page instead where use_zero_pages is set.
static std::uint64_t saving(std::uint64_t k, std::uint64_t max_sharing) {
  return k == 0 ? 0 : k - (k + max_sharing - 1) / max_sharing;
}

static estimate tally(work &w) {
  estimate e;
  table &t = w.contents;
  fold(t.entries);
  std::erase_if(t.entries, [&](const entry &x) {
    return w.read[x.process()]->ended || w.read[x.process()]->refused;
  });
  e.buckets = t.buckets;
  e.settings = scanner::read_settings();
  e.max_sharing = e.settings.max_page_sharing.value_or(UINT64_MAX);
  double squares = 0;
  std::uint64_t counted_pages = 0, counted_saving = 0, heavy_saving = 0, sampled_saving = 0;
  std::uint64_t heavy_if = 0, sampled_if = 0;
  std::uint64_t zero = 0, zero_all = 0;
  for (std::size_t first = 0, last; first < t.entries.size(); first = last) {
    // Copies offered now, and copies in all.
    std::uint64_t k = 0, all = 0;
    for (last = first;
         last < t.entries.size() && XXH128_isEqual(t.entries[last].hash, t.entries[first].hash);
         ++last) {
      k += t.entries[last].offered() ? t.entries[last].count : 0;
      all += t.entries[last].count;
    }
    const bool heavy = t.heavy.contains(t.entries[first].hash);
    const std::uint64_t weight = heavy ? 1 : t.buckets;
    (heavy ? heavy_if : sampled_if) += saving(all, e.max_sharing);
    if (k == 0)
      continue;
    for (std::size_t i = first; i < last; ++i) {
      if (!t.entries[i].offered())
        continue;
      process &p = *w.read[t.entries[i].process()];
      if (t.entries[i].count >= 2)
        p.alike_within += t.entries[i].count * weight;
      else if (k > 1)
        p.alike_across += weight;
    }
    const std::uint64_t s = saving(k, e.max_sharing);
    counted_pages += k;
    counted_saving += s;
    (heavy ? heavy_saving : sampled_saving) += s;
    if (!heavy)
      squares += static_cast<double>(s) * static_cast<double>(s);
    e.distinct += weight;
  }
  for (const auto &p : w.read)
    if (!p->ended && !p->refused) {
      e.pages += p->pages;
      e.pages_if_offered += p->all;
      zero += p->zero;
      zero_all += p->zero_all;
    }
  // Zero pages are counted whatever the buckets.
  const bool zero_page = e.settings.use_zero_pages == 1u;
  const std::uint64_t zero_saving = zero_page ? zero : saving(zero, e.max_sharing);
  e.saved_if_offered =
      (zero_page ? zero_all : saving(zero_all, e.max_sharing)) + heavy_if + sampled_if * t.buckets;
  e.distinct += zero > 0;
  e.zero = zero;
  // Each page left out could have saved one page at most.
  e.least = zero_saving + counted_saving;
  e.most = e.least + (e.pages - zero - counted_pages);
  e.saved = std::clamp(zero_saving + heavy_saving + sampled_saving * t.buckets, e.least, e.most);
  // A content is kept with chance 1 / buckets: the scaled sum's variance is
  // (buckets - 1) times the sum of the squared savings, which the sample
  // estimates times buckets.
  const double scale = static_cast<double>(t.buckets);
  e.error = 3 * std::sqrt((scale - 1) * scale * squares);
  e.to_scan = std::max<std::uint64_t>(e.settings.pages_to_scan.value_or(100), 1);
  e.sleep_ms = e.settings.sleep_millisecs.value_or(20);
  e.scan_seconds = static_cast<double>((e.pages + e.to_scan - 1) / e.to_scan * e.sleep_ms) / 1000;
  e.running = e.settings.run == 1u;
  e.ksmtuned = vms::ksmtuned_running();
  return e;
}

// ---- What merging costs ---------------------------------------------------------

// The scanner's model: every sleep_millisecs (s, as the kernel times it) it
// wakes and looks at pages_to_scan (p) pages, each for c seconds of CPU,
// each wake for w more; of the N pages offered, a full scan takes
// ceil(N/p) wakes. A page merges at the scanner's second look at it
// unchanged: the saving is predicted after two full scans, by which time it
// has seen every page twice and merged the M pages that the saving frees,
// each for m seconds more. The time is the sleeps and the CPU work. (Copies
// of one content on both sides of where it stands may wait for a third
// scan: the first copy waits for its match in a tree that is emptied at the
// end of each full scan.)
constexpr double scans_to_merge = 2;

struct cost {
  // The CPU time a look, and what it rests on: the scanner's history since
  // boot, or a measurement of `measured` seconds; empty, and why, if unknown.
  std::optional<double> per_page;
  std::string source, unknown;
  double cpu = 0, measured = 0;
  std::optional<std::uint64_t> wakes;  // those counted in it
  double per_wake = 0, per_merge = 0;
  double sleep = 0;  // sleep_millisecs as the kernel times it, in seconds
  std::uint64_t pages = 0;
  double within = 0, ceiling = 0;  // the time asked, in seconds; the share allowed
  // Today's settings, and those recommended: each set's pages_to_scan, the
  // time until the saving, and the share of one CPU. No setting reaches the
  // saving in time where the CPU's work alone takes longer.
  std::optional<std::uint64_t> recommended, at_ceiling;
  bool ceiling_unreachable = false;  // each wake alone passes the ceiling
  double today_seconds = 0, today_share = 0, saving_cpu = 0, least_seconds = 0;
  double recommended_seconds = 0, recommended_share = 0, ceiling_seconds = 0, ceiling_share = 0;
  double today_steady = 0, steady = 0;  // the share once merged
  // The advisor's terms: full-scan time wanted, and whether the
  // pages_to_scan needed lies within its bounds (-1 below, 1 above).
  bool advisor = false;
  std::uint64_t advisor_target = 0;
  int advisor_bound = 0;
  double advisor_first_scan = 0;
};

// While the scanner runs and its history is too short: two readings, until
// they span enough pages or ten seconds have passed.
static void measure(cost &c) {
  const scanner::price first = scanner::read_price();
  for (int tenths = 0; tenths < 100 && !c.per_page; ++tenths) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const scanner::price now = scanner::read_price();
    c.per_page = scanner::look_cost(now, &first);
    if (c.per_page) {
      c.measured = now.at - first.at;
      c.cpu = *now.cpu_seconds - *first.cpu_seconds;
      c.pages = *now.pages_scanned - *first.pages_scanned;
      if (now.wakes && first.wakes)
        c.wakes = *now.wakes - *first.wakes;
    }
  }
}

// The model at one pages_to_scan: the CPU of the saving, its time, and the
// share of one CPU meanwhile and once merged.
struct at_setting {
  double cpu, seconds, share, steady;
};

static at_setting model(const cost &c, double n, double merged, double p) {
  const double k = *c.per_page, wakes = std::ceil(n / p);
  const double cpu = scans_to_merge * (n * k + wakes * c.per_wake) + merged * c.per_merge;
  const double seconds = scans_to_merge * wakes * c.sleep + cpu;
  // Once merged, each full scan looks at the merged pages, at a fraction of
  // a look, and at those that did not merge; it wakes at least once.
  const double looks = k * (n - merged + merged * scanner::merged_look_in_looks);
  const double scan_wakes = std::max(wakes, 1.0);
  const double scan_cpu = looks + scan_wakes * c.per_wake;
  return {cpu, seconds, seconds > 0 ? cpu / seconds : 0,
          scan_cpu / (scan_wakes * c.sleep + scan_cpu)};
}

constexpr std::uint64_t most_pages_to_scan = 4294967295;

// The least pages_to_scan for which `fits` holds, where it holds for all
// above it; empty if it holds for none.
template <class Fits>
static std::optional<std::uint64_t> least(Fits fits) {
  if (!fits(most_pages_to_scan))
    return std::nullopt;
  std::uint64_t low = 1, high = most_pages_to_scan;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (fits(middle))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

static cost price_of(const options &chosen, const estimate &e) {
  cost c;
  c.within = chosen.within_minutes * 60;
  c.ceiling = static_cast<double>(chosen.max_cpu) / 100;
  c.sleep = scanner::sleep_seconds(e.sleep_ms);
  const scanner::price now = scanner::read_price();
  c.per_page = scanner::look_cost(now);
  if (c.per_page) {
    c.source = "history";
    c.cpu = *now.cpu_seconds;
    c.pages = *now.pages_scanned;
    c.wakes = now.wakes;
  } else if (!now.cpu_seconds) {
    c.unknown = "the CPU time of the kernel's ksmd thread cannot be read";
  } else if (e.running) {
    measure(c);
    if (c.per_page)
      c.source = "measured";
    else
      c.unknown =
          "the scanner looked at too few pages since boot and in 10 s of measuring; "
          "let it run longer, or raise pages_to_scan, and estimate again";
  } else {
    c.unknown =
        "the scanner looked at too few pages since boot and is stopped; start it "
        "(echo 1 >" +
        std::string(ksm) + "run) for a minute and estimate again";
  }
  if (!c.per_page)
    return c;
  const double k = *c.per_page, n = static_cast<double>(e.pages);
  const double merged = static_cast<double>(e.saved);
  c.per_wake = scanner::wake_in_looks * k;
  c.per_merge = scanner::merge_in_looks * k;
  const auto at = [&](std::uint64_t p) { return model(c, n, merged, static_cast<double>(p)); };
  const at_setting today = at(e.to_scan);
  c.today_seconds = today.seconds;
  c.today_share = today.share;
  c.saving_cpu = today.cpu;
  c.today_steady = today.steady;
  c.least_seconds = at(most_pages_to_scan).seconds;
  // The least pages_to_scan whose saving comes in the time asked: the time
  // only shortens as it grows. Without sleep, the scanner takes a whole CPU
  // whatever it is.
  c.recommended = least([&](std::uint64_t p) { return at(p).seconds <= c.within; });
  if (c.recommended) {
    const at_setting chosen_one = at(*c.recommended);
    c.recommended_seconds = chosen_one.seconds;
    c.recommended_share = chosen_one.share;
    c.steady = chosen_one.steady;
  }
  // Past the ceiling (or past any setting): the most pages_to_scan within
  // it, the share only growing with it; of those that wake as often, the
  // least. Where a wake alone passes it, none.
  if ((!c.recommended || c.recommended_share > c.ceiling) && c.sleep > 0 && c.ceiling < 1) {
    const auto over = least([&](std::uint64_t p) { return at(p).share > c.ceiling; });
    c.ceiling_unreachable = over == 1u;
    if (!c.ceiling_unreachable) {
      const double top = over ? static_cast<double>(*over - 1) : most_pages_to_scan;
      c.at_ceiling = n > 0 ? static_cast<std::uint64_t>(std::ceil(n / std::ceil(n / top))) : 1;
      const at_setting top_one = at(*c.at_ceiling);
      c.ceiling_seconds = top_one.seconds;
      c.ceiling_share = top_one.share;
      c.steady = top_one.steady;
    }
  }
  // The advisor aims at a full-scan time, in whole seconds, within its CPU
  // share, between its bounds of pages_to_scan; it starts at its least and
  // sets pages_to_scan anew after each full scan.
  const scanner::settings &set = e.settings;
  c.advisor =
      !set.advisor_mode.empty() && set.advisor_min_pages_to_scan && set.advisor_max_pages_to_scan;
  if (c.advisor) {
    c.advisor_target =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(c.within / scans_to_merge), 1);
    const std::optional<std::uint64_t> wanted = c.at_ceiling ? c.at_ceiling : c.recommended;
    if (wanted)
      c.advisor_bound = *wanted < *set.advisor_min_pages_to_scan   ? -1
                        : *wanted > *set.advisor_max_pages_to_scan ? 1
                                                                   : 0;
    // Its first full scan merges nothing yet.
    const double p =
        static_cast<double>(std::max<std::uint64_t>(*set.advisor_min_pages_to_scan, 1));
    c.advisor_first_scan = std::ceil(n / p) * (c.sleep + c.per_wake) + n * k;
  }
  return c;
}

// ---- The report --------------------------------------------------------------

static std::string mib_text(std::uint64_t pages, std::uint64_t page) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(pages * page) / 1048576);
  return text;
}

// `text` in lines of at most 80 columns, the first indented by `first`, the
// others by `rest` spaces.
static std::string wrapped(const std::string &text, std::size_t first, std::size_t rest) {
  std::string out, line(first, ' ');
  bool empty = true;  // no word on the line yet
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!empty && line.size() + 1 + word.size() > 80) {
      out += line + "\n";
      line = std::string(rest, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  return out + line + "\n";
}

// A process's areas not read, by reason and file system, in the order met,
// their bytes summed; at most a few file systems named, the rest as "...".
constexpr std::size_t most_file_systems_named = 4;

static std::vector<skipped_area> skips(const process &p) {
  std::vector<skipped_area> out;
  std::size_t named = 0;
  for (const skipped_area &s : p.skipped) {
    std::string type = s.file_system.substr(0, 64);
    auto same = std::find_if(out.begin(), out.end(), [&](const skipped_area &o) {
      return o.why == s.why && o.file_system == type;
    });
    if (same == out.end() && s.why == readable::skip::file_system &&
        ++named > most_file_systems_named) {
      type = "...";
      same = std::find_if(out.begin(), out.end(), [&](const skipped_area &o) {
        return o.why == s.why && o.file_system == type;
      });
    }
    if (same == out.end())
      out.push_back({s.why, s.bytes, type});
    else
      same->bytes += s.bytes;
  }
  return out;
}

// Bytes as MiB, or KiB below one MiB.
static std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1048576)
    std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes >> 10);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576);
  return text;
}

static std::string skip_words(const skipped_area &s) {
  switch (s.why) {
    case readable::skip::file_system:
      return s.file_system.empty()
                 ? "a file on a file system not found among its mounts"
                 : "a file on " + formats::printable(s.file_system) +
                       ", not a local file system: a read may wait on the process or server "
                       "that serves it";
    case readable::skip::userfaultfd:
      return "registered with userfaultfd: a read may wait on its handler";
    case readable::skip::sparse:
      return "not found in the part of its page map walked (this kernel has no PAGEMAP_SCAN)";
  }
  return "";
}

static std::string skipped_json(const process &p) {
  std::string out = "\"skipped\": [";
  const std::vector<skipped_area> all = skips(p);
  for (std::size_t i = 0; i < all.size(); ++i)
    out += std::string(i ? ", " : "") + "{\"reason\": \"" + readable::name_of(all[i].why) +
           "\", \"file_system\": " +
           (all[i].why == readable::skip::file_system && !all[i].file_system.empty()
                ? formats::json_string(all[i].file_system)
                : "null") +
           ", \"bytes\": " + std::to_string(all[i].bytes) + "}";
  return out + "]";
}

// The bytes not read, and the reasons: "file_system fuse.bindfs; userfaultfd".
static std::string skipped_csv(const process &p) {
  if (p.refused)
    return ",";
  std::uint64_t bytes = 0;
  std::string reasons;
  for (const skipped_area &s : skips(p)) {
    bytes += s.bytes;
    reasons += (reasons.empty() ? "" : "; ") + std::string(readable::name_of(s.why)) +
               (s.file_system.empty() ? "" : " " + s.file_system);
  }
  return std::to_string(bytes) + "," + formats::csv_field(reasons);
}

// A process's counts; null, and why, where its memory could not be read.
static std::string counts_json(const process &p, const std::string &why) {
  if (p.refused)
    return "\"not_read\": " + formats::json_string(why) +
           ", \"pages\": null, \"zero_pages\": null, \"alike_within\": null, \"alike_across\": "
           "null";
  return "\"not_read\": null, \"pages\": " + std::to_string(p.pages) +
         ", \"zero_pages\": " + std::to_string(p.zero) +
         ", \"alike_within\": " + std::to_string(p.alike_within) +
         ", \"alike_across\": " + std::to_string(p.alike_across);
}

static std::string counts_csv(const process &p) {
  if (p.refused)
    return ",,,";
  return std::to_string(p.pages) + "," + std::to_string(p.zero) + "," +
         std::to_string(p.alike_within) + "," + std::to_string(p.alike_across);
}

// Its guest memory's fields, empty where its mappings could not be read.
static std::string memory_csv(const process &p) {
  const std::string header = vms::csv_memory_header();
  return p.mapped ? vms::csv_memory(p.is)
                  : std::string(static_cast<std::size_t>(std::ranges::count(header, ',')), ',');
}

static std::string bytes_json(const process &p) {
  if (!p.is.vm || !p.mapped)
    return "\"guest_bytes\": null, \"offered_bytes\": null, \"blocked\": []";
  std::string out = "\"guest_bytes\": " + std::to_string(p.is.guest_bytes) +
                    ", \"offered_bytes\": " + std::to_string(p.is.offered_bytes) +
                    ", \"blocked\": [";
  for (std::size_t i = 0; i < p.is.blocked.size(); ++i)
    out += std::string(i ? ", " : "") + "{\"reason\": \"" + vms::name_of(p.is.blocked[i].why) +
           "\", \"bytes\": " + std::to_string(p.is.blocked[i].bytes) +
           ", \"cure\": " + formats::json_string(p.is.blocked[i].cure) + "}";
  return out + "]";
}

// A figure, or null where it is unknown.
static std::string figure(bool known, double value) {
  if (!known)
    return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

static std::string count_or_null(const std::optional<std::uint64_t> &value) {
  return value ? std::to_string(*value) : "null";
}

static std::string cost_json(const estimate &e, const cost &c) {
  const bool known = c.per_page.has_value();
  const bool recommended = c.recommended.has_value(), ceiling = c.at_ceiling.has_value();
  const bool advisor = c.advisor && known;
  return "\"pages_to_scan\": " + std::to_string(e.to_scan) +
         ", \"sleep_millisecs\": " + std::to_string(e.sleep_ms) +
         ", \"sleep_seconds\": " + figure(true, c.sleep) +
         ", \"cost_per_page_seconds\": " + figure(known, c.per_page.value_or(0)) +
         ", \"cost_source\": " + (known ? "\"" + c.source + "\"" : "null") +
         ", \"cost_cpu_seconds\": " + figure(known, c.cpu) +
         ", \"cost_pages\": " + (known ? std::to_string(c.pages) : "null") +
         ", \"cost_wakes\": " + (known ? count_or_null(c.wakes) : "null") +
         ", \"wake_cost_seconds\": " + figure(known, c.per_wake) +
         ", \"merge_cost_seconds\": " + figure(known, c.per_merge) +
         ", \"cost_measured_seconds\": " + figure(c.source == "measured", c.measured) +
         ", \"cost_unknown\": " + (known ? "null" : formats::json_string(c.unknown)) +
         ", \"saving_seconds\": " + figure(known, c.today_seconds) +
         ", \"saving_cpu_seconds\": " + figure(known, c.saving_cpu) +
         ", \"cpu_share\": " + figure(known, c.today_share) +
         ", \"within_seconds\": " + figure(true, c.within) +
         ", \"max_cpu_share\": " + figure(true, c.ceiling) +
         ", \"recommended_pages_to_scan\": " + count_or_null(c.recommended) +
         ", \"recommended_saving_seconds\": " + figure(recommended, c.recommended_seconds) +
         ", \"recommended_cpu_share\": " + figure(recommended, c.recommended_share) +
         ", \"ceiling_pages_to_scan\": " + count_or_null(c.at_ceiling) +
         ", \"ceiling_saving_seconds\": " + figure(ceiling, c.ceiling_seconds) +
         ", \"ceiling_cpu_share\": " + figure(ceiling, c.ceiling_share) +
         ", \"steady_cpu_share\": " + figure(known, c.today_steady) +
         ", \"recommended_steady_cpu_share\": " + figure(recommended || ceiling, c.steady) +
         ", \"advisor_target_scan_time\": " +
         figure(advisor, static_cast<double>(c.advisor_target)) +
         ", \"advisor_max_cpu\": " + figure(advisor, c.ceiling * 100) +
         ", \"advisor_within_bounds\": " +
         (advisor && (recommended || ceiling) ? (c.advisor_bound == 0 ? "true" : "false")
                                              : "null") +
         ", \"advisor_first_scan_seconds\": " + figure(advisor, c.advisor_first_scan) +
         ", \"smart_scan\": " +
         (e.settings.smart_scan ? (*e.settings.smart_scan ? "true" : "false") : "null");
}

static std::string duration(double seconds) {
  char text[32];
  if (seconds < 120)
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  else if (seconds < 7200)
    std::snprintf(text, sizeof text, "%.1f min", seconds / 60);
  else
    std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
  return text;
}

static std::string percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2g%% of one CPU", share * 100);
  return text;
}

// What the saving costs: what is measured, then what is predicted from it.
static void cost_text(const estimate &e, const cost &c) {
  std::printf("\nwhat merging costs (predicted from the scanner's model and its cost a page):\n");
  if (!c.per_page) {
    std::printf("%s", wrapped("cost a page: unknown: " + c.unknown, 2, 4).c_str());
    return;
  }
  char text[400];
  const std::string wakes =
      c.wakes ? " and " + std::to_string(*c.wakes) + " wakes" : " (its wakes not counted)";
  if (c.source == "history")
    std::snprintf(text, sizeof text,
                  "cost a page: %.3g s of CPU, from this host's history: %.1f s of CPU for %" PRIu64
                  " pages%s (all its scans since boot)",
                  *c.per_page, c.cpu, c.pages, wakes.c_str());
  else
    std::snprintf(text, sizeof text,
                  "cost a page: %.3g s of CPU, measured over %.1f s: %.2f s of CPU for %" PRIu64
                  " pages%s",
                  *c.per_page, c.measured, c.cpu, c.pages, wakes.c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  std::snprintf(text, sizeof text,
                "a wake: %.3g s of CPU, a merge: %.3g s more (%.0f and %.1f pages' worth, "
                "as measured on QEMU guests under its emulator)",
                c.per_wake, c.per_merge, scanner::wake_in_looks, scanner::merge_in_looks);
  std::printf("%s", wrapped(text, 2, 4).c_str());
  std::snprintf(text, sizeof text,
                "today (pages_to_scan %" PRIu64 ", sleep_millisecs %" PRIu64
                ", slept as %.0f ms): the saving in %s, two full scans%s, for %.1f s of CPU, at %s",
                e.to_scan, e.sleep_ms, c.sleep * 1000, duration(c.today_seconds).c_str(),
                e.running ? "" : " once it runs", c.saving_cpu, percent(c.today_share).c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  const std::string within = duration(c.within);
  if (c.recommended)
    std::snprintf(text, sizeof text,
                  "within %s at the least CPU: pages_to_scan %" PRIu64
                  " (sleep_millisecs as it is): %s, at %s",
                  within.c_str(), *c.recommended, duration(c.recommended_seconds).c_str(),
                  percent(c.recommended_share).c_str());
  else
    std::snprintf(text, sizeof text,
                  "within %s: no setting; at the most pages_to_scan the saving takes %s",
                  within.c_str(), duration(c.least_seconds).c_str());
  std::printf("%s", wrapped(text, 2, 4).c_str());
  if (c.at_ceiling) {
    std::snprintf(text, sizeof text,
                  "%s the ceiling of %s: at pages_to_scan %" PRIu64 " instead, the saving in %s",
                  c.recommended ? "that passes" : "at", percent(c.ceiling).c_str(), *c.at_ceiling,
                  duration(c.ceiling_seconds).c_str());
    std::printf("%s", wrapped(text, 2, 4).c_str());
  } else if (c.ceiling_unreachable) {
    std::snprintf(text, sizeof text,
                  "no pages_to_scan stays within the ceiling of %s at sleep_millisecs %" PRIu64
                  ": each wake alone takes more; raise sleep_millisecs",
                  percent(c.ceiling).c_str(), e.sleep_ms);
    std::printf("%s", wrapped(text, 2, 4).c_str());
  }
  if (c.advisor) {
    std::snprintf(text, sizeof text,
                  "in the kernel advisor's terms: advisor_mode scan-time, "
                  "advisor_target_scan_time %" PRIu64
                  ", advisor_max_cpu %.0f; it starts at "
                  "advisor_min_pages_to_scan %" PRIu64
                  " (a first full scan of %s) and sets "
                  "pages_to_scan anew after each full scan",
                  c.advisor_target, c.ceiling * 100, *e.settings.advisor_min_pages_to_scan,
                  duration(c.advisor_first_scan).c_str());
    std::printf("%s", wrapped(text, 2, 4).c_str());
    const std::uint64_t wanted = c.at_ceiling ? *c.at_ceiling : c.recommended.value_or(0);
    if (c.advisor_bound != 0) {
      std::snprintf(text, sizeof text,
                    "pages_to_scan %" PRIu64 " is %s its bound, advisor_%s_pages_to_scan %" PRIu64
                    ": it scans %s than needed",
                    wanted, c.advisor_bound < 0 ? "below" : "above",
                    c.advisor_bound < 0 ? "min" : "max",
                    c.advisor_bound < 0 ? *e.settings.advisor_min_pages_to_scan
                                        : *e.settings.advisor_max_pages_to_scan,
                    c.advisor_bound < 0 ? "faster, at more CPU," : "slower");
      std::printf("%s", wrapped(text, 4, 6).c_str());
    }
  }
  std::snprintf(text, sizeof text,
                "once merged, the scanner goes on looking at every offered page: %s today%s%s",
                percent(c.today_steady).c_str(),
                c.recommended || c.at_ceiling
                    ? (", " + percent(c.steady) + " at the setting above").c_str()
                    : "",
                e.settings.smart_scan.value_or(0) == 1
                    ? " (less with smart_scan, on here: it skips pages that did not merge)"
                    : "");
  std::printf("%s", wrapped(text, 2, 4).c_str());
  std::printf("%s",
              wrapped("measured: the pages, the cost a page and the wakes; predicted: the "
                      "rest, with a wake and a merge priced in pages. Two "
                      "full scans see every page twice; copies met on both sides of where the "
                      "scanner stands may wait for a third. Pages that change merge late or "
                      "never, and a busy host slows the scanner.",
                      2, 2)
                  .c_str());
}

// Processes refused are listed, marked, and counted in no total.
static void report(const options &chosen, const process_list &processes, const estimate &e,
                   const cost &c, std::uint64_t page, double seconds, const std::string &why) {
  std::vector<const process *> counted;
  for (const auto &p : processes)
    if (!p->ended)
      counted.push_back(p.get());
  if (chosen.json) {
    std::printf("{\"host\": {\"pages\": %" PRIu64 ", \"zero_pages\": %" PRIu64
                ", \"saved_pages\": %" PRIu64 ", \"saved_bytes\": %" PRIu64
                ", \"scan_seconds\": %.1f"
                ", \"distinct_contents\": %" PRIu64 ", \"buckets\": %" PRIu64
                ", \"error_pages\": %.0f, \"saved_pages_least\": %" PRIu64
                ", \"saved_pages_most\": %" PRIu64 ", \"pages_if_offered\": %" PRIu64
                ", \"saved_pages_if_offered\": %" PRIu64
                ", \"scanner_running\": %s, \"ksmtuned_running\": %s, %s, %s}, \"vms\": [",
                e.pages, e.zero, e.saved, e.saved * page, e.scan_seconds, e.distinct, e.buckets,
                e.error, e.least, e.most, e.pages_if_offered, e.saved_if_offered,
                e.running ? "true" : "false", e.ksmtuned ? "true" : "false",
                cost_json(e, c).c_str(),
                loan::lent_json(e.saved * page, loan::read_host()).c_str());
    for (std::size_t i = 0; i < counted.size(); ++i) {
      const process &p = *counted[i];
      std::printf("%s{\"pid\": %d, \"name\": %s, \"owner\": %s, %s, %s, %s}", i ? ", " : "",
                  p.is.pid, formats::json_string(p.is.name).c_str(),
                  formats::json_string(p.is.owner).c_str(), counts_json(p, why).c_str(),
                  bytes_json(p).c_str(), skipped_json(p).c_str());
    }
    std::printf("]}\n");
    return;
  }
  if (chosen.csv) {
    std::printf(
        "pid,name,owner,pages,zero_pages,alike_within,alike_across,%s,not_read,skipped_bytes,"
        "skipped\n",
        vms::csv_memory_header().c_str());
    for (const process *p : counted)
      std::printf("%d,%s,%s,%s,%s,%s,%s\n", p->is.pid, formats::csv_field(p->is.name).c_str(),
                  formats::csv_field(p->is.owner).c_str(), counts_csv(*p).c_str(),
                  memory_csv(*p).c_str(), p->refused ? formats::csv_field(why).c_str() : "",
                  skipped_csv(*p).c_str());
    return;
  }
  // The pages offered to merging now, read: of all, of zeros, alike.
  std::printf("%-24s %8s %-10s %10s %10s %13s %13s\n", "process", "pid", "owner", "offered", "zero",
              "alike within", "alike across");
  for (const process *p : counted)
    if (p->refused)
      std::printf("%-24s %8d %-10s  not read: %s\n", formats::printable(p->is.name).c_str(),
                  p->is.pid, formats::printable(p->is.owner).c_str(), why.c_str());
    else
      std::printf("%-24s %8d %-10s %10" PRIu64 " %10" PRIu64 " %13" PRIu64 " %13" PRIu64 "\n",
                  formats::printable(p->is.name).c_str(), p->is.pid,
                  formats::printable(p->is.owner).c_str(), p->pages, p->zero, p->alike_within,
                  p->alike_across);
  std::printf("host: %" PRIu64 " pages read in %.1f s: %" PRIu64 " offered to merging (%" PRIu64
              " distinct contents), %" PRIu64 " not offered\n",
              e.pages_if_offered, seconds, e.pages, e.distinct, e.pages_if_offered - e.pages);
  std::printf("would save: %" PRIu64 " pages, %s", e.saved, mib_text(e.saved, page).c_str());
  if (e.max_sharing != UINT64_MAX)
    std::printf(" (at most %" PRIu64 " sharing one page)", e.max_sharing);
  std::printf("\n%s", loan::lent_text(e.saved * page, loan::read_host()).c_str());
  // Where the kernel splits a huge page to merge part of it, it maps the
  // parts that hold only zeros to its shared zero page instead of merging
  // them (Linux 6.12 and later): saved, but not counted as merged.
  if (e.zero > 0)
    std::printf("  of which %" PRIu64
                " zero pages: merged, or in a huge page that the kernel\n"
                "  splits, freed to its shared zero page (not in pages_sharing)\n",
                e.zero);
  if (e.buckets > 1)
    std::printf("sampled: the contents in 1 of %" PRIu64
                " buckets, scaled up: within %.0f\n"
                "  pages (3 standard errors) unless one content saves much of it; for sure\n"
                "  from %" PRIu64 " to %" PRIu64 " pages\n",
                e.buckets, e.error, e.least, e.most);
  std::printf("if all guest memory were offered (all %" PRIu64 " pages read): %" PRIu64
              " pages, %s\n",
              e.pages_if_offered, e.saved_if_offered, mib_text(e.saved_if_offered, page).c_str());
  std::printf("one full scan of these pages at pages_to_scan %" PRIu64 ", sleep_millisecs %" PRIu64
              ": %.1f s at least\n",
              e.to_scan, e.sleep_ms, e.scan_seconds);
  std::printf(e.running ? "scanner: running\n"
                        : "scanner: stopped (%srun is 0): nothing merges until it runs\n",
              ksm);
  if (e.ksmtuned)
    std::printf("  ksmtuned runs: it starts the scanner only when memory runs short\n");
  // What was not read, lest the read wait on a process.
  bool heading = false;
  for (const process *p : counted)
    for (const skipped_area &s : skips(*p)) {
      if (!heading)
        std::printf("not read, lest the read wait on another process:\n");
      heading = true;
      std::printf("%s", wrapped(formats::printable(p->is.name) + " (" + std::to_string(p->is.pid) +
                                    "), " + size_text(s.bytes) + ": " + skip_words(s),
                                2, 4)
                            .c_str());
    }
  cost_text(e, c);
  // What blocks each VM's merging, and the cure.
  heading = false;
  for (const process *p : counted) {
    if (!p->is.vm || !p->mapped)
      continue;
    if (!heading)
      std::printf("\nguest memory, VM by VM:\n");
    heading = true;
    std::printf("  %s (%d): %" PRIu64 " MiB, %s\n", formats::printable(p->is.name).c_str(),
                p->is.pid, p->is.guest_bytes >> 20,
                p->is.blocked.empty()
                    ? "all of it offered"
                    : (std::to_string(p->is.offered_bytes >> 20) + " MiB offered").c_str());
    for (const vms::blocked_part &b : p->is.blocked)
      std::printf("%s", wrapped(vms::words_for(b.why) + ", " + std::to_string(b.bytes >> 20) +
                                    " MiB: " + formats::printable(b.cure),
                                4, 6)
                            .c_str());
  }
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  const rights held = read_rights();
  check_host(held);
  bool missing = false, unchecked = false;
  process_list processes = find_processes(chosen, missing, unchecked);
  if (processes.empty() && unchecked)
    fail(may_not_read,
         "no process could be read: whether each is a VM cannot be told without CAP_SYS_PTRACE");
  if (processes.empty())
    fail(nothing_read, chosen.pids.empty()
                           ? "no virtual machine found on this host (name processes with --pid)"
                           : "none of the processes named is there");

  const auto started = std::chrono::steady_clock::now();
  work w{processes, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))};
  find_zero_pages(w);
  const std::vector<unsigned char> zero_page(w.page, 0);
  w.zero_hash = XXH3_128bits(zero_page.data(), w.page);
  w.contents.capacity = std::max<std::uint64_t>(chosen.memory_mib * 1048576 / sizeof(entry), 2);
  w.contents.entries.reserve(w.contents.capacity);
  for (std::uint32_t i = 0; i < processes.size(); ++i)
    plan(w, i);
  read_all(w);
  const estimate e = tally(w);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const std::string why = refusal(held);
  bool refused = false;
  for (const auto &p : processes)
    if (p->ended) {
      std::fprintf(stderr, "memhold-ksm-estimate: %s (%d) ended while it was read, left out\n",
                   formats::printable(p->is.name).c_str(), p->is.pid);
      missing = true;
    } else if (p->refused) {
      std::fprintf(stderr, "memhold-ksm-estimate: %s (%d) not read, left out: %s\n",
                   formats::printable(p->is.name).c_str(), p->is.pid, why.c_str());
      missing = refused = true;
    } else {
      for (const skipped_area &s : skips(*p)) {
        std::fprintf(stderr, "memhold-ksm-estimate: %s (%d): %s not read: %s\n",
                     formats::printable(p->is.name).c_str(), p->is.pid, size_text(s.bytes).c_str(),
                     skip_words(s).c_str());
        missing = true;
      }
    }
  // Nothing read: no estimate, rather than a saving of nothing.
  if (std::all_of(processes.begin(), processes.end(),
                  [](const auto &p) { return p->ended || p->refused; }))
    fail(refused ? may_not_read : nothing_read,
         refused ? "no process could be read: " + why : "every process ended while it was read");
  report(chosen, processes, e, price_of(chosen, e), w.page, seconds, why);
  return missing ? partial : 0;
}
