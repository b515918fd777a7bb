// What a process holds open, by the names the kernel gives the files: how
// a VM is told by its KVM machine, and its memory by the devices that pin it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>

#include "process.hpp"

namespace vms {

// What the process holds open, by the names the kernel gives the files, in
// the order of their numbers, until `stop` says so: the first so many
// only. A monitor opens its KVM machine, its devices passed through (VFIO's
// container and groups, or iommufd) and a confidential guest's memory
// (guest_memfd) as it sets the machine up, before the descriptors of its
// vCPUs' and devices' events, and the kernel gives each new descriptor the
// lowest number free: they lie among its first tens. 1024 holds a guest of
// hundreds of vCPUs and queues, and bounds what a process holding tens of
// thousands of files (of a path thousands of folders deep, each costly to
// name) costs a reading. A name is read as far as the kernel's names that
// matter go: a longer one is cut.
constexpr std::size_t most_open_files = 1024;

template <typename Look>
void look_at_open_files(const process &p, Look stop) {
  const int fds = openat(p.proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fds >= 0 ? fdopendir(fds) : nullptr;
  for (std::size_t looked = 0; looked < most_open_files;) {
    const dirent *fd = dir ? readdir(dir) : nullptr;
    if (fd == nullptr)
      break;
    if (!std::isdigit(static_cast<unsigned char>(fd->d_name[0])))
      continue;  // . and ..
    ++looked;
    char target[64] = {};
    if (readlinkat(dirfd(dir), fd->d_name, target, sizeof target - 1) > 0 && stop(target))
      break;
  }
  if (dir)
    closedir(dir);
  else if (fds >= 0)
    close(fds);
}

}  // namespace vms
