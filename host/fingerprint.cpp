// A host's fingerprint: its format, read and written; see fingerprint.hpp
// and memhold-ksm-fingerprint(5).
#include "fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "formats.hpp"

namespace fingerprint {

namespace {

// Doubles as the key of the first line, whose value is the version.
const char *const magic = "memhold-ksm-fingerprint";
// Longer lines are refused: a name of 4096 bytes takes 12,288 encoded.
constexpr std::size_t longest_line = 16384;
constexpr std::size_t longest_name = 4096;

// ---- Text values: a byte outside ! to ~, and %, written as %XX ----------------

std::string encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // char may be signed; without the cast a byte from 0x80 up would be negative and index outside
    // `hex`.
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// Accepts one letter case only, upper for %XX and lower for hashes, and gives -1 for anything
// else.
int hex_digit(char c, bool upper) {
  if (c >= '0' && c <= '9')
    return c - '0';
  const char a = upper ? 'A' : 'a';
  if (c >= a && c <= a + 5)
    return c - a + 10;
  return -1;
}

// ---- The reader: one line at a time, each checked whole -----------------------

class reader {
 public:
  // Keeps references, and the views it hands out point into `text`, so both strings must outlive
  // the reader and its results.
  reader(const std::string &text, const std::string &path) : text_(text), path_(path) {}

  bool failed() const { return !error_.empty(); }
  const std::string &error() const { return error_; }

  // The next line split as "key value"; false (and the error set) when the
  // key is not `key`.
  bool line(const char *key, std::string_view &value) {
    if (!raw(key))
      return false;
    // Without a space, npos makes the whole line the key. That is allowed for "end" alone; a key
    // followed by a space and nothing else passes with an empty value, as an empty name is
    // written.
    const std::size_t space = current_.find(' ');
    const std::string_view found = current_.substr(0, space);
    if (found != key)
      return fail(std::string("expected \"") + key + "\", found \"" +
                  formats::printable(found.substr(0, 40)) + "\"");
    value = space == std::string_view::npos ? std::string_view() : current_.substr(space + 1);
    if (space == std::string_view::npos && std::strcmp(key, "end") != 0)
      return fail(std::string("\"") + key + "\" has no value");
    return true;
  }
  // The next line whole, in `current_`; `expected` names what should be there.
  bool raw(const char *expected) {
    // After the first error every read stops here, so callers may go on calling without a check at
    // each step and the first error stands.
    if (failed())
      return false;
    // Counted before the checks, so an error at the end of the text names the line that should
    // have come next.
    ++number_;
    if (at_ >= text_.size())
      return fail(std::string("the file ends here; expected \"") + expected + "\"");
    const std::size_t end = text_.find('\n', at_);
    // Each line is written with its newline, so one without it means that the end of the file was
    // lost, even where the line itself looks complete.
    if (end == std::string::npos)
      return fail("the last line has no newline: the file is cut short");
    if (end - at_ > longest_line)
      return fail("a line longer than " + std::to_string(longest_line) + " bytes");
    current_ = std::string_view(text_).substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  std::string_view current() const { return current_; }
  bool more() const { return at_ < text_.size(); }

  // The next line's key, unread; empty at the end.
  std::string_view peek() const {
    if (failed() || at_ >= text_.size())
      return {};
    const std::string_view rest = std::string_view(text_).substr(at_);
    // A line may have no space, as "end" has not; the smaller of the two positions then stops at
    // its newline and not at a space in a later line. If neither is found, the rest is the key.
    return rest.substr(0, std::min(rest.find(' '), rest.find('\n')));
  }

  bool number(const char *key, std::uint64_t &value, std::uint64_t low, std::uint64_t high) {
    std::string_view text;
    return line(key, text) && decimal(key, text, value, low, high);
  }

  // At most 19 digits are taken, and the largest such number, just under 10^19, fits in 64 bits,
  // so the sum below can't overflow. "0" is accepted, "007" and an empty text are not.
  bool decimal(const char *what, std::string_view text, std::uint64_t &value, std::uint64_t low,
               std::uint64_t high) {
    value = 0;
    bool ok = !text.empty() && text.size() <= 19 && (text.size() == 1 || text[0] != '0');
    // The comma expression ends in true, so the sum never changes `ok`; after the first byte that
    // is no digit, nothing more is added.
    for (const char c : text)
      ok = ok && c >= '0' && c <= '9' && ((value = value * 10 + unsigned(c - '0')), true);
    if (!ok || value < low || value > high)
      return fail(std::string(what) + " must be a whole number from " + std::to_string(low) +
                  " to " + std::to_string(high) + ", without leading zeros");
    return true;
  }

  bool name(const char *key, std::string &value) {
    std::string_view text;
    if (!line(key, text))
      return false;
    value.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte == '%') {
        // Both digits must lie within the value: "%41" passes, while "%4" at the end is refused.
        // The second digit is read only when the first was good, which also proves that it exists.
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1], true) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2], true) : -1;
        if (low < 0)
          return fail(std::string(key) + ": % must lead two digits 0-9 A-F");
        value += static_cast<char>(high << 4 | low);
        i += 2;
      } else if (byte <= 0x20 || byte >= 0x7f) {
        return fail(std::string(key) + ": a byte outside ! to ~ must be written as %XX");
      } else {
        value += static_cast<char>(byte);
      }
    }
    // The limit is on the decoded bytes: 4096 of them can take 12,288 on the line.
    if (value.size() > longest_name)
      return fail(std::string(key) + ": longer than " + std::to_string(longest_name) + " bytes");
    return true;
  }

  // Returns false in every case, so a check can end with "return fail(...)". Only the first reason
  // is kept, with the line number reached at that time.
  bool fail(const std::string &why) {
    if (error_.empty())
      error_ = formats::printable(path_) + ":" + std::to_string(number_) + ": " + why;
    return false;
  }

 private:
  const std::string &text_;
  const std::string &path_;
  std::size_t at_ = 0, number_ = 0;
  std::string_view current_;
  std::string error_;
};

