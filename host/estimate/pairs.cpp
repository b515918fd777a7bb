// Who shares with whom.
#include "pairs.hpp"

#include <algorithm>

#include "frames.hpp"

namespace pairs {

merged_pages::merged_pages(std::uint64_t memory_mib)
    : capacity(std::max<std::uint64_t>(memory_mib * 1048576 / sizeof(mapping), 2)) {
  known = frames::flags_known();
}

// The sample takes the contents that the table of contents would take first.
static bool kept(const merged_pages &f, const XXH128_hash_t &h) {
  return (h.high64 & (f.buckets - 1)) == 0;
}

static bool same(const XXH128_hash_t &a, const XXH128_hash_t &b) {
  return XXH128_isEqual(a, b) != 0;
}

// Sorts the mappings by content, then by process, and folds those of one
// content in one process into one.
static void fold(std::vector<mapping> &all) {
  std::sort(all.begin(), all.end(), [](const mapping &x, const mapping &y) {
    if (x.hash.high64 != y.hash.high64)
      return x.hash.high64 < y.hash.high64;
    if (x.hash.low64 != y.hash.low64)
      return x.hash.low64 < y.hash.low64;
    return x.process < y.process;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (out > 0 && same(all[out - 1].hash, all[i].hash) && all[out - 1].process == all[i].process)
      all[out - 1].count += all[i].count;
    else
      all[out++] = all[i];
  all.resize(out);
}

void finder::pages(const pages::piece &at, const unsigned char *data, std::size_t count,
                   const std::uint8_t *, const std::uint8_t *done, const std::uint64_t *entries) {
  if (!into_.known || counting::plain_read)
    return;
  for (std::size_t k = 0; k < count; ++k) {
    // A merged frame that only this mapping holds is shared with no one.
    if (!done[k] || frames::of(entries[k]) != frames::kind::merged)
      continue;
    const XXH128_hash_t h = XXH3_128bits(data + k * page_, page_);
    if (same(h, zero_hash_))
      continue;
    if (!found_.empty() && same(found_.back().hash, h) && found_.back().process == at.process)
      ++found_.back().count;
    else
      found_.push_back({h, at.process, 1});
  }
}

void finder::finished(const pages::piece &) {
  std::lock_guard<std::mutex> held(into_.lock);
  for (const mapping &m : found_)
    counting::add_sampled(
        into_.mappings, into_.capacity, into_.buckets, m,
        [&](const XXH128_hash_t &h) { return kept(into_, h); }, fold);
  found_.clear();
}

namespace {

// The pairs of n processes, in a triangle: 16 bytes a pair, so 8 MB for a
// thousand processes.
class triangle {
 public:
  explicit triangle(std::size_t n) : n_(n), same_(n * (n - 1) / 2), merged_(same_.size()) {}
  std::size_t at(std::uint32_t a, std::uint32_t b) const {
    if (a > b)
      std::swap(a, b);
    return a * (2 * n_ - a - 1) / 2 + (b - a - 1);
  }
  // Each pair of the processes holding one content gets the
  // smaller of their pages, times `weight`.
  void add(const std::vector<std::pair<std::uint32_t, std::uint64_t>> &holders,
           std::uint64_t weight, std::vector<std::uint64_t> &into) {
    for (std::size_t i = 0; i < holders.size(); ++i)
      for (std::size_t j = i + 1; j < holders.size(); ++j)
        into[at(holders[i].first, holders[j].first)] +=
            std::min(holders[i].second, holders[j].second) * weight;
  }
  std::size_t n_;
  std::vector<std::uint64_t> same_, merged_;
};

}  // namespace

// Time: a content held by m processes costs m(m-1)/2 steps, and m is at
// most the processes read, n. The table holds at most `capacity` entries,
// one for each process a content is in, so the contents cost at most
// n/2 * capacity steps in all, whatever the pages; the merged pages' list is
// bounded alike. Memory: the triangle of n(n-1)/2 pairs, and the lists.
std::vector<pair> count(const counting::contents &c, merged_pages &f) {
  const std::size_t n = c.read.size();
  if (n < 2)
    return {};
  triangle t(n);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> holders;
  const std::vector<counting::entry> &entries = c.t.entries;
  for (std::size_t first = 0, last; first < entries.size(); first = last) {
    holders.clear();
    for (last = first;
         last < entries.size() && XXH128_isEqual(entries[last].hash, entries[first].hash); ++last)
      // A process's copies on frames of their own and on frames counted
      // already lie together.
      if (!entries[last].offered())
        continue;
      else if (!holders.empty() && holders.back().first == entries[last].process())
        holders.back().second += entries[last].count;
      else
        holders.emplace_back(entries[last].process(), entries[last].count);
    t.add(holders, c.t.weight(entries[first].hash), t.same_);
  }
  fold(f.mappings);
  const auto gone = [&](std::uint32_t i) { return c.read[i]->ended || c.read[i]->refused; };
  for (std::size_t first = 0, last; first < f.mappings.size(); first = last) {
    holders.clear();
    for (last = first;
         last < f.mappings.size() && same(f.mappings[last].hash, f.mappings[first].hash); ++last)
      if (!gone(f.mappings[last].process))
        holders.emplace_back(f.mappings[last].process, f.mappings[last].count);
    t.add(holders, f.buckets, t.merged_);
  }
  std::vector<pair> shared;
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::uint32_t b = a + 1; b < n; ++b) {
      const std::size_t i = t.at(a, b);
      if (gone(a) || gone(b) || (t.same_[i] == 0 && t.merged_[i] == 0))
        continue;
      shared.push_back({a, b, t.same_[i], std::nullopt});
      if (f.known)
        shared.back().merged = t.merged_[i];
    }
  std::stable_sort(shared.begin(), shared.end(), [](const pair &x, const pair &y) {
    return x.same != y.same ? x.same > y.same : x.merged.value_or(0) > y.merged.value_or(0);
  });
  return shared;
}

}  // namespace pairs
