// The estimate's report, as text, JSON or CSV.
#include "report.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "formats.hpp"
#include "loan.hpp"
#include "vms/memory_csv.hpp"

namespace report {

using counting::estimate;
using pages::process;
using pages::process_list;
using pages::skipped_area;

// The product is taken in 64-bit integers and only then turned into a double: 256 pages of 4096
// bytes give 1048576 bytes, "1.0 MiB". Unlike size_text(), it never falls back to KiB.
static std::string mib_text(std::uint64_t pages, std::uint64_t page) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(pages * page) / 1048576);
  return text;
}

// Fills lines greedily, word by word. The text is split at white space, so runs of spaces and line
// breaks in it shrink to one space. A word too long for a line is never cut and runs past column
// 80. The result ends in a newline, and an empty text still gives one line, of the indent alone.
std::string wrapped(const std::string &text, std::size_t first, std::size_t rest) {
  std::string out, line(first, ' ');
  bool empty = true;  // no word on the line yet
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the space that would go before the word: at 74 columns a word of 5 still fits (80),
    // a word of 6 starts a new line. Without the test of `empty`, a word too long for any line
    // would first push out a line holding only the indent.
    if (!empty && line.size() + 1 + word.size() > 80) {
      out += line + "\n";
      line = std::string(rest, ' ');
      empty = true;
    }
    // The indent already stands before the first word, so that one gets no space of its own.
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  return out + line + "\n";
}

// Used by skips(): file systems met after this many share one entry, "...", so a process with many
// mounts cannot flood the report.
constexpr std::size_t most_file_systems_named = 4;

// Why a process was not read at all: `why` it was refused, else its own
// reason.
static std::string reason(const process &p, const std::string &why) {
  // `why` is one text for all refused processes. Callers ask only where not_read() holds.
  return p.refused ? why : vms::words_for(p.is.why_unread);
}

// Folds the areas by searching the short result for each one, then adds up to two entries made
// from the process's own totals. JSON, CSV and text all take their areas from here, so the three
// agree on entries, order and sums.
std::vector<skipped_area> skips(const process &p) {
  std::vector<skipped_area> out;
  std::size_t named = 0;
  for (const skipped_area &s : p.skipped) {
    // Cut to 64 bytes to bound the width of the report. Types alike in their first 64 bytes are
    // summed as one.
    std::string type = s.file_system.substr(0, 64);
    auto same = std::find_if(out.begin(), out.end(), [&](const skipped_area &o) {
      return o.why == s.why && o.file_system == type;
    });
    // The order of the tests matters: `named` grows only for a file system that has no entry yet,
    // so further areas of one already named do not use up the limit. With types a, b, c, d, e, f,
    // the fifth makes `named` 5 and opens "...", and f is added to it; a later area of a still
    // goes to a's own entry.
    if (same == out.end() && s.why == readable::skip::file_system &&
        ++named > most_file_systems_named) {
      type = "...";
      // The type has changed, so the search is repeated: an earlier file system may have opened
      // the "..." entry already.
      same = std::find_if(out.begin(), out.end(), [&](const skipped_area &o) {
        return o.why == s.why && o.file_system == type;
      });
    }
    // The shortened or replaced type is stored, not the area's own, since later areas are compared
    // with what is stored here.
    if (same == out.end())
      out.push_back({s.why, s.bytes, type});
    else
      same->bytes += s.bytes;
  }
  // Only a process whose mappings were read gets this entry. It and the next one carry no file
  // system.
  if (p.waits && p.mapped)
    out.push_back({readable::skip::waits, p.waited_bytes, ""});
  if (p.unreadable_bytes > 0)
    out.push_back({readable::skip::unreadable, p.unreadable_bytes, ""});
  // Empty when nothing was left out, which the callers print as an empty list or as no line at
  // all.
  return out;
}

// KiB are whole and rounded down: 6144 bytes give "6 KiB", 1048575 give "1023 KiB". From 1 MiB on
// there is one decimal: 1572864 bytes give "1.5 MiB".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1048576)
    std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes >> 10);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576);
  return text;
}

