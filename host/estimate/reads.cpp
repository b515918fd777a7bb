// The estimate's reads of other processes, made by workers; see reads.hpp.
// The platform calls of the worker's side are here: /proc/PID/smaps,
// pagemap and mem, read through the process held (vms.hpp); and the memory
// shared with the worker (mmap).
#include "reads.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "described.hpp"
#include "kernel.hpp"
#include "readable.hpp"
#include "vms/areas.hpp"
#include "vms/monitors.hpp"

namespace reads {

// A reply: a description of at most most_plan_pieces pieces, or the page
// map's entries of one piece.
constexpr std::uint64_t piece_bytes = std::uint64_t{64} << 20;
constexpr std::size_t most_reply_bytes = std::size_t{64} << 20;

// ---- The worker's side -----------------------------------------------------------

// The process the worker reads: held once, and read while its start time is
// the one described.
static vms::process held;

static bool hold(int pid, std::uint64_t started) {
  if (held.pid == pid && held.start == started && held.proc >= 0 && !vms::ended(held))
    return true;
  held = vms::process{};
  return vms::hold(pid, held) && held.start == started;
}

static bool refused_now() {
  return errno == EACCES || errno == EPERM;
}

static bool maps_refused(const vms::process &p) {
  const int maps = vms::open_file(p, "smaps");
  if (maps >= 0)
    close(maps);
  return maps < 0 && refused_now();
}

// The pieces of one process to read: the present pages of the areas offered
// to merging, and of every guest's memory but a confidential guest's, which
// is encrypted with its own key. An area with nothing resident is passed
// over (hugetlbfs's pages count apart from Rss), and one where a read could
// wait on a process is not read, and said so. Present pages are found
// without looking at those absent: a process's claim of terabytes of address
// space costs nothing. Where the kernel lacks the means, the page map is
// walked, at most for 512 entries a resident page (4 KiB of map for the
// 4 KiB page) and 1 GiB of address space more.
constexpr std::uint64_t walked_a_page = 512, walked_more = 262144;

static result plan(const vms::process &is, std::uint64_t page, std::vector<pages::piece> &pieces,
                   std::vector<pages::skipped_area> &skipped) {
  const int pagemap = vms::open_file(is, "pagemap");
  if (pagemap < 0)
    return refused_now() ? result::refused : result::ended;
  std::optional<readable::file_systems> seen;
  std::vector<readable::run> runs;
  result planned = result::read;
  for (const vms::area &a : is.areas) {
    const std::uint64_t resident = a.resident + a.hugetlb;
    if (!(a.has("mg") || a.guest) || (a.guest && is.confidential) || resident == 0)
      continue;
    if (!seen)
      seen.emplace(is);
    readable::skip why{};
    std::string type;
    if (!readable::may_read(a, *seen, why, type)) {
      skipped.push_back({why, resident, type});
      continue;
    }
    bool cut = false;
    if (!readable::present(pagemap, a.start, a.end, page,
                           resident / page * walked_a_page + walked_more, runs, cut)) {
      planned = result::ended;
      break;
    }
    std::uint64_t found = 0;
    const bool offered = a.has("mg") && !(a.guest && is.pinned);
    // Runs near each other share a piece, of at most piece_bytes of address
    // space.
    std::size_t open = SIZE_MAX;
    for (const readable::run &r : runs) {
      found += r.end - r.start;
      for (std::uint64_t at = r.start; at < r.end;) {
        if (open == SIZE_MAX || at - pieces[open].start >= piece_bytes) {
          pieces.push_back({0, at, at, a.guest, offered});
          open = pieces.size() - 1;
        }
        at = pieces[open].end = std::min(r.end, pieces[open].start + piece_bytes);
      }
    }
    if (cut)
      skipped.push_back({readable::skip::sparse, resident - std::min(resident, found), ""});
  }
  close(pagemap);
  return planned;
}

// Request 'D' pid page: replies who it is, then its description and plan.
static void serve_describe(worker::reader &in, const worker::reply_fn &send) {
  const int pid = static_cast<int>(in.i64());
  const std::uint64_t page = in.u64();
  vms::process p;
  std::string who, all;
  worker::writer said(who), out(all);
  const bool there = !in.bad() && page > 0 && vms::read_who(pid, p);
  said.flag(there);
  described::put(said, p);
  send(who);
  if (!there)
    return;
  const bool named = vms::read_name(p);
  const bool mapped = named && vms::read_memory(p);
  const bool refused = named && !mapped && maps_refused(p);
  std::vector<pages::skipped_area> skipped;
  if (mapped && p.why_unread == vms::unread::areas)
    skipped.push_back({readable::skip::areas, p.resident_past, ""});
  std::vector<pages::piece> pieces;
  const result planned = mapped ? plan(p, page, pieces, skipped) : result::read;
  out.flag(named || refused);
  out.flag(mapped);
  out.flag(refused || planned == result::refused);
  out.flag(planned == result::ended);
  described::put(out, p);
  out.u64(pieces.size());
  for (const pages::piece &at : pieces) {
    out.u64(at.start);
    out.u64(at.end);
    out.flag(at.guest);
    out.flag(at.offered);
  }
  out.u64(skipped.size());
  for (const pages::skipped_area &s : skipped) {
    out.u64(static_cast<std::uint64_t>(s.why));
    out.u64(s.bytes);
    out.text(s.file_system);
  }
  send(all);
}

// Request 'M' pid started start count page: replies the status, then the
// page map's entries.
static void serve_map(worker::reader &in, const worker::reply_fn &send) {
  const int pid = static_cast<int>(in.i64());
  const std::uint64_t started = in.u64(), page = in.u64(), start = in.u64(), count = in.u64();
  std::vector<std::uint64_t> entries(in.bad() || page == 0 ? 0 : count);
  result got = result::ended;
  if (!in.bad() && page > 0 && hold(pid, started)) {
    const int pagemap = vms::open_file(held, "pagemap");
    const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint64_t));
    if (pagemap < 0 && refused_now())
      got = result::refused;
    else if (pagemap >= 0 && pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                                   static_cast<off_t>(start / page * 8)) == bytes)
      got = result::read;
    if (pagemap >= 0)
      close(pagemap);
  }
  std::string reply;
  worker::writer out(reply);
  out.u64(static_cast<std::uint64_t>(got));
  if (got == result::read)
    out.bytes(entries.data(), entries.size() * sizeof(std::uint64_t));
  send(reply);
}

