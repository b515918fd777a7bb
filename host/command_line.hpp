// How the host programs read their command lines: long options, each
// "--name value" or "--name=value", in the order given.
#pragma once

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

}  // namespace command_line
