// memhold-ksm-governor: steers a Linux host's same-page merging scanner by
// what it earns. Each interval it measures the saving gained, the pages
// newly offered, the full scans ended and the scanner's CPU time; it scans
// fast while pages merge or new memory is offered, up to a CPU ceiling,
// rests at a floor once full scans bring nothing new, and holds at the floor
// while the loan and a reserve would pass the cover. It records the settings
// it found before it changes any, and puts them back when it stops; after a
// stop it could not catch (SIGKILL), at its next start. It refuses to run
// beside ksmtuned or the kernel's advisor, which set the scanner too.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "command_line.hpp"
#include "formats.hpp"
#include "governor.hpp"
#include "loan.hpp"
#include "scanner.hpp"
#include "textfile.hpp"
#include "vms/ksmtuned.hpp"

const char *const usage_line =
    "usage: memhold-ksm-governor [--interval S] [--max-cpu PERCENT] [--floor PAGES]\n"
    "                            [--reserve MIB] [--state FILE] [--prometheus FILE]\n"
    "                            [--help] [--version]\n";

constexpr int cannot_set = 1;  // no same-page merging, or its settings cannot be set
constexpr int bad_usage = 2;   // the command line, or a FILE that cannot or may not be written
constexpr int refused = 3;     // ksmtuned or the kernel's advisor sets the scanner

// ---- The platform's calls ---------------------------------------------------------

static volatile sig_atomic_t stopped = 0;

static void on_stop(int) {
  stopped = 1;
}
// SIGTERM (systemd's stop), SIGINT (Ctrl-C) and SIGHUP end the run, the
// settings put back.
static void catch_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaction(signal, &action, nullptr);  // no SA_RESTART: it cuts the wait short
}

static void wait_seconds(double seconds) {
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
  while (!stopped && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The state file's directory, made if missing (in /run, say): root's, as
// textfile then demands.
static void make_directory(const std::string &path) {
  const std::string where = textfile::split(path).where;
  mkdir(where.c_str(), 0755);
}

static std::string clock_time() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

// ---------------------------------------------------------------------------------

// Each line says what was found, set or put back, and why.
static void say(const std::string &line) {
  std::printf("%s %s\n", clock_time().c_str(), line.c_str());
  std::fflush(stdout);
}

[[noreturn]] static void fail(int status, const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-governor: %s\n", message.c_str());
  std::exit(status);
}

struct options {
  double interval = 10;
  std::uint64_t max_cpu = 25, floor = 25, reserve_mib = 0;
  std::string state = "/run/memhold-ksm/governor.state", prometheus;
};

[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-ksm-governor: %s\n%s", message.c_str(), usage_line);
  std::exit(bad_usage);
}

static void print_help() {
  std::printf(
      "%s"
      "Steers this host's same-page merging scanner (KSM) by what it earns: fast\n"
      "while pages merge or new memory is offered, at a floor once full scans\n"
      "bring nothing new or while the loan would pass the cover. It puts back\n"
      "the settings it found when it stops.\n"
      "\n"
      "  --interval S       seconds between decisions (default 10)\n"
      "  --max-cpu PERCENT  the most of one CPU the scanner may take (default 25)\n"
      "  --floor PAGES      pages_to_scan at rest (default 25)\n"
      "  --reserve MIB      memory the cover must keep beyond the loan (default 0)\n"
      "  --state FILE       where the settings found are kept until put back\n"
      "                     (default /run/memhold-ksm/governor.state)\n"
      "  --prometheus FILE  at each decision, replace FILE with its figures in\n"
      "                     Prometheus's text format (node_exporter's textfile\n"
      "                     collector); its directory must be root's, writable by\n"
      "                     no one else\n"
      "  --help             print this help and exit\n"
      "  --version          print the version and exit\n"
      "\n"
      "Exit status: 0 stopped by SIGTERM, SIGINT or SIGHUP, the settings put back;\n"
      "1 no same-page merging in this kernel, or its settings cannot be set; 2 bad\n"
      "command line, or a FILE that cannot be written or whose directory is\n"
      "refused (reached through a symbolic link, not root's, or writable by\n"
      "others); 3 refused: ksmtuned runs, or the kernel's advisor is on.\n",
      usage_line);
}

static options read_options(int argc, char **argv) {
  options chosen;
  using command_line::whole_number;
  command_line::read(
      argc, argv, {"memhold-ksm-governor", print_help, usage_error},
      {{"--interval", true,
        [&](auto &name, const char *value) {
          chosen.interval = command_line::seconds(name, value, usage_error);
        }},
       {"--max-cpu", true,
        [&](auto &name, const char *value) {
          chosen.max_cpu = whole_number(name, value, 1, 99, usage_error);
        }},
       {"--floor", true,
        [&](auto &name, const char *value) {
          chosen.floor = whole_number(name, value, 1, 1000000, usage_error);
        }},
       {"--reserve", true,
        [&](auto &name, const char *value) {
          chosen.reserve_mib = whole_number(name, value, 0, 1ull << 30, usage_error);
        }},
       {"--state", true, [&](auto &, const char *value) { chosen.state = value; }},
       {"--prometheus", true, [&](auto &, const char *value) { chosen.prometheus = value; }}});
  return chosen;
}

// ---- What it changes, and puts back ----------------------------------------------

// The settings it may change, in the order they are put back: the scanner
// is started (or stopped) last, at its own pace.
const char *const changed[] = {"pages_to_scan", "sleep_millisecs", "run"};

struct found {
  std::uint64_t values[3] = {};
};

static std::string words(const found &f) {
  std::string out;
  for (std::size_t i = 0; i < 3; ++i)
    out += (i ? ", " : "") + std::string(changed[i]) + " " + std::to_string(f.values[i]);
  return out;
}

// The state file's text: one "name value" line a setting.
static std::string state_text(const found &f) {
  std::string out;
  for (std::size_t i = 0; i < 3; ++i)
    out += std::string(changed[i]) + " " + std::to_string(f.values[i]) + "\n";
  return out;
}

static bool parse_state(const std::string &text, found &f) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = std::string(changed[i]) + " ";
    if (text.compare(at, name.size(), name) != 0)
      return false;
    char *end = nullptr;
    f.values[i] = std::strtoull(text.c_str() + at + name.size(), &end, 10);
    if (end == text.c_str() + at + name.size() || *end != '\n')
      return false;
    at = static_cast<std::size_t>(end - text.c_str()) + 1;
  }
  return at == text.size();
}

