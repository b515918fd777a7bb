// QEMU's command line, read for its guest; see qemu_line.hpp.
#include "qemu_line.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "bounded.hpp"

namespace vms {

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
qemu_line read_qemu_line(std::string_view line) {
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

}  // namespace vms
