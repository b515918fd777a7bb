// How a command line is read; see command_line.hpp.
#include "command_line.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace command_line {

// The build has to define MEMHOLD_VERSION as a string literal.
const char *const version = MEMHOLD_VERSION;

void read(int argc, char **argv, const program &program, std::initializer_list<option> options) {
  // The program's usage_error does not return; should it, nothing goes on.
  const auto refuse = [&](const std::string &message) {
    program.usage_error(message);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char *value = nullptr;
    // Only a name starting with "--" is split, at its first '=': "--a=b=c" gives "--a" and "b=c".
    // The value points into argv, so it outlives the change to name.
    if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
      value = argv[i] + equals + 1;
      name.resize(equals);
    }
    const option *found = nullptr;
    for (const option &known : options)
      if (name == known.name)
        found = &known;
    const bool takes_value = found != nullptr && found->takes_value;
    if (takes_value && value == nullptr) {
      if (i + 1 == argc)
        refuse(name + " needs a value");
      // The next argument is taken whatever it looks like, so a value may itself begin with
      // dashes.
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      refuse(name + " takes no value");
    }
    // The table is searched before the built-in names, so a program's own --help or --version
    // entry would win.
    if (found != nullptr) {
      found->take(name, value);
    } else if (name == "--help") {
      program.help();
      std::exit(0);
    } else if (name == "--version") {
      std::printf("%s %s\n", program.name, version);
      std::exit(0);
    } else if (program.operand != nullptr && (name.rfind("-", 0) != 0 || name == "-")) {
      program.operand(argv[i]);
    } else {
      refuse("unknown argument '" + name + "'");
    }
  }
}

std::uint64_t whole_number(const std::string &option, const char *text, std::uint64_t low,
                           std::uint64_t high, void (*usage_error)(const std::string &)) {
  std::uint64_t value = 0;
  bool valid = *text != '\0';
  for (const char *c = text; valid && *c != '\0'; ++c) {
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    // Tested before multiplying, so an accepted value cannot wrap: after 1844674407370955161 a
    // digit 5 still fits, a 6 does not. A character that is no digit ends the loop, and its
    // meaningless value is refused below.
    valid = *c >= '0' && *c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!valid || value < low || value > high)
    usage_error(option + " takes a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + text + "'");
  return value;
}

double seconds(const std::string &option, const char *text,
               void (*usage_error)(const std::string &)) {
  char *end = nullptr;
  const double given = std::strtod(text, &end);
  // Written as !(given > 0) so that NaN fails too; isfinite refuses "inf" and overflow such as
  // "1e999", and *end trailing text such as "5s".
  if (end == text || *end != '\0' || !(given > 0) || !std::isfinite(given))
    usage_error(option + " takes a positive number of seconds, not '" + text + "'");
  return given;
}

}  // namespace command_line
