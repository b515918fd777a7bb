// Where each VM should live; see placement.hpp.
#include "placement.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <queue>
#include <span>
#include <unordered_map>

#include "formats.hpp"

namespace placement {

namespace {

// ---- A pool: the contents of the VMs on one host ----------------------------------

// Each content's copies among the pool's VMs (each VM's counted by the
// share that the scanner may merge), the VMs that hold it, and in how many
// of them it is exact (listed for its copies, or outside the sampled range).
struct content {
  double copies = 0;
  std::size_t held_by = 0, exact_in = 0;
};

class pool {
 public:
  pool(const fleet &f, std::uint64_t max_page_sharing) : f_(f), mps_(max_page_sharing) {}

  void add(const fingerprint::vm &v) {
    const double share = fingerprint::mergeable(v);
    pages_ += double(fingerprint::credited_pages(v, f_.sample_bits, f_.heavy)) * share;
    guest_bytes_ += v.guest_bytes;
    ++vms_;
    for (const fingerprint::entry &e : v.sample) {
      content &c = contents_[e.hash];
      c.copies += double(e.count) * share;
      ++c.held_by;
      c.exact_in += fingerprint::exact(e, f_.sample_bits, f_.heavy);
    }
  }
  // `v` must be one of the pool's VMs.
  void remove(const fingerprint::vm &v) {
    const double share = fingerprint::mergeable(v);
    pages_ -= double(fingerprint::credited_pages(v, f_.sample_bits, f_.heavy)) * share;
    guest_bytes_ -= v.guest_bytes;
    --vms_;
    for (const fingerprint::entry &e : v.sample) {
      const auto found = contents_.find(e.hash);
      found->second.copies -= double(e.count) * share;
      found->second.exact_in -= fingerprint::exact(e, f_.sample_bits, f_.heavy);
      if (--found->second.held_by == 0)
        contents_.erase(found);
    }
  }
  double copies(std::uint64_t hash) const {
    const auto found = contents_.find(hash);
    return found == contents_.end() ? 0 : found->second.copies;
  }
  std::size_t holders(std::uint64_t hash) const {
    const auto found = contents_.find(hash);
    return found == contents_.end() ? 0 : found->second.held_by;
  }

  // The pages its VMs save together (the ratio estimate of fingerprint.hpp).
  double saving() const {
    double exact_saving = 0, sampled_saving = 0, exact_pages = 0, sampled_pages = 0;
    for (const auto &[hash, c] : contents_) {
      (c.exact_in ? exact_saving : sampled_saving) += fingerprint::saved_in_part(c.copies, mps_);
      (c.exact_in ? exact_pages : sampled_pages) += c.copies;
    }
    return fingerprint::ratio_estimate(exact_saving, exact_pages, sampled_saving, sampled_pages,
                                       std::max(0.0, pages_));
  }

  // What VM `v` adds to the pool's saving by joining it, or takes from it by
  // leaving, beyond what it saves alone, judged by `entries` of its sample:
  // each sampled one stands for `weight` contents like it. Quick, for
  // ranking: the moves chosen are judged again by `saving`.
  double joining(const fingerprint::vm &v, const std::vector<fingerprint::entry> &entries,
                 double weight) const {
    return shared(fingerprint::mergeable(v), entries, false, weight);
  }
  double leaving(const fingerprint::vm &v, const std::vector<fingerprint::entry> &entries,
                 double weight) const {
    return shared(fingerprint::mergeable(v), entries, true, weight);
  }

  std::uint64_t guest_bytes() const { return guest_bytes_; }
  std::size_t vms() const { return vms_; }

 private:
  double shared(double share, const std::vector<fingerprint::entry> &entries, bool member,
                double weight) const {
    double sum = 0;
    for (const fingerprint::entry &e : entries) {
      const double own = double(e.count) * share;
      const double others = copies(e.hash) - (member ? own : 0);
      if (others <= 0 || own <= 0)
        continue;
      const double gained = fingerprint::saved_in_part(others + own, mps_) -
                            fingerprint::saved_in_part(others, mps_) -
                            fingerprint::saved_in_part(own, mps_);
      sum += fingerprint::exact(e, f_.sample_bits, f_.heavy) ? gained : gained * weight;
    }
    return sum;
  }

