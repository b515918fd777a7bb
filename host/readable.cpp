// What the estimate may read of another process, and where; see readable.hpp.
#include "readable.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel.hpp"

namespace readable {

const char *name_of(skip why) {
  static const char *const names[] = {"file_system", "userfaultfd", "sparse",
                                      "waits",       "unreadable",  "areas"};
  return names[static_cast<int>(why)];
}

// ---- The platform's calls: mountinfo, memfds, the page map -------------------

// A process can see a hundred thousand mounts of its own (fs.mount-max),
// each line up to some KiB: what lies past this is not read, and a device
// mounted only there counts as unknown.
constexpr std::size_t most_mountinfo_bytes = std::size_t{4} << 20;

static std::uint64_t device(unsigned major, unsigned minor) {
  return makedev(major, minor);
}

// The kernel's own mounts that no mountinfo lists: the one behind memfds,
// shared anonymous memory and System V shared memory, and hugetlbfs's, one
// a huge page size. Found by a mapping of each, made here (never touched),
// as smaps gives its device: a hugetlbfs file's own (fstat's) differs.
static const std::vector<std::pair<std::uint64_t, std::string>> &kernel_mounts() {
  static const auto found = [] {
    std::vector<std::pair<std::uint64_t, std::string>> mounts;
    struct mapping {
      void *at;
      std::size_t bytes;
      const char *type;
    };
    std::vector<mapping> made;
    const auto make = [&](std::size_t bytes, int flags, const char *type) {
      void *at = mmap(nullptr, bytes, PROT_READ, flags | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (at != MAP_FAILED)
        made.push_back({at, bytes, type});
    };
    make(static_cast<std::size_t>(kernel::page_bytes()), MAP_SHARED, "tmpfs");
    std::error_code error;
    for (const auto &size :
         std::filesystem::directory_iterator("/sys/kernel/mm/hugepages", error)) {
      // "hugepages-2048kB": the size's log2 where mmap takes it.
      const unsigned long kib = std::strtoul(size.path().filename().c_str() + 10, nullptr, 10);
      if (kib != 0)
        make(kib << 10,
             MAP_PRIVATE | MAP_HUGETLB |
                 static_cast<int>(__builtin_ctzl(kib) + 10) << MAP_HUGE_SHIFT,
             "hugetlbfs");
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::uint64_t start = 0;
      unsigned major = 0, minor = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%*x %*s %*x %x:%x", &start, &major, &minor) != 3)
        continue;
      for (const mapping &m : made)
        if (reinterpret_cast<std::uintptr_t>(m.at) == start)
          mounts.emplace_back(device(major, minor), m.type);
    }
    for (const mapping &m : made)
      munmap(m.at, m.bytes);
    return mounts;
  }();
  return found;
}

// Adds the mounts that a mountinfo file lists (its first so many bytes).
static void add_mounts(int fd, std::vector<std::pair<std::uint64_t, std::string>> &mounts) {
  std::string text;
  if (!vms::read_prefix(fd, text, most_mountinfo_bytes))
    return;
  // "36 35 98:0 /root /mnt rw,noatime master:1 - ext4 /dev/sda1 rw": the
  // device third, the type after the lone "-". Paths have their spaces
  // escaped.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof() && text.size() >= most_mountinfo_bytes)
      break;  // the last line, cut short
    std::istringstream words(line);
    std::string id, parent, numbers, word;
    unsigned major = 0, minor = 0;
    words >> id >> parent >> numbers;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major, &minor) != 2)
      continue;
    while (words >> word && word != "-") {
    }
    if (words >> word)
      mounts.emplace_back(device(major, minor), word);
  }
}

// The file system of this program's own root, by its magic number: in a
// chroot, no mountinfo lists the mount that holds the root. Only the local
// ones of `local` below are named; any other is left unknown.
static void add_own_root(std::vector<std::pair<std::uint64_t, std::string>> &mounts) {
  struct stat root {};
  struct statfs kind {};
  if (stat("/", &root) != 0 || statfs("/", &kind) != 0)
    return;
  static const struct {
    unsigned long magic;
    const char *type;
  } known[] = {{0xef53, "ext4"},     {0x58465342, "xfs"},   {0x9123683e, "btrfs"},
               {0xf2f52010, "f2fs"}, {0x01021994, "tmpfs"}, {0x858458f6, "ramfs"}};
  for (const auto &k : known)
    if (static_cast<unsigned long>(kind.f_type) == k.magic)
      mounts.emplace_back(device(major(root.st_dev), minor(root.st_dev)), k.type);
}

