// Why the scanner never merges a part of a guest's memory: the reasons, and
// their names as each format writes them.
#pragma once

#include <string>

namespace vms {

// Why the scanner never merges a part of a guest's memory.
enum class reason { not_offered, shared, hugetlb, file, pinned, confidential };
constexpr reason reasons[] = {reason::not_offered, reason::shared, reason::hugetlb,
                              reason::file,        reason::pinned, reason::confidential};
// As JSON, CSV and the metrics write it: "not_offered", ...
const char *name_of(reason why);
// As a listing writes it: "not offered", ...
std::string words_for(reason why);

}  // namespace vms