  const fleet &f_;
  std::uint64_t mps_;
  std::unordered_map<std::uint64_t, content> contents_;
  double pages_ = 0;
  std::uint64_t guest_bytes_ = 0;
  std::size_t vms_ = 0;
};

constexpr std::size_t hosts_judged = 8, hosts_scanned = 64;

// ---- Which hosts a VM shares with: an index of a coarser sample ---------------------

// A coarser sample of each VM (one content in 2^bits_, about 64 a VM, and
// the contents listed for their copies), and the hosts that hold each of its
// sampled contents: walking a VM's few contents finds the hosts worth
// judging, and judges them, without walking every host or every page.
class index {
 public:
  explicit index(const fleet &f) : f_(f) {
    std::uint64_t entries = 0;
    for (const fleet_vm &v : f.vms)
      entries += v.fp->sample.size();
    const double per_vm = f.vms.empty() ? 0 : double(entries) / double(f.vms.size());
    bits_ = f.sample_bits;
    while (bits_ < 40 && per_vm / std::ldexp(1.0, int(bits_ - f.sample_bits)) > 64)
      ++bits_;
    tally_.assign(f.hosts.size(), 0);
    for (const fleet_vm &v : f.vms) {
      judged_.emplace_back();
      for (const fingerprint::entry &e : v.fp->sample)
        if (coarse(e) || fingerprint::exact(e, f_.sample_bits, f_.heavy))
          judged_.back().push_back(e);
    }
  }
  // The entries by which VM `v` is judged, and what each sampled one stands
  // for.
  const std::vector<fingerprint::entry> &judged(std::size_t v) const { return judged_[v]; }
  double weight() const { return std::ldexp(1.0, int(bits_)); }

  bool coarse(const fingerprint::entry &e) const {
    return !fingerprint::exact(e, f_.sample_bits, f_.heavy) && fingerprint::sampled(e.hash, bits_);
  }
  // After `v` joined `host`'s pool, or before it left it.
  void joined(std::size_t v, std::size_t host, const pool &p) {
    for (const fingerprint::entry &e : judged_[v])
      if (coarse(e) && p.holders(e.hash) == 1)
        hosts_[e.hash].push_back(host);
  }
  void left(std::size_t v, std::size_t host, const pool &p) {
    for (const fingerprint::entry &e : judged_[v])
      if (coarse(e) && p.holders(e.hash) == 1)
        std::erase(hosts_[e.hash], host);
  }

  // The hosts, other than `except`, that share most of `v`'s coarse
  // contents: at most `most`, most shared first.
  std::vector<std::size_t> candidates(std::size_t v, std::size_t except, std::size_t most) {
    std::vector<std::size_t> touched;
    for (const fingerprint::entry &e : judged_[v]) {
      if (!coarse(e))
        continue;
      const auto found = hosts_.find(e.hash);
      if (found == hosts_.end())
        continue;
      // The hosts that took the content last, at most hosts_scanned: a
      // content of every host would make each VM's turn walk the fleet.
      const auto &holders = found->second;
      for (const std::size_t h : std::span(holders).last(std::min(holders.size(), hosts_scanned)))
        if (h != except && (h < tally_.size() || (tally_.resize(h + 1), true)) && tally_[h]++ == 0)
          touched.push_back(h);
    }
    const std::size_t kept = std::min(most, touched.size());
    std::partial_sort(touched.begin(), touched.begin() + std::ptrdiff_t(kept), touched.end(),
                      [&](std::size_t a, std::size_t b) {
                        return tally_[a] != tally_[b] ? tally_[a] > tally_[b] : a < b;
                      });
    for (const std::size_t h : touched)
      tally_[h] = 0;
    touched.resize(kept);
    return touched;
  }

 private:
  const fleet &f_;
  unsigned bits_ = 0;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> hosts_;
  std::vector<std::uint32_t> tally_;
  std::vector<std::vector<fingerprint::entry>> judged_;
};

// The hosts opened so far by a packing and the room left in each: the first
// with room for a VM is found in log n steps, in a tree of maxima.
class first_fit {
 public:
  explicit first_fit(std::size_t most) {
    while (width_ < most)
      width_ *= 2;
    left_.assign(2 * width_, -HUGE_VAL);
  }
  std::size_t opened() const { return opened_; }
  std::size_t open(double room) {
    set(opened_, room);
    return opened_++;
  }
  double left(std::size_t h) const { return left_[width_ + h]; }
  void set(std::size_t h, double room) {
    std::size_t at = width_ + h;
    left_[at] = room;
    for (at /= 2; at > 0; at /= 2)
      left_[at] = std::max(left_[2 * at], left_[2 * at + 1]);
  }
  // The first host with `size` to spare; opened() where none has.
  std::size_t first(double size) const {
    if (left_[1] < size)
      return opened_;
    std::size_t at = 1;
    while (at < width_)
      at = left_[2 * at] >= size ? 2 * at : 2 * at + 1;
    return at - width_;
  }