// The process's own mounts, then this program's: a process in a chroot sees
// only the mounts below its root, and a device's number is the same in
// every mount namespace.
file_systems::file_systems(const vms::process &p) : mounts_(kernel_mounts()) {
  add_mounts(vms::open_file(p, "mountinfo"), mounts_);
  add_mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC), mounts_);
  add_own_root(mounts_);
}

std::string file_systems::type_of(unsigned major, unsigned minor) const {
  const std::uint64_t wanted = device(major, minor);
  for (const auto &[dev, type] : mounts_)
    if (dev == wanted)
      return type;
  return "";
}

// File systems whose pages the kernel reads from a local device or from
// memory: no process serves them, unlike FUSE's, and no server far away,
// unlike NFS's or CIFS's.
static bool local(const std::string &type) {
  static const char *const types[] = {"ext2", "ext3",  "ext4",      "xfs",      "btrfs",
                                      "f2fs", "tmpfs", "hugetlbfs", "devtmpfs", "ramfs"};
  return std::any_of(std::begin(types), std::end(types),
                     [&](const char *known) { return type == known; });
}

bool may_read(const vms::area &a, const file_systems &seen, skip &why, std::string &type) {
  // A fault in an area registered with userfaultfd (missing pages, minor
  // faults, write protection) waits until its handler answers.
  if (a.has("um") || a.has("ui") || a.has("uw")) {
    why = skip::userfaultfd;
    return false;
  }
  // Anonymous memory lies on no device.
  if (a.device_major == 0 && a.device_minor == 0)
    return true;
  type = seen.type_of(a.device_major, a.device_minor);
  if (local(type))
    return true;
  why = skip::file_system;
  return false;
}

// PAGEMAP_SCAN, as Linux 6.7's <linux/fs.h> gives it (older headers lack it).
struct pm_scan_arg {
  std::uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages;
  std::uint64_t category_inverted, category_mask, category_anyof_mask, return_mask;
};
struct page_region {
  std::uint64_t start, end, categories;
};
constexpr unsigned long pagemap_scan = _IOWR('f', 16, pm_scan_arg);
constexpr std::uint64_t page_is_present = 1 << 3;

static void add(std::vector<run> &runs, std::uint64_t start, std::uint64_t end) {
  if (!runs.empty() && runs.back().end == start)
    runs.back().end = end;
  else
    runs.push_back({start, end});
}

// False where the kernel has no PAGEMAP_SCAN; once seen, it is not asked
// again.
static std::atomic<bool> scan_missing{false};

static bool scan(int pagemap, std::uint64_t start, std::uint64_t end, std::vector<run> &runs,
                 bool &failed) {
  page_region found[1024];
  pm_scan_arg arg{};
  arg.size = sizeof arg;
  arg.start = start;
  arg.end = end;
  arg.vec = reinterpret_cast<std::uintptr_t>(found);
  arg.vec_len = std::size(found);
  arg.category_mask = arg.return_mask = page_is_present;
  while (arg.start < end) {
    const int n = ioctl(pagemap, pagemap_scan, &arg);
    // (QEMU's user-mode emulator answers an ioctl it does not know with ENOSYS.)
    if (n < 0 && (errno == ENOTTY || errno == EINVAL || errno == ENOSYS) && arg.start == start) {
      scan_missing = true;
      return false;
    }
    if (n < 0 || arg.walk_end <= arg.start) {
      failed = true;
      return true;
    }
    for (int i = 0; i < n; ++i)
      add(runs, found[i].start, found[i].end);
    arg.start = arg.walk_end;
  }
  return true;
}

bool present(int pagemap, std::uint64_t start, std::uint64_t end, std::uint64_t page,
             std::uint64_t most_entries, std::vector<run> &runs, bool &cut) {
  runs.clear();
  cut = false;
  bool failed = false;
  if (!scan_missing && scan(pagemap, start, end, runs, failed))
    return !failed;
  // The walk: bit 63 of each page's entry says it is present.
  std::uint64_t entries[16384];
  for (std::uint64_t at = start, looked = 0; at < end;) {
    if (looked >= most_entries) {
      cut = true;
      break;
    }
    const std::uint64_t n =
        std::min<std::uint64_t>({std::size(entries), (end - at) / page, most_entries - looked});
    const auto bytes = static_cast<ssize_t>(n * sizeof entries[0]);
    if (pread(pagemap, entries, static_cast<std::size_t>(bytes),
              static_cast<off_t>(at / page * 8)) != bytes)
      return false;
    for (std::uint64_t i = 0; i < n; ++i)
      if (entries[i] >> 63)
        add(runs, at + i * page, at + (i + 1) * page);
    at += n * page;
    looked += n;
  }
  return true;
}

}  // namespace readable
