// Which VMs are libvirt's domains; see domains.hpp.
#include "domains.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vms/bounded.hpp"
#include "vms/owners.hpp"

namespace domains {

// libvirtd's state folder for its QEMU domains (the system instance's): it
// writes each running domain's status there as NAME.xml.
constexpr const char *state_folders[] = {"run", "libvirt", "qemu"};
// The most of a record read: its status element comes first.
constexpr std::size_t most_record_bytes = 64 << 10;

// The record's folder, opened from / one step at a time, no step a link,
// each root's and written by no one else: -1 otherwise.
static int open_state_folder() {
  int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat step {};
  bool trusted = at >= 0 && fstat(at, &step) == 0 && vms::roots_alone(step);
  for (const char *part : state_folders) {
    if (!trusted)
      break;
    const int next = openat(at, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(at);
    at = next;
    trusted = at >= 0 && fstat(at, &step) == 0 && vms::roots_alone(step);
  }
  if (!trusted && at >= 0)
    close(at);
  return trusted ? at : -1;
}

bool libvirt_runs(int pid, const std::string &name) {
  // A name that is no file's of that folder is no domain's there.
  if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return false;
  const int folder = open_state_folder();
  if (folder < 0)
    return false;
  const int fd = openat(folder, (name + ".xml").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(folder);
  struct stat record {};
  if (fd < 0 || fstat(fd, &record) != 0 || !S_ISREG(record.st_mode) || !vms::roots_alone(record)) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  std::string text;
  if (!vms::read_prefix(fd, text, most_record_bytes))
    return false;
  // <domstatus state='running' reason='booted' pid='1234'>
  const auto status = text.find("<domstatus ");
  const auto end = text.find('>', status);
  if (status == std::string::npos || end == std::string::npos)
    return false;
  const std::string element = text.substr(status, end - status);
  const std::string wanted = std::to_string(pid);
  return element.find(" pid='" + wanted + "'") != std::string::npos ||
         element.find(" pid=\"" + wanted + "\"") != std::string::npos;
}

}  // namespace domains
