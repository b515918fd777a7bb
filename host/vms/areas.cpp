// A process's memory areas and the guest's among them; see areas.hpp.
#include "areas.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string_view>

#include "open_files.hpp"
#include "process.hpp"

namespace vms {

bool area::has(const char *flag) const {
  return (" " + flags).find(std::string(" ") + flag + " ") != std::string::npos;
}

// Whether a mapping may hold guest memory: data, written, no kernel's area.
static bool writable_data(const area &a) {
  return a.permissions.size() >= 3 && a.permissions[0] == 'r' && a.permissions[1] == 'w' &&
         a.permissions[2] != 'x' && (a.path.empty() || a.path[0] != '[');
}

// The mappings, from smaps: a header line "start-end perms offset dev inode
// path" for each, then its fields, "Name: value kB", and last "VmFlags:".
// Read a line at a time, each mapping's kept only where it may hold guest
// memory or is offered to merging; the first most_areas mappings only: a
// process may have tens of thousands, each of a long path, and the kernel
// takes its time to write each. The resident bytes of those past them are
// its smaps_rollup's less those read.
static bool read_areas(process &p, std::vector<area> &areas) {
  const int fd = open_file(p, "smaps");
  FILE *smaps = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (smaps == nullptr) {
    if (fd >= 0)
      close(fd);
    else if (errno == EMFILE || errno == ENFILE)
      p.why_unread = unread::descriptors;
    return false;
  }
  char *text = nullptr;
  std::size_t capacity = 0;
  area a;
  bool open = false;  // a header read, its VmFlags not yet
  std::size_t seen = 0;
  std::uint64_t resident = 0;  // of the mappings read
  for (ssize_t got; (got = getline(&text, &capacity, smaps)) > 0;) {
    std::string_view line(text, static_cast<std::size_t>(got));
    if (line.back() == '\n')
      line.remove_suffix(1);
    const std::string_view first = line.substr(0, line.find(' '));
    std::uint64_t start = 0, end = 0, kib = 0;
    if (first.find(':') == std::string_view::npos &&
        std::sscanf(text, "%" SCNx64 "-%" SCNx64, &start, &end) == 2) {
      if (seen++ == most_areas) {
        p.why_unread = unread::areas;
        break;
      }
      a = area{};
      a.start = start;
      a.end = end;
      char permissions[8] = {};
      int path_at = 0;
      std::sscanf(text, "%*s %7s %*s %x:%x %*s %n", permissions, &a.device_major, &a.device_minor,
                  &path_at);
      a.permissions = permissions;
      // Enough to tell its kind and show it; a process's paths can be long.
      if (path_at > 0 && static_cast<std::size_t>(path_at) < line.size())
        a.path.assign(line.substr(static_cast<std::size_t>(path_at), most_path_bytes));
      open = true;
    } else if (!open) {
      continue;
    } else if (std::sscanf(text, "Rss: %" SCNu64, &kib) == 1) {
      a.resident = kib << 10;
    } else if (std::sscanf(text, "Anonymous: %" SCNu64, &kib) == 1) {
      a.anonymous = kib << 10;
    } else if (std::sscanf(text, "Shared_Hugetlb: %" SCNu64, &kib) == 1 ||
               std::sscanf(text, "Private_Hugetlb: %" SCNu64, &kib) == 1) {
      a.hugetlb += kib << 10;
    } else if (line.substr(0, 8) == "VmFlags:") {
      a.flags.assign(line.substr(8, 256));
      a.flags += ' ';
      open = false;
      resident += a.resident;
      if (writable_data(a) || a.has("mg"))
        areas.push_back(std::move(a));
    }
  }
  const bool whole = ferror(smaps) == 0;
  std::free(text);
  std::fclose(smaps);
  std::string rollup;
  std::uint64_t kib = 0;
  const auto at = p.why_unread == unread::areas && read_text(p, "smaps_rollup", rollup)
                      ? rollup.find("\nRss:")
                      : std::string::npos;
  if (at != std::string::npos && std::sscanf(rollup.c_str() + at, "\nRss: %" SCNu64, &kib) == 1)
    p.resident_past = (kib << 10) - std::min(kib << 10, resident);
  return whole;
}

// How well the mapping suits the piece: 2 of its kind, 1 another, 0 none.
static int kind_match(const piece &p, const area &a) {
  const bool memfd = a.path.rfind("/memfd:", 0) == 0;
  const bool anonymous = a.path.empty() || a.path.rfind("/dev/zero", 0) == 0;
  if (p.type == "memory-backend-memfd")
    return memfd ? 2 : 1;
  if (p.type == "memory-backend-file")
    return !p.mem_path.empty() && a.path.rfind(p.mem_path, 0) == 0 ? 2 : 1;
  return anonymous ? 2 : 1;
}

// Marks the mappings that hold each piece: a run of adjacent mappings of one
// file (or none) and exactly the piece's size, QEMU's way of mapping it (one
// mapping, which advice given to parts of it may split). A mapping of the
// piece's kind first, then of any. Returns, for each mapping marked, the piece
// it holds. Linear in mappings and pieces: a run is followed for a bounded
// number of mappings, and pieces of one size are looked up, a bounded number
// of them compared, however many a command line gives.
constexpr std::size_t most_mappings_a_piece = 64;
constexpr std::size_t most_alike_pieces = 16;

static std::vector<const piece *> find_pieces(std::vector<area> &areas,
                                              const std::vector<piece> &pieces) {
  std::vector<const piece *> holds(areas.size(), nullptr);
  std::map<std::uint64_t, std::deque<const piece *>> waiting;  // by size, in command-line order
  for (const piece &p : pieces)
    if (p.bytes > 0)
      waiting[p.bytes].push_back(&p);
  for (const int wanted : {2, 1}) {
    for (std::size_t first = 0; first < areas.size(); ++first) {
      std::uint64_t bytes = 0;
      for (std::size_t last = first;
           last < areas.size() && last - first < most_mappings_a_piece && holds[last] == nullptr &&
           writable_data(areas[last]) && areas[last].path == areas[first].path &&
           (last == first || areas[last].start == areas[last - 1].end);
           ++last) {
        bytes += areas[last].bytes();
        const auto alike = waiting.find(bytes);
        if (alike == waiting.end())
          continue;
        std::deque<const piece *> &candidates = alike->second;
        std::size_t i = 0;
        while (i < std::min(candidates.size(), most_alike_pieces) &&
               kind_match(*candidates[i], areas[first]) < wanted)
          ++i;
        if (i == std::min(candidates.size(), most_alike_pieces))
          continue;
        for (std::size_t a = first; a <= last; ++a)
          holds[a] = candidates[i];
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
        if (candidates.empty())
          waiting.erase(alike);
        first = last;
        break;
      }
    }
  }
  return holds;
}

// Another monitor's guest memory, or QEMU's when its command line did not
// lead to it: the mappings of data of at least 64 MiB. No monitor keeps
// anything else that large but its translated code, which is executable.
constexpr std::uint64_t least_guest_bytes = std::uint64_t{64} << 20;

static void read_guest_memory(process &p, const qemu_line &q) {
  p.confidential = q.confidential;
  look_at_open_files(p, [&](std::string_view file) {
    p.pinned = p.pinned || file.substr(0, 10) == "/dev/vfio/" || file == "/dev/iommu";
    p.confidential = p.confidential || file == "anon_inode:[kvm-gmem]";
    return false;
  });
  const std::vector<const piece *> from = find_pieces(p.areas, q.pieces);
  const bool found = std::any_of(from.begin(), from.end(), [](const piece *f) { return f; });
  for (std::size_t i = 0; i < p.areas.size(); ++i)
    p.areas[i].guest = found ? from[i] != nullptr
                             : writable_data(p.areas[i]) && p.areas[i].bytes() >= least_guest_bytes;
  judge(p, q.libvirt, from);
}

bool read_memory(process &p) {
  p.areas.clear();
  p.blocked.clear();
  p.guest_bytes = p.offered_bytes = 0;
  p.pinned = p.confidential = false;
  p.resident_past = 0;
  if (p.why_unread == unread::areas)
    p.why_unread = unread::none;
  if (!read_areas(p, p.areas))
    return false;
  if (p.vm)
    read_guest_memory(p, p.qemu);
  return !ended(p);
}

}  // namespace vms
