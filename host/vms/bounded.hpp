// Reading within bounds, for every host program: a file's first bytes (of
// /proc and /sys, or what another process controls), and text cut at a
// character's start, marked as cut.
#pragma once

#include <cstddef>
#include <string>

namespace vms {

// The most of a name kept, in bytes, before it is escaped: a name cut there
// (at a character's start) ends in name_cut_mark.
constexpr std::size_t most_name_bytes = 256;
constexpr const char *name_cut_mark = "...";
// The most of a mapped file's path kept.
constexpr std::size_t most_path_bytes = 1024;

// The first `most` bytes of any file opened for reading (or -1), which it
// closes: false where it could not be read.
bool read_prefix(int fd, std::string &text, std::size_t most);
// The first `most` bytes of the file at `path`, or "" where it cannot be
// opened.
std::string head(const std::string &path, std::size_t most);

// Text another process chose cut to `most` bytes at a character's start
// (never inside a UTF-8 sequence), name_cut_mark added. True when cut.
bool cut(std::string &text, std::size_t most);

}  // namespace vms
