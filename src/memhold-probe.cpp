// memhold-probe: tells, from inside a virtual machine, whether the host merges
// the guest's identical memory pages. A page that the host has merged is
// shared copy-on-write: the first write to it makes the host copy the page,
// which takes microseconds instead of nanoseconds. The probe holds a test
// region of pages that can merge and a control region of pages that cannot,
// times one write in sampled pages of each, every second, and answers MERGED
// once nearly all the test writes are slow while the control's are not.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

static_assert(sizeof(void *) == 8, "a 64-bit process is needed");

// ---- Platform differences (Windows / Linux) -------------------------------
// Each platform gives: the allocation of a region, a monotonic clock in
// nanoseconds and its resolution, a sleep, the offer of a region to the
// kernel's same-page merging, and whether standard output is a terminal.
#ifdef _WIN32
#ifndef NOMINMAX  // the C++ library may have set it: std::min, not a macro
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static void *allocate_region(std::uint64_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static std::uint64_t ticks_per_second() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

static std::uint64_t now_ns() {
  static const std::uint64_t frequency = ticks_per_second();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

static std::uint64_t clock_resolution_ns() {
  return (1000000000 + ticks_per_second() - 1) / ticks_per_second();
}

static void sleep_ms(std::uint64_t ms) {
  Sleep(static_cast<DWORD>(ms));
}

// Returns why the region cannot be offered, or "" once it is.
static std::string offer_to_merging(void *, std::uint64_t) {
  return "--mergeable is for Linux only: Windows cannot offer memory to same-page merging";
}

static bool output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}
#else
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

static void *allocate_region(std::uint64_t bytes) {
  void *region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

static std::uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000 + static_cast<std::uint64_t>(t.tv_nsec);
}

static std::uint64_t clock_resolution_ns() {
  timespec t;
  clock_getres(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000 + static_cast<std::uint64_t>(t.tv_nsec);
}

static void sleep_ms(std::uint64_t ms) {
  usleep(static_cast<useconds_t>(ms * 1000));
}

static std::string offer_to_merging(void *region, std::uint64_t bytes) {
  if (madvise(region, bytes, MADV_MERGEABLE) == 0)
    return "";
  return std::string("the kernel does not take the regions for same-page merging: ") +
         std::strerror(errno);
}

static bool output_is_terminal() {
  return isatty(1) != 0;
}
#endif
// ---------------------------------------------------------------------------

constexpr std::uint64_t page_size = 4096;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr int samples_per_round = 32;
constexpr std::uint64_t round_ms = 1000;
// A write is slow above this many times the control's median write in the
// same round, and never below the floor: a copy by the host takes several
// microseconds, a write to a private page well under one.
constexpr std::uint64_t slow_factor = 10;
constexpr std::uint64_t slow_floor_ns = 1000;
constexpr double merged_share = 0.90;  // of the test writes slow, in one round
constexpr double quiet_share = 0.05;   // of the control's writes slow, at most

const char *const usage_line =
    "usage: memhold-probe [--size MiB] [--timeout S] [--cross SEED] [--mergeable] [--help]\n";

struct options {
  std::uint64_t size_mib = 256;
  std::uint64_t timeout_s = 600;
  bool cross = false;
  std::uint64_t seed = 0;
  bool mergeable = false;
};

[[noreturn]] static void fail(const std::string &message) {
  std::fprintf(stderr, "memhold-probe: %s\n", message.c_str());
  std::exit(2);
}

[[noreturn]] static void usage_error(const std::string &message) {
  std::fprintf(stderr, "memhold-probe: %s\n%s", message.c_str(), usage_line);
  std::exit(2);
}

static void print_help() {
  std::printf(
      "%s"
      "Tells, from inside a virtual machine, whether the host merges identical memory pages.\n"
      "\n"
      "  --size MiB     size of the test region and of the control region (default 256)\n"
      "  --timeout S    seconds to watch before the answer is NOT MERGED (default 600)\n"
      "  --cross SEED   fill the test region with pages unique to SEED, so that they can\n"
      "                 merge only with those of another probe started with the same SEED\n"
      "  --mergeable    offer both regions to this kernel's same-page merging (Linux)\n"
      "  --help         print this help and exit\n"
      "\n"
      "Exit status: 0 MERGED, 1 NOT MERGED, 2 INCONCLUSIVE or an error.\n",
      usage_line);
}

// A whole decimal number from `low` to `high`, nothing else.
static std::uint64_t whole_number(const char *option, const char *text, std::uint64_t low,
                                  std::uint64_t high) {
  std::uint64_t value = 0;
  bool valid = *text != '\0';
  for (const char *c = text; valid && *c != '\0'; ++c) {
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    valid = *c >= '0' && *c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!valid || value < low || value > high)
    usage_error(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + text + "'");
  return value;
}

static options read_options(int argc, char **argv) {
  options chosen;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    const char *value = nullptr;
    if (const auto equals = name.find('='); name.rfind("--", 0) == 0 && equals != name.npos) {
      value = argv[i] + equals + 1;
      name.resize(equals);
    }
    const bool takes_value = name == "--size" || name == "--timeout" || name == "--cross";
    if (takes_value && value == nullptr) {
      if (i + 1 == argc)
        usage_error(name + " needs a value");
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      usage_error(name + " takes no value");
    }
    if (name == "--size") {
      chosen.size_mib = whole_number("--size", value, 1, UINT32_MAX);
    } else if (name == "--timeout") {
      chosen.timeout_s = whole_number("--timeout", value, 1, 31536000);
    } else if (name == "--cross") {
      chosen.cross = true;
      chosen.seed = whole_number("--cross", value, 0, UINT64_MAX);
    } else if (name == "--mergeable") {
      chosen.mergeable = true;
    } else if (name == "--help") {
      print_help();
      std::exit(0);
    } else {
      usage_error("unknown argument '" + name + "'");
    }
  }
  return chosen;
}

// A fast, well-mixed 64-bit generator: each output depends on all of `x`.
static std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// Every word of the region from `key` and its place: no two pages alike,
// and the same pages in every process that uses the same key.
static void fill_unique(std::uint64_t *words, std::uint64_t count, std::uint64_t key) {
  const std::uint64_t base = splitmix64(key);
  for (std::uint64_t i = 0; i < count; ++i)
    words[i] = splitmix64(base ^ i);
}

static std::uint64_t median(std::vector<std::uint64_t> values) {
  if (values.empty())
    return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2),
                   values.end());
  return values[values.size() / 2];
}

