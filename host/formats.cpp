// How the host programs write what another process controls; see formats.hpp.
#include "formats.hpp"

#include <cstdint>
#include <cstdio>

namespace formats {

// The code point of the UTF-8 sequence at `at` and its length; length 0 where
// the bytes there are no valid sequence (overlong, a surrogate, past U+10FFFF,
// cut short).
static char32_t decode(std::string_view text, std::size_t at, std::size_t &length) {
  // Goes through unsigned char because a plain char may be signed, and a byte such as 0xe2 would
  // then fail the range tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  // Leads 0xc0 and 0xc1 could only start overlong forms and 0xf5 upward would pass U+10FFFF, so
  // they get 0 here, as does a stray continuation byte.
  length = lead < 0x80                    ? 1
           : lead >= 0xc2 && lead <= 0xdf ? 2
           : lead >= 0xe0 && lead <= 0xef ? 3
           : lead >= 0xf0 && lead <= 0xf4 ? 4
                                          : 0;
  // Must come before the loop, which reads up to length - 1 bytes past `at` without a check of its
  // own.
  if (length == 0 || at + length > text.size()) {
    length = 0;
    return 0;
  }
  // The mask drops the length marker of the lead: e2 82 ac keeps 0x2, then takes six bits from
  // each later byte, giving 0x82 and then 0x20ac.
  char32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      length = 0;
      return 0;
    }
    code = code << 6 | (byte(i) & 0x3f);
  }
  // Two-byte sequences need no test, since a lead of 0xc2 or more already means at least 0x80.
  // Here e0 80 80 falls as overlong and ed a0 80 as the surrogate 0xd800.
  const bool valid = (length != 3 || (code >= 0x800 && (code < 0xd800 || code > 0xdfff))) &&
                     (length != 4 || (code >= 0x10000 && code <= 0x10ffff));
  if (!valid)
    length = 0;
  return code;
}

// Characters that reorder or break the text around them where it is shown.
static bool bidirectional_or_break(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string printable(std::string_view text) {
  std::string out;
  char escaped[12];
  for (std::size_t at = 0, length = 0; at < text.size(); at += length) {
    const char32_t c = decode(text, at, length);
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
      // Steps over the bad byte alone, so decoding resumes at the very next one: e2 82 followed by
      // A gives \xe2\x82A, and the A is kept. A length left at 0 would loop forever.
      length = 1;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      escaped[0] = '\\', escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't', escaped[2] = '\0';
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
    } else if (bidirectional_or_break(c)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(at, length));
      continue;
    }
    out += escaped;
  }
  return out;
}

std::string csv_field(std::string_view text) {
  const std::string shown = printable(text);
  // Tested on the escaped text, where a leading tab or newline has already become a backslash.
  const bool formula =
      !shown.empty() && std::string_view("=+-@").find(shown[0]) != std::string::npos;
  // Line breaks need no quoting, as printable has turned them into escapes. For example, =a"b
  // becomes "'=a""b".
  const bool quoted = shown.find_first_of(",\"") != std::string::npos;
  std::string out = quoted ? "\"" : "";
  if (formula)
    out += '\'';
  for (const char c : shown) {
    if (c == '"')
      out += '"';
    out += c;
  }
  if (quoted)
    out += '"';
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  // The backslashes that printable wrote are doubled too, so a newline reaches the JSON reader as
  // the two characters \n, not as a line break.
  for (const char c : printable(text)) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string prometheus_label(std::string_view text) {
  std::string out;
  for (const char c : printable(text)) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Without the doubled backslash, a text ending in one would escape the closing quote. Control
    // bytes pass through unchanged here.
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string prometheus_metric(const char *name, const char *kind, const char *help,
                              const prometheus_samples &samples) {
  const std::string n = name;
  std::string out = "# HELP " + n + " " + help + "\n# TYPE " + n + " " + kind + "\n";
  // Labels and help go in as given, so the caller must have escaped label values. No samples
  // leaves just the two header lines.
  for (const auto &[labels, value] : samples)
    out += n + labels + " " + std::to_string(value) + "\n";
  return out;
}

std::string prometheus_gauge(const char *name, const char *help, double value) {
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.6g", value);
  const std::string n = name;
  return "# HELP " + n + " " + help + "\n# TYPE " + n + " gauge\n" + n + " " + figure + "\n";
}

}  // namespace formats
