// Counting the pages read: each page's content by its hash, the copies of
// each content across all processes read, and what merging them saves.
#pragma once

// xxHash, built with its fastest code for this CPU (AVX2, AVX-512) picked as
// it runs (host/xxhash/).
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "frames.hpp"
#include "pages.hpp"
#include "sampler.hpp"
#include "scanner.hpp"

namespace counting {

// The benchmark's peer is this program built to read the same pages and hash
// none.
#ifdef MEMHOLD_PLAIN_READ
constexpr bool plain_read = true;
#else
constexpr bool plain_read = false;
#endif

// Where the kernel's scanner is set and tells what it did.
constexpr const char *ksm = "/sys/kernel/mm/ksm/";

// One content seen `count` times, in a row, in one process, in pages offered
// to merging now or not, on frames of their own or on frames counted
// already at another mapping (`again`: a forked process's copy).
struct entry {
  XXH128_hash_t hash;   // XXH3's 128 bits, seed 0, of the page's bytes
  std::uint32_t place;  // the process's index times 4, plus 2 if again, plus 1 if offered
  std::uint32_t count;
  std::uint32_t process() const { return place >> 2; }
  bool again() const { return (place & 2) != 0; }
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

// Appends `e` to `entries`, kept under `capacity` by sampling: when full,
// folds them (`fold`), and while folding frees too little, doubles
// `buckets`, so that `kept` drops half of the sampled entries.
template <class Entry, class Kept, class Fold>
void add_sampled(std::vector<Entry> &entries, std::uint64_t capacity, std::uint64_t &buckets,
                 const Entry &e, Kept kept, Fold fold) {
  if (!kept(e.hash))
    return;
  if (entries.size() == capacity) {
    fold(entries);
    for (std::size_t before = 0; entries.size() > capacity / 2 && before != entries.size();) {
      before = entries.size();
      buckets *= 2;
      std::erase_if(entries, [&](const Entry &old) { return !kept(old.hash); });
    }
    if (!kept(e.hash) || entries.size() == capacity)
      return;
  }
  entries.push_back(e);
}

struct table {
  std::vector<entry> entries;
  std::uint64_t capacity = 0;
  std::uint64_t buckets = 1;
  std::unordered_set<XXH128_hash_t, by_hash, same_hash> heavy;  // at most capacity / 8
  std::mutex lock;
  // A content in the table counts `buckets` times, or once if heavy.
  std::uint64_t weight(const XXH128_hash_t &h) const { return heavy.contains(h) ? 1 : buckets; }
};

// Sorts the entries by content, then by place, and folds those of one
// content in one place into one.
void fold(std::vector<entry> &entries);

// The table and what goes with it: the processes read, the hash of a page
// of zeros, which is counted apart, and the frames that several mappings
// share, each counted once (bounded as the table is).
struct contents {
  contents(pages::process_list &processes, std::uint64_t page, std::uint64_t memory_mib);
  pages::process_list &read;
  std::uint64_t page;
  table t;
  XXH128_hash_t zero_hash{};
  frames::shared_set shared;
  // The fingerprint's sample of each VM's guest memory, where one is asked.
  fingerprint::sampler *sample = nullptr;
};

// A reading thread's counter: hashes each page read and adds its piece's
// contents to the table.
class counter : public pages::sink {
 public:
  explicit counter(contents &into) : into_(into) {}
  void pages(const pages::piece &at, const unsigned char *data, std::size_t count,
             const std::uint8_t *offered, const std::uint8_t *done,
             const std::uint64_t *entries) override;
  void finished(const pages::piece &at) override;

 private:
  contents &into_;
  std::vector<entry> found_;
  std::vector<fingerprint::entry> sampled_;
  std::uint64_t zero_ = 0, zero_all_ = 0, counted_ = 0, all_ = 0;
  std::uint64_t zero_again_ = 0, zero_again_all_ = 0;
};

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
  // Pages on frames shared with other mappings that were counted as frames
  // of their own: the set of shared frames had reached its bound.
  std::uint64_t shared_uncounted = 0;
  bool flags_known = true;  // /proc/kpageflags could be read
  bool running = false, ksmtuned = false;
};

// Folds the table, drops the processes that ended or refused, and counts
// what merging would save; sets each process's alike pages.
estimate tally(contents &c);

}  // namespace counting
