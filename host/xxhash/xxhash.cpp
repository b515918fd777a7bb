// xxHash built from the header that Debian's libxxhash-dev ships, which holds
// the whole library: linked into the static host programs, where the
// package's archive would lack the fastest code (its dispatch is in the
// shared library only).
#define XXH_IMPLEMENTATION
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
