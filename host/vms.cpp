// What the host knows about its virtual machines; see vms.hpp.
#include "vms.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace vms {

// ---- The platform's calls: /proc ---------------------------------------------

static bool read_file(const std::string &path, std::string &text) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return false;
  std::ostringstream all;
  all << file.rdbuf();
  text = all.str();
  return !file.bad();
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

// What the process holds open, by the names the kernel gives the files.
static std::vector<std::string> open_files(int pid) {
  std::vector<std::string> targets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(fds.c_str());
  while (const dirent *fd = dir ? readdir(dir) : nullptr) {
    char target[256] = {};
    const std::string link = fds + "/" + fd->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0)
      targets.emplace_back(target);
  }
  if (dir)
    closedir(dir);
  return targets;
}

// The mappings, from smaps: a header line "start-end perms offset dev inode
// path" for each, then its fields, "Name: value kB", and last "VmFlags:".
static bool read_areas(int pid, std::vector<area> &areas) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps)
    return false;
  for (std::string line; std::getline(smaps, line);) {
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
      std::getline(words >> std::ws, a.path);
      areas.push_back(a);
    } else if (!areas.empty()) {
      std::uint64_t kib = 0;
      if (std::sscanf(line.c_str(), "Rss: %" SCNu64, &kib) == 1)
        areas.back().resident = kib << 10;
      else if (std::sscanf(line.c_str(), "Anonymous: %" SCNu64, &kib) == 1)
        areas.back().anonymous = kib << 10;
      else if (line.rfind("VmFlags:", 0) == 0)
        areas.back().flags = line.substr(8) + " ";
    }
  }
  return !smaps.bad();
}

// ---------------------------------------------------------------------------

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

// One piece of a QEMU guest's RAM: a memory backend, or the RAM that -m
// gives where no backend does.
struct piece {
  std::string id;    // the backend's, "" for -m's
  std::string type;  // "memory-backend-ram", "-memfd", "-file"
  std::uint64_t bytes = 0;
  bool merge = true, share = false, hugetlb = false;
  bool merge_given = false;  // merge=off on the backend itself
  std::string mem_path;      // for a file, or -mem-path
};

struct qemu_line {
  std::string name;           // as -name and -id give it, "" when neither does
  std::vector<piece> pieces;  // none for another monitor
  bool mem_merge = true;
  bool confidential = false;
};

