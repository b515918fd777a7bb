// Why a process was not read, or read in part: one list of reasons, each
// with its name and its words, for every program that reads processes.
#pragma once

#include <cstddef>
#include <string>

namespace vms {

// The most mappings of a process read; of them, only those that may hold
// guest memory or are offered to merging are kept. A monitor has some
// hundreds; a process past this many is read in part, and said so
// (unread::areas).
constexpr std::size_t most_areas = 8192;

// Each output names the process and the reason, and says the reading is
// partial.
enum class unread {
  none,
  descriptors,  // no descriptor was free to open its files
  areas,        // it has more mappings than are read (most_areas): those past them not read
  waits,        // its reads waited: the worker that read it was abandoned
};
// As JSON, CSV and the metrics write it: "descriptors", "areas", "waits";
// "" for none.
const char *name_of(unread why);
// As a listing writes it: "its reads wait", ...
std::string words_for(unread why);

// Raises the soft limit of open descriptors to the hard one: a program
// that reads other processes opens many files, if one of them at a time.
void raise_descriptor_limit();

}  // namespace vms
