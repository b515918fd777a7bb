// One build of XXH3's 128-bit hash, named MEMHOLD_XXH3_VARIANT: compiled once
// per instruction set (-mavx2, -mavx512f, the baseline), each picking its
// vector code from the compiler's flags.
#define XXH_INLINE_ALL
#include <xxhash.h>

extern "C" XXH128_hash_t MEMHOLD_XXH3_VARIANT(const void *input, size_t length) {
  return XXH3_128bits(input, length);
}