// `first` is needed because 0 is a valid hash: comparing it with a `previous` of 0 would refuse it
// as a repeat.
bool read_entry(reader &in, const host &h, entry &e, std::uint64_t previous, bool first) {
  if (!in.raw("a sampled page"))
    return false;
  const std::string_view text = in.current();
  const std::size_t space = text.find(' ');
  // A space at exactly 16 also proves that the line has at least 17 bytes, so the digit loop and
  // substr(17) stay within it.
  if (space != 16)
    return in.fail("a page is 16 digits 0-9 a-f, a space and its copies");
  e.hash = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const int digit = hex_digit(text[i], false);
    if (digit < 0)
      return in.fail("a page is 16 digits 0-9 a-f, a space and its copies");
    e.hash = e.hash << 4 | static_cast<unsigned>(digit);
  }
  if (!in.decimal("a page's copies", text.substr(17), e.count, 1, UINT64_C(1) << 52))
    return false;
  if (!first && e.hash <= previous)
    return in.fail("the pages must be in ascending order of hash, each once");
  // Uses the host's rate and heavy, so those lines must be read before any VM. It is the same rule
  // by which sampler::sample and thin keep an entry.
  if (!sampled(e.hash, h.sample_bits) && e.count < h.heavy)
    return in.fail("a page outside the sampled range with fewer copies than \"heavy\"");
  return true;
}

// Each limit comes from a value read before it, so the order of the lines matters: guest memory of
// 1 GiB with pages of 4096 bytes allows at most 262,144 pages. The page size must have been
// checked, or the division could be by zero.
bool read_vm(reader &in, const host &h, vm &v) {
  std::uint64_t entries = 0;
  if (!in.name("vm", v.name) || !in.name("owner", v.owner) ||
      !in.number("guest_memory", v.guest_bytes, 0, UINT64_C(1) << 60) ||
      !in.number("pages", v.pages, 0, v.guest_bytes / h.page_size))
    return false;
  std::size_t next_reason = 0;
  while (in.peek() == "blocked") {
    std::string_view text;
    in.line("blocked", text);
    const std::size_t space = text.find(' ');
    const std::string_view why = text.substr(0, space);
    // The search starts after the last reason found, so a repeated reason or one out of order runs
    // to the end of the list and is refused, without a set of those seen.
    std::size_t r = next_reason;
    while (r < std::size(vms::reasons) && why != vms::name_of(vms::reasons[r]))
      ++r;
    if (r == std::size(vms::reasons))
      return in.fail("a reason of vms' list, each once and in its order, must follow \"blocked\"");
    // When decimal refuses the number, its own message is already set and the one given here is
    // ignored.
    if (space == std::string_view::npos ||
        !in.decimal("blocked bytes", text.substr(space + 1), v.blocked[r], 1, v.guest_bytes))
      return in.fail("\"blocked\" takes a reason and its bytes");
    next_reason = r + 1;
  }
  if (in.peek() == "libvirt") {
    // The optional must hold a string before name can write into it.
    v.libvirt.emplace();
    if (!in.name("libvirt", *v.libvirt))
      return false;
  }
  if (!in.number("sample", entries, 0, v.pages))
    return false;
  std::uint64_t copies = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    entry e;
    if (!read_entry(in, h, e, v.sample.empty() ? 0 : v.sample.back().hash, v.sample.empty()))
      return false;
    copies += e.count;
    // Checked after each entry, which also keeps the sum from overflowing: pages is at most 2^60 /
    // 4096 = 2^48 and one entry at most 2^52.
    if (copies > v.pages)
      return in.fail("the pages listed have more copies than the VM's \"pages\"");
    v.sample.push_back(e);
  }
  return true;
}

}  // namespace

