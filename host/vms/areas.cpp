// A process's memory areas and the guest's among them; see areas.hpp.
#include "areas.hpp"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>

#include "open_files.hpp"
#include "process.hpp"

namespace vms {

bool area::has(const char *flag) const {
  return (" " + flags).find(std::string(" ") + flag + " ") != std::string::npos;
}

// The mappings, from smaps: a header line "start-end perms offset dev inode
// path" for each, then its fields, "Name: value kB", and last "VmFlags:".
// Read a line at a time: a process may have tens of thousands of mappings.
static bool read_areas(const process &p, std::vector<area> &areas) {
  const int fd = open_file(p, "smaps");
  FILE *smaps = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (smaps == nullptr) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  char *text = nullptr;
  std::size_t capacity = 0;
  for (ssize_t got; (got = getline(&text, &capacity, smaps)) > 0;) {
    std::string line(text, static_cast<std::size_t>(got));
    if (line.back() == '\n')
      line.pop_back();
    const std::string first = line.substr(0, line.find(' '));
    std::uint64_t start = 0, end = 0;
    if (first.find(':') == std::string::npos &&
        std::sscanf(first.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end) == 2) {
      area a;
      a.start = start;
      a.end = end;
      std::istringstream words(line);
      std::string range, offset, device, inode;
      words >> range >> a.permissions >> offset >> device >> inode;
      std::sscanf(device.c_str(), "%x:%x", &a.device_major, &a.device_minor);
      std::getline(words >> std::ws, a.path);
      // Enough to tell its kind and show it; a process's paths can be long.
      if (a.path.size() > most_path_bytes)
        a.path.resize(most_path_bytes);
      areas.push_back(a);
    } else if (!areas.empty()) {
      std::uint64_t kib = 0;
      if (std::sscanf(line.c_str(), "Rss: %" SCNu64, &kib) == 1)
        areas.back().resident = kib << 10;
      else if (std::sscanf(line.c_str(), "Anonymous: %" SCNu64, &kib) == 1)
        areas.back().anonymous = kib << 10;
      else if (std::sscanf(line.c_str(), "Shared_Hugetlb: %" SCNu64, &kib) == 1 ||
               std::sscanf(line.c_str(), "Private_Hugetlb: %" SCNu64, &kib) == 1)
        areas.back().hugetlb += kib << 10;
      else if (line.rfind("VmFlags:", 0) == 0)
        areas.back().flags = line.substr(8) + " ";
    }
  }
  const bool whole = ferror(smaps) == 0;
  std::free(text);
  std::fclose(smaps);
  return whole;
}

static bool writable_data(const area &a) {
  return a.permissions.size() >= 3 && a.permissions[0] == 'r' && a.permissions[1] == 'w' &&
         a.permissions[2] != 'x' && (a.path.empty() || a.path[0] != '[');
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
  if (!read_areas(p, p.areas))
    return false;
  if (p.vm)
    read_guest_memory(p, p.qemu);
  return !ended(p);
}

}  // namespace vms
