// How a command line is read; see command_line.hpp.
#include "command_line.hpp"

#include <algorithm>

namespace command_line {

std::vector<option> read(int argc, char **argv, std::initializer_list<const char *> with_value,
                         std::string &mistake) {
  std::vector<option> found;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char *value = nullptr;
    if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
      value = argv[i] + equals + 1;
      name.resize(equals);
    }
    const bool takes_value = std::any_of(with_value.begin(), with_value.end(),
                                         [&](const char *option) { return name == option; });
    if (takes_value && value == nullptr) {
      if (i + 1 == argc) {
        mistake = name + " needs a value";
        break;
      }
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      mistake = name + " takes no value";
      break;
    }
    found.push_back({name, value});
  }
  return found;
}

std::uint64_t whole_number(const std::string &option, const char *text, std::uint64_t low,
                           std::uint64_t high, void (*usage_error)(const std::string &)) {
  std::uint64_t value = 0;
  bool valid = *text != '\0';
  for (const char *c = text; valid && *c != '\0'; ++c) {
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    valid = *c >= '0' && *c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!valid || value < low || value > high)
    usage_error(option + " takes a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + text + "'");
  return value;
}

}  // namespace command_line