// Runs straight through the format and looks at the outcome at the end: once a step fails, the
// later reads do nothing. No partly read host is returned.
std::optional<host> parse(const std::string &text, const std::string &path, std::string &error) {
  reader in(text, path);
  host h;
  std::uint64_t value = 0;
  std::string_view seen;
  // The version is compared as text, so a leading zero is refused as well. It comes first, so a
  // file of another version is reported as such and not by the first line that differs.
  if (in.line(magic, seen) && seen != std::to_string(version))
    in.fail("version " + formats::printable(seen.substr(0, 20)) + " of the format; this reads " +
            std::to_string(version));
  if (in.name("host", h.name) && in.number("memory", h.memory, 1, UINT64_C(1) << 62) &&
      in.number("page_size", h.page_size, 4096, UINT64_C(1) << 30)) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 12288 & 12287
    // is 8192.
    if ((h.page_size & (h.page_size - 1)) != 0)
      in.fail("page_size must be a power of two");
  }
  if (in.number("max_page_sharing", h.max_page_sharing, 2, UINT64_C(1) << 32) &&
      in.number("sample_bits", value, 0, 32)) {
    // The range of 0 to 32 was checked on the 64-bit value, so the narrowing loses nothing.
    h.sample_bits = static_cast<unsigned>(value);
  }
  in.number("heavy", h.heavy, 1, UINT64_C(1) << 52);
  // A host with no VM is valid. Any key other than "vm" ends the loop and must then be "end". The
  // failure test comes with each round, as read_vm's result is not looked at here.
  while (!in.failed() && in.peek() == "vm") {
    h.vms.emplace_back();
    read_vm(in, h, h.vms.back());
  }
  std::string_view rest;
  if (in.line("end", rest) && !rest.empty())
    in.fail("\"end\" takes nothing");
  // Reading the surplus line moves the line number on to it, so the error points there and not at
  // "end".
  if (!in.failed() && in.more() && in.raw("nothing"))
    in.fail("more after \"end\"");
  if (in.failed()) {
    error = in.error();
    return std::nullopt;
  }
  return h;
}

std::optional<host> read(const std::string &path, std::string &error) {
  // A regular file only, of at most 1 GiB (32 TiB of guest memory): a FIFO
  // or a device put in the file's place never hangs nor fills the reader.
  constexpr std::size_t largest = std::size_t(1) << 30;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one, before the type
  // could be checked. The type is then asked of the open descriptor, so it is that of the very
  // file read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat about {};
  std::string text, why;
  if (fd < 0 || fstat(fd, &about) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(about.st_mode)) {
    why = "not a regular file";
  } else {
    char buffer[1 << 16];
    ssize_t got = 0;
    // Counts the bytes really read, not the size the file had when opened, so a file that grows
    // meanwhile is caught too. `text` can pass the limit by one buffer at most, which is how the
    // excess is noticed.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= largest)
      text.append(buffer, static_cast<std::size_t>(got));
    if (got < 0)
      why = std::strerror(errno);
    else if (text.size() > largest)
      why = "larger than 1 GiB";
  }
  if (fd >= 0)
    close(fd);
  if (!why.empty()) {
    error = formats::printable(path) + ": " + why;
    return std::nullopt;
  }
  return parse(text, path, error);
}

