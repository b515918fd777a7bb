// A process as a worker (worker.hpp) describes it to the program that
// reports: who it is, whether it is a VM, and the sums of its guest memory.
// Its mappings and its command line stay in the worker: only what the
// reports show crosses.
#pragma once

#include "vms/process.hpp"
#include "worker.hpp"

namespace described {

void put(worker::writer &to, const vms::process &p);
// False where the message is cut short or malformed. The process read holds
// no descriptor: the worker holds it.
bool take(worker::reader &from, vms::process &p);

}  // namespace described
