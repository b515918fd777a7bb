// Which VMs are libvirt's domains: told by libvirt's own record, never by
// what a process's command line says. Linux only: it reads /run.
#pragma once

#include <string>

namespace domains {

// Whether libvirt runs process `pid` as its domain `name`: libvirtd's
// record of the running domain (/run/libvirt/qemu/NAME.xml) names that PID,
// in folders that only root may write. A user's QEMU, whatever its options
// say, has no such record.
bool libvirt_runs(int pid, const std::string &name);

}  // namespace domains
