// Where each VM should live: the fleet read from its hosts' fingerprints,
// what merging saves on each host, the moves that save more, and the
// packing of every VM onto the fewest hosts. memhold-ksm-place's logic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint.hpp"

namespace placement {

struct fleet_vm {
  const fingerprint::vm *fp;
  std::size_t home;  // its host today
};

struct fleet_host {
  std::string name;
  std::uint64_t memory = 0;  // bytes
  std::uint64_t max_page_sharing = 256;
  std::vector<std::size_t> vms;  // indexes into fleet::vms
};

// A file left out of the plan, and why: its rate or its size is far from
// the fleet's, and applied to all it would thin every sample.
struct set_apart {
  std::string file, host, why;
};

struct fleet {
  std::vector<fingerprint::host> read;  // the files as read, their samples thinned
  std::vector<set_apart> apart;
  std::vector<fleet_host> hosts;
  std::vector<fleet_vm> vms;
  unsigned sample_bits = 0;  // the rate of every sample: 1 page in 2^sample_bits
  std::uint64_t heavy = 0;
  std::uint64_t page_size = 4096;
};

// Reads every file, thinned to the coarsest rate among them, and coarser
// still where the samples would pass `most_entries` in all. A file sampled
// more than 4 times as coarsely as the median file, or whose sample holds
// far more lines than its pages give, is set apart. On a fault,
// nothing, and `error` names the file and the place.
std::optional<fleet> read_fleet(const std::vector<std::string> &files, std::string &error,
                                std::size_t most_entries = std::size_t(1) << 24);
// The same, of files already read, each with its path, and the rates that
// the files gave (before any thinning; their own where left empty).
std::optional<fleet> make_fleet(std::vector<std::pair<std::string, fingerprint::host>> read,
                                std::string &error, std::size_t most_entries = std::size_t(1) << 24,
                                std::vector<unsigned> rates = {});

struct host_figures {
  std::size_t vms = 0;
  std::uint64_t guest_bytes = 0;
  double saving = 0;  // pages, predicted
};

struct move {
  std::size_t vm, from, to;
  double gained;        // pages: saved on the new host, less what the old one stops saving
  std::string command;  // virsh migrate, for a VM that libvirt runs; else empty
};

struct plan {
  std::vector<host_figures> before, after;
  std::vector<move> moves;
  double saving_before = 0, saving_after = 0;  // the fleet's, in pages
};

// At most `most` moves, in the order to make them (each judged against the
// fleet as the moves before it left it), each VM once, each gaining at least
// `least_gain` percent of the VM's guest memory, each into a host whose
// memory holds its VMs' guest memory less their predicted saving with
// `headroom` percent of it to spare.
plan plan_moves(const fleet &f, std::uint64_t headroom, std::uint64_t most,
                std::uint64_t least_gain = 1);

struct packing {
  std::size_t aware_hosts = 0, blind_hosts = 0;
};
// The hosts, largest first, that hold every VM: placed where it shares most
// (aware), and at its own size alone (blind).
packing pack(const fleet &f, std::uint64_t headroom);

// The shell command that moves a VM of libvirt's to `host` (over SSH), each
// name quoted for a POSIX shell, or bash's $'...' where a name holds bytes
// that a terminal must not receive raw. Empty where `host` is no plain host
// name (letters, digits, dots and dashes), which a URI could not hold as is,
// and where virsh could take `domain` for another domain's ID or UUID.
std::string virsh_migrate(const std::string &domain, const std::string &host);

}  // namespace placement
