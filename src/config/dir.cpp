/*
 * Settles where the user's settings live and builds the file paths in that place. DirPath chooses
 * the location from the environment alone; Dir takes that choice, creates the directory and closes
 * it to other users, unless it existed before and is the home directory or belongs to someone
 * else.
 */
#include "config/dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvesta::config {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// An empty variable counts as unset, so a lookup falls through to its next source.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// The XDG configuration directory. A relative $XDG_CONFIG_HOME is ignored,
// as the XDG base-directory rules ask.
Result<std::string> UserConfigDir() {
  if (const char* xdg = Env("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = Env("HOME")) return Join(home, ".config");
  return Fail(NewErr("neither $XDG_CONFIG_HOME nor $HOME is set"));
}

// Whether `st` is the home directory ($HOME).
bool IsHome(const struct stat& st) {
  const char* home = Env("HOME");
  struct stat hs;
  // Device and inode identify the directory, so a trailing slash or a symbolic link in either path
  // makes no difference.
  return home && ::stat(home, &hs) == 0 && hs.st_dev == st.st_dev && hs.st_ino == st.st_ino;
}

}  // namespace

Result<std::string> DirPath() {
  if (const char* v = Env("ORVESTA_CONFIG_DIR")) return std::string(v);
  auto base = TRY(UserConfigDir());
  return Join(base, "Orvesta");
}

Result<std::string> Dir() {
  auto path = TRY(DirPath());
  const std::string dir = std::move(path);
  struct stat before;
  // Must come before MkdirAll: afterwards a new directory can't be told from an old one.
  bool existed = ::stat(dir.c_str(), &before) == 0;
  TRY(MkdirAll(dir, 0700));
  // Narrowing the home directory or another user's directory to 0700 could lock out others who
  // rely on it.
  if (existed && S_ISDIR(before.st_mode) && (before.st_uid != ::geteuid() || IsHome(before))) return dir;
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoErr("chmod " + dir, errno));
  return dir;
}

std::string AccountsPath(const std::string& dir) { return Join(dir, "accounts.json"); }
std::string DBPath(const std::string& dir) { return Join(dir, "cache.db"); }
std::string LogPath(const std::string& dir) { return Join(Join(dir, "logs"), "orvesta.log"); }

}  // namespace orvesta::config
