// A host's fingerprint: its VMs, what blocks their merging, and a sample of
// their page contents chosen by content, so that a program on another
// machine can tell what the VMs would save together. The format is written
// out in memhold-ksm-fingerprint(5); this module reads it, writes it, thins
// a sample to a coarser rate, and predicts what a group of VMs saves.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vms/reasons.hpp"

namespace fingerprint {

constexpr int version = 1;
// A page is sampled when the top `sample_bits` bits of its 64-bit hash are
// zero: one content in 2^sample_bits, the same contents on every host.
constexpr unsigned default_sample_bits = 8;
// A content with this many copies in one VM is listed whatever its hash, so
// that a few contents of many copies (zero pages) are never left to chance.
constexpr std::uint64_t default_heavy = 1024;
// The most guest memory that the VMs of a file, or of a fleet, add up to:
// every sum of bytes, pages or copies then fits 64 bits.
constexpr std::uint64_t most_guest_bytes = std::uint64_t(1) << 62;

struct entry {
  std::uint64_t hash = 0;
  std::uint64_t count = 0;  // the VM's pages with this content
};

struct vm {
  std::string name, owner;
  std::uint64_t guest_bytes = 0;
  std::uint64_t pages = 0;  // the pages whose contents were read, sampled or not
  std::array<std::uint64_t, std::size(vms::reasons)> blocked{};  // bytes, by vms::reason
  std::optional<std::string> libvirt;                            // its domain's name
  std::vector<entry> sample;                                     // in ascending order of hash
};

struct host {
  std::string name;
  std::uint64_t memory = 0;  // bytes
  std::uint64_t page_size = 4096;
  std::uint64_t max_page_sharing = 256;
  unsigned sample_bits = default_sample_bits;
  std::uint64_t heavy = default_heavy;
  std::vector<vm> vms;
};

// Whether `hash` lies in the sampled range of `bits`.
inline bool sampled(std::uint64_t hash, unsigned bits) {
  return bits == 0 || hash >> (64 - bits) == 0;
}

// Reads FILE; on a fault, nothing, and `error` says "FILE:LINE: what".
// With `least_heavy` above the file's own threshold, the sample is thinned
// to it as it is read: the contents outside the sampled range with fewer
// copies are checked but not kept, so a file that lists every content
// takes no more memory than its text.
std::optional<host> read(const std::string &path, std::string &error,
                         std::uint64_t least_heavy = 0);
// The same, of text already read (`path` only names it in the error).
std::optional<host> parse(const std::string &text, const std::string &path, std::string &error,
                          std::uint64_t least_heavy = 0);
// The file's text, and the file written whole or not at all: a temporary
// file beside it, renamed over it. Empty, or why it could not be written.
std::string format(const host &h);
std::string write(const std::string &path, const host &h);

// Keeps of each sample only what a coarser rate (more bits) keeps; the
// contents listed for their many copies stay.
void thin(host &h, unsigned sample_bits);

// A content's copies merge into ceil(copies / max_page_sharing) pages.
inline std::uint64_t saved(std::uint64_t copies, std::uint64_t max_page_sharing) {
  return copies - (copies + max_page_sharing - 1) / max_page_sharing;
}
// The same, of copies counted in part: those of VMs that the scanner may
// merge only in part count by the share it may merge.
inline double saved_in_part(double copies, std::uint64_t max_page_sharing) {
  return std::max(0.0, copies - std::ceil(copies / double(max_page_sharing)));
}

// The share of a VM's guest memory that the scanner may merge: what its
// `blocked` lines do not hold back. Its pages and copies count by it.
double mergeable(const vm &v);

// Whether an entry counts as it is (listed for its copies, or outside the
// sampled range) rather than for the contents like it that were not sampled.
inline bool exact(const entry &e, unsigned sample_bits, std::uint64_t heavy) {
  return e.count >= heavy || !sampled(e.hash, sample_bits);
}

// The pages of a VM that its own sample bears out: those of the contents
// that count as they are, and of the rest at most what its sampled entries
// stand for with five standard errors to spare. A VM that claims pages its
// sample does not show cannot lend them the saving of the others.
std::uint64_t credited_pages(const vm &v, unsigned sample_bits, std::uint64_t heavy);

// What a group of `pages` pages saves: what its exact contents save, and the
// rest of its pages what the sampled rest saves a page.
inline double ratio_estimate(double exact_saving, double exact_pages, double sampled_saving,
                             double sampled_pages, double pages) {
  const double rest = pages > exact_pages ? pages - exact_pages : 0;
  return exact_saving + (sampled_pages > 0 ? sampled_saving * rest / sampled_pages : 0);
}

// The pages that merging would save if the VMs were on one host, predicted
// from their samples (all at the same sample_bits and heavy threshold). The
// contents listed for their many copies count as they are; the rest of the
// credited pages save what the sampled rest saves a page (a ratio estimate: see the
// format's page).
double predicted_saving(const std::vector<const vm *> &group, unsigned sample_bits,
                        std::uint64_t heavy, std::uint64_t max_page_sharing);

}  // namespace fingerprint
