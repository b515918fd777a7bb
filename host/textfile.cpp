// Files written where others read them: every directory on the way judged,
// every file replaced in one step.
#include "textfile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace textfile {

place split(const std::string &path) {
  const auto slash = path.rfind('/');
  return {slash == std::string::npos ? "." : path.substr(0, slash + 1),
          path.substr(slash + 1)};  // (npos + 1 is 0)
}

// ---- The platform's calls ---------------------------------------------------------

// The directory, opened from / (or from the working directory) one component
// at a time, none of them a symbolic link: whoever owns a directory on the
// way cannot send root's file elsewhere. The directory itself must belong to
// root (or to whoever runs the program) and be writable by no one else.
// Empty, or why it is refused.
static std::string open_directory(const std::string &path, int &directory) {
  const bool absolute = path.rfind('/', 0) == 0;
  directory = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0)
    return std::strerror(errno);
  std::string walked;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    slash = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".")
      continue;
    walked += (walked.empty() && !absolute ? "" : "/") + part;
    struct stat seen {};
    const bool link =
        fstatat(directory, part.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode);
    // O_NOFOLLOW: a link put there since is refused all the same.
    const int next =
        link ? -1 : openat(directory, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int why = errno;
    close(directory);
    directory = next;
    if (next < 0)
      return walked + (link ? " is a symbolic link" : ": " + std::string(std::strerror(why)));
  }
  struct stat own {};
  if (fstat(directory, &own) != 0)
    return std::strerror(errno);
  if (own.st_uid != 0 && own.st_uid != geteuid())
    return "it belongs to user " + std::to_string(own.st_uid) + ", not to root";
  if ((own.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "others than its owner may write in it";
  return "";
}

// A new file in `directory`, by a name no one can foresee: its fd or -1.
static int make_temporary(int directory, const std::string &prefix, std::string &name) {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != sizeof random)
    return -1;
  name = prefix;
  for (const unsigned char byte : random)
    name += "0123456789abcdef"[byte >> 4], name += "0123456789abcdef"[byte & 15];
  return openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

// Writes `text` beside `name` in `directory`, then puts it in its place in
// one step. 0 or errno.
static int replace_file(int directory, const std::string &name, const std::string &text,
                        const std::string &prefix, unsigned mode) {
  std::string temporary;
  const int fd = make_temporary(directory, prefix, temporary);
  if (fd < 0)
    return errno;
  int error = 0;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0)
      error = errno;
    else
      done += static_cast<std::size_t>(wrote);
  }
  if (error == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0)
    error = errno;
  if (close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && renameat(directory, temporary.c_str(), directory, name.c_str()) != 0)
    error = errno;
  if (error != 0)
    unlinkat(directory, temporary.c_str(), 0);
  return error;
}

// Whether a file can be made in `directory`: 0 or errno.
static int can_write_in(int directory) {
  std::string trial;
  const int fd = make_temporary(directory, ".memhold-trial-", trial);
  if (fd < 0)
    return errno;
  close(fd);
  unlinkat(directory, trial.c_str(), 0);
  return 0;
}

// `path`'s directory opened and judged, and its name: empty, or why not.
static std::string opened(const std::string &path, int &directory, place &at) {
  at = split(path);
  directory = -1;
  if (at.file.empty() || at.file == "." || at.file == "..")
    return "it names no file";
  return open_directory(at.where, directory);
}

// ---------------------------------------------------------------------------------

std::string refused(const std::string &path) {
  int directory = -1;
  place at;
  std::string why = opened(path, directory, at);
  if (why.empty())
    if (const int error = can_write_in(directory))
      why = std::strerror(error);
  if (directory >= 0)
    close(directory);
  return why;
}

std::string replace(const std::string &path, const std::string &text, const std::string &prefix,
                    unsigned mode) {
  int directory = -1;
  place at;
  std::string why = opened(path, directory, at);
  if (why.empty())
    if (const int error = replace_file(directory, at.file, text, prefix, mode))
      why = std::strerror(error);
  if (directory >= 0)
    close(directory);
  return why;
}

bool read(const std::string &path, std::string &text, std::string &why, std::size_t most) {
  int directory = -1;
  place at;
  why = opened(path, directory, at);
  const int fd =
      why.empty() ? openat(directory, at.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (why.empty() && fd < 0 && errno != ENOENT)
    why = std::strerror(errno);
  if (directory >= 0)
    close(directory);
  if (fd < 0)
    return false;
  text.assign(most, '\0');
  std::size_t have = 0;
  for (ssize_t got; have < most && (got = ::read(fd, text.data() + have, most - have)) > 0;)
    have += static_cast<std::size_t>(got);
  close(fd);
  text.resize(have);
  return true;
}

void remove(const std::string &path) {
  int directory = -1;
  place at;
  if (opened(path, directory, at).empty())
    unlinkat(directory, at.file.c_str(), 0);
  if (directory >= 0)
    close(directory);
}

}  // namespace textfile
