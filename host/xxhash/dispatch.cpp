// XXH3_128bits_dispatch, as xxh_x86dispatch.h declares it: the fastest build
// of the hash that this CPU and its kernel run, picked once. Debian's
// libxxhash-dev ships this dispatch in its shared library only.
#include <xxh_x86dispatch.h>

namespace {
using hash_function = XXH128_hash_t (*)(const void *, size_t);
}

extern "C" XXH128_hash_t memhold_xxh3_baseline(const void *, size_t);
#if defined(__x86_64__)
extern "C" XXH128_hash_t memhold_xxh3_avx2(const void *, size_t);
extern "C" XXH128_hash_t memhold_xxh3_avx512(const void *, size_t);
#endif

static hash_function pick() {
#if defined(__x86_64__)
  // libgcc's test also asks the kernel whether it saves the wider registers.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    return memhold_xxh3_avx512;
  }
  if (__builtin_cpu_supports("avx2")) {
    return memhold_xxh3_avx2;
  }
#endif
  return memhold_xxh3_baseline;
}

extern "C" XXH128_hash_t XXH3_128bits_dispatch(const void *input, size_t length) {
  static const hash_function chosen = pick();
  return chosen(input, length);
}