 private:
  std::size_t width_ = 1, opened_ = 0;
  std::vector<double> left_;  // a leaf a host, each node the most of its two
};

// The memory a host may fill: all of it less the headroom.
double usable(const fleet_host &h, std::uint64_t headroom) {
  return double(h.memory) * double(100 - headroom) / 100.0;
}

// What a host's VMs take: their guest memory less what merging saves.
double footprint(std::uint64_t guest_bytes, double saving, const fleet &f) {
  return double(guest_bytes) - saving * double(f.page_size);
}

// ---- A name quoted for a shell --------------------------------------------------------

std::string shell_word(const std::string &text) {
  if (formats::printable(text) == text) {
    std::string quoted = "'";
    for (const char c : text)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  static const char hex[] = "0123456789abcdef";
  std::string quoted = "$'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '\'') {
      quoted += c;
    } else {
      quoted += "\\x";
      quoted += hex[byte >> 4];
      quoted += hex[byte & 15];
    }
  }
  return quoted + "'";
}

bool plain_host_name(const std::string &name) {
  return !name.empty() && name.size() <= 253 && name.front() != '-' && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-';
         });
}

// Whether virsh could take `domain` for a domain's ID or UUID, which it
// tries before names: a whole number (after blanks and a sign), or 32 hex
// digits among dashes and blanks. No form of the command forces a name.
bool virsh_could_misread(const std::string &domain) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  while (at < domain.size() && blank(domain[at]))
    ++at;
  if (at < domain.size() && (domain[at] == '+' || domain[at] == '-'))
    ++at;
  if (at < domain.size() && std::all_of(domain.begin() + std::ptrdiff_t(at), domain.end(), digit))
    return true;
  std::size_t hex = 0;
  for (const char c : domain) {
    if (digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      ++hex;
    else if (c != '-' && !blank(c))
      return false;
  }
  return hex == 32;
}

}  // namespace

std::string virsh_migrate(const std::string &domain, const std::string &host) {
  if (!plain_host_name(host) || virsh_could_misread(domain))
    return {};
  return "virsh migrate --live --persistent --undefinesource --domain " + shell_word(domain) +
         " --desturi " + shell_word("qemu+ssh://" + host + "/system");
}

// ---- Reading the fleet ----------------------------------------------------------------

// Why a file's sample is far larger than its pages give, or empty. An
// honest sample holds about a line for each 2^bits pages, and one for each
// heavy content. A writer that finds too many pages in the range takes a
// coarser rate only past 4 times the lines of the default rate, so that
// rate is the least a file is held to.
static std::string crowded(const fingerprint::host &h) {
  const unsigned bits = std::min(h.sample_bits, fingerprint::default_sample_bits);
  double lines = 0, expected = 0;
  for (const fingerprint::vm &v : h.vms) {
    lines += double(v.sample.size());
    expected += double(v.pages) * (std::ldexp(1.0, -int(bits)) + 1 / double(h.heavy));
  }
  if (lines > 4 * expected + 4096)
    return std::to_string(std::uint64_t(lines)) + " sampled lines, where its pages give about " +
           std::to_string(std::uint64_t(expected));
  return {};
}

static std::size_t lines(const fingerprint::host &h) {
  std::size_t n = 0;
  for (const fingerprint::vm &v : h.vms)
    n += v.sample.size();
  return n;
}

std::optional<fleet> read_fleet(const std::vector<std::string> &files, std::string &error,
                                std::size_t most_entries) {
  // Each file as it comes, and every sample thinned while they pass the
  // limit, so that the memory stays bounded however many files there are.
  std::vector<std::pair<std::string, fingerprint::host>> read;
  std::vector<unsigned> rates;  // as the files give them
  std::size_t entries = 0;
  unsigned bits = 0;
  for (const std::string &path : files) {
    std::optional<fingerprint::host> h = fingerprint::read(path, error, fingerprint::default_heavy);
    if (!h)
      return std::nullopt;
    rates.push_back(h->sample_bits);
    fingerprint::thin(*h, bits);
    if (crowded(*h).empty())  // (one that is will be set apart)
      entries += lines(*h);
    read.emplace_back(path, std::move(*h));
    while (entries > most_entries && bits < 32) {
      ++bits;
      entries = 0;
      for (auto &[file, other] : read) {
        fingerprint::thin(other, bits);
        if (crowded(other).empty())
          entries += lines(other);
      }
    }
  }
  return make_fleet(std::move(read), error, most_entries, rates);
}

