// The report of who shares with whom.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "formats.hpp"
#include "report.hpp"

namespace report {

// As text, the pairs that share most: the first few.
constexpr std::size_t pairs_shown = 5;

// The merged count is optional. JSON needs a value after the key, so a count that is absent
// becomes a bare null and not 0, which would claim that nothing is merged.
static std::string merged_text(const pairs::pair &p) {
  return p.merged ? std::to_string(*p.merged) : "null";
}

// The members a and b of a pair are indexes into `processes`, so both arguments must come from the
// same list, in the same order. With no pairs the result is "[]".
std::string pairs_json(const pages::process_list &processes,
                       const std::vector<pairs::pair> &shared) {
  std::string out = "[";
  for (const pairs::pair &p : shared) {
    const vms::process &a = processes[p.a]->is, &b = processes[p.b]->is;
    // `out` starts as "[", one byte long, so the first pair gets no comma and each later one does.
    out += std::string(out.size() > 1 ? ", " : "") + "{\"pid_a\": " + std::to_string(a.pid) +
           ", \"name_a\": " + formats::json_string(a.name) +
           ", \"pid_b\": " + std::to_string(b.pid) +
           ", \"name_b\": " + formats::json_string(b.name) +
           ", \"same_pages\": " + std::to_string(p.same) + ", \"merged_pages\": " + merged_text(p) +
           "}";
  }
  return out + "]";
}

// The header is printed even when there are no pairs. An absent merged count leaves the last field
// empty, where the JSON has null.
void pairs_csv(const pages::process_list &processes, const std::vector<pairs::pair> &shared) {
  std::printf("pid_a,name_a,pid_b,name_b,same_pages,merged_pages\n");
  for (const pairs::pair &p : shared) {
    const vms::process &a = processes[p.a]->is, &b = processes[p.b]->is;
    std::printf("%d,%s,%d,%s,%" PRIu64 ",%s\n", a.pid, formats::csv_field(a.name).c_str(), b.pid,
                formats::csv_field(b.name).c_str(), p.same,
                p.merged ? std::to_string(*p.merged).c_str() : "");
  }
}

// Nothing is sorted here: the first pairs are printed in the order given, so the caller must put
// those that share most in front.
void pairs_text(const pages::process_list &processes, const std::vector<pairs::pair> &shared) {
  if (shared.empty())
    return;
  std::printf("pairs that share most: pages alike in both, and merged between them now:\n");
  for (std::size_t i = 0; i < shared.size() && i < pairs_shown; ++i) {
    const pairs::pair &p = shared[i];
    const vms::process &a = processes[p.a]->is, &b = processes[p.b]->is;
    const std::string merged =
        p.merged ? std::to_string(*p.merged) : "unknown (no /proc/kpageflags)";
    std::printf("%s", wrapped(formats::printable(a.name) + " (" + std::to_string(a.pid) + ") and " +
                                  formats::printable(b.name) + " (" + std::to_string(b.pid) +
                                  "): " + std::to_string(p.same) + " alike, " + merged + " merged",
                              2, 4)
                          .c_str());
  }
  // With 8 pairs, 5 are printed and this line tells of 3 more. With exactly 5 it is left out.
  if (shared.size() > pairs_shown)
    std::printf("  and %zu pairs more (every pair with --json, or --csv --pairs)\n",
                shared.size() - pairs_shown);
}

}  // namespace report
