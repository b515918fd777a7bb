// A process's memory areas, as its smaps describes them, and which of them
// hold a VM's guest memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vms {

struct process;

// One mapping of a process, as its smaps describes it.
struct area {
  std::uint64_t start = 0, end = 0;
  std::string permissions;                      // "rw-p"
  std::string path;                             // the file mapped; "" when anonymous
  unsigned device_major = 0, device_minor = 0;  // of the file system the file lies on
  std::string flags;                          // VmFlags, each two letters and a space: "rd wr mg "
  std::uint64_t resident = 0, anonymous = 0;  // bytes
  std::uint64_t hugetlb = 0;  // bytes of hugetlbfs pages mapped, which Rss leaves out
  bool guest = false;         // part of a VM's guest memory
  std::uint64_t bytes() const { return end - start; }
  // "mg" offered to merging, "sh" shared, "ht" on hugetlbfs...
  bool has(const char *flag) const;
};

// Reads the process's mappings (see `read` first), and of a VM its guest
// memory and what blocks its merging. False when the process has ended
// meanwhile, or its mappings may not be read.
bool read_memory(process &p);

}  // namespace vms
