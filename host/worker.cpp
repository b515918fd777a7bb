// A worker that reads other processes for the program; see worker.hpp. The
// platform calls are here: fork, socket pairs, descriptors passed, poll,
// kill and waitpid.
#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel.hpp"

namespace worker {

// ---- Sending and receiving ---------------------------------------------------------

// How long until `deadline`, in poll's milliseconds (0 once passed).
static int milliseconds_to(double deadline) {
  const double left = deadline - kernel::monotonic_seconds();
  return left <= 0 ? 0 : static_cast<int>(std::min(left * 1000 + 1, 3.6e6));
}

// Waits until the socket can be read or written, or the deadline passes.
static answer ready(int socket, short events, double deadline) {
  for (;;) {
    pollfd at{socket, events, 0};
    const int got = poll(&at, 1, milliseconds_to(deadline));
    if (got > 0)
      return answer::given;
    if (got == 0)
      return answer::waits;
    if (errno == EINTR)
      return answer::interrupted;
    if (errno != EAGAIN)
      return answer::failed;
  }
}

// Writes all of `data`; `deadline` < 0: blocking, as the worker writes.
static answer put_all(int fd, const char *data, std::size_t size, double deadline) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = write(fd, data + done, size - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR && deadline < 0)
      continue;
    if (wrote < 0 && errno == EAGAIN && deadline >= 0) {
      if (const answer a = ready(fd, POLLOUT, deadline); a != answer::given)
        return a;
      continue;
    }
    return answer::failed;
  }
  return answer::given;
}

// Reads `size` bytes into `into`.
static answer get_all(int fd, char *into, std::size_t size, double deadline) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read(fd, into + done, size - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0)
      return answer::failed;  // the other end has closed
    if (errno == EINTR && deadline < 0)
      continue;
    if (errno == EAGAIN && deadline >= 0) {
      if (const answer a = ready(fd, POLLIN, deadline); a != answer::given)
        return a;
      continue;
    }
    return answer::failed;
  }
  return answer::given;
}

// A message is its length (4 bytes), then its bytes.
static answer send_message(int fd, const std::string &m, double deadline) {
  const auto length = static_cast<std::uint32_t>(m.size());
  const answer a = put_all(fd, reinterpret_cast<const char *>(&length), sizeof length, deadline);
  return a == answer::given ? put_all(fd, m.data(), m.size(), deadline) : a;
}

static answer receive_message(int fd, std::string &m, std::size_t most, double deadline) {
  std::uint32_t length = 0;
  const answer a = get_all(fd, reinterpret_cast<char *>(&length), sizeof length, deadline);
  if (a != answer::given)
    return a;
  if (length > most)
    return answer::failed;
  m.assign(length, '\0');
  return get_all(fd, m.data(), length, deadline);
}

// ---- The worker's side -------------------------------------------------------------

// Requests are small: a few runs of pages at most.
constexpr std::size_t most_request_bytes = 1 << 20;

[[noreturn]] static void serve(int requests, int replies, const job &work, pid_t program) {
  // Ends with the program, whatever becomes of it: an orphan never reads on.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != program)
    _exit(0);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    signal(s, SIG_DFL);
  // Nothing of the program's held: its standard streams (a reader of its
  // output waits for their end) and every other descriptor but the pipes.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd)
    dup2(null, fd);
  // (Moved past 4 first: either may be 3 or 4 now.)
  requests = fcntl(requests, F_DUPFD, 5);
  replies = fcntl(replies, F_DUPFD, 5);
  dup2(requests, 3);
  dup2(replies, 4);
  close_range(5, ~0U, 0);
  const reply_fn send = [](const std::string &reply) {
    if (send_message(4, reply, -1) != answer::given)
      _exit(0);
  };
  for (std::string request;;) {
    if (receive_message(3, request, most_request_bytes, -1) != answer::given)
      _exit(0);  // the program has closed its end, or gone
    work(request, send);
  }
}

// ---- The program's side ------------------------------------------------------------

static std::vector<int> &abandoned() {
  static std::vector<int> children;
  return children;
}

void reap() {
  auto &children = abandoned();
  std::erase_if(children, [](int pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

worker::worker(job work, std::size_t most_reply_bytes) : most_reply_(most_reply_bytes) {
  reap();
  int requests[2], replies[2];
  if (pipe2(requests, O_CLOEXEC) != 0)
    return;
  if (pipe2(replies, O_CLOEXEC) != 0) {
    close(requests[0]);
    close(requests[1]);
    return;
  }
  const pid_t program = getpid(), child = fork();
  if (child == 0)
    serve(requests[0], replies[1], work, program);
  close(requests[0]);
  close(replies[1]);
  requests_ = requests[1];
  replies_ = replies[0];
  // The program never blocks on its worker: each wait has its deadline.
  fcntl(requests_, F_SETFL, O_NONBLOCK);
  fcntl(replies_, F_SETFL, O_NONBLOCK);
  if (child < 0)
    abandon();
  else
    pid_ = child;
}

worker::~worker() {
  abandon();
  reap();
}

// Killed, and reaped only where it has ended already: one in disk sleep
// stays until it wakes, and holds nothing of the program's meanwhile.
void worker::abandon() {
  for (int *fd : {&requests_, &replies_}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    abandoned().push_back(pid_);
  }
  pid_ = -1;
}

bool worker::ask(const std::string &request, double deadline) {
  if (!running())
    return false;
  if (send_message(requests_, request, std::max(deadline, 0.0)) == answer::given)
    return true;
  abandon();
  return false;
}

answer worker::reply(std::string &into, double deadline) {
  if (!running())
    return answer::failed;
  const answer a = receive_message(replies_, into, most_reply_, std::max(deadline, 0.0));
  if (a != answer::given)
    abandon();
  return a;
}

answer worker::call(const std::string &request, std::string &into, double deadline) {
  return ask(request, deadline) ? reply(into, deadline) : answer::failed;
}

// ---- Numbers and text --------------------------------------------------------------

bool reader::bytes(void *into, std::size_t size) {
  if (bad_ || left() < size) {
    bad_ = true;
    std::memset(into, 0, size);
    return false;
  }
  std::memcpy(into, from_.data() + at_, size);
  at_ += size;
  return true;
}

std::uint64_t reader::u64() {
  std::uint64_t value = 0;
  bytes(&value, sizeof value);
  return value;
}

bool reader::flag() {
  char value = 0;
  bytes(&value, 1);
  return value != 0;
}

std::string reader::text() {
  const std::uint64_t size = u64();
  if (bad_ || size > left()) {
    bad_ = true;
    return "";
  }
  std::string value = from_.substr(at_, size);
  at_ += size;
  return value;
}

}  // namespace worker
