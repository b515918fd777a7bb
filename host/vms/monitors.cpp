// Which processes are VMs; see monitors.hpp.
#include "monitors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "domains.hpp"
#include "open_files.hpp"
#include "owners.hpp"
#include "process.hpp"

namespace vms {

// Whether it holds a KVM machine open: a look stops at the first.
static bool holds_kvm_machine(const process &p) {
  bool found = false;
  look_at_open_files(p, [&](std::string_view file) { return found = file == "anon_inode:kvm-vm"; });
  return found;
}

// A monitor by its program's file name; helpers of the same family (qemu-img,
// qemu-nbd, QEMU's user-mode emulators) run no VM.
static monitor monitor_named(const std::string &program) {
  const std::string file = program.substr(program.rfind('/') + 1);
  if (file.rfind("qemu-system-", 0) == 0 || file == "qemu-kvm")
    return monitor::qemu;
  if (file == "cloud-hypervisor")
    return monitor::cloud_hypervisor;
  if (file == "firecracker" || file == "crosvm")
    return monitor::other;
  return monitor::none;
}

// A VM is a process that holds a KVM machine open, or that runs a monitor's
// program that only root can have put there: what a process calls itself
// (its name, its command line) decides nothing, and a user's program under a
// monitor's name is no VM. Only QEMU's command line is read, and only there.
bool read(int pid, process &p) {
  return read_who(pid, p) && read_name(p);
}

bool read_who(int pid, process &p) {
  p = process{};
  if (!hold(pid, p) || !read_text(p, "comm", p.comm) || p.comm.empty() || !read_owner(p))
    return false;
  p.comm.pop_back();  // its line break
  p.kind = monitor_named(root_owned_program(p));
  if (p.kind == monitor::none && holds_kvm_machine(p))
    p.kind = monitor::other;
  // Without the rights to see its program, a process named as a monitor may
  // be one: said as such, never taken for one.
  char program[8];
  std::string first;  // its first argument, as far as a monitor's name goes
  p.unchecked = p.kind == monitor::none && readlinkat(p.proc, "exe", program, sizeof program) < 0 &&
                (errno == EACCES || errno == EPERM) &&
                (monitor_named(p.comm) != monitor::none ||
                 (read_text(p, "cmdline", first, 4096) &&
                  monitor_named(first.substr(0, first.find('\0'))) != monitor::none));
  p.vm = p.kind != monitor::none;
  p.name = p.comm;
  p.name_cut = cut(p.name, most_name_bytes);
  return !ended(p);
}

bool read_name(process &p) {
  // Only what is parsed of QEMU's line is kept, not the line.
  std::string line;
  if (p.kind == monitor::qemu && read_text(p, "cmdline", line, most_command_line_bytes))
    p.qemu = read_qemu_line(line);
  // libvirt's domain by libvirt's record alone: a path a user chose decides nothing.
  p.qemu.libvirt = p.kind == monitor::qemu && domains::libvirt_runs(p.pid, p.qemu.name);
  p.name = p.qemu.name.empty() ? p.comm : p.qemu.name;
  p.qemu.name.clear();
  p.name_cut = cut(p.name, most_name_bytes);
  return !ended(p);
}

}  // namespace vms
