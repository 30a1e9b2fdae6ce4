/*
 * Turns client text, read as Latin-1 bytes, into UTF-8 a terminal can show or into JSON string
 * literals, and formats and parses the durations operators see and type.
 */
#include "ops/text.h"

#include <charconv>
#include <cstdio>

namespace {

bool is_control(unsigned char c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

}  // namespace

std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (is_control(c)) {
      out += '?';
    } else if (c < 0x80) {
      out += byte;
    } else {
      // Each byte from 0xa0 to 0xff becomes two UTF-8 bytes; for example, 0xe9 gives 0xc3 0xa9.
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += byte;
    } else if (c >= 0x20 && c < 0x7f) {
      out += byte;
    } else {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
  }
  return out + '"';
}

std::string format_duration(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds / 3600 % 24;
  const std::int64_t minutes = seconds / 60 % 60;
  std::string out;
  if (days > 0) out += std::to_string(days) + "d ";
  if (days > 0 || hours > 0) out += std::to_string(hours) + "h ";
  // Example: 3723 gives "1h 2m 3s", and 86400 gives "1d 0h 0m 0s".
  if (seconds >= 60) out += std::to_string(minutes) + "m ";
  return out + std::to_string(seconds % 60) + "s";
}

bool parse_duration(std::string_view text, std::int64_t* seconds) {
  constexpr std::int64_t kLongest = 10 * 366 * 86400;
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::int64_t count = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  // Checking count against kLongest / unit before multiplying keeps the product in range. "15m"
  // gives 900, while "m", "0s", "-5" and "3661d" are refused.
  if (text.empty() || error != std::errc() || stop != end || count <= 0 || count > kLongest / unit)
    return false;
  *seconds = count * unit;
  return true;
}