std::optional<fleet> make_fleet(std::vector<std::pair<std::string, fingerprint::host>> read,
                                std::string &error, std::size_t most_entries,
                                std::vector<unsigned> rates) {
  fleet f;
  std::size_t entries = 0;
  std::uint64_t guest_bytes = 0;
  const auto thin_all = [&](unsigned bits) {
    entries = 0;
    for (fingerprint::host &h : f.read) {
      fingerprint::thin(h, bits);
      for (const fingerprint::vm &v : h.vms)
        entries += v.sample.size();
    }
    f.sample_bits = bits;
  };
  // The median file's rate: one file far coarser does not thin the rest.
  if (rates.size() != read.size()) {
    rates.clear();
    for (const auto &[path, h] : read)
      rates.push_back(h.sample_bits);
  }
  std::vector<unsigned> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  const unsigned usual = sorted.empty() ? 0 : sorted[(sorted.size() - 1) / 2];
  std::vector<std::string> kept;  // the paths of f.read
  for (std::size_t file = 0; file < read.size(); ++file) {
    auto &[path, h] = read[file];
    const auto refuse = [&, &path = path](const std::string &why) {
      error = formats::printable(path) + ": " + why;
      return std::nullopt;
    };
    for (std::size_t other = 0; other < f.read.size(); ++other)
      if (f.read[other].name == h.name)
        return refuse("host " + formats::printable(h.name) + " has a fingerprint already, " +
                      formats::printable(kept[other]));
    if (!f.read.empty() && h.page_size != f.page_size)
      return refuse("pages of " + std::to_string(h.page_size) + " bytes, and of " +
                    std::to_string(f.page_size) + " in the files before");
    std::string why = crowded(h);
    if (rates[file] > usual + 2)
      why = "sampled at 1 page in 2^" + std::to_string(rates[file]) +
            ", the median file at 1 in 2^" + std::to_string(usual);
    if (!why.empty()) {
      f.apart.push_back({path, h.name, why});
      continue;
    }
    for (const fingerprint::vm &v : h.vms)
      if ((guest_bytes += v.guest_bytes) > fingerprint::most_guest_bytes)
        return refuse("the fleet's guest memory adds up to more than 2^62 bytes");
    f.page_size = h.page_size;
    f.heavy = std::max(f.heavy, h.heavy);
    kept.push_back(path);
    f.read.push_back(std::move(h));
    // One rate for all: the coarsest, and coarser while the samples pass
    // the limit.
    unsigned bits = std::max(f.sample_bits, f.read.back().sample_bits);
    thin_all(bits);
    while (entries > most_entries && bits < 32)
      thin_all(++bits);
  }
  for (const fingerprint::host &h : f.read) {
    f.hosts.push_back({h.name, h.memory, h.max_page_sharing, {}});
    for (const fingerprint::vm &v : h.vms) {
      f.hosts.back().vms.push_back(f.vms.size());
      f.vms.push_back({&v, f.hosts.size() - 1});
    }
  }
  return f;
}

// ---- The moves ------------------------------------------------------------------------

