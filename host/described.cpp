// A process as a worker describes it; see described.hpp.
#include "described.hpp"

#include <iterator>

namespace described {

// The fields go out in a fixed order with nothing to name them, so take must read the same kinds
// in the same order; a field added, dropped or moved here needs the same change there.
void put(worker::writer &to, const vms::process &p) {
  to.i64(p.pid);
  to.u64(p.start);
  to.u64(static_cast<std::uint64_t>(p.why_unread));
  to.text(p.comm);
  to.text(p.name);
  to.flag(p.name_cut);
  to.u64(p.uid);
  to.text(p.owner);
  to.flag(p.hosts);
  to.flag(p.qemu.libvirt);
  to.flag(p.vm);
  to.flag(p.unchecked);
  to.u64(static_cast<std::uint64_t>(p.kind));
  to.u64(p.guest_bytes);
  to.u64(p.offered_bytes);
  // The count goes first, as take needs it to know how many triples of reason, bytes and cure
  // follow.
  to.u64(p.blocked.size());
  for (const vms::blocked_part &b : p.blocked) {
    to.u64(static_cast<std::uint64_t>(b.why));
    to.u64(b.bytes);
    to.text(b.cure);
  }
  to.u64(p.resident_past);
  to.flag(p.pinned);
  to.flag(p.confidential);
}

// Fills p as it reads, so after a false return p may hold a mix of new and old fields.
bool take(worker::reader &from, vms::process &p) {
  p.pid = static_cast<int>(from.i64());
  p.start = from.u64();
  const std::uint64_t why = from.u64();
  // Checked as a plain number before the cast, so that p never holds a value past the last one
  // accepted.
  if (why > static_cast<std::uint64_t>(vms::unread::waits))
    return false;
  p.why_unread = static_cast<vms::unread>(why);
  p.comm = from.text();
  p.name = from.text();
  p.name_cut = from.flag();
  p.uid = static_cast<unsigned>(from.u64());
  p.owner = from.text();
  p.hosts = from.flag();
  p.qemu.libvirt = from.flag();
  p.vm = from.flag();
  p.unchecked = from.flag();
  const std::uint64_t kind = from.u64();
  if (kind > static_cast<std::uint64_t>(vms::monitor::other))
    return false;
  p.kind = static_cast<vms::monitor>(kind);
  p.guest_bytes = from.u64();
  p.offered_bytes = from.u64();
  const std::uint64_t blocked = from.u64();
  // Bounds the loop and the growth of the list before any part is read. A count may equal the
  // table's size, but a reason, being an index, must stay below it.
  if (blocked > std::size(vms::reasons))
    return false;
  p.blocked.clear();
  for (std::uint64_t i = 0; i < blocked; ++i) {
    const std::uint64_t why = from.u64();
    if (why >= std::size(vms::reasons))
      return false;
    const std::uint64_t bytes = from.u64();
    p.blocked.push_back({static_cast<vms::reason>(why), bytes, from.text()});
  }
  p.resident_past = from.u64();
  p.pinned = from.flag();
  p.confidential = from.flag();
  return !from.bad();
}

}  // namespace described
