// The sample of a host's fingerprint, gathered as pages are hashed; see
// sampler.hpp.
#include "sampler.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>

namespace fingerprint {

namespace {

// Looks at the hash alone, so copies of one content become neighbours after a sort, in no set
// order among themselves.
bool by_hash(const entry &a, const entry &b) {
  return a.hash < b.hash;
}

// Sorts the entries and adds up the copies of each hash.
void fold_entries(std::vector<entry> &entries) {
  std::sort(entries.begin(), entries.end(), by_hash);
  // Folds in place: `out` never passes the entry being read, so nothing unread is overwritten.
  // Hashes 5, 3, 5 with counts 1, 2, 4 become 3 with 2 and 5 with 5.
  std::size_t out = 0;
  for (const entry &e : entries) {
    if (out > 0 && entries[out - 1].hash == e.hash)
      entries[out - 1].count += e.count;
    else
      entries[out++] = e;
  }
  entries.resize(out);
}

}  // namespace

// A shift by 64 or more is undefined for a 64-bit value, hence the test. For 1,048,576 pages and 8
// bits the limit is 4 * 4096 + 4096 = 20,480 entries.
sampler::sampler(std::size_t vms, std::uint64_t pages, unsigned sample_bits, std::uint64_t heavy)
    : vms_(vms),
      bits_(sample_bits),
      heavy_(heavy),
      limit_(4 * (sample_bits >= 64 ? 0 : pages >> sample_bits) + 4096) {}

// Call with the lock held. `kept_` counts the entries of all VMs together, so it must drop by as
// many as the merge removes here.
void sampler::fold(one &v) {
  const std::size_t before = v.kept.size();
  fold_entries(v.kept);
  v.folded = v.kept.size();
  kept_ -= before - v.folded;
}

// One bit more: half the range, as fingerprint::thin takes it. A content
// that leaves the range is still listed if it has many copies.
void sampler::coarser() {
  ++bits_;
  for (one &v : vms_) {
    std::erase_if(v.kept, [&](const entry &e) {
      if (sampled(e.hash, bits_))
        return false;
      if (e.count >= heavy_run)
        v.many[e.hash] += e.count;
      return true;
    });
    // The erase keeps the order, and add folds each list before it calls this, so what remains is
    // still sorted, each hash once.
    v.folded = v.kept.size();
  }
  kept_ = 0;
  for (const one &v : vms_)
    kept_ += v.kept.size();
}

// An entry with count 0 is enough: add then finds the hash in `many` and counts even a single
// copy, without waiting for a long run. Emplace leaves a count that is already there as it is.
void sampler::count_all(std::uint64_t hash) {
  std::lock_guard<std::mutex> held(lock_);
  if (!sampled(hash, bits_))
    for (one &v : vms_)
      v.many.emplace(hash, 0);
}

void sampler::add(std::size_t vm, std::vector<entry> &piece, std::uint64_t pages) {
  // The sort needs only the caller's own piece, so it is done before the lock is taken and threads
  // can sort at the same time.
  fold_entries(piece);
  std::lock_guard<std::mutex> held(lock_);
  one &v = vms_[vm];
  v.pages += pages;
  for (const entry &e : piece) {
    if (sampled(e.hash, bits_)) {
      v.kept.push_back(e);
      ++kept_;
    } else if (const auto found = v.many.find(e.hash); found != v.many.end()) {
      found->second += e.count;
    } else if (e.count >= heavy_run) {
      // A run of 300 copies enters the hash here, and a later piece with 3 makes it 303. An
      // earlier piece with 200 was dropped and is not made up for.
      v.many.emplace(e.hash, e.count);
    }
  }
  // Waits until the unsorted tail outgrows the folded part, so that sorting stays cheap per entry:
  // with 10,000 folded, the next fold comes after 10,001 new ones.
  if (v.kept.size() - v.folded > std::max<std::size_t>(v.folded, 4096))
    fold(v);
  if (kept_ > limit_) {
    // Duplicates not yet folded may be the whole excess, so they go first. If the rate must drop,
    // it drops until half the limit is free, or the next few pieces would start this again.
    for (one &each : vms_)
      fold(each);
    while (kept_ > limit_ / 2 && bits_ < 32)
      coarser();
  }
}

std::vector<entry> sampler::sample(std::size_t vm) {
  std::lock_guard<std::mutex> held(lock_);
  one &v = vms_[vm];
  fold(v);
  std::vector<entry> out;
  for (const entry &e : v.kept)
    if (sampled(e.hash, bits_) || e.count >= heavy_)
      out.push_back(e);
  // The range test keeps a hash from being listed twice, once from each store. The map has no
  // order, so the result is sorted afterwards, as the format's reader demands.
  for (const auto &[hash, count] : v.many)
    if (count >= heavy_ && !sampled(hash, bits_))
      out.push_back({hash, count});
  std::sort(out.begin(), out.end(), by_hash);
  return out;
}

// Call it once all pieces are added: the rate is copied once for the whole host and read without
// the lock, so a later change of rate would not match the samples taken here.
host describe(const pages::process_list &processes, sampler &sample, std::uint64_t page,
              std::optional<std::uint64_t> max_page_sharing) {
  host h;
  // The platform's calls: the node's name, and its memory.
  utsname names{};
  struct sysinfo memory {};
  if (uname(&names) == 0)
    h.name = names.nodename;
  // The kernel gives totalram in units of mem_unit bytes. It is widened first so that the product
  // is not cut where long has 32 bits.
  if (sysinfo(&memory) == 0)
    h.memory = std::uint64_t{memory.totalram} * memory.mem_unit;
  h.page_size = page;
  h.max_page_sharing = max_page_sharing.value_or(h.max_page_sharing);
  h.sample_bits = sample.sample_bits();
  h.heavy = sample.heavy();
  for (std::uint32_t i = 0; i < processes.size(); ++i) {
    const pages::process &p = *processes[i];
    if (p.ended || p.refused || !p.mapped || p.is.guest_bytes == 0)
      continue;
    vm v;
    v.name = p.is.name;
    v.owner = p.is.owner;
    v.guest_bytes = p.is.guest_bytes;
    // The process's place in the list is also its number in the sampler, so the pieces must have
    // been added under these same indexes, skipped processes included.
    v.pages = sample.pages(i);
    for (const vms::blocked_part &b : p.is.blocked)
      v.blocked[static_cast<std::size_t>(b.why)] = b.bytes;
    // libvirt names its domain in QEMU's -name; a name cut short is not it.
    if (p.is.qemu.libvirt && !p.is.name_cut)
      v.libvirt = p.is.name;
    v.sample = sample.sample(i);
    h.vms.push_back(std::move(v));
  }
  return h;
}

}  // namespace fingerprint