// Puts back every setting found: empty, or what failed.
static std::string put_back(const found &f) {
  std::string failed;
  for (std::size_t i = 0; i < 3; ++i)
    if (const std::string why = scanner::write_setting(changed[i], f.values[i]); !why.empty())
      failed += std::string(failed.empty() ? "" : "; ") + changed[i] + ": " + why;
  return failed;
}

// A state file left by a run that could not put back (killed): what it
// recorded is put back, then the file removed.
static void recover(const std::string &path) {
  std::string text, why;
  if (!textfile::read(path, text, why)) {
    if (!why.empty())
      fail(bad_usage, "cannot read " + path + ": " + why);
    return;
  }
  found before;
  if (!parse_state(text, before))
    fail(bad_usage, path + " is not a state file of this program; remove it if it is stale");
  if (const std::string failed = put_back(before); !failed.empty())
    fail(cannot_set, "cannot put back what an earlier run changed: " + failed);
  textfile::remove(path);
  say("put back what an earlier run that was stopped changed: " + words(before));
}

// Why it must not run: ksmtuned, or the kernel's advisor, sets the scanner
// too, and each would undo what the other sets. Empty where nothing is.
static std::string rival(const scanner::settings &now) {
  if (vms::ksmtuned_running())
    return "ksmtuned runs and sets the scanner itself (from free memory); stop it first "
           "(systemctl stop ksmtuned)";
  if (now.advisor_mode == "scan-time")
    return "the kernel's advisor sets pages_to_scan itself (advisor_mode is scan-time); turn it "
           "off first (echo none > /sys/kernel/mm/ksm/advisor_mode)";
  return "";
}

// ---- Each interval -------------------------------------------------------------

struct reading {
  scanner::counters counters;
  scanner::price price;
  loan::host loan;
};

static reading read_now() {
  return {scanner::read_counters(), scanner::read_price(), loan::host(loan::read_host())};
}

static governor::interval between(const reading &before, const reading &now) {
  governor::interval seen;
  seen.seconds = now.price.at - before.price.at;
  const auto difference = [](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
  };
  seen.gained = difference(now.counters.saved(), before.counters.saved());
  seen.offered = difference(now.counters.tracked(), before.counters.tracked());
  seen.tracked = now.counters.tracked();
  if (now.price.full_scans && before.price.full_scans)
    seen.full_scans = *now.price.full_scans - *before.price.full_scans;
  if (now.price.cpu_seconds && before.price.cpu_seconds && seen.seconds > 0)
    seen.cpu_share = (*now.price.cpu_seconds - *before.price.cpu_seconds) / seen.seconds;
  seen.look_cost = scanner::look_cost(now.price, &before.price);
  if (!seen.look_cost)
    seen.look_cost = scanner::look_cost(now.price);
  seen.lent = now.loan.lent_bytes;
  seen.cover = now.loan.cover_bytes;
  return seen;
}

