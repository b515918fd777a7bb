// How the programs with long options (memhold-probe and the host programs)
// read their command lines: each option "--name value" or "--name=value", in
// the order given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace command_line {

struct option {
  std::string name;
  const char *value;  // null for an option that takes none
};

// The options up to the first mistake in their form (a value missing, or one
// given to an option that takes none), which `mistake` then names. The names
// in `with_value` take a value.
std::vector<option> read(int argc, char **argv, std::initializer_list<const char *> with_value,
                         std::string &mistake);

// `text` as a whole decimal number from `low` to `high`; for anything else,
// `usage_error`, which does not return, is told what `option` takes.
std::uint64_t whole_number(const std::string &option, const char *text, std::uint64_t low,
                           std::uint64_t high, void (*usage_error)(const std::string &));

}  // namespace command_line
