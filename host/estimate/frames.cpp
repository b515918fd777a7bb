// Page frames. The platform call is here: /proc/kpageflags.
#include "frames.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "pages.hpp"

namespace frames {

// /proc/kpageflags's bits: the frame is same-page merging's, or the
// kernel's zero page (or a part of its huge zero page).
constexpr unsigned kpf_ksm = 21, kpf_zero_page = 24;

static int kpageflags() {
  static const int file = open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  return file;
}

bool flags_known() {
  return kpageflags() >= 0;
}

// The reading, the counting and the pairs ask of one page in turn, and a
// merged frame's pages often follow each other: each thread keeps the last
// frame's flags.
std::optional<std::uint64_t> flags_of(std::uint64_t pfn) {
  thread_local std::uint64_t last_pfn = UINT64_MAX, last_flags = 0;
  if (pfn == last_pfn)
    return last_flags;
  std::uint64_t flags = 0;
  if (kpageflags() < 0 ||
      pread(kpageflags(), &flags, sizeof flags, static_cast<off_t>(pfn * 8)) != sizeof flags)
    return std::nullopt;
  last_pfn = pfn;
  last_flags = flags;
  return flags;
}

// Without the flags, a frame mapped more than once is counted once: the
// zero page then costs one page, and a merged frame saves nothing more.
kind of(std::uint64_t entry) {
  if (pages::mapped_alone(entry))
    return kind::own;
  const std::optional<std::uint64_t> flags = flags_of(pages::frame_of(entry));
  if (flags && (*flags >> kpf_zero_page & 1) != 0)
    return kind::zero_page;
  if (flags && (*flags >> kpf_ksm & 1) != 0)
    return kind::merged;
  return kind::shared;
}

shared_set::shared_set(std::uint64_t memory_mib)
    : most_slots_(std::max<std::uint64_t>(memory_mib * 1048576 / sizeof(std::uint64_t), 16)) {}

// Open addressing, at most half full: the slot that holds `key`, or the
// empty one where it would go.
std::size_t shared_set::slot(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = static_cast<std::size_t>(key * 0x9e3779b97f4a7c15 >> 32) & mask;
  while (slots_[at] != 0 && slots_[at] != key)
    at = (at + 1) & mask;
  return at;
}

// Doubles the slots, up to the bound.
void shared_set::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(slots_.size() * 2, 4096), 0);
  old.swap(slots_);
  for (const std::uint64_t key : old)
    if (key != 0)
      slots_[slot(key)] = key;
}

bool shared_set::seen_before(std::uint64_t pfn) {
  const std::uint64_t key = pfn + 1;
  std::lock_guard<std::mutex> held(lock_);
  if (2 * (used_ + 1) > slots_.size() && 2 * slots_.size() <= most_slots_)
    grow();
  const std::size_t at = slot(key);
  if (slots_[at] == key)
    return true;
  if (2 * (used_ + 1) > slots_.size()) {
    ++uncounted_;
    return false;
  }
  slots_[at] = key;
  ++used_;
  return false;
}

std::uint64_t shared_set::uncounted() {
  std::lock_guard<std::mutex> held(lock_);
  return uncounted_;
}

}  // namespace frames
