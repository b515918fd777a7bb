// libFuzzer's target for the fingerprint reader and the planner: any bytes
// are read as files, one between NUL bytes (which no file may hold). A file
// refused must say where; one read must be written back to the same text,
// which reads again to the same host. The files read make a fleet, and the
// planner's figures must stay within what its VMs hold, whatever the sums
// of their sizes and copies.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fingerprint.hpp"
#include "placement.hpp"

namespace {

void check(bool holds) {
  if (!holds)
    std::abort();
}

// What a host's saving can never pass: the pages of its VMs.
void check_figures(const placement::fleet &f, const std::vector<placement::host_figures> &hosts) {
  std::size_t vms = 0;
  for (const placement::host_figures &h : hosts) {
    vms += h.vms;
    check(std::isfinite(h.saving) && h.saving >= 0 &&
          h.saving <= double(h.guest_bytes) / double(f.page_size));
  }
  check(vms == f.vms.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::pair<std::string, fingerprint::host>> read;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    const std::string text(input.substr(at, end - at));
    const std::string path = "fuzz" + std::to_string(read.size());
    at = end + 1;
    std::string error;
    const std::optional<fingerprint::host> h = fingerprint::parse(text, path, error);
    if (!h) {
      check(error.rfind(path + ":", 0) == 0);
      return 0;
    }
    const std::string written = fingerprint::format(*h);
    std::string again_error;
    const std::optional<fingerprint::host> again = fingerprint::parse(written, path, again_error);
    check(again && fingerprint::format(*again) == written);
    read.emplace_back(path, *h);
  }
  std::string error;
  const std::optional<placement::fleet> f = placement::make_fleet(std::move(read), error);
  if (!f)
    return 0;
  const placement::plan p = placement::plan_moves(*f, 10, 20);
  check_figures(*f, p.before);
  check_figures(*f, p.after);
  for (const placement::move &m : p.moves)
    check(std::isfinite(m.gained) && m.gained > 0);
  const placement::packing packed = placement::pack(*f, 10);
  check(f->vms.empty() || (packed.aware_hosts >= 1 && packed.blind_hosts >= 1));
  return 0;
}
