// The estimate's reads of other processes, made by workers (worker.hpp):
// a process's description and plan, its page map, its pages. A worker
// that does not answer within most_seconds_an_answer is abandoned, and the
// process it read is not read further: its reads wait. Linux only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pages.hpp"
#include "worker.hpp"

namespace reads {

// Each answer of a worker is waited for this long at most: a description
// (smaps of tens of thousands of mappings), or one read of at most 1 MiB.
constexpr double most_seconds_an_answer = 10;
// One read, at most: its pages are hashed while they are still in the cache.
constexpr std::uint64_t read_bytes = std::uint64_t{1} << 20;

enum class result { read, ended, refused, waits };

// A worker, with the memory it reads pages into, shared with it.
class reader {
 public:
  reader();
  ~reader();
  reader(const reader &) = delete;
  reader &operator=(const reader &) = delete;

  // Describes the process `pid`: who it is (even where the rest waits), its
  // memory, and the pieces to read of it for a reading of `page`-byte
  // pages. Without an answer, `waits`, and the process holds its pid only.
  result describe(int pid, std::uint64_t page, pages::process &into);

  // The page map's entries for [start, start + count pages).
  result map(const pages::process &p, std::uint64_t start, std::uint64_t count, std::uint64_t page,
             std::vector<std::uint64_t> &entries);
  // Reads the pages at `addresses` (`page` bytes each, in order) into
  // data(); `done` says which were read whole.
  result read(const pages::process &p, const std::vector<std::uint64_t> &addresses,
              std::uint64_t page, std::vector<std::uint8_t> &done);
  const unsigned char *data() const { return data_; }

 private:
  result ask(const std::string &request, std::string &reply);
  void start();
  std::unique_ptr<worker::worker> worker_;
  unsigned char *data_ = nullptr;
};

}  // namespace reads
