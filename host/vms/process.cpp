// Holding a process and reading its /proc files within bounds; see
// process.hpp.
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vms {

// A process is held from the moment it is found: by a pidfd, which tells
// whether that very process still runs, and by its /proc directory, whose
// files cannot be opened once that process has ended, whatever process its
// PID then names.
process::~process() {
  for (const int fd : {pidfd, proc})
    if (fd >= 0)
      close(fd);
}

process::process(process &&other) noexcept {
  *this = std::move(other);
}

process &process::operator=(process &&other) noexcept {
  if (this != &other) {
    for (const int fd : {pidfd, proc})
      if (fd >= 0)
        close(fd);
    pid = other.pid;
    pidfd = std::exchange(other.pidfd, -1);
    proc = std::exchange(other.proc, -1);
    comm = std::move(other.comm);
    name = std::move(other.name);
    name_cut = other.name_cut;
    uid = other.uid;
    owner = std::move(other.owner);
    hosts = other.hosts;
    qemu = std::move(other.qemu);
    vm = other.vm;
    unchecked = other.unchecked;
    kind = other.kind;
    areas = std::move(other.areas);
    guest_bytes = other.guest_bytes;
    offered_bytes = other.offered_bytes;
    blocked = std::move(other.blocked);
    pinned = other.pinned;
    confidential = other.confidential;
  }
  return *this;
}

bool hold(int pid, process &p) {
  p.pid = pid;
  p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A kernel before Linux 5.3 (RHEL 8's among them, unless backported) has
  // no pidfd: the process is then held by its /proc directory alone.
  const bool held = p.pidfd >= 0 || errno == ENOSYS;
  p.proc = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Taken in this order, both are of one process if it still runs now.
  return held && p.proc >= 0 && !ended(p);
}

bool ended(const process &p) {
  if (p.pidfd < 0)  // held by its /proc directory: its files are gone with it
    return p.proc < 0 || faccessat(p.proc, "stat", F_OK, 0) != 0;
  pollfd exit{p.pidfd, POLLIN, 0};
  return poll(&exit, 1, 0) != 0;
}

int open_file(const process &p, const char *name) {
  return openat(p.proc, name, O_RDONLY | O_CLOEXEC);
}

bool read_text(const process &p, const char *name, std::string &text, std::size_t most) {
  return read_prefix(open_file(p, name), text, most);
}

std::vector<int> pids() {
  std::vector<int> found;
  DIR *dir = opendir("/proc");
  while (const dirent *d = dir ? readdir(dir) : nullptr)
    if (std::isdigit(static_cast<unsigned char>(d->d_name[0])))
      found.push_back(std::atoi(d->d_name));
  if (dir)
    closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vms
