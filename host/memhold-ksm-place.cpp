// memhold-ksm-place: where each VM should live, from the fingerprints of
// every host (memhold-ksm-fingerprint(5)).
//
// Reads the fingerprints, thins their samples to one rate, and predicts what
// merging saves on each host today. Then proposes moves, in the order to
// make them, each worth at least a share of the VM's memory: a VM,
// its host, the host where it shares more, and the pages gained; only where
// the VM fits the target's memory with the headroom set, each VM moved once.
// With --pack, it packs every VM onto the fewest hosts, once with their
// sharing in mind and once blind to it. A move of a VM that libvirt runs
// comes with its `virsh migrate` command. As text, JSON or CSV.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_line.hpp"
#include "fingerprint.hpp"
#include "formats.hpp"
#include "placement.hpp"

// Control runs one way: the command line fills one static options object, the files become a
// fleet, the fleet becomes a plan and, if asked for, a packing, and one of three printers writes
// the result to standard output. The printers decide nothing. Plan and fleet refer to hosts and
// VMs by index into the fleet's vectors, so a plan can be read only beside the fleet it was made
// from. VM, owner and host names pass through the formatter that suits the output: printable,
// json_string or csv_field.
const char *const usage_line =
    "usage: memhold-ksm-place [--headroom PERCENT] [--moves N] [--least-gain PERCENT]\n"
    "                         [--pack] [--json | --csv] [--help] [--version] FILE...\n";

constexpr int refused_file = 1;  // a FILE cannot be read or does not parse
constexpr int bad_usage = 2;

struct options {
  std::vector<std::string> files;
  // read_options holds this to 0 through 90. Moves and packing both use it, so the two answers
  // rest on the same free space.
  std::uint64_t headroom = 10;  // percent of each host's memory kept free
  std::uint64_t moves = 20;
  std::uint64_t least_gain = 1;  // percent of the VM's guest memory
  bool pack = false;
  // One field holds the format, so when --json and --csv are both given, the one handled last
  // decides.
  enum { text, json, csv } format = text;
};

// Handed to command_line as its way to report a bad argument. It exits, so no caller has to cope
// with a half-read command line.
[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-place: %s\n%s", formats::printable(message).c_str(),
               usage_line);
  std::exit(bad_usage);
}

// The text is a printf format with the usage line as its one argument: a literal percent sign
// added here must be doubled. The defaults are written out by hand, so change them together with
// the initialisers in options.
static void print_help() {
  std::printf(
      "%s"
      "Reads the fingerprints of every host and tells where each VM should live:\n"
      "what merging saves on each host today, the moves that save more, and with\n"
      "--pack the fewest hosts that hold every VM.\n"
      "\n"
      "  --headroom PERCENT  the share of a host's memory that a move leaves free\n"
      "                      (default 10)\n"
      "  --moves N           propose at most N moves (default 20; 0 for none)\n"
      "  --least-gain PERCENT\n"
      "                      propose a move only where it gains at least this\n"
      "                      share of the VM's guest memory (default 1)\n"
      "  --pack              also pack every VM onto the fewest hosts, with their\n"
      "                      sharing in mind and blind to it\n"
      "  --json              one JSON document\n"
      "  --csv               one header line, then one line per VM, per host and per\n"
      "                      move\n"
      "  --help              print this help and exit\n"
      "  --version           print the version and exit\n"
      "\n"
      "Exit status: 0 the plan is printed; 1 a FILE cannot be read or does not\n"
      "parse (the file and the line are named); 2 bad command line.\n",
      usage_line);
}

// Filled as the command line is read.
static options given;

// The handlers capture nothing and write to the static object above; main gets a copy once every
// argument has been taken.
static options read_options(int argc, char **argv) {
  command_line::read(
      argc, argv,
      {"memhold-ksm-place", print_help, usage_error,
       [](const char *file) { given.files.emplace_back(file); }},
      {{"--headroom", true,
        [](const std::string &name, const char *value) {
          given.headroom = command_line::whole_number(name, value, 0, 90, usage_error);
        }},
       {"--moves", true,
        [](const std::string &name, const char *value) {
          given.moves = command_line::whole_number(name, value, 0, 1000000, usage_error);
        }},
       {"--least-gain", true,
        [](const std::string &name, const char *value) {
          given.least_gain = command_line::whole_number(name, value, 0, 100, usage_error);
        }},
       {"--pack", false, [](auto &, const char *) { given.pack = true; }},
       {"--json", false, [](auto &, const char *) { given.format = options::json; }},
       {"--csv", false, [](auto &, const char *) { given.format = options::csv; }},
       {"-h", false, [](auto &, const char *) {
          print_help();
          std::exit(0);
        }}});
  // A missing FILE is a command line error, status 2, unlike a FILE that cannot be read, which
  // ends with status 1 in main.
  if (given.files.empty())
    usage_error("no FILE given");
  return given;
}

// ---- The report -------------------------------------------------------------------

