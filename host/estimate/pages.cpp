// Reading other processes' pages for the estimate. The platform calls are
// here: /proc/PID/pagemap, /proc/PID/mem and sched_getaffinity.
#include "pages.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <thread>

#include "formats.hpp"
#include "frames.hpp"
#include "kernel.hpp"

namespace pages {

// Pages are read in pieces of this many bytes of address space, one piece
// at a time by each thread.
constexpr std::uint64_t piece_bytes = std::uint64_t{64} << 20;
// One read, at most: its pages are hashed while they are still in the cache.
constexpr std::uint64_t read_bytes = std::uint64_t{1} << 20;

static bool maps_refused(const vms::process &p) {
  const int maps = vms::open_file(p, "smaps");
  if (maps >= 0)
    close(maps);
  return maps < 0 && (errno == EACCES || errno == EPERM);
}

// A process named as a VM's monitor whose program cannot be seen (no
// CAP_SYS_PTRACE) may be a VM or not: it is not read, named or found by a
// scan alike.
process_list find(const std::vector<int> &named, bool &missing, bool &unchecked) {
  process_list found;
  const std::vector<int> pids = named.empty() ? vms::pids() : named;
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
      if (!named.empty()) {
        std::fprintf(stderr, "memhold-ksm-estimate: no process %d, left out\n", pid);
        missing = true;
      }
    } else if (p->is.vm || !named.empty()) {
      found.push_back(std::move(p));
    }
  }
  return found;
}

reading::reading(process_list &processes, std::uint64_t page_bytes)
    : read_(processes), page_(page_bytes) {}

static bool a_files(std::uint64_t entry) {
  return (entry >> 61 & 1) != 0;
}

