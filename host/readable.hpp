// Which of another process's memory the estimate may read without the
// kernel waiting on some process, and where its present pages lie, found in
// time that grows with the pages present, not with the address space a
// process claims. Linux only: it reads /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vms/process.hpp"

namespace readable {

// Why an area is not read.
enum class skip {
  file_system,  // a file on a file system not known to be local (FUSE, NFS...), or of none found
  userfaultfd,  // registered with userfaultfd: a fault there waits on its handler
  sparse,       // its page map was walked only in part (a kernel without PAGEMAP_SCAN)
  waits,        // its reads waited: the worker that read it was abandoned
  unreadable,   // planned, but found unreadable when read (unmapped meanwhile, say)
  areas,        // past the mappings read of a process (vms::most_areas)
};
// As JSON and CSV write it: "file_system", "userfaultfd", "sparse",
// "waits", "unreadable", "areas".
const char *name_of(skip why);

// The file systems a process sees, by device, from its mountinfo (read in
// part where it is long), with the kernel's own mounts that back memfds,
// shared anonymous memory and hugetlbfs.
class file_systems {
 public:
  explicit file_systems(const vms::process &p);
  // The type, "ext4", "fuse.bindfs"; "" where no mount of that device is
  // found.
  std::string type_of(unsigned major, unsigned minor) const;

 private:
  std::vector<std::pair<std::uint64_t, std::string>> mounts_;  // device, type
};

// Whether an area may be read: false, and why, where a read could wait on a
// process (a FUSE daemon, a file server, a userfaultfd handler). An
// anonymous area may; a file's only on a local file system.
bool may_read(const vms::area &a, const file_systems &seen, skip &why, std::string &type);

// The runs of present pages in [start, end) of a process, by its page map
// (open): PAGEMAP_SCAN where the kernel has it (Linux 6.7), which passes
// over what is absent at no cost; else a walk of the map that looks at most
// `most_entries` entries, and sets `cut` where it stops short.
struct run {
  std::uint64_t start, end;
};
bool present(int pagemap, std::uint64_t start, std::uint64_t end, std::uint64_t page,
             std::uint64_t most_entries, std::vector<run> &runs, bool &cut);

}  // namespace readable
