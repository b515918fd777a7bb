// What same-page merging lends, for every host program. A merged page is a
// promise: when one of its sharers writes it, the kernel copies it into a
// fresh page at once. So the memory that merging saves is also a debt that
// the guests may call in. Linux only: it reads /sys and /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace loan {

// The host's side of the loan, read at once; each figure empty where it
// cannot be read.
struct host {
  double at = 0;  // CLOCK_MONOTONIC, seconds
  // What the guests would take back if they wrote every merged page: the
  // pages that map a shared page (pages_sharing) and the merged zero pages
  // (ksm_zero_pages, where the kernel has it), in bytes. Each shared page
  // itself is freed once its last sharer writes: no part of the debt.
  std::optional<std::uint64_t> lent_bytes;
  // What the host could find now: available memory and free swap
  // (MemAvailable and SwapFree of /proc/meminfo).
  std::optional<std::uint64_t> cover_bytes;
  // The host's memory (MemTotal).
  std::optional<std::uint64_t> memory_bytes;
  // Merged pages copied since boot: written (cow_ksm of /proc/vmstat) or
  // brought back from swap as a copy (ksm_swpin_copy). The kernel counts
  // copies of the zero page apart from other faults: those are not in it.
  std::optional<std::uint64_t> copies;
};
host read_host();

// Copies a second between two readings (the later one first); empty where
// either count is unknown.
std::optional<double> copy_rate(const host &now, const host &before);

// Seconds until copies at `rate` a second have taken all the cover; empty
// while nothing is copied or the cover is unknown.
std::optional<double> cover_seconds(const host &now, const std::optional<double> &rate);

// A process's part of the loan, from its /proc/PID/ksm_stat: what it would
// take back if it wrote every merged page of its own (ksm_merging_pages and
// ksm_zero_pages), in bytes. Empty where the kernel does not say. The kernel
// counts copies for the whole host only, never by process.
std::optional<std::uint64_t> process_part(const std::string &ksm_stat);

// What a saving of `saved_bytes` would lend, against the host's memory: a
// line of the estimate's report, and its JSON members.
std::string lent_text(std::uint64_t saved_bytes, const host &h);
std::string lent_json(std::uint64_t saved_bytes, const host &h);

}  // namespace loan
