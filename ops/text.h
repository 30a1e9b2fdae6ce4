// Showing what clients sent to an operator. Client texts are bytes of the game's 8-bit character
// set, read here as Latin-1. Any thread.

#ifndef OPS_TEXT_H_
#define OPS_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 for a terminal, each control character (C0, DEL and C1) replaced by '?'.
std::string sanitized(std::string_view text);
// A JSON string, quotes included; everything outside printable ASCII escaped as \uXXXX.
std::string json_string(std::string_view text);
// "1h 2m 3s", "4m 0s", "5s".
std::string format_duration(std::int64_t seconds);
// A duration such as "90", "90s", "15m", "2h" or "7d", up to ten years; nothing for another text,
// or for zero.
bool parse_duration(std::string_view text, std::int64_t* seconds);

#endif  // OPS_TEXT_H_
