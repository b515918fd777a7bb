// How the programs with long options (memhold-probe and the host programs)
// read their command lines: each option "--name value" or "--name=value", in
// the order given, by one table of the options a program takes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace command_line {

// This build's version: the project's one version number.
extern const char *const version;

// One option of a program: its name, whether it takes a value, and what to
// do with it (`value` is null for an option that takes none).
struct option {
  const char *name;
  bool takes_value;
  std::function<void(const std::string &name, const char *value)> take;
};

// A program as its command line shows it. `usage_error` prints the program's
// name, the message and its usage, and exits with status 2.
struct program {
  const char *name;
  void (*help)();
  void (*usage_error)(const std::string &message);
  // Takes each argument that is no option (a FILE, say); null where the
  // program takes none, and such an argument is a mistake.
  void (*operand)(const char *argument) = nullptr;
};

// Reads the command line by `options`, in order. It answers --help (the
// program's help) and --version ("NAME VERSION") itself, with status 0. A
// mistake in the form of an option (a value missing, one given to an option
// that takes none) or an unknown argument goes to `usage_error`.
void read(int argc, char **argv, const program &program, std::initializer_list<option> options);

// `text` as a whole decimal number from `low` to `high`; for anything else,
// `usage_error`, which does not return, is told what `option` takes.
std::uint64_t whole_number(const std::string &option, const char *text, std::uint64_t low,
                           std::uint64_t high, void (*usage_error)(const std::string &));

// `text` as a positive, finite number of seconds; for anything else,
// `usage_error`, which does not return, is told what `option` takes.
double seconds(const std::string &option, const char *text,
               void (*usage_error)(const std::string &));

}  // namespace command_line