// Writes the lines in the order in which parse demands them, so a line added or moved here needs
// the same change there.
std::string format(const host &h) {
  std::string out = std::string(magic) + " " + std::to_string(version) + "\n";
  const auto field = [&](const char *key, const std::string &value) {
    out += key;
    out += ' ';
    out += value;
    out += '\n';
  };
  field("host", encode(h.name));
  field("memory", std::to_string(h.memory));
  field("page_size", std::to_string(h.page_size));
  field("max_page_sharing", std::to_string(h.max_page_sharing));
  field("sample_bits", std::to_string(h.sample_bits));
  field("heavy", std::to_string(h.heavy));
  for (const vm &v : h.vms) {
    field("vm", encode(v.name));
    field("owner", encode(v.owner));
    field("guest_memory", std::to_string(v.guest_bytes));
    field("pages", std::to_string(v.pages));
    for (std::size_t r = 0; r < v.blocked.size(); ++r)
      if (v.blocked[r] != 0)
        field("blocked",
              std::string(vms::name_of(vms::reasons[r])) + " " + std::to_string(v.blocked[r]));
    if (v.libvirt)
      field("libvirt", encode(*v.libvirt));
    // The reader has no mark for the end of a sample: it reads as many entry lines as this count
    // says.
    field("sample", std::to_string(v.sample.size()));
    char line[48];
    for (const entry &e : v.sample) {
      // The hash is padded to 16 digits, as read_entry requires. The longest line is 16 + 1 + 20 +
      // 1 = 38 bytes and its closing zero, so 48 are enough.
      const int n = std::snprintf(line, sizeof line, "%016llx %llu\n",
                                  static_cast<unsigned long long>(e.hash),
                                  static_cast<unsigned long long>(e.count));
      out.append(line, static_cast<std::size_t>(n));
    }
  }
  out += "end\n";
  return out;
}

// Returns an empty string on success and the error's text otherwise. The new file is built beside
// the old one and renamed over it, so a reader of `path` finds either the old content or the new,
// never a part.
std::string write(const std::string &path, const host &h) {
  const std::string text = format(h);
  const std::size_t slash = path.rfind('/');
  // The temporary file must be in the same folder because rename does not work across file
  // systems. "/a/b" gives "/a/", and a bare "b" gives "./".
  const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  std::string temporary = folder + ".fingerprint.XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return formats::printable(folder) + ": " + std::strerror(errno);
  std::size_t done = 0;
  // One write may take only part of the text, so it goes on from `done`. A signal that interrupts
  // it before any byte is written is no failure.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  const int why = errno;
  // The data is synced before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  const bool whole = done == text.size() && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  if (close(fd) != 0 || !whole || rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = whole ? errno : why;
    unlink(temporary.c_str());
    return formats::printable(path) + ": " + std::strerror(error);
  }
  return {};
}

// Works only towards a coarser rate: entries dropped for a smaller range can't be brought back, so
// a rate equal or finer leaves the host untouched. Heavy contents stay, so the result still passes
// read_entry's check.
void thin(host &h, unsigned sample_bits) {
  if (sample_bits <= h.sample_bits)
    return;
  for (vm &v : h.vms)
    std::erase_if(v.sample, [&](const entry &e) {
      return !sampled(e.hash, sample_bits) && e.count < h.heavy;
    });
  h.sample_bits = sample_bits;
}

// One rate and one `heavy` serve the whole group, so samples taken at different rates should first
// be brought to the coarsest with thin.
double predicted_saving(const std::vector<const vm *> &group, unsigned sample_bits,
                        std::uint64_t heavy, std::uint64_t max_page_sharing) {
  // Each content's copies in the group, and whether it is listed for its
  // copies (in some VM) rather than sampled.
  struct content {
    std::uint64_t copies = 0;
    bool exact = false;
  };
  std::unordered_map<std::uint64_t, content> contents;
  std::uint64_t pages = 0;
  for (const vm *v : group) {
    pages += v->pages;
    for (const entry &e : v->sample) {
      content &c = contents[e.hash];
      c.copies += e.count;
      // Heavy in one VM is enough to make the content exact for the group, and the flag stays set
      // whichever VM comes next.
      c.exact = c.exact || exact(e, sample_bits, heavy);
    }
  }
  double exact_saving = 0, sampled_saving = 0;
  std::uint64_t exact_pages = 0, sampled_pages = 0;
  // The saving is taken from the group's total, since copies in different VMs can merge: 3 in one
  // and 2 in another count as 5 copies of one page. Exact and sampled sums stay apart because a
  // sampled content also stands for others that are not listed.
  for (const auto &[hash, c] : contents) {
    if (c.exact) {
      exact_pages += c.copies;
      exact_saving += double(saved(c.copies, max_page_sharing));
    } else {
      sampled_pages += c.copies;
      sampled_saving += double(saved(c.copies, max_page_sharing));
    }
  }
  return ratio_estimate(exact_saving, exact_pages, sampled_saving, sampled_pages, pages);
}

}  // namespace fingerprint
