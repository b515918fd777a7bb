// libFuzzer's target for the fingerprint reader: any bytes are read as a
// file. A file refused must say where; one read must be written back to the
// same text, which reads again to the same host.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fingerprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const std::optional<fingerprint::host> h = fingerprint::parse(text, "fuzz", error);
  if (!h) {
    if (error.rfind("fuzz:", 0) != 0)
      std::abort();
    return 0;
  }
  const std::string written = fingerprint::format(*h);
  std::string again_error;
  const std::optional<fingerprint::host> again = fingerprint::parse(written, "fuzz", again_error);
  if (!again || fingerprint::format(*again) != written)
    std::abort();
  return 0;
}
