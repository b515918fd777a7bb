// memhold: takes one block of N GiB, writes 0x61 into every byte of it and
// holds it until Enter is pressed, so that a KVM host can merge its pages.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

static_assert(sizeof(void *) == 8, "a 64-bit process is needed: the default block alone is 10 GiB");

// ---- Platform differences (Windows / Linux) -------------------------------
// Each platform gives: the case-insensitive comparison, the allocation, the
// unit in which the block is sliced, the page size asked of a part of it, the
// CPUs the process may run on, making a step of the block resident, and
// helper threads that fill their slices.
struct tranche {
  char *debut;
  std::uint64_t octets;
  bool essai;            // whether its start tries both page sizes,
  bool grandes_d_abord;  // and which first
  int erreur;
};
// What each thread does with its slice (below the platform block).
static void remplir(tranche *t);

#ifdef _WIN32
#ifndef NOMINMAX  // the C++ library may have set it: std::min, not a macro
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#define egal_sans_casse(a, b) (_stricmp((a), (b)) == 0)

// The C library's heap commits the block: its pages come at their first write.
static void *allouer_bloc(std::uint64_t octets) {
  return std::malloc(octets);
}
// Large pages need a privilege that only a policy grants: there is one size.
static bool conseiller(char *, std::uint64_t, bool) {
  return false;
}
constexpr std::uint64_t granule = 4096;

static unsigned cpus_permis() {
  DWORD_PTR processus = 0, systeme = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processus, &systeme) || processus == 0)
    return 1;
  unsigned nombre = 0;
  for (; processus != 0; processus &= processus - 1)
    ++nombre;
  return nombre;
}

// The fill's own writes make the system provide each page.
static int peupler(char *, std::uint64_t) {
  return 0;
}

using fil = HANDLE;
static DWORD WINAPI travail_aide(void *t) {
  remplir(static_cast<tranche *>(t));
  return 0;
}
static bool lancer_aide(fil *a, tranche *t) {
  *a = CreateThread(nullptr, 0, travail_aide, t, 0, nullptr);
  return *a != nullptr;
}
static void joindre_aide(fil a) {
  WaitForSingleObject(a, INFINITE);
  CloseHandle(a);
}
#else
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/mman.h>
#define egal_sans_casse(a, b) (strcasecmp((a), (b)) == 0)

// Huge pages: the block is aligned on them, so that all of it can be backed
// by them.
constexpr std::uint64_t granule = std::uint64_t{2} << 20;

// When memory runs short, the kernel's out-of-memory killer should end this
// tool rather than whatever else runs beside it: it offers itself first (a
// failure to do so changes nothing else).
static void *allouer_bloc(std::uint64_t octets) {
  if (FILE *score = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fputs("1000", score);
    std::fclose(score);
  }
  return std::aligned_alloc(granule, octets);
}

// Asks for transparent huge pages, or for small ones. Refused where the
// kernel has no transparent huge pages: small pages then.
static bool conseiller(char *debut, std::uint64_t octets, bool grandes) {
  return madvise(debut, octets, grandes ? MADV_HUGEPAGE : MADV_NOHUGEPAGE) == 0;
}

static unsigned cpus_permis() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                       : 1;
}

// The kernel makes a step resident in one call (Linux 5.14 and later); the
// result is 0 or the error.
static int peupler(char *debut, std::uint64_t octets) {
#ifdef MADV_POPULATE_WRITE
  return madvise(debut, octets, MADV_POPULATE_WRITE) == 0 ? 0 : errno;
#else
  return EINVAL;
#endif
}

using fil = pthread_t;
static void *travail_aide(void *t) {
  remplir(static_cast<tranche *>(t));
  return nullptr;
}
static bool lancer_aide(fil *a, tranche *t) {
  return pthread_create(a, nullptr, travail_aide, t) == 0;
}
static void joindre_aide(fil a) {
  pthread_join(a, nullptr);
}
#endif
// ---------------------------------------------------------------------------

// Each thread walks its slice a step at a time: the system makes the step
// resident, clearing each page as it provides it, and the step is filled at
// once, while the cleared memory is still in the cache. One huge page a step
// was the fastest measured (4 GiB on 2 CPUs: 512 KiB to 2 MiB alike, 4 MiB
// 7% slower, 8 MiB and more 25% slower), and the fewest calls of those.
constexpr std::uint64_t pas = std::uint64_t{2} << 20;

// Makes one step resident and fills it: the time it took, in seconds, or a
// negative value when the system cannot supply it (ENOMEM).
static double remplir_pas(char *debut, std::uint64_t octets) {
  const auto avant = std::chrono::steady_clock::now();
  if (peupler(debut, octets) == ENOMEM)
    return -1;
  std::memset(debut, 0x61, octets);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - avant).count();
}

// Which page size the system serves faster depends on the host below: a
// hypervisor may back a guest's huge pages three times faster than its small
// ones, or eight times slower. So a slice's thread starts with pairs of
// steps, one in huge pages and one in small, and keeps the faster for the
// rest of its slice: as soon as one is three times the other, or after one
// pair for each GiB of the slice (at most 16), so that the slower of the two
// costs a small share of the fill. A slice too short for one pair keeps huge
// pages, the faster on every host measured when memory comes back warm.
constexpr std::uint64_t octets_par_paire = std::uint64_t{1} << 30;
constexpr int paires_max = 16;
constexpr double net_ecart = 3;

