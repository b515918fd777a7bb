// What the host knows about its virtual machines, for every host program:
// which processes are VMs, the names their administrators gave them, their
// guest memory, and which of it the kernel's same-page merging can never
// merge, why, and what would lift it. Linux only: it reads /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vms {

// Why the scanner never merges a part of a guest's memory.
enum class reason { not_offered, shared, hugetlb, file, pinned, confidential };
constexpr reason reasons[] = {reason::not_offered, reason::shared, reason::hugetlb,
                              reason::file,        reason::pinned, reason::confidential};
// As JSON, CSV and the metrics write it: "not_offered", ...
const char *name_of(reason why);
// As a listing writes it: "not offered", ...
std::string words_for(reason why);

// One mapping of a process, as its smaps describes it.
struct area {
  std::uint64_t start = 0, end = 0;
  std::string permissions;                    // "rw-p"
  std::string path;                           // the file mapped; "" when anonymous
  std::string flags;                          // VmFlags, each two letters and a space: "rd wr mg "
  std::uint64_t resident = 0, anonymous = 0;  // bytes
  bool guest = false;                         // part of a VM's guest memory
  std::uint64_t bytes() const { return end - start; }
  // "mg" offered to merging, "sh" shared, "ht" on hugetlbfs...
  bool has(const char *flag) const;
};

struct blocked_part {
  reason why;
  std::uint64_t bytes;
  std::string cure;  // in the words of the monitor that started the VM
};

struct process {
  int pid = 0;
  std::string comm;  // the process's own name
  std::string name;  // as its administrator named it: QEMU's -name and -id, else comm
  std::vector<std::string> argv;
  bool vm = false;
  // With its memory read: every mapping, the guest's among them.
  std::vector<area> areas;
  std::uint64_t guest_bytes = 0, offered_bytes = 0;
  std::vector<blocked_part> blocked;  // each reason that holds, in the order of `reasons`
  bool pinned = false;                // a device passed through pins its memory
  bool confidential = false;          // encrypted with the guest's own key: not to be read
  std::uint64_t blocked_bytes(reason why) const;
};

// Every process on the host, in ascending order of pid.
std::vector<int> pids();

// Reads one process: its names and whether it is a VM. False when the
// process has ended or may not be read.
bool read(int pid, process &p);
// Then its mappings, and of a VM its guest memory and what blocks its
// merging. False when the process has ended meanwhile.
bool read_memory(process &p);

// A name as a listing writes it: a control character in it is written as
// Python writes it in a string (\n, \x1b), so that a name can neither break
// a row nor drive the terminal.
std::string shown(const std::string &name);
// A field of a CSV row, quoted where it must be.
std::string csv_field(const std::string &text);
// A VM's guest memory in CSV: its columns' names, and its fields (empty for
// a process that is no VM).
std::string csv_memory_header();
std::string csv_memory(const process &p);

// Whether the scanner runs, and whether ksmtuned (which starts it only when
// memory runs short) does.
bool scanner_running();
bool ksmtuned_running();

}  // namespace vms
