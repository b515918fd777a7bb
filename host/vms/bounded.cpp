// Reading what another process controls within bounds; see bounded.hpp.
#include "bounded.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vms {

// The first `most` bytes of a file, read from its descriptor (closed).
bool read_prefix(int fd, std::string &text, std::size_t most) {
  if (fd < 0)
    return false;
  text.clear();
  char buffer[65536];
  ssize_t got = 0;
  while (text.size() < most &&
         (got = ::read(fd, buffer, std::min(sizeof buffer, most - text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return got >= 0;
}

std::string head(const std::string &path, std::size_t most) {
  std::string text;
  read_prefix(open(path.c_str(), O_RDONLY | O_CLOEXEC), text, most);
  return text;
}

bool cut(std::string &text, std::size_t most) {
  if (text.size() <= most)
    return false;
  std::size_t at = most;
  // Back to the start of a character: at most three continuation bytes.
  for (int back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80;
       ++back)
    --at;
  text.resize(at);
  text += name_cut_mark;
  return true;
}

}  // namespace vms
