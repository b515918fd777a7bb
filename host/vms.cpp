// What the host knows about its virtual machines; see vms.hpp.
#include "vms.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "formats.hpp"

namespace vms {

// ---- The platform's calls: /proc, pidfds, file ownership ----------------------

// A process is held from the moment it is found: by a pidfd, which tells
// whether that very process still runs, and by its /proc directory, whose
// files cannot be opened once that process has ended, whatever process its
// PID then names.
process::~process() {
  for (const int fd : {pidfd, proc})
    if (fd >= 0)
      close(fd);
}

process::process(process &&other) noexcept {
  *this = std::move(other);
}

process &process::operator=(process &&other) noexcept {
  if (this != &other) {
    for (const int fd : {pidfd, proc})
      if (fd >= 0)
        close(fd);
    pid = other.pid;
    pidfd = std::exchange(other.pidfd, -1);
    proc = std::exchange(other.proc, -1);
    comm = std::move(other.comm);
    name = std::move(other.name);
    name_cut = other.name_cut;
    uid = other.uid;
    owner = std::move(other.owner);
    hosts = other.hosts;
    qemu = std::move(other.qemu);
    vm = other.vm;
    unchecked = other.unchecked;
    kind = other.kind;
    areas = std::move(other.areas);
    guest_bytes = other.guest_bytes;
    offered_bytes = other.offered_bytes;
    blocked = std::move(other.blocked);
    pinned = other.pinned;
    confidential = other.confidential;
  }
  return *this;
}

static bool hold(int pid, process &p) {
  p.pid = pid;
  p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A kernel before Linux 5.3 (RHEL 8's among them, unless backported) has
  // no pidfd: the process is then held by its /proc directory alone.
  const bool held = p.pidfd >= 0 || errno == ENOSYS;
  p.proc = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Taken in this order, both are of one process if it still runs now.
  return held && p.proc >= 0 && !ended(p);
}

bool ended(const process &p) {
  if (p.pidfd < 0)  // held by its /proc directory: its files are gone with it
    return p.proc < 0 || faccessat(p.proc, "stat", F_OK, 0) != 0;
  pollfd exit{p.pidfd, POLLIN, 0};
  return poll(&exit, 1, 0) != 0;
}

int open_file(const process &p, const char *name) {
  return openat(p.proc, name, O_RDONLY | O_CLOEXEC);
}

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

bool read_text(const process &p, const char *name, std::string &text, std::size_t most) {
  return read_prefix(open_file(p, name), text, most);
}

std::vector<int> pids() {
  std::vector<int> found;
  DIR *dir = opendir("/proc");
  while (const dirent *d = dir ? readdir(dir) : nullptr)
    if (std::isdigit(static_cast<unsigned char>(d->d_name[0])))
      found.push_back(std::atoi(d->d_name));
  if (dir)
    closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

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
static void look_at_open_files(const process &p, Look stop) {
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

// Whether it holds a KVM machine open: a look stops at the first.
static bool holds_kvm_machine(const process &p) {
  bool found = false;
  look_at_open_files(p, [&](std::string_view file) { return found = file == "anon_inode:kvm-vm"; });
  return found;
}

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
static bool read_ids(const process &p, unsigned (&ids)[3]) {
  std::string status;
  const auto at = read_text(p, "status", status) ? status.find("\nUid:") : std::string::npos;
  return at != std::string::npos &&
         std::sscanf(status.c_str() + at, "\nUid: %u %u %u", &ids[0], &ids[1], &ids[2]) == 3;
}

// Whose process it is: its real user, and whether its real, effective and
// saved IDs are all the host's (root, or the VM manager's own user:
// libvirt's, libvirt-qemu on Debian, qemu elsewhere).
static bool read_owner(process &p) {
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

// Whether a file or directory is root's and no one else may write it.
static bool roots_alone(const struct stat &st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The program the process runs, where no one but root can have changed it:
// the file and every directory above it root's alone, reached without a
// symbolic link, and the very file the process runs. A program replaced
// since it started (a package upgraded under a running VM) is taken by its
// folders alone, when the file it runs was root's alone and has no name
// left. "" otherwise.
static std::string root_owned_program(const process &p) {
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

// ---------------------------------------------------------------------------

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

const char *name_of(reason why) {
  static const char *const names[] = {"not_offered", "shared", "hugetlb",
                                      "file",        "pinned", "confidential"};
  return names[static_cast<int>(why)];
}

std::string words_for(reason why) {
  std::string words = name_of(why);
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

std::uint64_t process::blocked_bytes(reason why) const {
  for (const blocked_part &b : blocked)
    if (b.why == why)
      return b.bytes;
  return 0;
}

bool area::has(const char *flag) const {
  return (" " + flags).find(std::string(" ") + flag + " ") != std::string::npos;
}

// ---- QEMU's command line -------------------------------------------------------

// An option's value as QEMU splits it: "key=value" parts between commas (",,"
// is a comma), the first part perhaps a bare value for `implied`; or, for
// -object and -device, a JSON object (as libvirt writes them).
using settings = std::map<std::string, std::string>;

static settings json_object(const std::string &text) {
  settings out;
  std::size_t at = 1;
  const auto space = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
  };
  const auto string = [&] {
    std::string s;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size())
        ++at;
      s += text[at];
    }
    ++at;
    return s;
  };
  while (at < text.size()) {
    space();
    if (at >= text.size() || text[at] != '"')
      break;
    const std::string key = string();
    space();
    ++at;  // the colon
    space();
    if (at < text.size() && text[at] == '"') {
      out[key] = string();
    } else {
      // A number, true, false or null: its text. A nested value is skipped.
      std::string value;
      int depth = 0;
      for (; at < text.size() && (depth > 0 || (text[at] != ',' && text[at] != '}')); ++at) {
        depth += text[at] == '[' || text[at] == '{';
        depth -= text[at] == ']' || text[at] == '}';
        value += text[at];
      }
      out[key] = value == "true" ? "on" : value == "false" ? "off" : value;
    }
    space();
    if (at < text.size() && text[at] == ',')
      ++at;
  }
  return out;
}

static settings parts(const std::string &value, const std::string &implied, bool json = false) {
  if (json && !value.empty() && value[0] == '{')
    return json_object(value);
  settings out;
  std::string part;
  bool first = true;
  for (std::size_t c = 0; c <= value.size(); ++c) {
    if (c + 1 < value.size() && value[c] == ',' && value[c + 1] == ',') {
      part += ',';
      ++c;
    } else if (c == value.size() || value[c] == ',') {
      const auto equals = part.find('=');
      if (equals != std::string::npos)
        out[part.substr(0, equals)] = part.substr(equals + 1);
      else if (first && !implied.empty())
        out[implied] = part;
      else
        out[part] = "on";  // a bare flag
      first = false;
      part.clear();
    } else {
      part += value[c];
    }
  }
  return out;
}

static bool is_on(const std::string &value) {
  return value == "on" || value == "yes" || value == "true" || value == "1";
}

// A size as QEMU reads it: a number, perhaps with a fraction, and a unit
// (B, K, M, G, T, P, E, either case), `unit` bytes when it has none. 0 when
// it is no size, or beyond any.
static std::uint64_t size_of(const std::string &text, std::uint64_t unit) {
  char *end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(number >= 0))
    return 0;
  if (*end != '\0') {
    static const std::string units = "BKMGTPE";
    const auto at = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(*end))));
    if (at == std::string::npos || end[1] != '\0')
      return 0;
    unit = std::uint64_t{1} << (10 * at);
  }
  const double bytes = number * static_cast<double>(unit);
  return bytes < 0x1p63 ? static_cast<std::uint64_t>(std::llround(bytes)) : 0;
}

// The VM's name from QEMU's -name (its guest= part, QEMU's ",," a comma), with
// its -id; and its guest RAM: each memory backend, and -m's where the machine
// takes its RAM from no backend.
// The line is its arguments, each ended by a zero byte, as /proc gives it;
// an argument cut short where the reading stopped is left out.
static qemu_line read_qemu_line(std::string_view line) {
  qemu_line q;
  std::string id, mem_path, machine_backend;
  bool has_id = false, numa_memdev = false;
  std::uint64_t ram = std::uint64_t{128} << 20;  // QEMU's default
  line = line.substr(0, line.rfind('\0') + 1);   // (npos + 1 is 0)
  std::string_view previous;
  for (std::size_t at = 0, end = 0; at < line.size(); at = end + 1) {
    end = line.find('\0', at);
    const std::string value(line.substr(at, end - at));
    std::string_view option = std::exchange(previous, line.substr(at, end - at));
    if (option.substr(0, 2) == "--")
      option.remove_prefix(1);
    if (option == "-name") {
      settings s = parts(value, "guest");
      if (s.count("guest"))
        q.name = s["guest"];
    } else if (option == "-id") {
      id = value;
      has_id = true;
    } else if (option == "-m") {
      settings s = parts(value, "size");
      if (s.count("size"))
        ram = size_of(s["size"], std::uint64_t{1} << 20);
    } else if (option == "-machine" || option == "-M") {
      settings s = parts(value, "type");
      if (s.count("mem-merge"))
        q.mem_merge = is_on(s["mem-merge"]);
      if (s.count("memory-backend"))
        machine_backend = s["memory-backend"];
      if (s.count("confidential-guest-support"))
        q.confidential = true;
    } else if (option == "-numa") {
      numa_memdev = numa_memdev || parts(value, "type").count("memdev") > 0;
    } else if (option == "-mem-path") {
      mem_path = value;
    } else if (option == "-chardev") {
      // libvirt's monitor socket lies in its state directory, where an older
      // libvirt names it.
      q.libvirt = q.libvirt || value.find("/libvirt/qemu/") != std::string::npos;
    } else if (option == "-object") {
      settings s = parts(value, "qom-type", true);
      const std::string type = s["qom-type"];
      if (type == "sev-guest" || type == "sev-snp-guest" || type == "tdx-guest")
        q.confidential = true;
      // libvirt passes its monitor's socket as a descriptor; its master key
      // lies in its state directory.
      if (type == "secret" && s["file"].find("/libvirt/qemu/") != std::string::npos)
        q.libvirt = true;
      if (type.rfind("memory-backend-", 0) != 0)
        continue;
      piece p;
      p.id = s["id"];
      p.type = type;
      p.bytes = size_of(s["size"], 1);
      p.merge_given = s.count("merge") && !is_on(s["merge"]);
      // A memfd is shared unless told otherwise.
      p.share_given = s.count("share") > 0;
      p.share = p.share_given ? is_on(s["share"]) : type == "memory-backend-memfd";
      p.hugetlb = is_on(s["hugetlb"]);
      p.mem_path = s["mem-path"].substr(0, most_path_bytes);
      cut(p.id, most_name_bytes);
      q.pieces.push_back(p);
    }
  }
  // A backend's merge follows the machine's mem-merge unless it says.
  for (piece &p : q.pieces)
    p.merge = q.mem_merge && !p.merge_given;
  if (machine_backend.empty() && !numa_memdev) {
    piece p;
    p.type = mem_path.empty() ? "memory-backend-ram" : "memory-backend-file";
    p.bytes = ram;
    p.merge = q.mem_merge;
    p.mem_path = mem_path.substr(0, most_path_bytes);
    q.pieces.push_back(p);
  }
  if (has_id)
    q.name = q.name.empty() ? "id " + id : q.name + " (id " + id + ")";
  return q;
}

// ---- Guest memory ----------------------------------------------------------------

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

// ---- What blocks merging, and the cure -------------------------------------------

// A cure is built from the facts: which backend, which setting; what a
// user chose (an id, a path) is quoted as data.
using formats::quoted;

static std::string cure(reason why, monitor by, bool libvirt, const piece *from, const area &a) {
  const std::string backend = from && !from->id.empty() ? "memory backend " + quoted(from->id) : "";
  switch (why) {
    case reason::confidential:
      return "a confidential guest (SEV, TDX): its memory is encrypted with its own key "
             "and never merges";
    case reason::pinned:
      return "a device passed through (VFIO) pins guest memory for DMA: the scanner skips "
             "it while the device is attached";
    case reason::hugetlb:
      if (by == monitor::qemu && libvirt)
        return "libvirt: no <hugepages/> in <memoryBacking>: ordinary memory instead, whose "
               "transparent huge pages merge";
      if (by == monitor::cloud_hypervisor)
        return "--memory hugepages=off: ordinary memory, whose transparent huge pages merge";
      if (by == monitor::qemu && from && from->hugetlb && !backend.empty())
        return backend +
               " has hugetlb=on: without it transparent huge pages serve, and "
               "merge";
      if (by == monitor::qemu && from && !from->mem_path.empty())
        return (backend.empty() ? std::string("-mem-path ") : backend + " has mem-path ") +
               quoted(from->mem_path) +
               " on hugetlbfs: ordinary memory instead, whose transparent huge pages merge";
      return "on hugetlbfs: ordinary memory merges, transparent huge pages too";
    case reason::shared:
      if (by == monitor::qemu && libvirt)
        return "libvirt: no <access mode='shared'/> in <memoryBacking>, where no vhost-user "
               "device or virtiofs needs it";
      if (by == monitor::cloud_hypervisor)
        return "--memory shared=off, where no vhost-user device or virtiofs needs it";
      if (by == monitor::qemu && !backend.empty())
        return backend +
               (from->share_given ? " has share=on"
                                  : " is a memfd, shared when share= is left out") +
               ": share=off where no vhost-user device or virtiofs needs it";
      return "mapped shared: only private memory merges";
    case reason::not_offered:
      if (by == monitor::cloud_hypervisor)
        return "--memory mergeable=on offers it";
      if (by == monitor::qemu && from && from->merge_given && !backend.empty())
        return backend + " has merge=off: merge=on offers it";
      if (by == monitor::qemu && from && !from->merge && libvirt)
        return "libvirt: no <nosharepages/> in <memoryBacking> offers it";
      if (by == monitor::qemu && from && !from->merge)
        return "-machine mem-merge=off: mem-merge=on, or leaving it out, offers it";
      return "the monitor offers none of it: systemd's MemoryKSM=yes (prctl "
             "PR_SET_MEMORY_MERGE) offers the whole process";
    case reason::file:
      return (backend.empty() ? std::string("a file") : backend) + " mapped privately (" +
             quoted(a.path) +
             "): the pages the guest never wrote are the file's; memory-backend-ram "
             "instead";
  }
  return "";
}

// Each guest mapping's reason, the first that holds, or none: offered. Of an
// offered mapping of a file, the resident pages that are still the file's.
// Each reason's cures are its distinct texts, a few of them named.
constexpr std::size_t most_cures_named = 4;

static void judge(process &p, bool libvirt, const std::vector<const piece *> &from) {
  std::uint64_t bytes[std::size(reasons)] = {};
  std::vector<std::string> cures[std::size(reasons)];
  std::unordered_set<std::size_t> seen[std::size(reasons)];  // each text's hash
  const auto block = [&](reason why, std::uint64_t n, const piece *source, const area &a) {
    const auto at = static_cast<std::size_t>(why);
    bytes[at] += n;
    std::string text = cure(why, p.kind, libvirt, source, a);
    if (seen[at].insert(std::hash<std::string>{}(text)).second &&
        cures[at].size() < most_cures_named)
      cures[at].push_back(std::move(text));
  };
  for (std::size_t i = 0; i < p.areas.size(); ++i) {
    const area &a = p.areas[i];
    if (!a.guest)
      continue;
    p.guest_bytes += a.bytes();
    std::uint64_t offered = 0;
    if (p.confidential)
      block(reason::confidential, a.bytes(), from[i], a);
    else if (p.pinned)
      block(reason::pinned, a.bytes(), from[i], a);
    else if (a.has("ht"))  // its huge pages mapped: one not mapped is no memory yet
      block(reason::hugetlb, a.hugetlb, from[i], a);
    else if (a.has("sh") || a.has("ms"))
      block(reason::shared, a.bytes(), from[i], a);
    else if (!a.has("mg"))
      block(reason::not_offered, a.bytes(), from[i], a);
    else if (!a.path.empty() && a.path.rfind("/dev/zero", 0) != 0 && a.resident > a.anonymous)
      block(reason::file, a.resident - a.anonymous, from[i], a),
          offered = a.bytes() - std::min(a.bytes(), a.resident - a.anonymous);
    else
      offered = a.bytes();
    p.offered_bytes += offered;
  }
  for (const reason why : reasons) {
    const auto at = static_cast<std::size_t>(why);
    if (bytes[at] == 0)
      continue;
    std::string text;
    for (std::size_t c = 0; c < std::min(cures[at].size(), most_cures_named); ++c)
      text += (text.empty() ? "" : "; ") + cures[at][c];
    if (seen[at].size() > most_cures_named)
      text += "; and " + std::to_string(seen[at].size() - most_cures_named) + " more";
    p.blocked.push_back({why, bytes[at], text});
  }
}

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

// ---- Which processes are VMs -----------------------------------------------------

// A monitor by its program's file name; helpers of the same family (qemu-img,
// qemu-nbd, QEMU's user-mode emulators) run no VM.
static monitor monitor_named(const std::string &program) {
  const std::string file = program.substr(program.rfind('/') + 1);
  if (file.rfind("qemu-system-", 0) == 0 || file == "qemu-kvm")
    return monitor::qemu;
  if (file == "cloud-hypervisor")
    return monitor::cloud_hypervisor;
  if (file == "firecracker" || file == "crosvm")
    return monitor::other;
  return monitor::none;
}

// A VM is a process that holds a KVM machine open, or that runs a monitor's
// program that only root can have put there: what a process calls itself
// (its name, its command line) decides nothing, and a user's program under a
// monitor's name is no VM. Only QEMU's command line is read, and only there.
bool read(int pid, process &p) {
  p = process{};
  if (!hold(pid, p) || !read_text(p, "comm", p.comm) || p.comm.empty() || !read_owner(p))
    return false;
  p.comm.pop_back();  // its line break
  p.kind = monitor_named(root_owned_program(p));
  if (p.kind == monitor::none && holds_kvm_machine(p))
    p.kind = monitor::other;
  // Without the rights to see its program, a process named as a monitor may
  // be one: said as such, never taken for one.
  char program[8];
  std::string first;  // its first argument, as far as a monitor's name goes
  p.unchecked = p.kind == monitor::none && readlinkat(p.proc, "exe", program, sizeof program) < 0 &&
                (errno == EACCES || errno == EPERM) &&
                (monitor_named(p.comm) != monitor::none ||
                 (read_text(p, "cmdline", first, 4096) &&
                  monitor_named(first.substr(0, first.find('\0'))) != monitor::none));
  p.vm = p.kind != monitor::none;
  // Only what is parsed of QEMU's line is kept, not the line.
  std::string line;
  if (p.kind == monitor::qemu && read_text(p, "cmdline", line, most_command_line_bytes))
    p.qemu = read_qemu_line(line);
  p.name = p.qemu.name.empty() ? p.comm : p.qemu.name;
  p.qemu.name.clear();
  p.name_cut = cut(p.name, most_name_bytes);
  return !ended(p);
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

// ---- CSV ----------------------------------------------------------------------------

std::string csv_memory_header() {
  std::string header = "guest_bytes,offered_bytes";
  for (const reason why : reasons)
    header += std::string(",") + name_of(why) + "_bytes";
  return header;
}

std::string csv_memory(const process &p) {
  if (!p.vm)
    return std::string(1 + std::size(reasons), ',');
  std::string fields = std::to_string(p.guest_bytes) + "," + std::to_string(p.offered_bytes);
  for (const reason why : reasons) {
    fields += ',';  // (appended apart: GCC 12 warns falsely of "," + a string)
    fields += std::to_string(p.blocked_bytes(why));
  }
  return fields;
}

// ---- The scanner ---------------------------------------------------------------------

bool ksmtuned_running() {
  for (const int pid : pids()) {
    process p;
    std::string comm;
    unsigned ids[3] = {1, 1, 1};
    if (hold(pid, p) && read_text(p, "comm", comm) && comm == "ksmtuned\n" && read_ids(p, ids) &&
        ids[0] == 0 && ids[1] == 0 && ids[2] == 0 && !root_owned_program(p).empty())
      return true;
  }
  return false;
}

}  // namespace vms
