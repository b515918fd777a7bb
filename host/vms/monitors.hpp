// Which processes are VMs, and which monitor runs each: told by the program a
// process runs and the KVM machine it holds, never by what it calls itself.
#pragma once

namespace vms {

struct process;

// Which monitor runs a VM: its command line is read for QEMU's only.
enum class monitor { none, qemu, cloud_hypervisor, other };

// Reads one process: its names and whether it is a VM. False when the
// process has ended or may not be read.
bool read(int pid, process &p);
// The same in two steps: who it is and whether it is a VM, by its name
// (comm), its owner and its program; then its name as its command line
// gives it, a read that waits while the process holds its memory-map lock.
bool read_who(int pid, process &p);
bool read_name(process &p);

}  // namespace vms
