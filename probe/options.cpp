/*
 * Turns the command line into ProbeOptions. A Reader walks argv word by word. Each word that
 * starts with "--" goes to read_option(), which may take the following word as its value; the
 * other words fill the host and then the port. Checks that need every word are made after the
 * walk. Any usage error is reported on the given stream and yields nothing.
 */
#include "probe/options.h"

#include <charconv>
#include <limits>
#include <string_view>

namespace {

// A whole decimal number from `low` to `high`, nothing else.
template <typename Number>
std::optional<Number> number_in(std::string_view text, Number low, Number high) {
  Number value{};
  const char* end = text.data() + text.size();
  // The whole text must be the number: "5s" stops before the end and is refused, as is a value
  // past Number's range, which from_chars reports as an error; "-1" for an int with low 0 parses
  // but falls below `low`.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
    return std::nullopt;
  return value;
}

class Reader {
 public:
  Reader(int argc, char** argv, std::ostream& errors) : errors(errors), argc(argc), argv(argv) {}

  bool more() const { return next < argc; }
  // Requires more(); every caller checks it first.
  std::string_view take() { return argv[next++]; }

  // The value of option `option`, which must follow it.
  std::optional<std::string_view> value_of(std::string_view option) {
    // The next word is taken whatever it is, so "--chat --watch" sends "--watch" as the chat line.
    if (more()) return take();
    errors << "skelvo-probe: " << option << " needs a value\n";
    return std::nullopt;
  }

  template <typename Number>
  bool number(std::string_view option, Number low, Number high, Number& into) {
    const auto text = value_of(option);
    if (!text) return false;
    const auto value = number_in<Number>(*text, low, high);
    if (!value) {
      // Unary plus prints the bounds as numbers even where Number is character-sized.
      errors << "skelvo-probe: " << option << " takes a number from " << +low << " to " << +high
             << ", not '" << *text << "'\n";
      return false;
    }
    into = *value;
    return true;
  }

  std::ostream& errors;

 private:
  int argc;
  char** argv;
  // Starts at 1, passing over argv[0], the program's name.
  int next = 1;
};

// One option and its value, if any; false when it is wrong.
bool read_option(std::string_view option, Reader& in, ProbeOptions& options) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // Each flag's assignment yields true, which is returned as success; a flag given twice simply
  // stays set.
  if (option == "--help") return options.help = true;
  if (option == "--create") return options.create = true;
  if (option == "--watch") return options.watch = true;
  if (option == "--enet12") return options.enet12 = true;
  if (option == "--join") return in.number(option, 0, 126, options.join);
  if (option == "--timeout") return in.number(option, 1, 3600, options.timeout_seconds);
  // The literal 0u makes all three arguments std::uint32_t, since the template deduces Number from
  // each of them; a plain 0 would clash with kMax32.
  if (option == "--protocol-version")
    return in.number(option, 0u, kMax32, options.protocol_version);
  if (option == "--client-version") return in.number(option, 0u, kMax32, options.client_version);
  if (option == "--minimum-version") return in.number(option, 0u, kMax32, options.minimum_version);
  // chat is optional, so an empty text given with --chat still counts as a line to send.
  if (option == "--chat" || option == "--name") {
    const auto text = in.value_of(option);
    if (!text) return false;
    if (option == "--chat") options.chat = std::string(*text);
    if (option == "--name") options.name = *text;
    return true;
  }
  in.errors << "skelvo-probe: unknown option " << option << '\n';
  return false;
}

}  // namespace

std::optional<ProbeOptions> read_probe_options(int argc, char** argv, std::ostream& errors) {
  ProbeOptions options;
  Reader in(argc, argv, errors);
  std::optional<std::string_view> host, port;
  while (in.more()) {
    const std::string_view word = in.take();
    if (word.starts_with("--")) {
      // An option given again overwrites its earlier value.
      if (!read_option(word, in, options)) return std::nullopt;
    } else if (!host) {
      host = word;
    } else if (!port) {
      port = word;
    } else {
      errors << "skelvo-probe: unexpected argument " << word << '\n';
      return std::nullopt;
    }
  }
  // With --help no host is needed, and the port and --join/--create checks are skipped; an error
  // met in the loop has already failed.
  if (options.help) return options;
  if (!host) {
    errors << "skelvo-probe: no host given\n";
    return std::nullopt;
  }
  options.host = *host;
  if (port) {
    // Port 0 is refused along with anything past 65535 or not a whole number.
    const auto number = number_in<std::uint16_t>(*port, 1, 65535);
    if (!number) {
      errors << "skelvo-probe: the port is a number from 1 to 65535, not '" << *port << "'\n";
      return std::nullopt;
    }
    options.port = *number;
  }
  // join stays -1 unless --join was given, so any value from 0 marks it as given.
  if (options.join >= 0 && options.create) {
    errors << "skelvo-probe: --join and --create exclude each other\n";
    return std::nullopt;
  }
  return options;
}

void print_probe_usage(std::ostream& out) {
  // NETWORK_PORT is the same constant ProbeOptions uses as the default port, so the help matches
  // the behaviour.
  out << "Usage: skelvo-probe [options] HOST [PORT]\n"
         "Connects to the Skelvo server at HOST (port "
      << NETWORK_PORT
      << " by default) as a game client, prints\n"
         "the minimum version it announces, the player number it gives and the population of\n"
         "its rooms, and leaves.\n"
         "  --join ROOM               move into ROOM (0-126) and list who is there\n"
         "  --create                  open a new room and move into it\n"
         "  --chat TEXT               send TEXT as a chat line and wait for its relay\n"
         "  --watch                   print every message, decoded, until interrupted\n"
         "  --enet12                  speak ENet 1.2 instead of 1.3\n"
         "  --name NAME               the player name to show (default skelvo-probe)\n"
         "  --protocol-version N      the protocol version to claim (default 1)\n"
         "  --client-version N        the game version to claim (default 2009110100)\n"
         "  --minimum-version N       the minimum version to claim (default 2009110100)\n"
         "  --timeout SECONDS         the longest wait for any answer (default 5)\n"
         "  --help                    print this help and exit\n"
         "Exit status: 0 done, 1 unreachable, 2 usage error, 3 refused as too old,\n"
         "4 refused as too new, 5 protocol error.\n";
}
