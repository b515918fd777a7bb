// How the host programs read their command lines; see command_line.hpp.
#include "command_line.hpp"

#include <algorithm>

namespace command_line {

std::vector<option> read(int argc, char **argv, std::initializer_list<const char *> with_value,
                         std::string &mistake) {
  std::vector<option> found;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char *value = nullptr;
    // Only the first '=' of an argument starting with "--" splits it: "--a=b=c" gives name "--a"
    // and value "b=c".
    if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
      // Points into argv, not into name, so the value stays valid after name is cut and moved on.
      value = argv[i] + equals + 1;
      name.resize(equals);
    }
    const bool takes_value = std::any_of(with_value.begin(), with_value.end(),
                                         [&](const char *option) { return name == option; });
    // "--name=" passes here, since its value is empty but not null.
    if (takes_value && value == nullptr) {
      if (i + 1 == argc) {
        mistake = name + " needs a value";
        break;
      }
      // The next argument is taken whatever it looks like, even one starting with "--".
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      mistake = name + " takes no value";
      break;
    }
    found.push_back({name, value});
  }
  return found;
}

}  // namespace command_line
