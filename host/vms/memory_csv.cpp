// A VM's guest memory in CSV; see memory_csv.hpp.
#include "memory_csv.hpp"

#include "process.hpp"

namespace vms {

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

}  // namespace vms
