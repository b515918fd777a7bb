// Reading other processes' pages for the estimate: which processes, where
// their present pages lie, and each page's bytes and page map entry, read
// through /proc/PID/mem so that merged pages stay merged. Nothing is written
// and nothing is paged in. What is done with the pages is a sink's: the
// counting, the pairs, a fingerprint. Linux only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readable.hpp"
#include "vms/process.hpp"

namespace pages {

// An area not read, lest the read wait on a process: why, and its resident
// bytes (the type of its file system, where that is why).
struct skipped_area {
  readable::skip why;
  std::uint64_t bytes;
  std::string file_system;
};

// A stretch of one process's address space to read.
struct piece {
  std::uint32_t process;
  std::uint64_t start, end;
  bool guest;    // of a VM's guest memory: every present page is read
  bool offered;  // the scanner merges its pages now
};

struct process {
  vms::process is;  // who it is, its memory and what blocks its merging
  // What the counting found: of the pages offered now, those read, those of
  // zeros, those alike; of every page read, offered or not, those of zeros
  // and all.
  std::uint64_t pages = 0, zero = 0, alike_within = 0, alike_across = 0;
  std::uint64_t zero_all = 0, all = 0;
  std::atomic<bool> ended{false};
  // Its memory may not be read (ptrace's rights): left out, and said so.
  std::atomic<bool> refused{false};
  bool mapped = true;  // its mappings were read: its guest memory is known
  std::vector<skipped_area> skipped;
  // The pieces to read of it, found by the worker that read its mappings
  // (which knows it by its pid and start time, is.start).
  std::vector<piece> planned;
  // Its reads waited (a worker abandoned): the rest of it not read.
  std::atomic<bool> waits{false};
  std::atomic<std::uint64_t> waited_bytes{0};
  // Pages planned but found unreadable when read (their area unmapped
  // meanwhile, say): left out, and said.
  std::atomic<std::uint64_t> unreadable_bytes{0};
  // Not read at all: refused, or for its reason (is.why_unread: its
  // description waited, say).
  bool not_read() const { return refused || (!mapped && is.why_unread != vms::unread::none); }
};
using process_list = std::vector<std::unique_ptr<process>>;

// The processes `pids`, or every VM on the host where it is empty. Sets
// `missing` when a named process is not there, and `unchecked` when one
// named as a VM's monitor was left out because its program cannot be seen.
// One whose mappings may not be read is kept, refused.
process_list find(const std::vector<int> &pids, bool &missing, bool &unchecked);

// The page map's entry of each page: bit 63 present, bit 61 a file's page or
// shared, bit 56 mapped by this process alone, bits 0-54 the page frame (to
// root).
constexpr std::uint64_t pfn_mask = (std::uint64_t{1} << 55) - 1;
inline std::uint64_t frame_of(std::uint64_t entry) {
  return entry & pfn_mask;
}
inline bool mapped_alone(std::uint64_t entry) {
  return (entry >> 56 & 1) != 0;
}

// What is done with the pages read: one sink on each reading thread.
class sink {
 public:
  virtual ~sink() = default;
  // `count` pages read from the piece, one after the other at `data`; of
  // each, whether it is offered to merging, whether it was read whole (only
  // those count), and its page map entry.
  virtual void pages(const piece &at, const unsigned char *data, std::size_t count,
                     const std::uint8_t *offered, const std::uint8_t *done,
                     const std::uint64_t *entries) = 0;
  // The piece is read, in whole or up to where its process ended or refused.
  virtual void finished(const piece &at) = 0;
};

// Several sinks fed the same pages, one after the other.
class sinks : public sink {
 public:
  void add(std::unique_ptr<sink> s) { all_.push_back(std::move(s)); }
  void pages(const piece &at, const unsigned char *data, std::size_t count,
             const std::uint8_t *offered, const std::uint8_t *done,
             const std::uint64_t *entries) override {
    for (auto &s : all_)
      s->pages(at, data, count, offered, done, entries);
  }
  void finished(const piece &at) override {
    for (auto &s : all_)
      s->finished(at);
  }

 private:
  std::vector<std::unique_ptr<sink>> all_;
};

class reading {
 public:
  reading(process_list &processes, std::uint64_t page_bytes);
  // Finds the pieces of process `index` to read.
  void plan(std::uint32_t index);
  // Reads every piece on one thread per allowed CPU, each with a sink that
  // `make_sink` makes for it; on a terminal, a line that says how far it is.
  template <class Make>
  void read_all(Make make_sink);
  std::uint64_t page() const { return page_; }

 private:
  struct buffers;
  void read_piece(const piece &at, buffers &b, sink &s);
  void reader(sink &s);
  void read_threads(std::vector<std::unique_ptr<sink>> &sinks);
  bool to_read(std::uint64_t entry, bool guest) const;

  process_list &read_;
  std::uint64_t page_;
  std::vector<piece> pieces_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  // Where a process maps the kernel's shared zero page (never written) the
  // page takes no memory, and the scanner leaves it alone.
  std::uint64_t zero_pfn_ = 0, huge_zero_pfn_ = 0;
};

// The threads that read: one per CPU this process may run on.
std::uint64_t allowed_cpus();

template <class Make>
void reading::read_all(Make make_sink) {
  std::vector<std::unique_ptr<sink>> sinks;
  for (std::uint64_t t = 0; t < allowed_cpus(); ++t)
    sinks.push_back(make_sink());
  read_threads(sinks);
}

}  // namespace pages
