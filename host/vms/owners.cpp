// Whose a process is, and whose its program; see owners.hpp.
#include "owners.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "process.hpp"

namespace vms {

// The users' names, from /etc/passwd read as a file (no name service: a
// reading takes no lock and asks no server), its first so many bytes, read
// again when it changes. Each user's ID and name; a name as long as it may
// be kept.
constexpr std::size_t most_passwd_bytes = 1 << 20;

struct account {
  unsigned uid;
  std::string name;
};

static const std::vector<account> &accounts() {
  static std::vector<account> known;
  static struct stat read_at {};
  struct stat now {};
  const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &now) != 0 ||
      (now.st_ino == read_at.st_ino && now.st_dev == read_at.st_dev &&
       now.st_size == read_at.st_size && now.st_mtim.tv_sec == read_at.st_mtim.tv_sec &&
       now.st_mtim.tv_nsec == read_at.st_mtim.tv_nsec)) {
    if (fd >= 0)
      close(fd);
    return known;
  }
  read_at = now;
  known.clear();
  std::string text;
  read_prefix(fd, text, most_passwd_bytes);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':'), second = line.find(':', colon + 1);
    unsigned uid = 0;
    if (colon != std::string::npos && second != std::string::npos &&
        std::sscanf(line.c_str() + second + 1, "%u:", &uid) == 1) {
      std::string name = line.substr(0, colon);
      cut(name, most_name_bytes);
      known.push_back({uid, std::move(name)});
    }
  }
  return known;
}

// Its real, effective and saved user IDs, from its status.
bool read_ids(const process &p, unsigned (&ids)[3]) {
  std::string status;
  const auto at = read_text(p, "status", status) ? status.find("\nUid:") : std::string::npos;
  return at != std::string::npos &&
         std::sscanf(status.c_str() + at, "\nUid: %u %u %u", &ids[0], &ids[1], &ids[2]) == 3;
}

// Whose process it is: its real user, and whether its real, effective and
// saved IDs are all the host's (root, or the VM manager's own user:
// libvirt's, libvirt-qemu on Debian, qemu elsewhere).
bool read_owner(process &p) {
  unsigned ids[3] = {};
  if (!read_ids(p, ids))
    return false;
  p.uid = ids[0];
  p.owner = std::to_string(p.uid);
  const std::vector<account> &users = accounts();
  for (const account &a : users)
    if (a.uid == p.uid) {
      p.owner = a.name;
      break;
    }
  p.hosts = std::all_of(std::begin(ids), std::end(ids), [&](unsigned id) {
    return id == 0 || std::any_of(users.begin(), users.end(), [&](const account &a) {
             return a.uid == id && (a.name == "libvirt-qemu" || a.name == "qemu");
           });
  });
  return true;
}

bool roots_alone(const struct stat &st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The program the process runs, where no one but root can have changed it:
// the file and every directory above it root's alone, reached without a
// symbolic link, and the very file the process runs. A program replaced
// since it started (a package upgraded under a running VM) is taken by its
// folders alone, when the file it runs was root's alone and has no name
// left. "" otherwise.
std::string root_owned_program(const process &p) {
  char link[4096] = {};
  const ssize_t length = readlinkat(p.proc, "exe", link, sizeof link - 1);
  struct stat running {};
  if (length <= 0 || link[0] != '/' || fstatat(p.proc, "exe", &running, 0) != 0)
    return "";
  std::string path(link, static_cast<std::size_t>(length));
  const std::string deleted = " (deleted)";
  const bool replaced = running.st_nlink == 0 && roots_alone(running) && S_ISREG(running.st_mode) &&
                        path.size() > deleted.size() &&
                        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0;
  if (replaced)
    path.resize(path.size() - deleted.size());
  const std::string folders = path.substr(0, path.rfind('/'));  // "" for a file in /
  int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat step {};
  bool trusted = at >= 0;
  std::string part;
  std::istringstream parts((replaced ? folders + "/" : path).substr(1));
  while (trusted && std::getline(parts, part, '/')) {
    const int next = openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    trusted = next >= 0 && fstat(at, &step) == 0 && S_ISDIR(step.st_mode) && roots_alone(step);
    close(at);
    at = next;
  }
  trusted = trusted && fstat(at, &step) == 0 &&
            (replaced ? S_ISDIR(step.st_mode) && roots_alone(step)
                      : S_ISREG(step.st_mode) && roots_alone(step) &&
                            step.st_dev == running.st_dev && step.st_ino == running.st_ino);
  if (at >= 0)
    close(at);
  return trusted ? path : "";
}

}  // namespace vms
