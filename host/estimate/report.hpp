// The estimate's report: the processes read, what merging would save and
// what it costs, as text for a person, or as JSON or CSV for a program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "counting.hpp"
#include "pages.hpp"
#include "price.hpp"

namespace report {

enum class format { text, json, csv };

// Writes the report to standard output. Processes refused are listed,
// marked with `why`, and counted in no total; those that ended are left out.
void write(format as, const pages::process_list &processes, const counting::estimate &e,
           const price::cost &c, std::uint64_t page, double seconds, const std::string &why);

// A process's areas not read, by reason and file system, in the order met,
// their bytes summed; at most a few file systems named, the rest as "...".
std::vector<pages::skipped_area> skips(const pages::process &p);
// Why an area was not read, in words.
std::string skip_words(const pages::skipped_area &s);
// Bytes as MiB, or KiB below one MiB.
std::string size_text(std::uint64_t bytes);

}  // namespace report
