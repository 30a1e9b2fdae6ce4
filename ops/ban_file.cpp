/*
 * Keeps the ban list as text, one ban per line. Reading parses every line that is not blank or a
 * comment into a fresh list and replaces the caller's list only when the whole file parsed.
 * Writing formats the whole list, then writes it to PATH.new, syncs, closes, renames it over PATH
 * and syncs the directory, asking an optional hook after each step so that the write can be
 * stopped as a crash would stop it. BanKeeper ties this to a running server: with no directory,
 * bans stay in memory, and at most once per wall-clock second it expires lapsed bans and rewrites
 * the file when any lapsed.
 */
#include "ops/ban_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace {

constexpr char kHeader[] =
    "# Banned addresses of skelvoserv: ADDRESS[/PREFIX] and the second since the epoch at which\n"
    "# the ban lapses, or forever. Written by the server; change bans with skelvoctl.\n";

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Reads one "RANGE END" line; false when it is not one.
bool read_ban(const std::string& line, Ban* ban) {
  std::istringstream fields(line);
  std::string range_text;
  std::string end_text;
  std::string extra;
  if (!(fields >> range_text >> end_text) || (fields >> extra)) return false;
  const auto range = parse_range(range_text);
  if (!range) return false;
  ban->range = *range;
  if (end_text == "forever") {
    // An until of 0 means forever, which is why a numeric end must be above 0.
    ban->until = 0;
    return true;
  }
  const char* end = end_text.data() + end_text.size();
  const auto [stop, error] = std::from_chars(end_text.data(), end, ban->until);
  // stop == end refuses trailing characters such as "12x"; a negative number parses but fails the
  // > 0 check.
  return error == std::errc() && stop == end && ban->until > 0;
}

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    // EINTR is retried, and a write of 0 bytes counts as a failure so that the loop cannot spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// Closes on destruction.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    // An fd of -1 marks one already closed by hand, so it is not closed twice.
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

std::string directory_of(const std::string& path) {
  // "bans" gives ".", "/bans" gives "/", and "/srv/x/bans" gives "/srv/x".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string format_ban_file(const BanList& bans) {
  std::string text = kHeader;
  for (const Ban& ban : bans.entries())
    text += format_range(ban.range) + " " +
            (ban.until == 0 ? std::string("forever") : std::to_string(ban.until)) + "\n";
  return text;
}

std::string read_ban_file(const std::string& path, BanList* bans) {
  std::ifstream in(path);
  // A missing file yields "" and leaves *bans as it was.
  if (!in) return errno == ENOENT ? "" : failure("cannot read", path);
  BanList read;
  std::string line;
  // Every line is counted, comments and blanks included, so the reported number matches the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    Ban ban;
    if (!read_ban(line, &ban))
      return path + ":" + std::to_string(number) + ": not a ban (ADDRESS[/PREFIX] END)";
    read.add(ban);
  }
  // bad() separates a read error from the normal end of the file.
  if (in.bad()) return failure("cannot read", path);
  *bans = read;
  return "";
}

std::string write_ban_file(const std::string& path, const BanList& bans,
                           const std::function<bool(BanWriteStep)>& go_on) {
  // Without a hook the write never stops early; a stopped write returns "" as if it had succeeded.
  auto stopped = [&](BanWriteStep step) { return go_on && !go_on(step); };
  const std::string fresh = path + ".new";
  const std::string text = format_ban_file(bans);
  // The text is split in two only so that the hook can stop halfway through it: 101 bytes are
  // written as 50, then 51.
  const std::size_t half = text.size() / 2;
  // O_TRUNC discards whatever a stopped or failed earlier write left in the .new file.
  Descriptor file(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.fd < 0) return failure("cannot create", fresh);
  if (stopped(BanWriteStep::kOpened)) return "";
  if (!write_all(file.fd, text.data(), half)) return failure("cannot write", fresh);
  if (stopped(BanWriteStep::kHalfWritten)) return "";
  if (!write_all(file.fd, text.data() + half, text.size() - half))
    return failure("cannot write", fresh);
  if (stopped(BanWriteStep::kWritten)) return "";
  // Renamed before its data reached the disk, the new name could hold nothing after a crash.
  if (fsync(file.fd) != 0) return failure("cannot sync", fresh);
  if (stopped(BanWriteStep::kSynced)) return "";
  // exchange sets fd to -1 so that the Descriptor does not close it again; the close result is
  // checked, because close can report a failed write.
  if (close(std::exchange(file.fd, -1)) != 0) return failure("cannot close", fresh);
  if (stopped(BanWriteStep::kClosed)) return "";
  if (rename(fresh.c_str(), path.c_str()) != 0) return failure("cannot rename", fresh);
  if (stopped(BanWriteStep::kRenamed)) return "";
  // The rename itself lasts only once the directory is on disk.
  const std::string directory = directory_of(path);
  Descriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0 || fsync(folder.fd) != 0) return failure("cannot sync", directory);
  stopped(BanWriteStep::kDone);
  return "";
}

// An empty directory keeps path empty, which every member reads as in-memory only.
BanKeeper::BanKeeper(std::string directory) : path(directory.empty() ? "" : directory + "/bans") {}

bool BanKeeper::load(BanList* bans, std::ostream& errors) {
  if (path.empty()) return true;
  const std::string wrong = read_ban_file(path, bans);
  if (wrong.empty()) return true;
  errors << "skelvoserv: " << wrong << std::endl;
  return false;
}

std::string BanKeeper::save(const BanList& bans) {
  return path.empty() ? "" : write_ban_file(path, bans);
}

void BanKeeper::after_pass(NetServer& server, std::int64_t wall_now, std::ostream& log) {
  // last_expiry starts at 0, so the first call with a real clock runs the check.
  if (wall_now == last_expiry) return;
  last_expiry = wall_now;
  // The file is rewritten only when expire reports that something lapsed.
  if (!server.bans().expire(wall_now)) return;
  const std::string failed = save(server.bans());
  if (!failed.empty()) log << "Bans: " << failed << std::endl;
}
