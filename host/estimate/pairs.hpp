// Who shares with whom: for each pair of processes read, the pages with the
// same content in both, and the pages the kernel has already merged between
// them. Both count by content, at the smaller side's pages: of a content
// that A holds a times and B b times, min(a, b) pages alike; of those on a
// frame the kernel merged, a' and b', min(a', b') pages merged. Once the
// kernel has merged everything, the two agree, even where a content has more
// copies than max_page_sharing and so spreads over several merged frames. A
// content held by three or more processes counts in each pair it is in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "counting.hpp"
#include "pages.hpp"

namespace pairs {

// One process's pages of one content on frames the kernel merged.
struct mapping {
  XXH128_hash_t hash;
  std::uint32_t process;
  std::uint32_t count;
};

// The merged pages seen so far, bounded as the table of contents is: beyond
// `capacity`, only the contents in one of `buckets` are kept, and their
// pages scaled up; all copies of a content fall together.
struct merged_pages {
  explicit merged_pages(std::uint64_t memory_mib);
  std::vector<mapping> mappings;
  std::uint64_t capacity = 0, buckets = 1;
  std::atomic<bool> known{false};  // /proc/kpageflags could be read
  std::mutex lock;
};

// A reading thread's finder of merged pages: of each page read that its
// process does not map alone, asks whether the kernel merged its frame
// (frames::of), and hashes it if so. Pages of zeros are left out, as the
// counting leaves them out of the contents.
class finder : public pages::sink {
 public:
  finder(merged_pages &into, std::uint64_t page, const XXH128_hash_t &zero_hash)
      : into_(into), page_(page), zero_hash_(zero_hash) {}
  void pages(const pages::piece &at, const unsigned char *data, std::size_t count,
             const std::uint8_t *offered, const std::uint8_t *done,
             const std::uint64_t *entries) override;
  void finished(const pages::piece &at) override;

 private:
  merged_pages &into_;
  std::uint64_t page_;
  std::vector<mapping> found_;
  XXH128_hash_t zero_hash_;
};

struct pair {
  std::uint32_t a, b;  // indexes into the process list, a < b
  std::uint64_t same = 0;
  std::optional<std::uint64_t> merged;  // empty where /proc/kpageflags could not be read
};

// Every pair that shares a content, the most shared first.
// `c` is tallied: its table folded, without processes that ended or refused.
std::vector<pair> count(const counting::contents &c, merged_pages &f);

}  // namespace pairs