// Stops at the first step that the system cannot supply (ENOMEM); refused
// advice leaves the pages to the fill's own writes.
static void remplir(tranche *t) {
  t->erreur = 0;
  std::uint64_t fait = 0;
  const auto paires = std::min<std::uint64_t>(t->octets / octets_par_paire, paires_max);
  double temps[2] = {0, 0};  // in small pages, in huge pages
  for (std::uint64_t paire = 0; t->essai && paire < paires; ++paire) {
    // Each pair swaps the order, so that neither size always comes first.
    for (const bool grandes :
         {t->grandes_d_abord != (paire % 2 == 1), t->grandes_d_abord == (paire % 2 == 1)}) {
      if (!grandes)  // the block as a whole asked for huge pages
        conseiller(t->debut + fait, pas, false);
      const double duree = remplir_pas(t->debut + fait, pas);
      if (duree < 0) {
        t->erreur = ENOMEM;
        return;
      }
      temps[grandes] += duree;
      fait += pas;
    }
    if (std::max(temps[0], temps[1]) >= net_ecart * std::min(temps[0], temps[1]))
      break;
  }
  if (temps[0] < temps[1])
    conseiller(t->debut + fait, t->octets - fait, false);
  for (; fait < t->octets; fait += pas) {
    if (remplir_pas(t->debut + fait, std::min(pas, t->octets - fait)) < 0) {
      t->erreur = ENOMEM;
      return;
    }
  }
}

// The block is split into one slice for each CPU the process may run on,
// since the system serves each slice's pages in parallel and each thread
// fills its own; the main thread takes the first slice and joins the others.
// It returns false only when the system cannot supply the memory (ENOMEM);
// a helper that cannot start leaves its slice to the main thread.
static bool remplir_bloc(void *bloc, std::uint64_t octets) {
  constexpr std::uint64_t max_tranches = 1024;
  // Where huge pages are refused there is nothing to choose between.
  const bool choix = conseiller(static_cast<char *>(bloc), octets, true);
  const std::uint64_t granules = octets / granule;
  const std::uint64_t parts = std::min({std::uint64_t{cpus_permis()}, granules, max_tranches});
  tranche tranches[max_tranches];
  fil aides[max_tranches];
  bool lancee[max_tranches] = {};
  for (std::uint64_t i = 0, faits = 0; i < parts; ++i) {
    const std::uint64_t suivants = granules * (i + 1) / parts;
    tranches[i] = {static_cast<char *>(bloc) + faits * granule, (suivants - faits) * granule, choix,
                   i % 2 == 0, 0};
    faits = suivants;
    if (i > 0)
      lancee[i] = lancer_aide(&aides[i], &tranches[i]);
  }
  bool assez = true;
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (lancee[i])
      joindre_aide(aides[i]);
    else
      remplir(&tranches[i]);
    assez = assez && tranches[i].erreur != ENOMEM;
  }
  return assez;
}

std::uint32_t size;
void *memoire;

// Writes out what standard output holds. Output that nobody can read is a
// failure: the tool says so and ends at once, holding nothing.
static void envoyer_sortie() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "memhold: cannot write to standard output: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

void initiation_des_variables() {
  std::printf("\nOrvastine - Test shared memory by KVM - Version 1.0");
  std::printf("\nCreate on April 21, 2020, Last compilation on March 14, 2020");
  std::printf("\nWritten by the memhold developers");
  std::puts("\n");
  size = 10;
}

// strtod in the "C" locale (never changed here), truncated toward zero to a
// signed 64-bit integer, of which the low 32 bits are kept. Casting a double
// outside that range is undefined, so such values, infinities and NaN give 0.
static std::uint32_t lire_nombre(const char *texte) {
  const double valeur = std::strtod(texte, nullptr);
  if (!(valeur >= -0x1p63 && valeur < 0x1p63))
    return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(valeur));
}

void gestion_des_arguments(int argc, char **argv) {
  if (argc > 1) {
    for (const char *aide : {"/?", "-?", "--?", "-help", "--help"}) {
      if (std::strcmp(argv[1], aide) == 0) {
        std::printf("GENERAL OPTIONS");
        std::printf("\n-?          This help");
        std::printf("\n-size       Size of allocated memory (Go)        Defaut: %d",
                    static_cast<std::int32_t>(size));
        std::putchar('\n');
        envoyer_sortie();
        std::exit(0);
      }
    }
  }
  const auto nombre = static_cast<std::uint32_t>(argc);
  for (std::uint32_t i = 1; i < nombre; ++i) {
    // A trailing "-size" has no value: it leaves the count as it is.
    if (egal_sans_casse(argv[i], "-size") && i + 1 < nombre)
      size = lire_nombre(argv[i + 1]);
  }
}

int main(int argc, char **argv) {
  initiation_des_variables();
  gestion_des_arguments(argc, argv);

  // Sent at once so that a script reading a pipe sees each line as it happens.
  std::printf("Memory Asked : %d Go - Wait .... please\n", static_cast<std::int32_t>(size));
  envoyer_sortie();

  const std::uint64_t octets = std::uint64_t{size} << 30;
  if (octets != 0) {
    memoire = allouer_bloc(octets);
    if (memoire == nullptr || !remplir_bloc(memoire, octets)) {
      std::free(memoire);
      std::fprintf(stderr, "memhold: cannot allocate %" PRIu32 " GiB (%" PRIu64 " bytes)\n", size,
                   octets);
      return 1;
    }
  }

  std::puts("Memory allocated. Press Enter to free memory and quit");
  envoyer_sortie();
  std::getchar();
  std::free(memoire);
  return 0;
}
