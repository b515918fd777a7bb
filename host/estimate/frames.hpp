// Page frames: what the kernel says of the frame that a page maps, and the
// frames that several mappings share, each counted once. Merging frees
// frames, not mappings: a page that maps the kernel's zero page takes no
// memory, and pages that forked processes share copy-on-write are one
// frame. Linux only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace frames {

// The flags that /proc/kpageflags holds for frame `pfn`, empty where they
// cannot be read (no such file, or refused).
std::optional<std::uint64_t> flags_of(std::uint64_t pfn);
// Whether /proc/kpageflags could be read.
bool flags_known();

// What a present page's frame is to the counting, from its page map entry.
enum class kind {
  own,        // mapped by this mapping alone
  zero_page,  // the kernel's zero page or a part of its huge zero page
  merged,     // a frame that same-page merging made; each mapping counts
  shared,     // mapped more than once and not merged: one frame for all
};
kind of(std::uint64_t entry);

// The shared frames seen so far, each counted at its first mapping. The
// set keeps at most `memory_mib` MiB of frame numbers; a frame met once it
// is full counts as a frame of its own, and `uncounted` says how often that
// happened.
class shared_set {
 public:
  explicit shared_set(std::uint64_t memory_mib);
  // Whether a mapping of frame `pfn` was seen before (and else marks it).
  bool seen_before(std::uint64_t pfn);
  std::uint64_t uncounted();

 private:
  std::size_t slot(std::uint64_t key) const;
  void grow();
  std::mutex lock_;
  std::vector<std::uint64_t> slots_;  // pfn + 1, 0 where empty
  std::uint64_t used_ = 0, most_slots_, uncounted_ = 0;
};

}  // namespace frames