// The time of one write of the byte it already holds. The read first brings
// the page's mapping in, so that only a copy made on write is timed; the
// contents never change, so the page can be merged again.
static std::uint64_t time_write(volatile unsigned char *byte) {
  const unsigned char value = *byte;
  const std::uint64_t start = now_ns();
  *byte = value;
  const std::uint64_t end = now_ns();
  return end - start;
}

static std::string percent(double share) {
  return std::to_string(static_cast<int>(share * 100 + 0.5)) + "%";
}

static std::string duration(std::uint64_t ns) {
  char text[32];
  if (ns < 10000)
    std::snprintf(text, sizeof text, "%" PRIu64 " ns", ns);
  else
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1000);
  return text;
}

int main(int argc, char **argv) {
  const options chosen = read_options(argc, argv);
  const std::uint64_t bytes = chosen.size_mib * mib;
  const std::uint64_t pages = bytes / page_size;

  auto *test = static_cast<unsigned char *>(allocate_region(bytes));
  auto *control = static_cast<unsigned char *>(allocate_region(bytes));
  if (test == nullptr || control == nullptr)
    fail("cannot allocate two regions of " + std::to_string(chosen.size_mib) + " MiB");
  if (chosen.mergeable)
    for (auto *region : {test, control})
      if (const std::string why = offer_to_merging(region, bytes); !why.empty())
        fail(why);

  std::random_device entropy;
  std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy() ^ now_ns());
  std::string content = "every byte 0x61";
  if (chosen.cross) {
    fill_unique(reinterpret_cast<std::uint64_t *>(test), bytes / 8, chosen.seed);
    content = "pages unique to seed " + std::to_string(chosen.seed);
  } else {
    std::memset(test, 0x61, bytes);
  }
  fill_unique(reinterpret_cast<std::uint64_t *>(control), bytes / 8, random());

  std::printf("memhold-probe: test region %" PRIu64 " MiB, %s; control region %" PRIu64
              " MiB, random pages\n",
              chosen.size_mib, content.c_str(), chosen.size_mib);
  std::printf(
      "memhold-probe: both regions resident; timing one write in %d pages of each every "
      "second, for up to %" PRIu64 " s\n",
      samples_per_round, chosen.timeout_s);
  std::fflush(stdout);

  const bool terminal = output_is_terminal();
  const std::uint64_t start = now_ns();
  std::vector<std::uint64_t> private_writes, slow_writes;
  double highest_test = 0, highest_control = 0;
  std::uint64_t rounds = 0, noisy_rounds = 0, noisy_merged_rounds = 0, last_line = 0;
  std::int64_t first_slow_s = -1, merged_s = -1;
  std::string inconclusive;
  if (clock_resolution_ns() > slow_floor_ns)
    inconclusive = "the clock's resolution, " + duration(clock_resolution_ns()) +
                   ", is too coarse to time a write";

  while (inconclusive.empty()) {
    const std::uint64_t round_start = now_ns();
    std::vector<std::uint64_t> test_ns, control_ns;
    for (int i = 0; i < samples_per_round; ++i) {
      const std::uint64_t at = random() % pages * page_size + random() % page_size;
      test_ns.push_back(time_write(test + at));
      control_ns.push_back(time_write(control + random() % pages * page_size + at % page_size));
    }
    ++rounds;
    const std::uint64_t threshold = std::max(slow_floor_ns, slow_factor * median(control_ns));
    const auto slow = [&](std::uint64_t ns) { return ns > threshold; };
    const double test_share =
        static_cast<double>(std::count_if(test_ns.begin(), test_ns.end(), slow)) /
        samples_per_round;
    const double control_share =
        static_cast<double>(std::count_if(control_ns.begin(), control_ns.end(), slow)) /
        samples_per_round;
    const std::uint64_t elapsed_s = (now_ns() - start) / 1000000000;
    for (const std::uint64_t ns : test_ns)
      if (slow(ns))
        slow_writes.push_back(ns);
    private_writes.insert(private_writes.end(), control_ns.begin(), control_ns.end());
    highest_test = std::max(highest_test, test_share);
    highest_control = std::max(highest_control, control_share);
    if (first_slow_s < 0 && test_share > 0)
      first_slow_s = static_cast<std::int64_t>(elapsed_s);
    const bool quiet = control_share <= quiet_share;
    noisy_rounds += quiet ? 0 : 1;
    noisy_merged_rounds += !quiet && test_share >= merged_share ? 1 : 0;
    if (quiet && test_share >= merged_share)
      merged_s = static_cast<std::int64_t>(elapsed_s);

    const std::string status = std::to_string(elapsed_s) + " s: " + percent(test_share) +
                               " of the sampled test pages slow to write, control " +
                               percent(control_share);
    if (terminal) {
      std::printf("\r%-72s", status.c_str());
      std::fflush(stdout);
    } else if (merged_s >= 0 || rounds == 1 || elapsed_s >= last_line + 5) {
      last_line = elapsed_s;
      std::printf("%s\n", status.c_str());
      std::fflush(stdout);
    }
    if (merged_s >= 0 || now_ns() - start >= chosen.timeout_s * 1000000000)
      break;
    const std::uint64_t spent_ms = (now_ns() - round_start) / 1000000;
    sleep_ms(round_ms - std::min(spent_ms, round_ms));
  }
  if (terminal)
    std::printf("\n");

  if (merged_s < 0 && inconclusive.empty() && noisy_rounds * 2 > rounds)
    inconclusive = "the control's writes were slow too, in " + std::to_string(noisy_rounds) +
                   " of " + std::to_string(rounds) +
                   " rounds: the host pages memory out, or the machine is too busy to time writes";
  if (merged_s < 0 && inconclusive.empty() && noisy_merged_rounds > 0)
    inconclusive = "the test pages were slow to write in " + std::to_string(noisy_merged_rounds) +
                   " rounds, but the control's were slow too";

  const std::uint64_t sampled = rounds * samples_per_round;
  std::printf("memhold-probe report\n");
  std::printf("  regions:        test %" PRIu64 " MiB, %s; control %" PRIu64 " MiB, random\n",
              chosen.size_mib, content.c_str(), chosen.size_mib);
  std::printf("  pages sampled:  %" PRIu64 " test, %" PRIu64 " control, in %" PRIu64 " round%s\n",
              sampled, sampled, rounds, rounds == 1 ? "" : "s");
  std::printf("  median write:   private %s, slow %s (slow: above %s and %" PRIu64
              " x the control's median in the same round)\n",
              duration(median(private_writes)).c_str(),
              slow_writes.empty() ? "-" : duration(median(slow_writes)).c_str(),
              duration(slow_floor_ns).c_str(), slow_factor);
  std::printf("  highest share:  test %s, control %s\n", percent(highest_test).c_str(),
              percent(highest_control).c_str());
  std::printf("  first slow:     %s\n",
              first_slow_s < 0 ? "none" : ("after " + std::to_string(first_slow_s) + " s").c_str());
  std::printf("  90%% slow:       %s\n",
              merged_s < 0 ? "never" : ("after " + std::to_string(merged_s) + " s").c_str());

  int status = 0;
  if (!inconclusive.empty()) {
    std::printf("verdict: INCONCLUSIVE: %s\n", inconclusive.c_str());
    status = 2;
  } else if (merged_s >= 0) {
    std::printf("verdict: MERGED: the host shares this guest's identical pages copy-on-write\n");
  } else {
    std::printf(
        "verdict: NOT MERGED: at most %s of the sampled test pages were slow to write in "
        "%" PRIu64 " s\n",
        percent(highest_test).c_str(), chosen.timeout_s);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}
