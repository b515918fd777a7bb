// A worker: a process of the program's own that reads other processes for
// it. A read of another process can wait for good: a page of a FUSE file
// whose daemon never answers puts the reader in disk sleep, past SIGKILL,
// and a process that holds its memory-map lock stalls every read of its
// command line and smaps. The program that reports reads nothing of another
// process itself: it asks its worker, waits for the answer until a
// deadline, and abandons a worker that does not answer in time (killed,
// never waited for) to start another for the rest. Linux only.
//
// The protocol: over a pipe, the program sends a request, and over another
// the worker sends one or more replies. Each message is its length (4
// bytes) and then its bytes; a reply longer than the worker's bound breaks
// the protocol, and the worker is abandoned. The worker holds no descriptor
// of the program's but its ends of the pipes: not its standard output, nor
// a lock, nor a file the program waits on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace worker {

// What the worker does with each request, in the worker: it answers with
// `send`, once or more, and the last reply of a request is the one the
// program waits for.
using reply_fn = std::function<void(const std::string &reply)>;
using job = std::function<void(const std::string &request, const reply_fn &send)>;

// Why no reply came.
enum class answer {
  given,        // a reply came
  waits,        // none before the deadline: the worker is abandoned
  failed,       // the worker ended, or broke the protocol: abandoned
  interrupted,  // a signal (Ctrl-C) cut the wait short: abandoned
};

class worker {
 public:
  // Starts the worker, which serves `serve`; replies of more than
  // `most_reply_bytes` break the protocol. Memory the program maps shared
  // stays shared with the worker.
  worker(job serve, std::size_t most_reply_bytes);
  ~worker();
  worker(const worker &) = delete;
  worker &operator=(const worker &) = delete;

  // Sends a request. False where the worker cannot take it (then
  // abandoned).
  bool ask(const std::string &request, double deadline);
  // The next reply, waited for until `deadline` (kernel::monotonic_seconds).
  answer reply(std::string &into, double deadline);
  // A request and its one reply.
  answer call(const std::string &request, std::string &into, double deadline);
  // Whether it still runs: false once abandoned.
  bool running() const { return pid_ > 0; }

 private:
  void abandon();
  int requests_ = -1, replies_ = -1;
  int pid_ = -1;
  std::size_t most_reply_;
};

// Children abandoned and not yet reaped, reaped where they have ended: a
// worker in disk sleep may never be.
void reap();

// Numbers and text in a message, little-endian as the host writes them (the
// worker is the same program on the same host). A reader that runs past the
// end of its bytes sets `bad` and reads zeros and empty text from then on.
class writer {
 public:
  explicit writer(std::string &to) : to_(to) {}
  void u64(std::uint64_t value) { to_.append(reinterpret_cast<const char *>(&value), 8); }
  void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
  void flag(bool value) { to_ += value ? '\1' : '\0'; }
  void text(const std::string &value) {
    u64(value.size());
    to_ += value;
  }
  void bytes(const void *data, std::size_t size) {
    to_.append(static_cast<const char *>(data), size);
  }

 private:
  std::string &to_;
};

class reader {
 public:
  explicit reader(const std::string &from) : from_(from) {}
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool flag();
  std::string text();
  // `size` bytes, copied to `into`; false (and bad) where fewer are left.
  bool bytes(void *into, std::size_t size);
  bool bad() const { return bad_; }
  std::size_t left() const { return from_.size() - at_; }

 private:
  const std::string &from_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

}  // namespace worker
