// The judgement of a guest's memory: which of it the scanner is offered, what
// blocks the rest, and what would lift it, in the words of the manager that
// started the VM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasons.hpp"

namespace vms {

struct process;
struct piece;

struct blocked_part {
  reason why;
  std::uint64_t bytes;
  std::string cure;  // in the words of the monitor that started the VM
};

// Judges each guest area of the process (marked by read_memory), given the
// piece of QEMU's command line each holds (or none): sums its guest and
// offered bytes, and what each reason blocks.
void judge(process &p, bool libvirt, const std::vector<const piece *> &from);

}  // namespace vms
