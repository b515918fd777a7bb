// A process held from the moment it is found, and what is read of it: its
// /proc files within bounds, its names, whose it is, whether it is a VM and
// its guest memory. Linux only: it reads /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "areas.hpp"
#include "bounded.hpp"
#include "judgement.hpp"
#include "monitors.hpp"
#include "qemu_line.hpp"
#include "unread.hpp"

namespace vms {

// A process, held while it is read (see `read`) by its /proc directory, and
// known by its PID and start time: a process that ends meanwhile, or whose
// PID goes to another, is never read as this one. A reading holds one
// process at a time (a worker's, see worker.hpp), whatever the processes it
// lists.
struct process {
  process() = default;
  process(process &&other) noexcept;
  process &operator=(process &&other) noexcept;
  ~process();

  int pid = 0;
  int proc = -1;  // its /proc directory, or a running thread's where its main thread has exited
  unsigned long long start = 0;  // its start time, in clock ticks since boot
  unread why_unread = unread::none;
  std::string comm;       // the process's own name
  std::string name;       // as its administrator named it: QEMU's -name and -id, else comm
  bool name_cut = false;  // longer than most_name_bytes: cut, and ends in name_cut_mark
  // Whose it is: its real user's ID, and that user's name in /etc/passwd
  // (else the number). Of the host: root's, or the VM manager's own user
  // (libvirt's libvirt-qemu or qemu), its real, effective and saved IDs all.
  unsigned uid = 0;
  std::string owner;
  bool hosts = false;
  qemu_line qemu;  // of a QEMU VM, what its command line says
  bool vm = false;
  // Named as a monitor, but its program may not be seen (no CAP_SYS_PTRACE):
  // whether it is a VM cannot be told.
  bool unchecked = false;
  monitor kind = monitor::none;
  // With its memory read: every mapping, the guest's among them.
  std::vector<area> areas;
  std::uint64_t guest_bytes = 0, offered_bytes = 0;
  std::vector<blocked_part> blocked;  // each reason that holds, in the order of `reasons`
  std::uint64_t resident_past = 0;    // resident bytes of the mappings past most_areas
  bool pinned = false;                // a device passed through pins its memory
  bool confidential = false;          // encrypted with the guest's own key: not to be read
  std::uint64_t blocked_bytes(reason why) const;
};

// Every process on the host, in ascending order of pid.
std::vector<int> pids();

// Holds the process of this PID, if it still runs; sets why_unread where no
// descriptor is free.
bool hold(int pid, process &p);
// Whether the process held has ended. What was read of it by its PID (its
// memory, say) is its own only if it has not ended after the read.
bool ended(const process &p);
// A file of the process's /proc directory, opened for reading, or -1; and
// such a file's text, its first `most` bytes.
int open_file(const process &p, const char *name);
bool read_text(const process &p, const char *name, std::string &text, std::size_t most = 64 << 10);

}  // namespace vms
