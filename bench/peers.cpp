// Peers for the fill benchmark, one program, each filling N GiB with 0x61:
//   naive    one malloc, one memset, as a plain program would;
//   huge1    a 2 MiB-aligned block advised to use huge pages, made resident by
//            one MADV_POPULATE_WRITE call, then one memset;
//   hugeall  the same, populated in one slice per allowed CPU, each slice from
//            its own thread (how QEMU preallocates guest memory);
//   smallall the same with small pages (MADV_NOHUGEPAGE);
//   stepped  huge1's block, in one slice per allowed CPU, each walked by its
//            own thread a step at a time (default 2 MiB, or a third argument
//            in KiB): populate the step, then memset it while it is in cache;
//   floor    a block made resident beforehand: the timed memset is the
//            memory's own speed.
// Each prints "start" and "filled" around its timed part, then waits for a
// character on standard input, like memhold. With --merge first, the whole
// process is offered to the kernel's same-page merging. A refused advice ends the run
// with status 3: a benchmark of a path that fell back measures nothing.
// Built for Windows too, where naive, floor and stepped exist (there the
// fill's own writes make each step resident).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
static bool known(const std::string &mode) {
  return mode == "naive" || mode == "floor" || mode == "stepped";
}
static char *allocate(std::size_t bytes, const std::string &) {
  return static_cast<char *>(std::malloc(bytes));
}
static void prepare(char *, std::size_t, const std::string &) {}
static void populate_step(char *, std::size_t) {}
static std::size_t cpus() {
  return std::thread::hardware_concurrency();
}
static void offer_to_merging() {}
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#ifndef PR_SET_MEMORY_MERGE
#define PR_SET_MEMORY_MERGE 67
#endif

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

void advise(char *at, std::size_t bytes, int advice, const char *name) {
  if (madvise(at, bytes, advice) != 0) {
    std::fprintf(stderr, "peers: madvise %s: %s\n", name, std::strerror(errno));
    std::exit(3);
  }
}

void populate(char *block, std::size_t bytes, std::size_t parts) {
  const std::size_t pages = bytes / huge_page;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t first = pages * i / parts, end = pages * (i + 1) / parts;
    threads.emplace_back(advise, block + first * huge_page, (end - first) * huge_page,
                         MADV_POPULATE_WRITE, "MADV_POPULATE_WRITE");
  }
  for (auto &thread : threads)
    thread.join();
}

}  // namespace

static bool known(const std::string &mode) {
  return mode == "naive" || mode == "floor" || mode == "huge1" || mode == "hugeall" ||
         mode == "smallall" || mode == "stepped";
}

static bool huge(const std::string &mode) {
  return mode == "huge1" || mode == "hugeall" || mode == "stepped";
}

static void offer_to_merging() {
  if (prctl(PR_SET_MEMORY_MERGE, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "peers: PR_SET_MEMORY_MERGE: %s\n", std::strerror(errno));
    std::exit(3);
  }
}

static std::size_t cpus() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

static void populate_step(char *at, std::size_t bytes) {
  advise(at, bytes, MADV_POPULATE_WRITE, "MADV_POPULATE_WRITE");
}

static char *allocate(std::size_t bytes, const std::string &mode) {
  return static_cast<char *>(huge(mode) || mode == "smallall" ? std::aligned_alloc(huge_page, bytes)
                                                              : std::malloc(bytes));
}

// The advising peers' work before the fill, which is timed with it.
static void prepare(char *block, std::size_t bytes, const std::string &mode) {
  if (mode == "smallall") {
    advise(block, bytes, MADV_NOHUGEPAGE, "MADV_NOHUGEPAGE");
    populate(block, bytes, cpus());
  }
  if (!huge(mode))
    return;
  advise(block, bytes, MADV_HUGEPAGE, "MADV_HUGEPAGE");
  if (mode != "stepped")
    populate(block, bytes, mode == "huge1" ? 1 : cpus());
}
#endif

// Each thread walks its slice: a step made resident, then filled at once.
static void stepped_fill(char *block, std::size_t bytes, std::size_t step) {
  const std::size_t parts = cpus(), steps = bytes / step;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < parts; ++i)
    threads.emplace_back([=] {
      for (std::size_t s = steps * i / parts; s < steps * (i + 1) / parts; ++s) {
        populate_step(block + s * step, step);
        std::memset(block + s * step, 0x61, step);
      }
    });
  for (auto &thread : threads)
    thread.join();
}

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--merge") == 0) {
    offer_to_merging();
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 4 || !known(argv[1]))
    return 2;
  const std::string mode = argv[1];
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10) << 30;
  const std::size_t step = argc == 4 ? std::strtoull(argv[3], nullptr, 10) << 10 : 2 << 20;
  char *block = allocate(bytes, mode);
  if (block == nullptr)
    return 1;
  if (mode == "floor")
    std::memset(block, 0x77, bytes);  // not 0: malloc + memset 0 becomes calloc, touching nothing
  std::puts("start");
  std::fflush(stdout);
  prepare(block, bytes, mode);
  if (mode == "stepped")
    stepped_fill(block, bytes, step);
  else
    std::memset(block, 0x61, bytes);
  std::puts("filled");
  std::fflush(stdout);
  std::getchar();
  std::free(block);
  return 0;
}
