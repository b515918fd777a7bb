// QEMU's command line, read for what it says of its guest: its name, and the
// pieces of its RAM with the settings that decide their merging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vms {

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
  bool libvirt = false;  // libvirt's domain of that name: its cures are said in its XML
};

// The most of a command line read: libvirt's, Proxmox's and OpenStack's
// QEMU lines run to some KiB, tens of KiB for a guest of hundreds of disks
// given as JSON; 256 KiB holds those many times over. What a process puts
// past it is not read.
constexpr std::size_t most_command_line_bytes = 256 << 10;

// The line as /proc gives it, its arguments each ended by a zero byte.
qemu_line read_qemu_line(std::string_view line);

}  // namespace vms