// The VM's name from QEMU's -name (its guest= part, QEMU's ",," a comma), with
// its -id; and its guest RAM: each memory backend, and -m's where the machine
// takes its RAM from no backend.
static qemu_line read_qemu_line(const std::vector<std::string> &argv) {
  qemu_line q;
  std::string id, mem_path, machine_backend;
  bool has_id = false, numa_memdev = false;
  std::uint64_t ram = std::uint64_t{128} << 20;  // QEMU's default
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    std::string option = argv[i];
    if (option.rfind("--", 0) == 0)
      option.erase(0, 1);
    const std::string &value = argv[i + 1];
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
    } else if (option == "-object") {
      settings s = parts(value, "qom-type", true);
      const std::string type = s["qom-type"];
      if (type == "sev-guest" || type == "sev-snp-guest" || type == "tdx-guest")
        q.confidential = true;
      if (type.rfind("memory-backend-", 0) != 0)
        continue;
      piece p;
      p.id = s["id"];
      p.type = type;
      p.bytes = size_of(s["size"], 1);
      p.merge_given = s.count("merge") && !is_on(s["merge"]);
      // A memfd is shared unless told otherwise.
      p.share = s.count("share") ? is_on(s["share"]) : type == "memory-backend-memfd";
      p.hugetlb = is_on(s["hugetlb"]);
      p.mem_path = s["mem-path"];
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
    p.mem_path = mem_path;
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
// file (or none) and exactly the piece's size, QEMU's way of mapping it.
// Returns, for each mapping marked, the piece it holds.
static std::vector<const piece *> find_pieces(std::vector<area> &areas,
                                              const std::vector<piece> &pieces) {
  std::vector<const piece *> holds(areas.size(), nullptr);
  for (const piece &p : pieces) {
    std::size_t best_first = 0, best_last = 0;
    int best = 0;
    for (std::size_t first = 0; first < areas.size(); ++first) {
      std::uint64_t bytes = 0;
      std::size_t last = first;
      for (; last < areas.size() && bytes < p.bytes && holds[last] == nullptr &&
             writable_data(areas[last]) && areas[last].path == areas[first].path &&
             (last == first || areas[last].start == areas[last - 1].end);
           ++last)
        bytes += areas[last].bytes();
      if (bytes == p.bytes && kind_match(p, areas[first]) > best) {
        best = kind_match(p, areas[first]);
        best_first = first;
        best_last = last;
      }
    }
    for (std::size_t i = best_first; best > 0 && i < best_last; ++i)
      holds[i] = &p;
  }
  return holds;
}

// Another monitor's guest memory, or QEMU's when its command line did not
// lead to it: the mappings of data of at least 64 MiB. No monitor keeps
// anything else that large but its translated code, which is executable.
constexpr std::uint64_t least_guest_bytes = std::uint64_t{64} << 20;

// ---- What blocks merging, and the cure -------------------------------------------

enum class monitor { qemu, cloud_hypervisor, other };

static std::string quoted(const std::string &id) {
  return "\"" + id + "\"";
}

static std::string cure(reason why, monitor by, const piece *from, const area &a) {
  const std::string backend = from && !from->id.empty() ? "memory backend " + quoted(from->id) : "";
  switch (why) {
    case reason::confidential:
      return "a confidential guest (SEV, TDX): its memory is encrypted with its own key "
             "and never merges";
    case reason::pinned:
      return "a device passed through (VFIO) pins guest memory for DMA: the scanner skips "
             "it while the device is attached";
    case reason::hugetlb:
      if (by == monitor::cloud_hypervisor)
        return "--memory hugepages=off: ordinary memory, whose transparent huge pages merge";
      if (by == monitor::qemu && from && from->hugetlb && !backend.empty())
        return backend +
               " has hugetlb=on: without it transparent huge pages serve, and "
               "merge; libvirt: no <hugepages/>";
      if (by == monitor::qemu && from && !from->mem_path.empty())
        return (backend.empty() ? std::string("-mem-path ") : backend + " has mem-path ") +
               from->mem_path +
               " on hugetlbfs: ordinary memory instead, whose transparent huge pages merge; "
               "libvirt: no <hugepages/>";
      return "on hugetlbfs: ordinary memory merges, transparent huge pages too";
    case reason::shared:
      if (by == monitor::cloud_hypervisor)
        return "--memory shared=off, where no vhost-user device or virtiofs needs it";
      if (by == monitor::qemu && !backend.empty())
        return backend +
               " is shared (share=on, a memfd's default): share=off where no "
               "vhost-user device or virtiofs needs it";
      return "mapped shared: only private memory merges";
    case reason::not_offered:
      if (by == monitor::cloud_hypervisor)
        return "--memory mergeable=on offers it";
      if (by == monitor::qemu && from && from->merge_given && !backend.empty())
        return backend + " has merge=off: merge=on offers it";
      if (by == monitor::qemu && from && !from->merge)
        return "-machine mem-merge=off: mem-merge=on (QEMU's default) offers it; libvirt: no "
               "<nosharepages/>";
      return "the monitor offers none of it: systemd's MemoryKSM=yes (prctl "
             "PR_SET_MEMORY_MERGE) offers the whole process";
    case reason::file:
      return (backend.empty() ? std::string("a file") : backend) + " mapped privately (" + a.path +
             "): the pages the guest never wrote are the file's; memory-backend-ram "
             "instead";
  }
  return "";
}

// Each guest mapping's reason, the first that holds, or none: offered. Of an
// offered mapping of a file, the resident pages that are still the file's.
static void judge(process &p, monitor by, const std::vector<const piece *> &from) {
  std::uint64_t bytes[std::size(reasons)] = {};
  std::vector<std::string> cures[std::size(reasons)];
  const auto block = [&](reason why, std::uint64_t n, const piece *source, const area &a) {
    const auto at = static_cast<std::size_t>(why);
    bytes[at] += n;
    const std::string text = cure(why, by, source, a);
    if (std::find(cures[at].begin(), cures[at].end(), text) == cures[at].end())
      cures[at].push_back(text);
  };
  for (std::size_t i = 0; i < p.areas.size(); ++i) {
    const area &a = p.areas[i];
    if (!a.guest)
      continue;
    p.guest_bytes += a.bytes();
    if (p.confidential)
      block(reason::confidential, a.bytes(), from[i], a);
    else if (p.pinned)
      block(reason::pinned, a.bytes(), from[i], a);
    else if (a.has("ht"))
      block(reason::hugetlb, a.bytes(), from[i], a);
    else if (a.has("sh") || a.has("ms"))
      block(reason::shared, a.bytes(), from[i], a);
    else if (!a.has("mg"))
      block(reason::not_offered, a.bytes(), from[i], a);
    else if (!a.path.empty() && a.path.rfind("/dev/zero", 0) != 0 && a.resident > a.anonymous)
      block(reason::file, a.resident - a.anonymous, from[i], a);
  }
  std::uint64_t blocked = 0;
  for (const reason why : reasons) {
    const auto at = static_cast<std::size_t>(why);
    if (bytes[at] == 0)
      continue;
    std::string text;
    for (const std::string &c : cures[at])
      text += (text.empty() ? "" : "; ") + c;
    p.blocked.push_back({why, bytes[at], text});
    blocked += bytes[at];
  }
  p.offered_bytes = p.guest_bytes - blocked;
}

static void read_guest_memory(process &p, monitor by, const std::vector<std::string> &files,
                              const qemu_line &q) {
  p.confidential = q.confidential;
  for (const std::string &file : files) {
    p.pinned = p.pinned || file.rfind("/dev/vfio/", 0) == 0 || file == "/dev/iommu";
    p.confidential = p.confidential || file == "anon_inode:[kvm-gmem]";
  }
  const std::vector<const piece *> from = find_pieces(p.areas, q.pieces);
  const bool found = std::any_of(from.begin(), from.end(), [](const piece *f) { return f; });
  for (std::size_t i = 0; i < p.areas.size(); ++i)
    p.areas[i].guest = found ? from[i] != nullptr
                             : writable_data(p.areas[i]) && p.areas[i].bytes() >= least_guest_bytes;
  judge(p, by, from);
}

// ---- Which processes are VMs -----------------------------------------------------

// QEMU by its name, any other monitor by the KVM machine it holds open.
static bool is_qemu(const process &p) {
  return p.comm.rfind("qemu", 0) == 0 || p.comm == "kvm";
}

bool read(int pid, process &p) {
  p = process{};
  p.pid = pid;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  std::string cmdline;
  if (!read_file(dir + "comm", p.comm) || !read_file(dir + "cmdline", cmdline) || p.comm.empty())
    return false;
  p.comm.pop_back();  // its line break
  std::istringstream words(cmdline);
  for (std::string word; std::getline(words, word, '\0');)
    p.argv.push_back(word);
  const std::vector<std::string> files = open_files(pid);
  p.vm = is_qemu(p) || std::find(files.begin(), files.end(), "anon_inode:kvm-vm") != files.end();
  const std::string name = is_qemu(p) ? read_qemu_line(p.argv).name : "";
  p.name = name.empty() ? p.comm : name;
  return true;
}

bool read_memory(process &p) {
  p.areas.clear();
  p.blocked.clear();
  p.guest_bytes = p.offered_bytes = 0;
  if (!read_areas(p.pid, p.areas))
    return false;
  if (!p.vm)
    return true;
  // Only QEMU's command line is read: other monitors' guest memory is found
  // by its size.
  const bool qemu = is_qemu(p);
  read_guest_memory(p,
                    qemu                                      ? monitor::qemu
                    : p.comm.rfind("cloud-hyperviso", 0) == 0 ? monitor::cloud_hypervisor
                                                              : monitor::other,
                    open_files(p.pid), qemu ? read_qemu_line(p.argv) : qemu_line{});
  return true;
}

// ---- Names as each format writes them ----------------------------------------

std::string shown(const std::string &name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C1 controls come in UTF-8 as 0xc2 0x80 to 0xc2 0x9f.
    const bool c1 = c == 0xc2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    const unsigned code = c1 ? static_cast<unsigned char>(name[++i]) : c;
    if (code == '\n')
      out += "\\n";
    else if (code == '\r')
      out += "\\r";
    else if (code == '\t')
      out += "\\t";
    else if (code < 0x20 || code == 0x7f || c1) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string csv_field(const std::string &text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos)
    return text;
  std::string out = "\"";
  for (const char c : text)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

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

bool scanner_running() {
  std::string run;
  return read_file("/sys/kernel/mm/ksm/run", run) && run.rfind("1", 0) == 0;
}

bool ksmtuned_running() {
  for (const int pid : pids()) {
    std::string comm;
    if (read_file("/proc/" + std::to_string(pid) + "/comm", comm) && comm == "ksmtuned\n")
      return true;
  }
  return false;
}

}  // namespace vms
