// Reading other processes' pages for the estimate. The platform calls are
// here: /proc/PID/pagemap and /proc/PID/mem, mmap and sched_getaffinity.
#include "pages.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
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
#include "kernel.hpp"
#include "reads.hpp"

namespace pages {

// A process named as a VM's monitor whose program cannot be seen (no
// CAP_SYS_PTRACE) may be a VM or not: it is not read, named or found by a
// scan alike. Each is described by a worker; one whose description waits,
// or that no descriptor was free to hold, is kept, not read.
process_list find(const std::vector<int> &named, bool &missing, bool &unchecked) {
  process_list found;
  reads::reader describer;
  const std::uint64_t page = kernel::page_bytes();
  const std::vector<int> pids = named.empty() ? vms::pids() : named;
  for (const int pid : pids) {
    if (std::any_of(found.begin(), found.end(), [&](const auto &p) { return p->is.pid == pid; }))
      continue;
    auto p = std::make_unique<process>();
    const reads::result got = describer.describe(pid, page, *p);
    if (got == reads::result::ended && p->is.why_unread == vms::unread::descriptors) {
      // Not held: it may be a VM, or the process named. Kept, said not read.
      found.push_back(std::move(p));
    } else if (got != reads::result::ended && p->is.unchecked) {
      std::fprintf(stderr,
                   "memhold-ksm-estimate: %s (%d) is named as a VM's monitor, but its program "
                   "cannot be seen without CAP_SYS_PTRACE: left out\n",
                   formats::printable(p->is.name).c_str(), pid);
      missing = unchecked = true;
    } else if (got == reads::result::ended && !p->ended) {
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

// The frame of the page that this process maps at `address`, 0 if none.
static std::uint64_t own_pfn(const volatile unsigned char *address) {
  std::uint64_t entry = 0;
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const auto at =
      static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / kernel::page_bytes() * 8);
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

reading::reading(process_list &processes, std::uint64_t page_bytes)
    : read_(processes), page_(page_bytes) {
  zero_pfn_ = shared_frame(page_, false);
  huge_zero_pfn_ = shared_frame(std::size_t{2} << 20, true);
}

static bool a_files(std::uint64_t entry) {
  return (entry >> 61 & 1) != 0;
}

// Only present private pages of their own are merged; of a guest's memory,
// every present page would be, were it offered.
bool reading::to_read(std::uint64_t entry, bool guest) const {
  const std::uint64_t pfn = entry & pfn_mask;
  return (entry >> 63 & 1) != 0 && (guest || !a_files(entry)) &&
         (zero_pfn_ == 0 || pfn != zero_pfn_) &&
         (huge_zero_pfn_ == 0 || pfn - huge_zero_pfn_ >= 512);
}

// A reading thread's own worker and buffers, kept from piece to piece.
struct reading::buffers {
  reads::reader worker;
  std::vector<std::uint64_t> map, addresses;
  std::vector<std::uint8_t> offered, done;
  std::vector<std::uint64_t> entries;
};

// Where a read did not come: the process ended, refused, or its reads wait
// (then `bytes_left` of the piece, and the rest of it, are not read).
static void stopped(process &p, reads::result got, std::uint64_t bytes_left) {
  if (got == reads::result::refused)
    p.refused = true;
  else if (got == reads::result::waits)
    p.waits = true, p.waited_bytes += bytes_left;
  else
    p.ended = true;
}

// Reads one piece: the page map first, then the present pages, a read's
// worth at a time.
void reading::read_piece(const piece &at, buffers &b, sink &s) {
  process &p = *read_[at.process];
  if (p.waits)
    p.waited_bytes += at.end - at.start;
  if (p.ended || p.refused || p.waits)
    return;
  const std::uint64_t pages = (at.end - at.start) / page_;
  if (const reads::result got = b.worker.map(p, at.start, pages, page_, b.map);
      got != reads::result::read) {
    stopped(p, got, at.end - at.start);
    return;
  }
  const std::uint64_t per_read = reads::read_bytes / page_;
  for (std::uint64_t first = 0; first < pages && !p.ended && !p.refused && !p.waits;) {
    // Up to `per_read` present pages.
    b.addresses.clear();
    b.offered.clear();
    b.entries.clear();
    std::uint64_t i = first;
    for (; i < pages && b.addresses.size() < per_read; ++i) {
      if (!to_read(b.map[i], at.guest))
        continue;
      // A file's page in an area offered is the file's until written.
      b.offered.push_back(at.offered && !a_files(b.map[i]));
      b.entries.push_back(b.map[i]);
      b.addresses.push_back(at.start + i * page_);
    }
    const std::uint64_t from = at.start + first * page_;
    first = i;
    if (b.addresses.empty())
      continue;
    if (const reads::result got = b.worker.read(p, b.addresses, page_, b.done);
        got != reads::result::read) {
      stopped(p, got, at.end - from);
      break;
    }
    for (const std::uint8_t whole : b.done)
      if (!whole)
        p.unreadable_bytes += page_;
    s.pages(at, b.worker.data(), b.addresses.size(), b.offered.data(), b.done.data(),
            b.entries.data());
  }
  s.finished(at);
}

// The pieces of one process to read, as the worker that described it
// planned them.
void reading::plan(std::uint32_t index) {
  process &p = *read_[index];
  if (p.ended || p.refused || !p.mapped)
    return;
  for (piece at : p.planned) {
    at.process = index;
    pieces_.push_back(at);
  }
  p.planned = {};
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
