// Whose a process is: its user IDs, their names from /etc/passwd, whether
// they are the host's; and whether only root can have put its program there.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vms {

struct process;

// Its real, effective and saved user IDs, from its status.
bool read_ids(const process &p, unsigned (&ids)[3]);
// Sets its uid, owner and hosts. False when its status may not be read.
bool read_owner(process &p);
// Whether a file or directory is root's and no one else may write it.
bool roots_alone(const struct stat &st);
// The program the process runs, where no one but root can have changed it;
// "" otherwise.
std::string root_owned_program(const process &p);

}  // namespace vms
