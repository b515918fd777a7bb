// What blocks a guest's memory from merging, and its cure; see judgement.hpp.
#include "judgement.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "formats.hpp"
#include "process.hpp"

namespace vms {

// Turns the facts gathered about a VM's mappings into totals: how much guest memory there is, how
// much is offered to merging, and how much each reason blocks, with advice to lift it. judge gives
// each guest mapping one reason at most, asks cure for the advice that fits the monitor and the
// piece held, then writes one entry per reason into p.blocked. blocked_bytes looks an entry up
// afterwards, and a reason without one counts as 0. The guest marks and the confidential and
// pinned flags must be set before judge runs.
std::uint64_t process::blocked_bytes(reason why) const {
  for (const blocked_part &b : blocked)
    if (b.why == why)
      return b.bytes;
  return 0;
}

// A cure is built from the facts: which backend, which setting; what a
// user chose (an id, a path) is quoted as data.
using formats::quoted;

// `from` is null where no piece was matched to the mapping, so each branch tests it before use.
// Within a case the specific answers come first and the last return serves whatever is left.
static std::string cure(reason why, monitor by, bool libvirt, const piece *from, const area &a) {
  // Stays empty for the RAM that -m gives, which has no id to quote; the branches below then word
  // the advice without a backend.
  const std::string backend = from && !from->id.empty() ? "memory backend " + quoted(from->id) : "";
  switch (why) {
    case reason::confidential:
      return "a confidential guest (SEV, TDX): its memory is encrypted with its own key "
             "and never merges";
    case reason::pinned:
      return "a device passed through (VFIO) pins guest memory for DMA: the scanner skips "
             "it while the device is attached";
    case reason::hugetlb:
      if (by == monitor::qemu && libvirt)
        return "libvirt: no <hugepages/> in <memoryBacking>: ordinary memory instead, whose "
               "transparent huge pages merge";
      if (by == monitor::cloud_hypervisor)
        return "--memory hugepages=off: ordinary memory, whose transparent huge pages merge";
      if (by == monitor::qemu && from && from->hugetlb && !backend.empty())
        return backend +
               " has hugetlb=on: without it transparent huge pages serve, and "
               "merge";
      if (by == monitor::qemu && from && !from->mem_path.empty())
        return (backend.empty() ? std::string("-mem-path ") : backend + " has mem-path ") +
               quoted(from->mem_path) +
               " on hugetlbfs: ordinary memory instead, whose transparent huge pages merge";
      return "on hugetlbfs: ordinary memory merges, transparent huge pages too";
    case reason::shared:
      if (by == monitor::qemu && libvirt)
        return "libvirt: no <access mode='shared'/> in <memoryBacking>, where no vhost-user "
               "device or virtiofs needs it";
      if (by == monitor::cloud_hypervisor)
        return "--memory shared=off, where no vhost-user device or virtiofs needs it";
      if (by == monitor::qemu && !backend.empty())
        return backend +
               (from->share_given ? " has share=on"
                                  : " is a memfd, shared when share= is left out") +
               ": share=off where no vhost-user device or virtiofs needs it";
      return "mapped shared: only private memory merges";
    case reason::not_offered:
      if (by == monitor::cloud_hypervisor)
        return "--memory mergeable=on offers it";
      // Tested ahead of libvirt and the machine-wide setting: merge=off given on the backend
      // itself is the narrower cause.
      if (by == monitor::qemu && from && from->merge_given && !backend.empty())
        return backend + " has merge=off: merge=on offers it";
      if (by == monitor::qemu && from && !from->merge && libvirt)
        return "libvirt: no <nosharepages/> in <memoryBacking> offers it";
      if (by == monitor::qemu && from && !from->merge)
        return "-machine mem-merge=off: mem-merge=on, or leaving it out, offers it";
      // Also reached by a QEMU piece whose merge is on though its mapping lacks "mg": no
      // command-line setting explains that.
      return "the monitor offers none of it: systemd's MemoryKSM=yes (prctl "
             "PR_SET_MEMORY_MERGE) offers the whole process";
    case reason::file:
      return (backend.empty() ? std::string("a file") : backend) + " mapped privately (" +
             quoted(a.path) +
             "): the pages the guest never wrote are the file's; memory-backend-ram "
             "instead";
  }
  return "";
}

// Each guest mapping's reason, the first that holds, or none: offered. Of an
// offered mapping of a file, the resident pages that are still the file's.
// Each reason's cures are its distinct texts, a few of them named.
constexpr std::size_t most_cures_named = 4;

// `from` runs parallel to p.areas, one entry for each. The totals and p.blocked are added to, not
// reset, so the caller clears them first, as read_memory does.
void judge(process &p, bool libvirt, const std::vector<const piece *> &from) {
  // Indexed by the reason's numeric value, which works while `reasons` lists every enumerator.
  std::uint64_t bytes[std::size(reasons)] = {};
  std::vector<std::string> cures[std::size(reasons)];
  // Counts every distinct text while `cures` keeps only the first few, so memory stays small
  // however many backends differ.
  std::unordered_set<std::size_t> seen[std::size(reasons)];  // each text's hash
  const auto block = [&](reason why, std::uint64_t n, const piece *source, const area &a) {
    const auto at = static_cast<std::size_t>(why);
    bytes[at] += n;
    std::string text = cure(why, p.kind, libvirt, source, a);
    if (seen[at].insert(std::hash<std::string>{}(text)).second &&
        cures[at].size() < most_cures_named)
      cures[at].push_back(std::move(text));
  };
  for (std::size_t i = 0; i < p.areas.size(); ++i) {
    const area &a = p.areas[i];
    if (!a.guest)
      continue;
    p.guest_bytes += a.bytes();
    // Stays 0 for a mapping blocked whole. A private file mapping is split: with 1024 MiB mapped,
    // 600 resident and 500 anonymous, 100 are blocked and 924 offered.
    std::uint64_t offered = 0;
    if (p.confidential)
      block(reason::confidential, a.bytes(), from[i], a);
    else if (p.pinned)
      block(reason::pinned, a.bytes(), from[i], a);
    else if (a.has("ht"))  // its huge pages mapped: one not mapped is no memory yet
      block(reason::hugetlb, a.hugetlb, from[i], a);
    else if (a.has("sh") || a.has("ms"))
      block(reason::shared, a.bytes(), from[i], a);
    else if (!a.has("mg"))
      block(reason::not_offered, a.bytes(), from[i], a);
    else if (!a.path.empty() && a.path.rfind("/dev/zero", 0) != 0 && a.resident > a.anonymous)
      block(reason::file, a.resident - a.anonymous, from[i], a),
          offered = a.bytes() - std::min(a.bytes(), a.resident - a.anonymous);
    else
      offered = a.bytes();
    // Offered and blocked bytes need not add up to guest_bytes: hugetlbfs pages not yet mapped
    // count in neither.
    p.offered_bytes += offered;
  }
  for (const reason why : reasons) {
    const auto at = static_cast<std::size_t>(why);
    // A hugetlbfs mapping with no page mapped yet records a cure but 0 bytes, and is dropped here.
    if (bytes[at] == 0)
      continue;
    std::string text;
    for (std::size_t c = 0; c < std::min(cures[at].size(), most_cures_named); ++c)
      text += (text.empty() ? "" : "; ") + cures[at][c];
    // With seven distinct texts, four are named and "; and 3 more" follows.
    if (seen[at].size() > most_cures_named)
      text += "; and " + std::to_string(seen[at].size() - most_cures_named) + " more";
    p.blocked.push_back({why, bytes[at], text});
  }
}

}  // namespace vms
