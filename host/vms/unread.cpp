// Why a process was not read, and the descriptors that reading takes; see
// unread.hpp.
#include "unread.hpp"

#include <sys/resource.h>

namespace vms {

const char *name_of(unread why) {
  static const char *const names[] = {"", "descriptors", "areas", "waits"};
  return names[static_cast<int>(why)];
}

std::string words_for(unread why) {
  switch (why) {
    case unread::none:
      return "";
    case unread::descriptors:
      return "no descriptor was free to open its files";
    case unread::areas:
      return "more than " + std::to_string(most_areas) + " mappings: those past them not read";
    case unread::waits:
      return "its reads wait";
  }
  return "";
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // refused under a filter: one process is held at a time
  }
}

}  // namespace vms
