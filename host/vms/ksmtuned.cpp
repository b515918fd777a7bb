// Whether ksmtuned runs; see ksmtuned.hpp.
#include "ksmtuned.hpp"

#include <string>

#include "owners.hpp"
#include "process.hpp"

namespace vms {

// Holds one process at a time, by ascending PID, until one passes every test.
bool ksmtuned_running() {
  for (const int pid : pids()) {
    process p;
    std::string comm;
    unsigned ids[3] = {1, 1, 1};
    // comm still ends in its line break here; the walk down the program's folders, the costliest
    // test, comes last.
    if (hold(pid, p) && read_text(p, "comm", comm) && comm == "ksmtuned\n" && read_ids(p, ids) &&
        ids[0] == 0 && ids[1] == 0 && ids[2] == 0 && !root_owned_program(p).empty())
      return true;
  }
  return false;
}

}  // namespace vms