plan plan_moves(const fleet &f, std::uint64_t headroom, std::uint64_t most,
                std::uint64_t least_gain) {
  std::vector<pool> pools;
  index shared_with(f);
  for (std::size_t h = 0; h < f.hosts.size(); ++h) {
    pools.emplace_back(f, f.hosts[h].max_page_sharing);
    for (const std::size_t v : f.hosts[h].vms) {
      pools[h].add(*f.vms[v].fp);
      shared_with.joined(v, h, pools[h]);
    }
  }
  plan p;
  std::vector<double> saving(f.hosts.size());
  for (std::size_t h = 0; h < f.hosts.size(); ++h) {
    saving[h] = pools[h].saving();
    p.before.push_back({pools[h].vms(), pools[h].guest_bytes(), saving[h]});
  }
  std::vector<std::size_t> where(f.vms.size());
  for (std::size_t v = 0; v < f.vms.size(); ++v)
    where[v] = f.vms[v].home;

  // A VM's best move now: the host among those it shares most with where it
  // gains most and fits.
  std::vector<double> alone(f.vms.size());
  for (std::size_t v = 0; v < f.vms.size(); ++v)
    alone[v] = fingerprint::predicted_saving({f.vms[v].fp}, f.sample_bits, f.heavy,
                                             f.hosts[f.vms[v].home].max_page_sharing);
  // The least gain that is worth a move: a share of the VM's guest memory.
  const auto worth = [&](std::size_t v, double gain) {
    return gain > 0 && gain >= double(least_gain) / 100 * double(f.vms[v].fp->guest_bytes) /
                                   double(f.page_size);
  };
  // Each host's libvirt domains, by name: libvirt refuses a second domain of
  // a name that its host runs already.
  std::vector<std::unordered_map<std::string, std::size_t>> domains(f.hosts.size());
  for (std::size_t v = 0; v < f.vms.size(); ++v)
    if (f.vms[v].fp->libvirt)
      ++domains[f.vms[v].home][*f.vms[v].fp->libvirt];
  const auto clashes = [&](const fingerprint::vm &vm, std::size_t host) {
    return vm.libvirt && domains[host].contains(*vm.libvirt);
  };
  const auto best = [&](std::size_t v, std::size_t &to) {
    const fingerprint::vm &vm = *f.vms[v].fp;
    const std::size_t from = where[v];
    const auto &judged = shared_with.judged(v);
    const double leaving = pools[from].leaving(vm, judged, shared_with.weight());
    double gain = 0;
    for (const std::size_t t : shared_with.candidates(v, from, hosts_judged)) {
      if (clashes(vm, t))
        continue;
      const double joining = pools[t].joining(vm, judged, shared_with.weight());
      const double after =
          footprint(pools[t].guest_bytes() + vm.guest_bytes, saving[t] + alone[v] + joining, f);
      if (joining - leaving > gain && after <= usable(f.hosts[t], headroom)) {
        gain = joining - leaving;
        to = t;
      }
    }
    return gain;
  };

  // Greedy, lazily: the best move of the heap is judged again against the
  // fleet as the moves before it left it, and taken only if it still leads.
  // After a move, the VMs of the two hosts are judged again: one may now
  // fit where it did not, or share with the VM that came.
  std::priority_queue<std::pair<double, std::size_t>> heap;
  std::vector<bool> moved(f.vms.size());
  for (std::size_t v = 0; v < f.vms.size(); ++v) {
    std::size_t to = 0;
    if (const double gain = best(v, to); worth(v, gain))
      heap.push({gain, v});
  }
  while (!heap.empty() && p.moves.size() < most) {
    const std::size_t v = heap.top().second;
    heap.pop();
    if (moved[v])
      continue;
    std::size_t to = 0;
    const double gain = best(v, to);
    if (!worth(v, gain))
      continue;
    if (!heap.empty() && gain < heap.top().first) {
      heap.push({gain, v});
      continue;
    }
    const fingerprint::vm &vm = *f.vms[v].fp;
    const std::size_t from = where[v];
    shared_with.left(v, from, pools[from]);
    pools[from].remove(vm);
    pools[to].add(vm);
    shared_with.joined(v, to, pools[to]);
    const double from_saving = pools[from].saving(), to_saving = pools[to].saving();
    const double gained = from_saving + to_saving - saving[from] - saving[to];
    if (!worth(v, gained) ||
        footprint(pools[to].guest_bytes(), to_saving, f) > usable(f.hosts[to], headroom)) {
      // Judged as a whole, the move gains too little or does not fit:
      // undone.
      shared_with.left(v, to, pools[to]);
      pools[to].remove(vm);
      pools[from].add(vm);
      shared_with.joined(v, from, pools[from]);
      continue;
    }
    saving[from] = from_saving;
    saving[to] = to_saving;
    where[v] = to;
    moved[v] = true;
    if (vm.libvirt) {
      if (--domains[from][*vm.libvirt] == 0)
        domains[from].erase(*vm.libvirt);
      ++domains[to][*vm.libvirt];
    }
    p.moves.push_back(
        {v, from, to, gained, vm.libvirt ? virsh_migrate(*vm.libvirt, f.hosts[to].name) : ""});
    for (std::size_t u = 0; u < f.vms.size(); ++u) {
      std::size_t target = 0;
      if (!moved[u] && (where[u] == from || where[u] == to))
        if (const double again = best(u, target); worth(u, again))
          heap.push({again, u});
    }
  }
  for (std::size_t h = 0; h < f.hosts.size(); ++h)
    p.after.push_back({pools[h].vms(), pools[h].guest_bytes(), saving[h]});
  for (std::size_t h = 0; h < f.hosts.size(); ++h) {
    p.saving_before += p.before[h].saving;
    p.saving_after += p.after[h].saving;
  }
  return p;
}

