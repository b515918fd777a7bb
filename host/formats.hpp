// How the host programs write what another process controls (its name, its
// command line, the paths it maps) in each of their formats. Any process on
// the host can put any bytes there: each format has one rule here, so that
// no such text can break a row, a file's syntax or drive a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace formats {

// For a terminal, and the base of every other format: valid UTF-8 with no
// control character. C0 controls, DEL and C1 controls are written as Python
// writes them in a string (\n, \x1b, \x9b); bidirectional and line-breaking
// format characters as \u202e; each byte that is not UTF-8 as \xff.
std::string printable(std::string_view text);

// A field of a CSV row: printable, then quoted where it must be; one that a
// spreadsheet would take for a formula (= + - @ first) is led by a '.
std::string csv_field(std::string_view text);

// A JSON string, quotes included: printable, then JSON's escapes.
std::string json_string(std::string_view text);

// A label value of Prometheus's text format, without its quotes: printable,
// then the format's escapes.
std::string prometheus_label(std::string_view text);

// A metric of Prometheus's text format: its HELP and TYPE lines, then one
// sample a pair, each its labels ("" or "{name=\"value\"}") and its value.
using prometheus_samples = std::vector<std::pair<std::string, std::int64_t>>;
std::string prometheus_metric(const char *name, const char *kind, const char *help,
                              const prometheus_samples &samples);
// A gauge of one sample without labels, whose value is no whole number.
std::string prometheus_gauge(const char *name, const char *help, double value);

// Text another process chose, quoted as data inside a sentence of ours (a
// cure naming a backend's id or a path): between double quotes, each quote
// and backslash inside led by a backslash, so that nothing inside can end
// the quoted part. Then written in the output's format as the rest.
std::string quoted(std::string_view text);

}  // namespace formats
