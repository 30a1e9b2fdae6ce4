// The bans on disk, so that they survive a restart. One ban a line, "ADDRESS[/PREFIX] END" with
// END the second since the epoch at which it lapses or "forever"; '#' starts a comment line.
// Every change writes the whole list to a new file and renames it over the old one, so that a
// crash at any moment leaves the old list or the new one. Main thread.

#ifndef OPS_BAN_FILE_H_
#define OPS_BAN_FILE_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "server/bans.h"
#include "server/net_server.h"

// The steps of a write, in order; a step hook may stop the write after any of them, as a crash
// would.
enum class BanWriteStep { kOpened, kHalfWritten, kWritten, kSynced, kClosed, kRenamed, kDone };

std::string format_ban_file(const BanList& bans);
// Reads `path` into `bans`. A missing file is an empty list. Returns "" or what is wrong, with
// the line number for a damaged line ("PATH:LINE: ...").
std::string read_ban_file(const std::string& path, BanList* bans);
// Writes the list whole. `go_on`, when given, is asked after each step and stops the write when
// it returns false. Returns "" or what failed.
std::string write_ban_file(const std::string& path, const BanList& bans,
                           const std::function<bool(BanWriteStep)>& go_on = {});

// The file of a running server: where it is, if anywhere, and the wall clock that ends bans.
class BanKeeper {
 public:
  // Bans in the file "bans" in `directory`; in memory only when `directory` is empty.
  explicit BanKeeper(std::string directory);

  // Reads the file into `bans`; false after reporting on `errors` what is wrong with it.
  bool load(BanList* bans, std::ostream& errors);
  // Writes the list; "" or what failed.
  std::string save(const BanList& bans);
  // Once a second, takes the lapsed bans out of the server's list and writes the list.
  void after_pass(NetServer& server, std::int64_t wall_now, std::ostream& log);
  bool persistent() const { return !path.empty(); }
  const std::string& file() const { return path; }

 private:
  std::string path;              // Empty: in memory only.
  std::int64_t last_expiry = 0;  // Wall clock, seconds.
};

#endif  // OPS_BAN_FILE_H_