// The words follow the process and size in the text report, so they start in lower case and end
// without a full stop. A new reason needs a case here, else its line ends after the colon.
std::string skip_words(const skipped_area &s) {
  switch (s.why) {
    case readable::skip::file_system:
      // An empty type means that the mount was not found, which is worded apart from a known type.
      // The type goes through printable() because it is meant for a terminal.
      return s.file_system.empty()
                 ? "a file on a file system not found among its mounts"
                 : "a file on " + formats::printable(s.file_system) +
                       ", not a local file system: a read may wait on the process or server "
                       "that serves it";
    case readable::skip::userfaultfd:
      return "registered with userfaultfd: a read may wait on its handler";
    case readable::skip::sparse:
      return "not found in the part of its page map walked (this kernel has no PAGEMAP_SCAN)";
    case readable::skip::waits:
      return "its reads wait: the worker that read it was abandoned";
    case readable::skip::unreadable:
      return "found unreadable when read (unmapped since it was planned)";
    case readable::skip::areas:
      return vms::words_for(vms::unread::areas);
  }
  return "";
}

// Gives one member without a comma around it; write() places it in the process's object. The
// reason's name goes in unescaped, so name_of() must return plain words, while the file system's
// type is escaped.
static std::string skipped_json(const process &p) {
  std::string out = "\"skipped\": [";
  const std::vector<skipped_area> all = skips(p);
  for (std::size_t i = 0; i < all.size(); ++i)
    out += std::string(i ? ", " : "") + "{\"reason\": \"" + readable::name_of(all[i].why) +
           "\", \"file_system\": " +
           (all[i].why == readable::skip::file_system && !all[i].file_system.empty()
                ? formats::json_string(all[i].file_system)
                : "null") +
           ", \"bytes\": " + std::to_string(all[i].bytes) + "}";
  return out + "]";
}

// The bytes not read, and the reasons: "file_system fuse.bindfs; userfaultfd".
static std::string skipped_csv(const process &p) {
  // One comma is two empty fields, the bytes and the reasons. A process that was read with nothing
  // skipped gives 0 bytes instead, so the two cases stay apart.
  if (p.not_read())
    return ",";
  std::uint64_t bytes = 0;
  std::string reasons;
  for (const skipped_area &s : skips(p)) {
    bytes += s.bytes;
    reasons += (reasons.empty() ? "" : "; ") + std::string(readable::name_of(s.why)) +
               (s.file_system.empty() ? "" : " " + s.file_system);
  }
  // The reasons are joined into one field, which csv_field() must guard as a whole.
  return std::to_string(bytes) + "," + formats::csv_field(reasons);
}

// A process's counts; null, and why, where its memory could not be read.
static std::string counts_json(const process &p, const std::string &why) {
  // Both branches write the same five members, so a program finds every key either way. Counts are
  // null rather than 0 where nothing was read, since 0 would be a result.
  if (p.not_read())
    return "\"not_read\": " + formats::json_string(reason(p, why)) +
           ", \"pages\": null, \"zero_pages\": null, \"alike_within\": null, \"alike_across\": "
           "null";
  return "\"not_read\": null, \"pages\": " + std::to_string(p.pages) +
         ", \"zero_pages\": " + std::to_string(p.zero) +
         ", \"alike_within\": " + std::to_string(p.alike_within) +
         ", \"alike_across\": " + std::to_string(p.alike_across);
}

// Three commas are the same four fields left empty, which keeps the columns after them in place.
static std::string counts_csv(const process &p) {
  if (p.not_read())
    return ",,,";
  return std::to_string(p.pages) + "," + std::to_string(p.zero) + "," +
         std::to_string(p.alike_within) + "," + std::to_string(p.alike_across);
}

// Its guest memory's fields, empty where its mappings could not be read.
static std::string memory_csv(const process &p) {
  // The blank is derived from the header, so it follows when a column is added: a header "a,b,c"
  // has two commas, and ",," is three empty fields. This holds as long as no column's name
  // contains a comma.
  const std::string header = vms::csv_memory_header();
  return p.mapped ? vms::csv_memory(p.is)
                  : std::string(static_cast<std::size_t>(std::ranges::count(header, ',')), ',');
}

// A process that is no VM, or whose mappings were not read, has null sizes, but `blocked` stays an
// array, so a reader can loop over it without a test.
static std::string bytes_json(const process &p) {
  if (!p.is.vm || !p.mapped)
    return "\"guest_bytes\": null, \"offered_bytes\": null, \"blocked\": []";
  std::string out = "\"guest_bytes\": " + std::to_string(p.is.guest_bytes) +
                    ", \"offered_bytes\": " + std::to_string(p.is.offered_bytes) +
                    ", \"blocked\": [";
  for (std::size_t i = 0; i < p.is.blocked.size(); ++i)
    out += std::string(i ? ", " : "") + "{\"reason\": \"" + vms::name_of(p.is.blocked[i].why) +
           "\", \"bytes\": " + std::to_string(p.is.blocked[i].bytes) +
           ", \"cure\": " + formats::json_string(p.is.blocked[i].cure) + "}";
  return out + "]";
}

