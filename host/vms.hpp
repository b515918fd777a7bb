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

struct blocked_part {
  reason why;
  std::uint64_t bytes;
  std::string cure;  // in the words of the monitor that started the VM
};

// Which monitor runs a VM: its command line is read for QEMU's only.
enum class monitor { none, qemu, cloud_hypervisor, other };

// One piece of a QEMU guest's RAM: a memory backend, or the RAM that -m
// gives where no backend does.
struct piece {
  std::string id;    // the backend's (cut as a name is), "" for -m's
  std::string type;  // "memory-backend-ram", "-memfd", "-file"
  std::uint64_t bytes = 0;
  bool merge = true, share = false, hugetlb = false;
  bool merge_given = false;  // merge=off on the backend itself
  bool share_given = false;  // share= on the backend itself
  std::string mem_path;      // for a file, or -mem-path (its first most_path_bytes)
};

// What a QEMU command line says of its guest: all that is kept of it.
struct qemu_line {
  std::string name;           // as -name and -id give it, "" when neither does
  std::vector<piece> pieces;  // none for another monitor
  bool mem_merge = true;
  bool confidential = false;
  bool libvirt = false;  // started by libvirt: its cures are said in its domain XML
};

// The most of a command line read: libvirt's, Proxmox's and OpenStack's
// QEMU lines run to some KiB, tens of KiB for a guest of hundreds of disks
// given as JSON; 256 KiB holds those many times over. What a process puts
// past it is not read.
constexpr std::size_t most_command_line_bytes = 256 << 10;
// The most of a name kept, in bytes, before it is escaped: a name cut there
// (at a character's start) ends in name_cut_mark.
constexpr std::size_t most_name_bytes = 256;
constexpr const char *name_cut_mark = "...";
// The most of a mapped file's path kept.
constexpr std::size_t most_path_bytes = 1024;

// A process, held from the moment it is found (see `read`): a process that
// ends meanwhile, or whose PID goes to another, is never read as this one.
struct process {
  process() = default;
  process(process &&other) noexcept;
  process &operator=(process &&other) noexcept;
  ~process();

  int pid = 0;
  int pidfd = -1, proc = -1;  // the process, and its /proc directory
  std::string comm;           // the process's own name
  std::string name;           // as its administrator named it: QEMU's -name and -id, else comm
  bool name_cut = false;      // longer than most_name_bytes: cut, and ends in name_cut_mark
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
// merging. False when the process has ended meanwhile, or its mappings may
// not be read.
bool read_memory(process &p);

// Whether the process held has ended. What was read of it by its PID (its
// memory, say) is its own only if it has not ended after the read.
bool ended(const process &p);
// A file of the process's /proc directory, opened for reading, or -1; and
// such a file's text, its first `most` bytes.
int open_file(const process &p, const char *name);
bool read_text(const process &p, const char *name, std::string &text, std::size_t most = 64 << 10);
// The first `most` bytes of any file opened for reading (or -1), which it
// closes: false where it could not be read.
bool read_prefix(int fd, std::string &text, std::size_t most);

// Text another process chose cut to `most` bytes at a character's start
// (never inside a UTF-8 sequence), name_cut_mark added. True when cut.
bool cut(std::string &text, std::size_t most);

// A VM's guest memory in CSV: its columns' names, and its fields (empty for
// a process that is no VM).
std::string csv_memory_header();
std::string csv_memory(const process &p);

// Whether ksmtuned (which starts the scanner only when memory runs short)
// runs: a process of root's named ksmtuned that runs a program only root
// can have put there (as a VM's monitor must be). A user's process of that
// name is none.
bool ksmtuned_running();

}  // namespace vms
