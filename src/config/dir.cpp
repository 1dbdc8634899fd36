#include "config/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace orvesta::config {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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

}  // namespace

Status MkdirAll(const std::string& path, unsigned perm) {
  if (path.empty()) return Fail(ErrnoErr("mkdir ", ENOENT));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoErr("mkdir " + path, ENOTDIR));
  }
  // Parent first, without trailing slashes.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(path.substr(0, slash), perm); !st2) return st2;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Lost a race with another creator, or "path/." style endings.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoErr("mkdir " + path, err));
  }
  return {};
}

Result<std::string> DirPath() {
  if (const char* v = Env("ORVESTA_CONFIG_DIR")) return std::string(v);
  auto base = UserConfigDir();
  if (!base) return Fail(base.error());
  return Join(*base, "Orvesta");
}

Result<std::string> Dir() {
  auto path = DirPath();
  if (!path) return Fail(path.error());
  const std::string dir = std::move(*path);
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoErr("chmod " + dir, errno));
  return dir;
}

std::string AccountsPath(const std::string& dir) { return Join(dir, "accounts.json"); }
std::string DBPath(const std::string& dir) { return Join(dir, "cache.db"); }
std::string LogPath(const std::string& dir) { return Join(Join(dir, "logs"), "orvesta.log"); }

}  // namespace orvesta::config
