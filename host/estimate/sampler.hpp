// The sample of a host's fingerprint, gathered while the estimate hashes the
// VMs' pages (see memhold-ksm-fingerprint(5)): for each VM, the copies of
// each content whose hash lies in the sampled range, and of each content
// with many copies whatever its hash, in memory bounded by the pages read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fingerprint.hpp"
#include "pages.hpp"

namespace fingerprint {

class sampler {
 public:
  // For `vms` VMs of `pages` pages of guest memory in all: the sample keeps
  // at most four times the entries that the rate gives on average (and 4096
  // more), and takes a coarser rate where it would keep more. A guest that
  // fills its memory with contents made to fall in the range thus costs no
  // more memory.
  sampler(std::size_t vms, std::uint64_t pages, unsigned sample_bits = default_sample_bits,
          std::uint64_t heavy = default_heavy);

  // A content is kept for its copies, whatever its hash, once one piece of
  // memory holds this many of its copies; from then on every copy counts.
  static constexpr std::uint64_t heavy_run = 256;

  // A content whose copies all count from the first, as zero pages' do:
  // listed if it has `heavy` copies in all, however they lie.
  void count_all(std::uint64_t hash);

  // The contents of one piece of VM `vm`'s guest memory, each once with its
  // copies there (the entries are reordered), and the pages read in it.
  // Safe to call from several threads.
  void add(std::size_t vm, std::vector<entry> &piece, std::uint64_t pages);

  unsigned sample_bits() const { return bits_; }
  std::uint64_t heavy() const { return heavy_; }
  std::uint64_t pages(std::size_t vm) const { return vms_[vm].pages; }
  // VM `vm`'s sample, in ascending order of hash: the contents in the range
  // of the final rate, and those with at least `heavy` copies.
  std::vector<entry> sample(std::size_t vm);

 private:
  struct one {
    std::vector<entry> kept;  // in the range; sorted and folded up to `folded`
    std::size_t folded = 0;
    std::unordered_map<std::uint64_t, std::uint64_t> many;  // out of the range
    std::uint64_t pages = 0;
  };
  void fold(one &v);
  void coarser();

  std::mutex lock_;
  std::vector<one> vms_;
  unsigned bits_;
  std::uint64_t heavy_, limit_, kept_ = 0;
};

// The host's fingerprint (memhold-ksm-fingerprint(5)): its name and memory,
// and each VM read, whole or in part, with its guest memory and sample.
// Those that ended or were refused are left out, as in the estimate. Where
// max_page_sharing cannot be read, the kernel's default stands.
host describe(const pages::process_list &processes, sampler &sample, std::uint64_t page,
              std::optional<std::uint64_t> max_page_sharing);

}  // namespace fingerprint
