// Whether ksmtuned runs: it starts the scanner only when memory runs short.
#pragma once

namespace vms {

// A process of root's named ksmtuned that runs a program only root can have
// put there (as a VM's monitor must be). A user's process of that name is
// none.
bool ksmtuned_running();

}  // namespace vms