// Only present private pages of their own are merged; of a guest's memory,
// every present page would be, were it offered. A page that maps the
// kernel's zero page (never written) takes no memory, and the scanner
// leaves it alone.
bool reading::to_read(std::uint64_t entry, bool guest) const {
  return (entry >> 63 & 1) != 0 && (guest || !a_files(entry)) &&
         frames::of(entry) != frames::kind::zero_page;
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
static void read_rest(std::uint64_t page, process &p, int mem, const std::vector<iovec> &runs,
                      std::uint64_t from, unsigned char *into, std::vector<std::uint8_t> &done) {
  std::uint64_t k = 0;
  for (const iovec &run : runs)
    for (std::uint64_t at = 0; at < run.iov_len; at += page, ++k) {
      if (k < from || p.ended || p.refused)
        continue;
      const iovec one{static_cast<char *>(run.iov_base) + at, page};
      const ssize_t got = read_runs(mem, &one, 1, into + k * page);
      done[k] = got == static_cast<ssize_t>(page);
      if (got < 0 && (errno == EPERM || errno == EACCES))
        p.refused = true;
    }
}

// A reading thread's own buffers, kept from piece to piece.
struct reading::buffers {
  std::vector<std::uint64_t> map;
  std::vector<unsigned char> data = std::vector<unsigned char>(read_bytes);
  std::vector<iovec> runs;
  std::vector<std::uint8_t> offered, done;
  std::vector<std::uint64_t> entries;
};

// Reads one piece: the page map first, then the present pages in runs.
void reading::read_piece(const piece &at, buffers &b, sink &s) {
  process &p = *read_[at.process];
  if (p.ended || p.refused)
    return;
  const std::uint64_t pages = (at.end - at.start) / page_;
  b.map.assign(pages, 0);
  const int pagemap = vms::open_file(p.is, "pagemap");
  const bool refused = pagemap < 0 && (errno == EACCES || errno == EPERM);
  const auto map_bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
  const bool mapped =
      pagemap >= 0 && pread(pagemap, b.map.data(), static_cast<std::size_t>(map_bytes),
                            static_cast<off_t>(at.start / page_ * 8)) == map_bytes;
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
  const std::uint64_t per_read = read_bytes / page_;
  for (std::uint64_t first = 0; first < pages && !p.ended && !p.refused;) {
    // Up to `per_read` present pages, in as many runs as they lie.
    b.runs.clear();
    b.offered.clear();
    b.entries.clear();
    std::uint64_t taken = 0, i = first;
    for (; i < pages && taken < per_read && b.runs.size() < IOV_MAX; ++i) {
      if (!to_read(b.map[i], at.guest))
        continue;
      // A file's page in an area offered is the file's until written.
      b.offered.push_back(at.offered && !a_files(b.map[i]));
      b.entries.push_back(b.map[i]);
      auto *address = reinterpret_cast<void *>(at.start + i * page_);
      if (!b.runs.empty() &&
          static_cast<char *>(b.runs.back().iov_base) + b.runs.back().iov_len == address)
        b.runs.back().iov_len += page_;
      else
        b.runs.push_back({address, page_});
      ++taken;
    }
    first = i;
    if (taken == 0)
      continue;
    const ssize_t got = read_runs(mem, b.runs.data(), b.runs.size(), b.data.data());
    // Refused: ptrace's rights to it are missing.
    if (got < 0 && (errno == EPERM || errno == EACCES)) {
      p.refused = true;
      break;
    }
    const std::uint64_t whole = got > 0 ? static_cast<std::uint64_t>(got) / page_ : 0;
    b.done.assign(taken, 0);
    for (std::uint64_t k = 0; k < whole; ++k)
      b.done[k] = 1;
    if (whole < taken)
      read_rest(page_, p, mem, b.runs, whole, b.data.data(), b.done);
    // Read by its PID: the pages are this process's only if it still runs.
    if (vms::ended(p.is)) {
      p.ended = true;
      break;
    }
    s.pages(at, b.data.data(), taken, b.offered.data(), b.done.data(), b.entries.data());
  }
  close(mem);
  s.finished(at);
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

void reading::plan(std::uint32_t index) {
  process &p = *read_[index];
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
    if (!readable::present(pagemap, a.start, a.end, page_,
                           resident / page_ * walked_a_page + walked_more, runs, cut)) {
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
        if (open == SIZE_MAX || at - pieces_[open].start >= piece_bytes) {
          pieces_.push_back({index, at, at, a.guest, offered});
          open = pieces_.size() - 1;
        }
        at = pieces_[open].end = std::min(r.end, pieces_[open].start + piece_bytes);
      }
    }
    if (cut)
      p.skipped.push_back({readable::skip::sparse, resident - std::min(resident, found), ""});
  }
  close(pagemap);
}

void reading::reader(sink &s) {
  buffers b;
  for (std::size_t i; (i = next_++) < pieces_.size();) {
    read_piece(pieces_[i], b, s);
    bytes_done_ += pieces_[i].end - pieces_[i].start;
  }
}

std::uint64_t allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return static_cast<std::uint64_t>(std::max(1, CPU_COUNT(&set)));
}

void reading::read_threads(std::vector<std::unique_ptr<sink>> &sinks) {
  std::uint64_t total = 0;
  for (const piece &at : pieces_)
    total += at.end - at.start;
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < sinks.size(); ++t)
    threads.emplace_back([this, &sinks, t] { reader(*sinks[t]); });
  std::thread progress;
  std::atomic<bool> done{false};
  if (isatty(2) != 0) {
    progress = std::thread([&] {
      while (!done) {
        std::fprintf(
            stderr, "\rmemhold-ksm-estimate: reading, %3.0f%% of %" PRIu64 " MiB mapped",
            total ? 100.0 * static_cast<double>(bytes_done_) / static_cast<double>(total) : 100.0,
            total >> 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::fprintf(stderr, "\r\033[K");
    });
  }
  reader(*sinks[0]);
  for (std::thread &t : threads)
    t.join();
  done = true;
  if (progress.joinable())
    progress.join();
}

}  // namespace pages