static std::string gib(double pages, std::uint64_t page_size) {
  // Takes pages as a double because predicted savings need not be whole; callers that hold bytes
  // divide by the page size first. With 4096-byte pages, 262144 pages give "1.0 GiB", while 13000
  // pages round to "0.0 GiB", which is why savings are printed with their page count as well.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", pages * double(page_size) / double(1ULL << 30));
  return text;
}

// Only exactly 1 takes the singular, so an empty host reads "0 VMs".
static std::string count(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

static void print_text(const placement::fleet &f, const placement::plan &p,
                       const std::optional<placement::packing> &packed) {
  const std::uint64_t page = f.page_size;
  // The sampling rate is a power of two: 6 sample bits mean 1 page in 64. The 1 is widened before
  // the shift, so the result has the 64 bits that PRIu64 expects.
  std::printf("Fingerprints of %s, %s, sampled at 1 page in %" PRIu64 ".\n\n",
              count(f.hosts.size(), "host", "hosts").c_str(),
              count(f.vms.size(), "VM", "VMs").c_str(), std::uint64_t(1) << f.sample_bits);
  // These are named before the figures because the totals below leave them out.
  for (const placement::set_apart &a : f.apart)
    std::printf("Set apart, not planned: %s (host %s): %s.\n", formats::printable(a.file).c_str(),
                formats::printable(a.host).c_str(), a.why.c_str());
  if (!f.apart.empty())
    std::printf("\n");
  std::printf("Each host today, as the fingerprints predict it:\n");
  for (std::size_t h = 0; h < f.hosts.size(); ++h) {
    // The plan's before list runs parallel to the fleet's hosts: entry h belongs to host h.
    const placement::host_figures &now = p.before[h];
    std::printf("  %s: %s, %s of guest memory in %s; merging saves %s (%.0f pages)\n",
                formats::printable(f.hosts[h].name).c_str(), count(now.vms, "VM", "VMs").c_str(),
                gib(double(now.guest_bytes) / double(page), page).c_str(),
                gib(double(f.hosts[h].memory) / double(page), page).c_str(),
                gib(now.saving, page).c_str(), now.saving);
    // The host's list holds indices into the fleet's VMs, and each VM points to the fingerprint
    // that carries its name, owner and size.
    for (const std::size_t v : f.hosts[h].vms)
      std::printf("    %s (%s): %s\n", formats::printable(f.vms[v].fp->name).c_str(),
                  formats::printable(f.vms[v].fp->owner).c_str(),
                  gib(double(f.vms[v].fp->guest_bytes) / double(page), page).c_str());
  }
  std::printf("\nMoves, in the order to make them (each gain counts the moves above it):\n");
  if (p.moves.empty())
    std::printf("  none gains enough\n");
  // Keep the plan's order: a gain is worked out with the earlier moves made, so sorting or
  // skipping entries would make the later figures untrue.
  for (const placement::move &m : p.moves) {
    std::printf("  %s (%s): %s -> %s, gains %.0f pages (%s)\n",
                formats::printable(f.vms[m.vm].fp->name).c_str(),
                formats::printable(f.vms[m.vm].fp->owner).c_str(),
                formats::printable(f.hosts[m.from].name).c_str(),
                formats::printable(f.hosts[m.to].name).c_str(), m.gained,
                gib(m.gained, page).c_str());
    // An empty command means there is none to offer for this move: the line is left out here, JSON
    // gives null and CSV an empty field.
    if (!m.command.empty())
      std::printf("    %s\n", m.command.c_str());
  }
  std::printf("\nThe fleet's saving: %.0f pages (%s) today, %.0f pages (%s) after the moves.\n",
              p.saving_before, gib(p.saving_before, page).c_str(), p.saving_after,
              gib(p.saving_after, page).c_str());
  // Without --pack the optional is empty and the report ends with the fleet's saving.
  if (packed)
    std::printf("Packed with their sharing in mind, the VMs fit on %s; blind to it, on %s.\n",
                count(packed->aware_hosts, "host", "hosts").c_str(),
                count(packed->blind_hosts, "host", "hosts").c_str());
}

static void print_json(const placement::fleet &f, const placement::plan &p,
                       const std::optional<placement::packing> &packed) {
  // The document is written piece by piece, so each list must open, separate and close itself. The
  // comma goes before every element but the first, which makes an empty list come out as [].
  // json_string supplies the quotes, so the formats put none around its %s.
  std::printf("{\"sample_bits\": %u, \"page_size\": %" PRIu64 ", \"hosts\": [", f.sample_bits,
              f.page_size);
  for (std::size_t h = 0; h < f.hosts.size(); ++h) {
    std::printf("%s{\"host\": %s, \"memory_bytes\": %" PRIu64
                ", \"saving_pages\": %.0f, \"saving_after_pages\": %.0f, \"vms\": [",
                h ? ", " : "", formats::json_string(f.hosts[h].name).c_str(), f.hosts[h].memory,
                p.before[h].saving, p.after[h].saving);
    // The loop below runs over VM indices, not positions, so it needs a flag to know its first
    // element; testing v against 0 would misplace commas.
    bool first = true;
    for (const std::size_t v : f.hosts[h].vms) {
      const fingerprint::vm &vm = *f.vms[v].fp;
      std::printf("%s{\"vm\": %s, \"owner\": %s, \"guest_bytes\": %" PRIu64 ", \"libvirt\": %s}",
                  first ? "" : ", ", formats::json_string(vm.name).c_str(),
                  formats::json_string(vm.owner).c_str(), vm.guest_bytes,
                  vm.libvirt ? formats::json_string(*vm.libvirt).c_str() : "null");
      first = false;
    }
    std::printf("]}");
  }
  std::printf("], \"set_apart\": [");
  for (std::size_t i = 0; i < f.apart.size(); ++i)
    std::printf("%s{\"file\": %s, \"host\": %s, \"why\": %s}", i ? ", " : "",
                formats::json_string(f.apart[i].file).c_str(),
                formats::json_string(f.apart[i].host).c_str(),
                formats::json_string(f.apart[i].why).c_str());
  std::printf("], \"moves\": [");
  // Names are written instead of indices, as the indices mean nothing outside this run.
  for (std::size_t i = 0; i < p.moves.size(); ++i) {
    const placement::move &m = p.moves[i];
    std::printf(
        "%s{\"vm\": %s, \"owner\": %s, \"from\": %s, \"to\": %s, \"gained_pages\": %.0f, "
        "\"command\": %s}",
        i ? ", " : "", formats::json_string(f.vms[m.vm].fp->name).c_str(),
        formats::json_string(f.vms[m.vm].fp->owner).c_str(),
        formats::json_string(f.hosts[m.from].name).c_str(),
        formats::json_string(f.hosts[m.to].name).c_str(), m.gained,
        m.command.empty() ? "null" : formats::json_string(m.command).c_str());
  }
  std::printf("], \"saving_before_pages\": %.0f, \"saving_after_pages\": %.0f", p.saving_before,
              p.saving_after);
  // The pack key is present only with --pack, whereas command is present in each move, null or
  // not; a reader has to test for the key.
  if (packed)
    std::printf(", \"pack\": {\"aware_hosts\": %zu, \"blind_hosts\": %zu}", packed->aware_hosts,
                packed->blind_hosts);
  std::printf("}\n");
}

// One row per VM (where it lives, what its host saves before and after),
// then one per move.
static void print_csv(const placement::fleet &f, const placement::plan &p) {
  // Three kinds of row share these seven columns, so each row needs six commas, with unused fields
  // left empty. The pages column depends on the kind: guest memory for a vm, today's predicted
  // saving for a host, the gain for a move.
  std::printf("row,vm,host,to,pages,command,owner\n");
  // Whole-number division turns bytes into pages: 1 GiB at 4096 bytes a page gives 262144, and a
  // part page is dropped.
  for (std::size_t h = 0; h < f.hosts.size(); ++h)
    for (const std::size_t v : f.hosts[h].vms)
      std::printf("vm,%s,%s,,%" PRIu64 ",,%s\n", formats::csv_field(f.vms[v].fp->name).c_str(),
                  formats::csv_field(f.hosts[h].name).c_str(),
                  f.vms[v].fp->guest_bytes / f.page_size,
                  formats::csv_field(f.vms[v].fp->owner).c_str());
  // Hosts get rows of their own, so one that holds no VM still appears.
  for (std::size_t h = 0; h < f.hosts.size(); ++h)
    std::printf("host,,%s,,%.0f,,\n", formats::csv_field(f.hosts[h].name).c_str(),
                p.before[h].saving);
  for (const placement::move &m : p.moves)
    std::printf("move,%s,%s,%s,%.0f,%s,%s\n", formats::csv_field(f.vms[m.vm].fp->name).c_str(),
                formats::csv_field(f.hosts[m.from].name).c_str(),
                formats::csv_field(f.hosts[m.to].name).c_str(), m.gained,
                formats::csv_field(m.command).c_str(),
                formats::csv_field(f.vms[m.vm].fp->owner).c_str());
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  std::string error;
  // An empty result means failure, with the reason in error. Nothing has been printed by then, so
  // a failed run leaves standard output empty.
  std::optional<placement::fleet> fleet = placement::read_fleet(chosen.files, error);
  if (!fleet) {
    std::fprintf(stderr, "memhold-ksm-place: %s\n", error.c_str());
    return refused_file;
  }
  const placement::plan plan =
      placement::plan_moves(*fleet, chosen.headroom, chosen.moves, chosen.least_gain);
  // Stays empty unless --pack is given, which the text and JSON printers take as not asked for.
  // The CSV has no row for it.
  std::optional<placement::packing> packed;
  if (chosen.pack)
    packed = placement::pack(*fleet, chosen.headroom);
  if (chosen.format == options::json)
    print_json(*fleet, plan, packed);
  else if (chosen.format == options::csv)
    print_csv(*fleet, plan);
  else
    print_text(*fleet, plan, packed);
  // Output to a file or pipe is buffered, so a full disk may show only at this flush; status 0
  // therefore waits for it to succeed.
  return std::fflush(stdout) == 0 ? 0 : refused_file;
}
