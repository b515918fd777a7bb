// What merging lends: /sys/kernel/mm/ksm, /proc/meminfo and /proc/vmstat.
#include "loan.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kernel.hpp"
#include "vms/bounded.hpp"

namespace loan {

// The most of a file of /proc or /sys read: meminfo and vmstat take a few
// KiB, and this leaves room for many more.
constexpr std::size_t most_file_bytes = 1 << 16;

// The number after `key` at the start of a line of `text` ("key 12" or
// "key: 12 kB"), or empty.
static std::optional<std::uint64_t> field(const std::string &text, const std::string &key) {
  // After a last line without a newline, `at` ends up past the size, which also ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t line_end = end == std::string::npos ? text.size() : end;
    // The separator must follow the key within the same line, so a longer name that merely begins
    // with the key does not match.
    if (text.compare(at, key.size(), key) == 0 && at + key.size() < line_end &&
        (text[at + key.size()] == ' ' || text[at + key.size()] == ':')) {
      // Cut at the line's end because strtoull skips white space, newlines included, and could
      // otherwise take the next line's number for a key without one.
      const std::string rest = text.substr(at + key.size() + 1, line_end - at - key.size() - 1);
      char *stop = nullptr;
      const unsigned long long value = std::strtoull(rest.c_str(), &stop, 10);
      if (stop != rest.c_str())
        return value;
      // The first line with the key decides: without a number there, later lines are not tried.
      return std::nullopt;
    }
    at = line_end + 1;
  }
  return std::nullopt;
}

static std::optional<std::uint64_t> sum(const std::optional<std::uint64_t> &a,
                                        const std::optional<std::uint64_t> &b) {
  // Empty when neither count exists. If just one does, the other adds 0, so the total stays usable
  // on a kernel that reports one of them.
  if (!a && !b)
    return std::nullopt;
  return a.value_or(0) + b.value_or(0);
}

host read_host() {
  host h;
  h.at = kernel::monotonic_seconds();
  const std::uint64_t page = kernel::page_bytes();
  // These files hold a bare number without a key, so field does not apply. Text that does not
  // start with a number gives empty, not 0.
  const auto ksm = [](const char *name) -> std::optional<std::uint64_t> {
    const std::string text = vms::head(std::string("/sys/kernel/mm/ksm/") + name, most_file_bytes);
    char *stop = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &stop, 10);
    return stop != text.c_str() ? std::optional<std::uint64_t>(value) : std::nullopt;
  };
  // pages_sharing is required, while a missing ksm_zero_pages adds 0. With 4096-byte pages, 1000
  // sharing and 24 zero pages lend 4194304 bytes.
  if (const auto sharing = ksm("pages_sharing"))
    h.lent_bytes = (*sharing + ksm("ksm_zero_pages").value_or(0)) * page;
  const std::string meminfo = vms::head("/proc/meminfo", most_file_bytes);
  const auto available = field(meminfo, "MemAvailable"), swap = field(meminfo, "SwapFree");
  // meminfo counts in units of 1024 bytes and field drops the unit, hence the factor. Missing swap
  // counts as none, but without MemAvailable the cover stays unknown.
  if (available)
    h.cover_bytes = (*available + swap.value_or(0)) * 1024;
  if (const auto total = field(meminfo, "MemTotal"))
    h.memory_bytes = *total * 1024;
  const std::string vmstat = vms::head("/proc/vmstat", most_file_bytes);
  h.copies = sum(field(vmstat, "cow_ksm"), field(vmstat, "ksm_swpin_copy"));
  return h;
}

std::optional<double> copy_rate(const host &now, const host &before) {
  const double seconds = now.at - before.at;
  // The counts are unsigned, so a later count below the earlier one would wrap to a huge rate.
  // Readings with no time between them, or in the wrong order, give no rate either.
  if (!now.copies || !before.copies || seconds <= 0 || *now.copies < *before.copies)
    return std::nullopt;
  return static_cast<double>(*now.copies - *before.copies) / seconds;
}

std::optional<double> cover_seconds(const host &now, const std::optional<double> &rate) {
  // A rate of 0 gives empty rather than an infinite time. For example, 1 GiB of cover at 256
  // copies a second of 4096-byte pages lasts 1024 seconds.
  if (!rate || *rate <= 0 || !now.cover_bytes)
    return std::nullopt;
  return static_cast<double>(*now.cover_bytes) /
         (*rate * static_cast<double>(kernel::page_bytes()));
}

std::optional<std::uint64_t> process_part(const std::string &ksm_stat) {
  const auto merging = field(ksm_stat, "ksm_merging_pages");
  if (!merging)
    return std::nullopt;
  return (*merging + field(ksm_stat, "ksm_zero_pages").value_or(0)) * kernel::page_bytes();
}

std::string lent_text(std::uint64_t saved_bytes, const host &h) {
  char text[256];
  const auto mib = [](std::uint64_t bytes) { return bytes >> 20; };
  // Either figure missing is enough for the short line, since the full one needs both.
  if (!h.memory_bytes || !h.cover_bytes)
    return "would lend: " + std::to_string(mib(saved_bytes)) + " MiB (the host's memory unknown)\n";
  // The share is taken from the bytes, not the rounded-down MiB: 3 GiB on a 64 GiB host shows 3072
  // MiB and 4.7%.
  std::snprintf(text, sizeof text,
                "would lend: %" PRIu64 " MiB, %.1f%% of the host's %" PRIu64
                " MiB; it could find %" PRIu64 " MiB now\n",
                mib(saved_bytes),
                100.0 * static_cast<double>(saved_bytes) / double(*h.memory_bytes),
                mib(*h.memory_bytes), mib(*h.cover_bytes));
  return text;
}

std::string lent_json(std::uint64_t saved_bytes, const host &h) {
  const auto value = [](const std::optional<std::uint64_t> &v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  // Members without braces, for the caller to place inside an object. An unknown figure is a bare
  // null, which keeps it apart from a real 0.
  return "\"lent_bytes\": " + std::to_string(saved_bytes) +
         ", \"host_memory_bytes\": " + value(h.memory_bytes) +
         ", \"cover_bytes\": " + value(h.cover_bytes);
}

}  // namespace loan
