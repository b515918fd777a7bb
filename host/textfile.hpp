// Files that root's host programs write in a directory that other programs
// read (node_exporter's textfile directory, a state directory in /run): each
// replaced in one step, in a directory judged safe for root to write in.
// Linux only.
#pragma once

#include <string>

namespace textfile {

// A file's path split into its directory ("." when it names none) and its
// name.
struct place {
  std::string where, file;
};
place split(const std::string &path);

// Whether root may write the file at `path`: empty, or why not. Its
// directory is reached from / (or from the working directory) one component
// at a time, none of them a symbolic link, and must belong to root (or to
// whoever runs the program) and be writable by no one else; a trial file is
// made and removed there.
std::string refused(const std::string &path);

// Replaces the file at `path` with `text` in one step, so that a reader sees
// the old file or the new one, never half of one: written to a temporary
// file whose name begins with `prefix` (a name no one can foresee), with
// `mode`, then renamed over it. The directory is judged anew, as `refused`
// does: it may have been made again meanwhile, or swapped. Empty, or why
// not.
std::string replace(const std::string &path, const std::string &text, const std::string &prefix,
                    unsigned mode);

// Reads the file at `path`, its first `most` bytes, its directory judged as
// `refused` does and the file itself no symbolic link: false where it is
// missing or refused (`why` then says why, empty where it is only missing).
bool read(const std::string &path, std::string &text, std::string &why, std::size_t most = 4096);

// Removes the file at `path`, its directory judged as `refused` does.
void remove(const std::string &path);

}  // namespace textfile