// Reads the pages from the process's memory file, as many at a time as lie
// in a run, into `into`; marks each page read whole. A read of a run that
// stops short (an area unmapped meanwhile) is followed page by page, so
// that only the pages that cannot be read are left out. The memory file,
// not process_vm_readv: that call pins each page it reads, and the kernel
// copies a merged page that a pin reads, so that reading would unmerge the
// very pages it counts. A read of the memory file takes a reference to the
// page only, and leaves it merged. (preadv, which the page map's reads do
// not use: a tracer can tell them apart.)
static result read_pages(int mem, const std::vector<std::uint64_t> &addresses, std::uint64_t page,
                         unsigned char *into, std::vector<std::uint8_t> &done) {
  for (std::size_t first = 0; first < addresses.size();) {
    std::size_t last = first + 1;
    while (last < addresses.size() && addresses[last] == addresses[last - 1] + page)
      ++last;
    const iovec local{into + first * page, (last - first) * page};
    const ssize_t got = preadv(mem, &local, 1, static_cast<off_t>(addresses[first]));
    if (got < 0 && refused_now())
      return result::refused;
    const std::size_t whole = got > 0 ? static_cast<std::size_t>(got) / page : 0;
    for (std::size_t k = first; k < first + whole; ++k)
      done[k] = 1;
    if (first + whole < last && last - first > 1) {
      // Page by page, from the first not read.
      for (std::size_t k = first + whole; k < last; ++k) {
        const iovec one{into + k * page, page};
        const ssize_t read = preadv(mem, &one, 1, static_cast<off_t>(addresses[k]));
        if (read < 0 && refused_now())
          return result::refused;
        done[k] = read == static_cast<ssize_t>(page);
      }
    }
    first = last;
  }
  return result::read;
}

// Request 'R' pid started page addresses...: reads into the shared memory
// `into`, replies the status, then each page's mark.
static void serve_read(worker::reader &in, unsigned char *into, const worker::reply_fn &send) {
  const int pid = static_cast<int>(in.i64());
  const std::uint64_t started = in.u64(), page = in.u64(), count = in.u64();
  std::vector<std::uint64_t> addresses;
  const bool fits = !in.bad() && page > 0 && count <= read_bytes / page;
  for (std::uint64_t k = 0; fits && k < count; ++k)
    addresses.push_back(in.u64());
  std::vector<std::uint8_t> done(addresses.size(), 0);
  result got = result::ended;
  if (fits && !in.bad() && hold(pid, started)) {
    const int mem = vms::open_file(held, "mem");
    if (mem < 0)
      got = refused_now() ? result::refused : result::ended;
    else
      got = read_pages(mem, addresses, page, into, done);
    if (mem >= 0)
      close(mem);
    // Read by its PID: the pages are this process's only if it still runs.
    if (got == result::read && vms::ended(held))
      got = result::ended;
  }
  std::string reply;
  worker::writer out(reply);
  out.u64(static_cast<std::uint64_t>(got));
  out.bytes(done.data(), done.size());
  send(reply);
}

// ---- The program's side ----------------------------------------------------------

