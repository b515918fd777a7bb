// Counting the pages read.
#include "counting.hpp"

#include <algorithm>
#include <cmath>

#include "vms/ksmtuned.hpp"

namespace counting {

contents::contents(pages::process_list &processes, std::uint64_t page_bytes,
                   std::uint64_t memory_mib)
    : read(processes), page(page_bytes), shared(memory_mib) {
  const std::vector<unsigned char> zero_page(page, 0);
  zero_hash = XXH3_128bits(zero_page.data(), page);
  t.capacity = std::max<std::uint64_t>(memory_mib * 1048576 / sizeof(entry), 2);
  t.entries.reserve(t.capacity);
}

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

void fold(std::vector<entry> &entries) {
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
    add_sampled(
        t.entries, t.capacity, t.buckets, e, [&](const XXH128_hash_t &h) { return kept(t, h); },
        fold);
  }
}

// Whether the page's frame was counted already, at another mapping: a frame
// shared but not merged, such as a forked process's copy. A merged frame's
// mappings each count, as the pages they were before merging.
static bool counted_already(contents &into, std::uint64_t entry) {
  return !pages::mapped_alone(entry) && frames::of(entry) == frames::kind::shared &&
         into.shared.seen_before(pages::frame_of(entry));
}

void counter::pages(const pages::piece &at, const unsigned char *data, std::size_t count,
                    const std::uint8_t *offered, const std::uint8_t *done,
                    const std::uint64_t *entries) {
  for (std::size_t k = 0; k < count; ++k) {
    if (!done[k])
      continue;
    ++all_;
    counted_ += offered[k];
    if (plain_read)
      continue;
    const XXH128_hash_t h = XXH3_128bits(data + k * into_.page, into_.page);
    const bool again = counted_already(into_, entries[k]);
    const std::uint32_t place = at.process << 2 | std::uint32_t{again} << 1 | offered[k];
    if (XXH128_isEqual(h, into_.zero_hash)) {
      ++zero_all_;
      zero_ += offered[k];
      zero_again_all_ += again;
      zero_again_ += again && offered[k];
    } else if (!found_.empty() && XXH128_isEqual(found_.back().hash, h) &&
               found_.back().place == place) {
      ++found_.back().count;
    } else {
      found_.push_back({h, place, 1});
    }
  }
}

void counter::finished(const pages::piece &at) {
  pages::process &p = *into_.read[at.process];
  {
    std::lock_guard<std::mutex> held(into_.t.lock);
    p.pages += counted_;
    p.zero += zero_;
    p.zero_all += zero_all_;
    p.zero_again += zero_again_;
    p.zero_again_all += zero_again_all_;
    p.all += all_;
  }
  fold(found_);
  // The fingerprint samples guest memory only, every page read, offered or
  // not, by the low 64 bits of its hash (the format's hash).
  if (into_.sample && at.guest) {
    sampled_.clear();
    for (const entry &e : found_)
      sampled_.push_back({e.hash.low64, e.count});
    if (zero_all_ != 0)
      sampled_.push_back({into_.zero_hash.low64, zero_all_});
    into_.sample->add(at.process, sampled_, all_);
  }
  zero_ = zero_all_ = counted_ = all_ = zero_again_ = zero_again_all_ = 0;
  add(into_.t, found_);
  found_.clear();
}

// Copies of one content, k mappings on `frames` frames, merge into
// ceil(k / max_page_sharing) frames, as the kernel chains the mappings.
// Zero pages go to the kernel's own zero page instead where use_zero_pages
// is set.
static std::uint64_t saving(std::uint64_t frames, std::uint64_t k, std::uint64_t max_sharing) {
  return frames - std::min(frames, (k + max_sharing - 1) / max_sharing);
}

estimate tally(contents &c) {
  estimate e;
  table &t = c.t;
  fold(t.entries);
  std::erase_if(t.entries, [&](const entry &x) {
    return c.read[x.process()]->ended || c.read[x.process()]->refused;
  });
  e.buckets = t.buckets;
  e.settings = scanner::read_settings();
  e.max_sharing = e.settings.max_page_sharing.value_or(UINT64_MAX);
  double squares = 0;
  std::uint64_t counted_pages = 0, counted_saving = 0, heavy_saving = 0, sampled_saving = 0;
  std::uint64_t heavy_if = 0, sampled_if = 0;
  std::uint64_t zero = 0, zero_all = 0, zero_again = 0, zero_again_all = 0;
  for (std::size_t first = 0, last; first < t.entries.size(); first = last) {
    // Copies offered now, and copies in all; and the frames they take.
    std::uint64_t k = 0, all = 0, k_frames = 0, all_frames = 0;
    for (last = first;
         last < t.entries.size() && XXH128_isEqual(t.entries[last].hash, t.entries[first].hash);
         ++last) {
      const entry &x = t.entries[last];
      k += x.offered() ? x.count : 0;
      all += x.count;
      k_frames += x.offered() && !x.again() ? x.count : 0;
      all_frames += x.again() ? 0 : x.count;
    }
    const bool heavy = t.heavy.contains(t.entries[first].hash);
    const std::uint64_t weight = heavy ? 1 : t.buckets;
    (heavy ? heavy_if : sampled_if) += saving(all_frames, all, e.max_sharing);
    if (k == 0)
      continue;
    // A process's entries lie together: its copies offered, on frames of
    // their own or not.
    for (std::size_t i = first; i < last;) {
      const std::uint32_t process = t.entries[i].process();
      std::uint64_t mine = 0;
      for (; i < last && t.entries[i].process() == process; ++i)
        mine += t.entries[i].offered() ? t.entries[i].count : 0;
      pages::process &p = *c.read[process];
      if (mine >= 2)
        p.alike_within += mine * weight;
      else if (mine == 1 && k > 1)
        p.alike_across += weight;
    }
    const std::uint64_t s = saving(k_frames, k, e.max_sharing);
    counted_pages += k;
    counted_saving += s;
    (heavy ? heavy_saving : sampled_saving) += s;
    if (!heavy)
      squares += static_cast<double>(s) * static_cast<double>(s);
    e.distinct += weight;
  }
  for (const auto &p : c.read)
    if (!p->ended && !p->refused) {
      e.pages += p->pages;
      e.pages_if_offered += p->all;
      zero += p->zero;
      zero_all += p->zero_all;
      zero_again += p->zero_again;
      zero_again_all += p->zero_again_all;
    }
  // Zero pages are counted whatever the buckets.
  const bool zero_page = e.settings.use_zero_pages == 1u;
  const std::uint64_t zero_frames = zero - zero_again, zero_all_frames = zero_all - zero_again_all;
  const std::uint64_t zero_saving =
      zero_page ? zero_frames : saving(zero_frames, zero, e.max_sharing);
  e.saved_if_offered =
      (zero_page ? zero_all_frames : saving(zero_all_frames, zero_all, e.max_sharing)) + heavy_if +
      sampled_if * t.buckets;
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
  e.shared_uncounted = c.shared.uncounted();
  e.flags_known = frames::flags_known();
  return e;
}

}  // namespace counting
