// memhold-probe's platform calls, its one platform-dependent place (Windows
// and Linux), included by memhold-probe.cpp alone.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Each platform gives: the page size, the allocation of the region, keeping
// it resident, keeping it from (or offering it to) this system's own
// same-page merging, what this system did to a page (paged it out, took a
// fault on it, merged it), a monotonic clock in nanoseconds and its
// resolution, a sleep, and whether standard output is a terminal.
struct faults {
  std::uint64_t minor = 0, major = 0;
};

#ifdef _WIN32
#ifndef NOMINMAX  // the C++ library may have set it: std::min, not a macro
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

static std::uint64_t page_bytes() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

static void *allocate_region(std::uint64_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

static void offer_to_oom_killer() {}

// Returns why the region stays pageable, or "" once it is locked.
static std::string lock_region(void *region, std::uint64_t bytes) {
  constexpr SIZE_T slack = SIZE_T{64} << 20;
  if (SetProcessWorkingSetSize(GetCurrentProcess(), bytes + slack, bytes + 2 * slack) &&
      VirtualLock(region, bytes))
    return "";
  return "Windows refused, error " + std::to_string(GetLastError());
}

// Windows has no per-region switch for its own page combining.
static void keep_from_merging(void *, std::uint64_t) {}

// Returns why the region cannot be offered, or "" once it is.
static std::string offer_to_merging(void *, std::uint64_t) {
  return "--mergeable is for Linux: Windows cannot offer memory to merging";
}

static bool paged_out(const void *) {
  return false;
}
static faults faults_so_far() {
  return {};
}
static std::int64_t pages_merged_here() {
  return -1;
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

static bool output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

// Windows combines identical pages within the guest by itself, and the
// probe sees neither its paging nor its faults.
constexpr bool windows = true;
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#ifndef PR_SET_MEMORY_MERGE
#define PR_SET_MEMORY_MERGE 67
#endif

static std::uint64_t page_bytes() {
  return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Small pages only: each page is merged, copied and paged on its own.
static void *allocate_region(std::uint64_t bytes) {
  void *region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED)
    return nullptr;
  madvise(region, bytes, MADV_NOHUGEPAGE);
  return region;
}

// When memory runs short, the kernel should end the probe, not a bystander.
static void offer_to_oom_killer() {
  if (FILE *score = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fputs("1000", score);
    std::fclose(score);
  }
}

// Locking pages that were paged out would bring them back in, beyond what
// this system can give (its out-of-memory killer would end the probe).
static std::string lock_region(void *region, std::uint64_t bytes) {
  std::uint64_t swapped_kib = 0;
  if (FILE *status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      std::sscanf(line, "VmSwap: %" SCNu64, &swapped_kib);
    std::fclose(status);
  }
  if (swapped_kib > 0)
    return "this system paged " + std::to_string(swapped_kib / 1024) + " MiB out already";
  return mlock(region, bytes) == 0 ? "" : std::strerror(errno);
}

// A parent may have offered the whole process to merging (systemd's
// MemoryKSM=yes does): the probe takes itself out, so that the kernel's
// count of its merged pages is the proof. Both are refused only by kernels
// that cannot offer the process or the region in the first place.
static void keep_from_merging(void *region, std::uint64_t bytes) {
  prctl(PR_SET_MEMORY_MERGE, 0, 0, 0, 0);
  madvise(region, bytes, MADV_UNMERGEABLE);
}

static std::string offer_to_merging(void *region, std::uint64_t bytes) {
  if (madvise(region, bytes, MADV_MERGEABLE) == 0)
    return "";
  return std::string("this kernel has no same-page merging: ") + std::strerror(errno);
}

// The page map's entry: bit 63 present, bit 62 swapped. Unreadable on a
// few old kernels: then only the fault counts tell.
static bool paged_out(const void *address) {
  static const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  std::uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page_bytes() * 8);
  if (pagemap < 0 || pread(pagemap, &entry, sizeof entry, at) != sizeof entry)
    return false;
  return (entry >> 63) == 0 || ((entry >> 62) & 1) != 0;
}

static faults faults_so_far() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return {static_cast<std::uint64_t>(usage.ru_minflt), static_cast<std::uint64_t>(usage.ru_majflt)};
}

// This process's pages that this kernel has merged (Linux 6.1 and later).
static std::int64_t pages_merged_here() {
  std::int64_t pages = -1;
  if (FILE *count = std::fopen("/proc/self/ksm_merging_pages", "r")) {
    if (std::fscanf(count, "%" SCNd64, &pages) != 1)
      pages = -1;
    std::fclose(count);
  }
  return pages;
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

static bool output_is_terminal() {
  return isatty(1) != 0;
}

constexpr bool windows = false;
#endif
