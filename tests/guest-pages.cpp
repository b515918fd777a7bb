// guest-pages: a program of the tests, run in their QEMU guests. It holds a
// block of pages whose contents the host can predict, so that a test knows
// which pages merge across guests and can make a guest take its pages back.
//
//   guest-pages --mib N --kind K [--byte B] --seed S
//
// Page i of the block holds a content that depends only on the kind K (below
// 2^24) and on i: the pages differ within a guest, and equal those of every
// guest of the same kind. With --byte B, every byte of the block is B instead, as
// memhold fills its block. Once the block is filled, it prints
// "guest-pages: holding ..." and reads lines on its standard input (the
// guest's console):
//   write  writes the first 8 bytes of every page with a value of this
//          guest's own (from the seed S and i), so that no written page
//          equals another, here or in another guest
//   fill   writes the block's first content again, every byte
//   quit   exits 0
// Each of write and fill ends with a line "guest-pages: written N pages" or
// "guest-pages: filled N pages". Linux only; linked statically, as the
// guests' initramfs holds no library.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// SplitMix64's finalizer: a bijection whose outputs look random.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct options {
  std::uint64_t mib = 0;
  std::uint64_t kind = 0;
  std::uint64_t seed = 0;
  int byte = -1;  // none: the pages of the kind
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "guest-pages: %s\nusage: guest-pages --mib N --kind K [--byte B] --seed S\n",
               why);
  std::exit(2);
}

std::uint64_t number(const char *text, std::uint64_t most) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || value > most || text[0] == '-')
    usage("a bad number");
  return value;
}

options parse(int argc, char **argv) {
  options o;
  bool mib = false, kind = false, seed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 == argc)
      usage("an option without its value");
    const char *value = argv[++i];
    if (name == "--mib") {
      o.mib = number(value, 1 << 20);
      mib = true;
    } else if (name == "--kind") {
      o.kind = number(value, (1 << 24) - 1);  // the bits that keep kinds apart below
      kind = true;
    } else if (name == "--seed") {
      o.seed = number(value, UINT64_MAX);
      seed = true;
    } else if (name == "--byte") {
      o.byte = static_cast<int>(number(value, 255));
    } else {
      usage("an unknown option");
    }
  }
  if (!mib || o.mib == 0 || (!kind && o.byte < 0) || !seed)
    usage("--mib (at least 1), --kind or --byte, and --seed are needed");
  return o;
}

// The block's first content: page `index` of the kind, or the byte.
void fill_page(unsigned char *page, std::size_t size, const options &o, std::uint64_t index) {
  if (o.byte >= 0) {
    std::memset(page, o.byte, size);
    return;
  }
  // The kind in the high half keeps two kinds' pages apart.
  const std::uint64_t start = mix((o.kind << 40) ^ index);
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = mix(start + at);
    std::memcpy(page + at, &word, 8);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const options o = parse(argc, argv);
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t size = static_cast<std::size_t>(o.mib) << 20;
  const std::size_t pages = size / page;
  void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    std::perror("guest-pages: mmap");
    return 1;
  }
  auto *block = static_cast<unsigned char *>(mapped);
  // Small pages that stay where they are: the guest's kernel must not copy
  // them into huge pages, which would move the block to other guest memory.
  if (madvise(block, size, MADV_NOHUGEPAGE) != 0)
    std::perror("guest-pages: madvise");
  const auto fill = [&] {
    for (std::size_t i = 0; i < pages; ++i)
      fill_page(block + i * page, page, o, i);
  };
  fill();
  if (o.byte >= 0)
    std::printf("guest-pages: holding %zu pages of byte 0x%02x\n", pages, o.byte);
  else
    std::printf("guest-pages: holding %zu pages of kind %" PRIu64 "\n", pages, o.kind);
  std::fflush(stdout);

  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "write") {
      // Unique to this guest: the seed in the high half, the page below.
      for (std::size_t i = 0; i < pages; ++i) {
        const std::uint64_t own = mix((o.seed << 32) ^ mix(i) ^ 0x5eed);
        std::memcpy(block + i * page, &own, 8);
      }
      std::printf("guest-pages: written %zu pages\n", pages);
    } else if (command == "fill") {
      fill();
      std::printf("guest-pages: filled %zu pages\n", pages);
    } else if (command == "quit") {
      return 0;
    } else if (!command.empty()) {
      std::printf("guest-pages: unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