static std::string metrics(const governor::state &s, const governor::interval &seen,
                           const governor::limits &allowed) {
  using formats::prometheus_gauge, formats::prometheus_metric;
  formats::prometheus_samples paces;
  for (const auto p : {governor::pace::fast, governor::pace::floor, governor::pace::held_back})
    paces.emplace_back("{pace=\"" + std::string(governor::name_of(p)) + "\"}", s.now == p);
  return prometheus_metric("memhold_ksm_governor_pace", "gauge",
                           "1 for the governor's pace now (fast, floor or held_back), else 0.",
                           paces) +
         prometheus_metric("memhold_ksm_governor_pages_to_scan", "gauge",
                           "The pages_to_scan that the governor set.",
                           {{"", static_cast<std::int64_t>(s.pages_to_scan)}}) +
         prometheus_gauge("memhold_ksm_governor_scanner_cpu_ratio",
                          "The scanner's share of one CPU over the governor's last interval.",
                          seen.cpu_share.value_or(0)) +
         prometheus_gauge("memhold_ksm_governor_ceiling_cpu_ratio",
                          "The most of one CPU that the governor lets the scanner take.",
                          allowed.ceiling) +
         prometheus_metric("memhold_ksm_governor_decision_timestamp_seconds", "gauge",
                           "When the governor last decided, in seconds since 1970.",
                           {{"", static_cast<std::int64_t>(std::time(nullptr))}});
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  if (access("/sys/kernel/mm/ksm/pages_sharing", F_OK) != 0)
    fail(cannot_set, "this kernel offers no same-page merging (/sys/kernel/mm/ksm is missing)");
  make_directory(chosen.state);
  for (const std::string &file : {chosen.state, chosen.prometheus})
    if (!file.empty())
      if (const std::string why = textfile::refused(file); !why.empty())
        fail(bad_usage, "cannot write beside " + file + ": " + why);
  catch_signals();
  recover(chosen.state);
  const scanner::settings now = scanner::read_settings();
  if (const std::string why = rival(now); !why.empty())
    fail(refused, "refused: " + why);
  if (!now.run || !now.pages_to_scan || !now.sleep_millisecs)
    fail(cannot_set, "the scanner's settings cannot be read (it takes root)");
  const found before{{*now.pages_to_scan, *now.sleep_millisecs, *now.run}};
  if (const std::string why =
          textfile::replace(chosen.state, state_text(before), ".memhold-ksm-governor-", 0600);
      !why.empty())
    fail(bad_usage, "cannot write " + chosen.state + ": " + why);
  say("found " + words(before) + "; kept in " + chosen.state + " until put back");

  const governor::limits allowed{static_cast<double>(chosen.max_cpu) / 100, chosen.floor,
                                 chosen.reserve_mib << 20,
                                 scanner::sleep_seconds(*now.sleep_millisecs)};
  governor::state s{governor::pace::floor, *now.pages_to_scan, 0};
  std::string failed;
  if (*now.run != 1) {
    failed = scanner::write_setting("run", 1);
    if (failed.empty())
      say("set run 0 -> 1: the scanner was stopped");
  }
  reading last = read_now();
  // The first decision: fast, until full scans bring nothing new.
  governor::interval seen;
  seen.offered = static_cast<std::int64_t>(last.counters.tracked());
  seen.tracked = last.counters.tracked();
  seen.look_cost = scanner::look_cost(last.price);
  seen.lent = last.loan.lent_bytes;
  seen.cover = last.loan.cover_bytes;
  for (bool first = true; !stopped && failed.empty(); first = false) {
    const std::uint64_t was = s.pages_to_scan;
    const governor::pace pace_was = s.now;
    governor::decision d = governor::decide(s, seen, allowed);
    if (first)
      d.why = d.next == governor::pace::fast ? "it starts fast, until full scans bring nothing new"
              : d.next == governor::pace::floor ? "nothing is offered to merging yet"
                                                : d.why;
    if (d.pages_to_scan != was || d.next != pace_was || first) {
      failed = scanner::write_setting("pages_to_scan", d.pages_to_scan);
      say("set pages_to_scan " + std::to_string(was) + " -> " + std::to_string(d.pages_to_scan) +
          " (" + governor::name_of(d.next) + "): " + d.why);
    }
    if (!chosen.prometheus.empty())
      if (const std::string why = textfile::replace(chosen.prometheus, metrics(s, seen, allowed),
                                                    ".memhold-ksm-governor-", 0644);
          !why.empty())
        std::fprintf(stderr, "memhold-ksm-governor: cannot write %s: %s\n",
                     chosen.prometheus.c_str(), why.c_str());
    wait_seconds(chosen.interval);
    const reading next = read_now();
    seen = between(last, next);
    last = next;
  }
  if (!failed.empty())
    std::fprintf(stderr, "memhold-ksm-governor: cannot set the scanner: %s\n", failed.c_str());
  if (const std::string why = put_back(before); !why.empty())
    fail(cannot_set,
         "cannot put back " + words(before) + ": " + why + " (kept in " + chosen.state + ")");
  textfile::remove(chosen.state);
  // Metrics of a governor that has stopped would tell of settings gone.
  if (!chosen.prometheus.empty())
    textfile::remove(chosen.prometheus);
  say("put back " + words(before));
  return failed.empty() ? 0 : cannot_set;
}
