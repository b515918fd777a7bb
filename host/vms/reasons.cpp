// The reasons that block merging, by name; see reasons.hpp.
#include "reasons.hpp"

#include <algorithm>

namespace vms {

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

}  // namespace vms
