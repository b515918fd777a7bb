// The estimate's report: the processes read, what merging would save and
// what it costs, as text for a person, or as JSON or CSV for a program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "counting.hpp"
#include "pages.hpp"
#include "pairs.hpp"
#include "price.hpp"

namespace report {

// CSV's rows are processes, or with csv_pairs pairs of them.
enum class format { text, json, csv, csv_pairs };

// Writes the report to standard output. Processes refused are listed,
// marked with `why`, and counted in no total; those that ended are left out.
void write(format as, const pages::process_list &processes, const counting::estimate &e,
           const price::cost &c, const std::vector<pairs::pair> &shared, std::uint64_t page,
           double seconds, const std::string &why);

// A process's areas not read, by reason and file system, in the order met,
// their bytes summed; at most a few file systems named, the rest as "...".
std::vector<pages::skipped_area> skips(const pages::process &p);
// Why an area was not read, in words.
std::string skip_words(const pages::skipped_area &s);
// Who shares with whom: every pair as a JSON array, every pair as CSV rows
// under a header, and as text the pairs that share most.
std::string pairs_json(const pages::process_list &processes,
                       const std::vector<pairs::pair> &shared);
void pairs_csv(const pages::process_list &processes, const std::vector<pairs::pair> &shared);
void pairs_text(const pages::process_list &processes, const std::vector<pairs::pair> &shared);

// What merging costs: its JSON fields, and as text what is measured, then
// what is predicted from it.
std::string cost_json(const counting::estimate &e, const price::cost &c);
void cost_text(const counting::estimate &e, const price::cost &c);

// `text` in lines of at most 80 columns, the first indented by `first`, the
// others by `rest` spaces.
std::string wrapped(const std::string &text, std::size_t first, std::size_t rest);
// Bytes as MiB, or KiB below one MiB.
std::string size_text(std::uint64_t bytes);

}  // namespace report
