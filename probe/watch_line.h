// One readable line for a message from the server, as the probe's --watch prints it: the name
// of its code, whom it is from or about, what it carries and its size.

#ifndef PROBE_WATCH_LINE_H_
#define PROBE_WATCH_LINE_H_

#include <cstdint>
#include <string>

#include "client/bytes.h"

// `text` with its control characters turned into '?', so that what clients wrote cannot drive
// the operator's terminal.
std::string printable(const std::string& text);

// "ROOM_DATA", "LEVEL_FILE", ...; "code 99" for a code the protocol does not have.
std::string code_name(std::uint8_t code);

// For example: ROOM_CHANGE server: room 3 (3 bytes). Texts come out printable.
std::string watch_line(const Bytes& message);

#endif  // PROBE_WATCH_LINE_H_
