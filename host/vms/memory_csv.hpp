// A VM's guest memory in CSV: the columns that the watch's and the
// estimate's CSV share.
#pragma once

#include <string>

namespace vms {

struct process;

// Its columns' names, and its fields (empty for a process that is no VM).
std::string csv_memory_header();
std::string csv_memory(const process &p);

}  // namespace vms