// The three formats for programs each print and return; what follows them is the text report. The
// helpers return fragments whose commas and braces are supplied here, so a change in a fragment's
// fields must be matched in the formats below.
void write(format as, const process_list &processes, const estimate &e, const price::cost &c,
           const std::vector<pairs::pair> &shared, std::uint64_t page, double seconds,
           const std::string &why) {
  // Borrowed pointers, valid while `processes` lives. The pairs functions are handed the whole
  // list, not this one.
  std::vector<const process *> counted;
  for (const auto &p : processes)
    if (!p->ended)
      counted.push_back(p.get());
  if (as == format::json) {
    // Opens the host's object, closes it and leaves the array "vms" open for the loop. cost_json()
    // and lent_json() bring their own keys, hence the bare %s for them. Conversions and arguments
    // must stay in the same order.
    std::printf("{\"host\": {\"pages\": %" PRIu64 ", \"zero_pages\": %" PRIu64
                ", \"saved_pages\": %" PRIu64 ", \"saved_bytes\": %" PRIu64
                ", \"scan_seconds\": %.1f"
                ", \"distinct_contents\": %" PRIu64 ", \"buckets\": %" PRIu64
                ", \"error_pages\": %.0f, \"saved_pages_least\": %" PRIu64
                ", \"saved_pages_most\": %" PRIu64 ", \"pages_if_offered\": %" PRIu64
                ", \"saved_pages_if_offered\": %" PRIu64
                ", \"scanner_running\": %s, \"ksmtuned_running\": %s, %s, %s}, \"vms\": [",
                e.pages, e.zero, e.saved, e.saved * page, e.scan_seconds, e.distinct, e.buckets,
                e.error, e.least, e.most, e.pages_if_offered, e.saved_if_offered,
                e.running ? "true" : "false", e.ksmtuned ? "true" : "false",
                cost_json(e, c).c_str(),
                loan::lent_json(e.saved * page, loan::read_host()).c_str());
    // Lists each process that has not ended, VM or not; bytes_json() gives null sizes for the
    // others.
    for (std::size_t i = 0; i < counted.size(); ++i) {
      const process &p = *counted[i];
      std::printf("%s{\"pid\": %d, \"name\": %s, \"owner\": %s, %s, %s, %s}", i ? ", " : "",
                  p.is.pid, formats::json_string(p.is.name).c_str(),
                  formats::json_string(p.is.owner).c_str(), counts_json(p, why).c_str(),
                  bytes_json(p).c_str(), skipped_json(p).c_str());
    }
    std::printf("], \"pairs\": %s}\n", pairs_json(processes, shared).c_str());
    return;
  }
  if (as == format::csv_pairs) {
    pairs_csv(processes, shared);
    return;
  }
  if (as == format::csv) {
    // The columns must match the rows below: pid, name and owner, four from counts_csv(), those of
    // memory_csv(), the reason, and two from skipped_csv().
    std::printf(
        "pid,name,owner,pages,zero_pages,alike_within,alike_across,%s,not_read,skipped_bytes,"
        "skipped\n",
        vms::csv_memory_header().c_str());
    for (const process *p : counted)
      std::printf("%d,%s,%s,%s,%s,%s,%s\n", p->is.pid, formats::csv_field(p->is.name).c_str(),
                  formats::csv_field(p->is.owner).c_str(), counts_csv(*p).c_str(),
                  memory_csv(*p).c_str(),
                  p->not_read() ? formats::csv_field(reason(*p, why)).c_str() : "",
                  skipped_csv(*p).c_str());
    return;
  }
  // The pages offered to merging now, read: of all, of zeros, alike.
  std::printf("%-24s %8s %-10s %10s %10s %13s %13s\n", "process", "pid", "owner", "offered", "zero",
              "alike within", "alike across");
  // A process that was not read keeps its row, with the reason in place of the four counts.
  for (const process *p : counted)
    if (p->not_read())
      std::printf("%-24s %8d %-10s  not read: %s\n", formats::printable(p->is.name).c_str(),
                  p->is.pid, formats::printable(p->is.owner).c_str(), reason(*p, why).c_str());
    else
      std::printf("%-24s %8d %-10s %10" PRIu64 " %10" PRIu64 " %13" PRIu64 " %13" PRIu64 "\n",
                  formats::printable(p->is.name).c_str(), p->is.pid,
                  formats::printable(p->is.owner).c_str(), p->pages, p->zero, p->alike_within,
                  p->alike_across);
  // The difference is unsigned, so the offered pages must be a part of all pages read: 1000 read
  // and 600 offered leave 400 not offered.
  std::printf("host: %" PRIu64 " pages read in %.1f s: %" PRIu64 " offered to merging (%" PRIu64
              " distinct contents), %" PRIu64 " not offered\n",
              e.pages_if_offered, seconds, e.pages, e.distinct, e.pages_if_offered - e.pages);
  // No newline yet: the note on sharing may follow on the same line, and the next print starts
  // with the newline.
  std::printf("would save: %" PRIu64 " pages, %s", e.saved, mib_text(e.saved, page).c_str());
  // UINT64_MAX stands for no limit, and then nothing is said of one.
  if (e.max_sharing != UINT64_MAX)
    std::printf(" (at most %" PRIu64 " sharing one page)", e.max_sharing);
  std::printf("\n%s", loan::lent_text(e.saved * page, loan::read_host()).c_str());
  // Where the kernel splits a huge page to merge part of it, it maps the
  // parts that hold only zeros to its shared zero page instead of merging
  // them (Linux 6.12 and later): saved, but not counted as merged.
  if (e.zero > 0)
    std::printf("  of which %" PRIu64
                " zero pages: merged, or in a huge page that the kernel\n"
                "  splits, freed to its shared zero page (not in pages_sharing)\n",
                e.zero);
  // With one bucket nothing was scaled up, and this note is left out. With 16 buckets, one content
  // in 16 was counted and the figures above are estimates.
  if (e.buckets > 1)
    std::printf("sampled: the contents in 1 of %" PRIu64
                " buckets, scaled up: within %.0f\n"
                "  pages (3 standard errors) unless one content saves much of it; for sure\n"
                "  from %" PRIu64 " to %" PRIu64 " pages\n",
                e.buckets, e.error, e.least, e.most);
  std::printf("if all guest memory were offered (all %" PRIu64 " pages read): %" PRIu64
              " pages, %s\n",
              e.pages_if_offered, e.saved_if_offered, mib_text(e.saved_if_offered, page).c_str());
  std::printf("one full scan of these pages at pages_to_scan %" PRIu64 ", sleep_millisecs %" PRIu64
              ": %.1f s at least\n",
              e.to_scan, e.sleep_ms, e.scan_seconds);
  // Only the second text has a %s; printf ignores an argument left over, so one call serves both.
  // `ksm` is put straight before "run", so it must end in its slash.
  std::printf(e.running ? "scanner: running\n"
                        : "scanner: stopped (%srun is 0): nothing merges until it runs\n",
              counting::ksm);
  if (e.ksmtuned)
    std::printf("  ksmtuned runs: it starts the scanner only when memory runs short\n");
  // What was not read, lest the read wait on a process.
  bool heading = false;
  for (const process *p : counted)
    for (const skipped_area &s : skips(*p)) {
      // The heading waits for the first area, so a report with nothing skipped has none.
      if (!heading)
        std::printf("not read, lest the read wait on another process:\n");
      heading = true;
      std::printf("%s", wrapped(formats::printable(p->is.name) + " (" + std::to_string(p->is.pid) +
                                    "), " + size_text(s.bytes) + ": " + skip_words(s),
                                2, 4)
                            .c_str());
    }
  pairs_text(processes, shared);
  cost_text(e, c);
  // What blocks each VM's merging, and the cure.
  heading = false;
  for (const process *p : counted) {
    // The same test as in bytes_json(): without mappings there are no sizes to show.
    if (!p->is.vm || !p->mapped)
      continue;
    if (!heading)
      std::printf("\nguest memory, VM by VM:\n");
    heading = true;
    // Sizes are whole MiB, rounded down. "All of it offered" rests on the list of blocked parts
    // being empty, not on comparing the two sizes.
    std::printf("  %s (%d): %" PRIu64 " MiB, %s\n", formats::printable(p->is.name).c_str(),
                p->is.pid, p->is.guest_bytes >> 20,
                p->is.blocked.empty()
                    ? "all of it offered"
                    : (std::to_string(p->is.offered_bytes >> 20) + " MiB offered").c_str());
    for (const vms::blocked_part &b : p->is.blocked)
      std::printf("%s", wrapped(vms::words_for(b.why) + ", " + std::to_string(b.bytes >> 20) +
                                    " MiB: " + formats::printable(b.cure),
                                4, 6)
                            .c_str());
  }
}

}  // namespace report
