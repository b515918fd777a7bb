// Holding a process and reading its /proc files within bounds; see
// process.hpp.
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vms {

// A process is held by its /proc directory, whose files cannot be opened
// once that process has ended, whatever process its PID then names.
process::~process() {
  if (proc >= 0)
    close(proc);
}

process::process(process &&other) noexcept {
  *this = std::move(other);
}

process &process::operator=(process &&other) noexcept {
  if (this != &other) {
    if (proc >= 0)
      close(proc);
    pid = other.pid;
    proc = std::exchange(other.proc, -1);
    start = other.start;
    why_unread = other.why_unread;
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
    resident_past = other.resident_past;
    pinned = other.pinned;
    confidential = other.confidential;
  }
  return *this;
}

// The process's /proc directory, and its start time and state from its
// stat; where its main thread has exited (a zombie while its other threads
// run), the directory of its first running thread, whose files show the
// process's memory, program and descriptors. -1 where it has ended, or, with
// errno EMFILE or ENFILE, where no descriptor is free.
static int open_process(int pid, unsigned long long &start) {
  const int dir =
      open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string stat;
  if (dir < 0)
    return -1;
  const int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
  // After the name (which may hold any byte, a parenthesis too): the state,
  // then the 19th field on, the start time.
  const auto after = read_prefix(fd, stat, 4096) ? stat.rfind(')') : std::string::npos;
  char state = 0;
  if (after == std::string::npos ||
      std::sscanf(stat.c_str() + after + 1,
                  " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                  "%*s %*s %*s %*s %*s %*s %llu",
                  &state, &start) != 2) {
    const int why = fd < 0 ? errno : ESRCH;
    close(dir);
    errno = why;
    return -1;
  }
  if (state != 'Z')
    return dir;
  int thread = -1;
  const int tasks = openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *list = tasks >= 0 ? fdopendir(tasks) : nullptr;
  while (const dirent *t = list && thread < 0 ? readdir(list) : nullptr)
    if (std::isdigit(static_cast<unsigned char>(t->d_name[0])) && std::atoi(t->d_name) != pid)
      thread = openat(dirfd(list), t->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list)
    closedir(list);
  else if (tasks >= 0)
    close(tasks);
  close(dir);
  errno = ESRCH;
  return thread;  // none: the whole process has exited
}

bool hold(int pid, process &p) {
  p.pid = pid;
  p.proc = open_process(pid, p.start);
  if (p.proc < 0 && (errno == EMFILE || errno == ENFILE))
    p.why_unread = unread::descriptors;
  return p.proc >= 0;
}

bool ended(const process &p) {
  return p.proc < 0 || faccessat(p.proc, "stat", F_OK, 0) != 0;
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