// ---- Packing ----------------------------------------------------------------------------

packing pack(const fleet &f, std::uint64_t headroom) {
  std::vector<std::size_t> order(f.vms.size()), hosts(f.hosts.size());
  std::iota(order.begin(), order.end(), 0);
  std::iota(hosts.begin(), hosts.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return f.vms[a].fp->guest_bytes > f.vms[b].fp->guest_bytes;
  });
  std::stable_sort(hosts.begin(), hosts.end(), [&](std::size_t a, std::size_t b) {
    return f.hosts[a].memory > f.hosts[b].memory;
  });
  std::vector<double> alone(f.vms.size());
  for (std::size_t v = 0; v < f.vms.size(); ++v)
    alone[v] = fingerprint::predicted_saving({f.vms[v].fp}, f.sample_bits, f.heavy,
                                             f.hosts[f.vms[v].home].max_page_sharing);
  packing result;
  // The n-th host opened: the fleet's, largest first, then more like its
  // smallest.
  const auto room = [&](std::size_t n) {
    return usable(f.hosts[hosts[std::min(n, hosts.size() - 1)]], headroom);
  };

  // Blind: each VM takes its guest memory less what it saves alone; first
  // fit into the hosts opened so far, largest first.
  first_fit blind(order.size());
  for (const std::size_t v : order) {
    const double size = footprint(f.vms[v].fp->guest_bytes, alone[v], f);
    std::size_t h = blind.first(size);
    if (h == blind.opened())
      h = blind.open(room(h));
    blind.set(h, blind.left(h) - size);
  }
  result.blind_hosts = blind.opened();

  // With sharing in mind: each VM onto the open host where it adds least,
  // among those it shares most with (ranked by the coarse sample, judged by
  // the whole), else the first where it fits.
  std::vector<pool> pools;
  std::vector<double> saving;
  first_fit aware(order.size());
  index shared_with(f);
  const double weight = std::ldexp(1.0, int(f.sample_bits));
  for (const std::size_t v : order) {
    const fingerprint::vm &vm = *f.vms[v].fp;
    const auto fits = [&](std::size_t h, double joining) {
      return footprint(pools[h].guest_bytes() + vm.guest_bytes, saving[h] + alone[v] + joining,
                       f) <= room(h);
    };
    std::vector<std::pair<double, std::size_t>> ranked;
    for (const std::size_t h : shared_with.candidates(v, pools.size(), hosts_judged))
      ranked.push_back({pools[h].joining(vm, shared_with.judged(v), shared_with.weight()), h});
    std::sort(ranked.rbegin(), ranked.rend());
    std::size_t chosen = pools.size();
    double joining = 0;
    for (std::size_t at = 0; chosen == pools.size() && at < ranked.size(); ++at)
      if (joining = pools[ranked[at].second].joining(vm, vm.sample, weight);
          fits(ranked[at].second, joining))
        chosen = ranked[at].second;
    if (chosen == pools.size()) {  // (what sharing adds is never below 0)
      chosen = aware.first(footprint(vm.guest_bytes, alone[v], f));
      joining = chosen < pools.size() ? pools[chosen].joining(vm, vm.sample, weight) : 0;
    }
    if (chosen == pools.size()) {
      const std::size_t next = std::min(pools.size(), hosts.size() - 1);
      pools.emplace_back(f, f.hosts[hosts[next]].max_page_sharing);
      saving.push_back(0);
      aware.open(room(chosen));
    }
    saving[chosen] += alone[v] + joining;
    pools[chosen].add(vm);
    shared_with.joined(v, chosen, pools[chosen]);
    aware.set(chosen, room(chosen) - footprint(pools[chosen].guest_bytes(), saving[chosen], f));
  }
  result.aware_hosts = pools.size();
  return result;
}

}  // namespace placement