reader::reader() {
  void *shared =
      mmap(nullptr, read_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  data_ = shared == MAP_FAILED ? nullptr : static_cast<unsigned char *>(shared);
}

reader::~reader() {
  worker_.reset();
  if (data_)
    munmap(data_, read_bytes);
}

// A worker, started anew after one is abandoned, with memory of its own: an
// abandoned worker may still write into the old.
void reader::start() {
  if (worker_ && worker_->running())
    return;
  if (worker_) {
    worker_.reset();
    munmap(data_, read_bytes);
    void *shared =
        mmap(nullptr, read_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    data_ = shared == MAP_FAILED ? nullptr : static_cast<unsigned char *>(shared);
  }
  unsigned char *into = data_;
  worker_ = std::make_unique<worker::worker>(
      [into](const std::string &request, const worker::reply_fn &send) {
        worker::reader in(request);
        const auto kind = static_cast<char>(in.u64());
        if (kind == 'D')
          serve_describe(in, send);
        else if (kind == 'M')
          serve_map(in, send);
        else if (kind == 'R' && into)
          serve_read(in, into, send);
        else
          send("");
      },
      most_reply_bytes);
}

result reader::ask(const std::string &request, std::string &reply) {
  start();
  const worker::answer a =
      worker_->call(request, reply, kernel::monotonic_seconds() + most_seconds_an_answer);
  return a == worker::answer::given ? result::read : result::waits;
}

result reader::describe(int pid, std::uint64_t page, pages::process &into) {
  into.is.pid = pid;
  std::string request, who, all;
  worker::writer out(request);
  out.u64('D');
  out.i64(pid);
  out.u64(page);
  start();
  const double until = kernel::monotonic_seconds() + most_seconds_an_answer;
  worker::answer a = worker_->call(request, who, until);
  worker::reader first(who);
  if (a == worker::answer::given) {
    const bool held = first.flag();
    if (!described::take(first, into.is) || !held) {
      into.mapped = false;  // not held, for its reason (descriptors), or ended
      return result::ended;
    }
  }
  if (a == worker::answer::given)
    a = worker_->reply(all, kernel::monotonic_seconds() + most_seconds_an_answer);
  if (a != worker::answer::given) {
    into.waits = true;
    into.mapped = false;
    into.is.why_unread = vms::unread::waits;
    return result::waits;
  }
  worker::reader in(all);
  const bool there = in.flag();
  into.mapped = in.flag();
  into.refused = in.flag();
  into.ended = in.flag();
  if (!described::take(in, into.is))
    return result::ended;
  const std::uint64_t pieces = in.u64();
  for (std::uint64_t i = 0; i < pieces && !in.bad(); ++i) {
    pages::piece at{};
    at.start = in.u64();
    at.end = in.u64();
    at.guest = in.flag();
    at.offered = in.flag();
    into.planned.push_back(at);
  }
  const std::uint64_t skipped = in.u64();
  for (std::uint64_t i = 0; i < skipped && !in.bad(); ++i) {
    const std::uint64_t why = in.u64();
    const std::uint64_t bytes = in.u64();
    std::string type = in.text();
    if (why > static_cast<std::uint64_t>(readable::skip::areas))
      return result::ended;
    into.skipped.push_back({static_cast<readable::skip>(why), bytes, std::move(type)});
  }
  if (in.bad() || !there)
    return result::ended;
  return into.refused ? result::refused : result::read;
}

// A request of `kind` ('M', 'R') about a process: its pid, its start time
// and the page size come first.
static std::string request_about(char kind, const pages::process &p, std::uint64_t page) {
  std::string request;
  worker::writer out(request);
  out.u64(static_cast<std::uint64_t>(kind));
  out.i64(p.is.pid);
  out.u64(p.is.start);
  out.u64(page);
  return request;
}

result reader::map(const pages::process &p, std::uint64_t start, std::uint64_t count,
                   std::uint64_t page, std::vector<std::uint64_t> &entries) {
  std::string request = request_about('M', p, page), reply;
  worker::writer out(request);
  out.u64(start);
  out.u64(count);
  if (ask(request, reply) == result::waits)
    return result::waits;
  worker::reader in(reply);
  const auto got = static_cast<result>(in.u64());
  if (got != result::read)
    return in.bad() ? result::ended : got;
  entries.assign(count, 0);
  return in.bytes(entries.data(), count * sizeof(std::uint64_t)) ? result::read : result::ended;
}

result reader::read(const pages::process &p, const std::vector<std::uint64_t> &addresses,
                    std::uint64_t page, std::vector<std::uint8_t> &done) {
  std::string request = request_about('R', p, page), reply;
  worker::writer out(request);
  out.u64(addresses.size());
  for (const std::uint64_t at : addresses)
    out.u64(at);
  if (ask(request, reply) == result::waits)
    return result::waits;
  worker::reader in(reply);
  const auto got = static_cast<result>(in.u64());
  done.assign(addresses.size(), 0);
  if (!in.bytes(done.data(), done.size()))
    return result::ended;
  return got;
}

}  // namespace reads
