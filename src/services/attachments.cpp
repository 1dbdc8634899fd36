/*
 * Turns mail attachments into files on disk and hands files and links to the desktop. Names first
 * pass through safeFilename. Opening then refuses names and bytes that mark a program, writes the
 * data into a fresh sub-folder of a private root and gives the path to the shell; saving writes a
 * temporary file beside the chosen one and renames it into place. Work inside the root goes
 * through directory descriptors, so a check and the steps after it concern the same directory. One
 * mutex guards the root finder and the list of sub-folders that removeRunTemp later empties.
 */
#include "services/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/scope.h"
#include "base/text.h"
#include "compose/files.h"
#include "model/errors.h"
#include "sanitize/url.h"
#include "services/runtime.h"
#include "store/store.h"

namespace orvesta::services {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so the result lives only as long as that text does.
std::string_view trimWith(std::string_view s, bool (*drop)(char)) {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}
bool dotOrSpace(char c) { return c == '.' || c == ' '; }

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  // The high bits of the first byte give the length, and its low bits start the code point. For
  // example 0xC3 0xA9 gives n = 2 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses code points written in more bytes than they need, surrogates, and values above
  // 0x10FFFF. For example 0xC0 0xAF decodes to 0x2F, a "/" in two bytes, and is refused because it
  // is below 0x80.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The extension of a name: from its last dot, when no "/" or "\" follows.
std::string_view extensionOf(std::string_view name) {
  // The index is tested before it is decremented, so an empty name ends the loop at once.
  // "a.tar.gz" gives ".gz", "a." gives "." and "a.b/c" gives nothing.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

// The set is built once, on first use. Its entries are in lower case and start with a dot, because
// extensionOf keeps the dot and isExecutableName lowers the case before the lookup.
const std::set<std::string, std::less<>>& executableExtensions() {
  static const std::set<std::string, std::less<>> set = [] {
    const char* list[] = {
        // Windows programs and libraries
        "exe", "com", "bat", "cmd", "scr", "pif", "msi", "msp", "mst", "msc", "cpl", "dll", "sys", "ocx", "drv",
        // scripts and script hosts
        "hta", "js", "jse", "vbs", "vbe", "vb", "vba", "wsf", "wsh", "ws", "wsc", "sct", "ps1", "ps1xml", "ps2",
        "ps2xml", "psc1", "psc2", "psm1", "psd1", "psrc", "pssc",
        // shortcuts, registry, help, packages
        "lnk", "url", "scf", "inf", "reg", "chm", "hlp", "jar", "jnlp", "application", "appref-ms", "gadget", "xbap",
        "xll",
        // Windows app packages and shell files
        "appx", "appxbundle", "msix", "msixbundle", "diagcab", "library-ms", "settingcontent-ms", "search-ms",
        "searchconnector-ms",
        // disk images
        "iso", "img", "vhd", "vhdx",
        // macOS programs and scripts
        "app", "command", "tool", "terminal", "pkg", "mpkg", "dmg", "workflow", "action", "scpt", "scptd",
        "applescript", "osax",
        // macOS locations and plug-ins
        "inetloc", "fileloc", "webloc", "dylib", "kext", "prefpane", "saver", "widget", "definition",
        // Unix shells, scripts and packages
        "sh", "bash", "zsh", "csh", "ksh", "fish", "py", "pyw", "pl", "rb", "php", "desktop", "appimage", "run",
        "bin", "deb", "rpm", "snap", "flatpakref"};
    std::set<std::string, std::less<>> s;
    for (const char* e : list) s.insert(std::string(".") + e);
    return s;
  }();
  return set;
}

// Media types that the desktop runs or installs rather than shows.
bool launchableType(std::string_view type) {
  // Keep new entries in lower case: only the argument is lowered, so an entry with a capital would
  // never match.
  static const std::set<std::string, std::less<>> types = {
      "application/x-executable",      "application/x-pie-executable",
      "application/x-sharedlib",       "application/x-elf",
      "application/x-shellscript",     "text/x-shellscript",
      "application/x-sh",              "text/x-sh",
      "application/x-csh",             "application/x-desktop",
      "application/x-msdownload",      "application/x-msdos-program",
      "application/x-ms-dos-executable", "application/vnd.microsoft.portable-executable",
      "application/x-dosexec",         "application/x-msi",
      "application/x-perl",            "text/x-perl",
      "application/x-python",          "text/x-python",
      "text/x-python3",                "application/x-python-code",
      "application/x-ruby",            "text/x-ruby",
      "application/x-php",             "text/x-php",
      "application/java-archive",      "application/x-java-archive",
      "application/x-java-jnlp-file",  "application/x-appimage",
      "application/vnd.appimage",      "application/x-deb",
      "application/vnd.debian.binary-package", "application/x-rpm",
      "application/x-redhat-package-manager", "application/vnd.flatpak.ref",
      "application/vnd.flatpak",       "application/vnd.snap",
      "application/x-iso9660-image",   "application/x-ms-shortcut",
      "application/x-mswinurl",        "application/hta",
      "application/javascript",        "text/javascript",
      "application/x-javascript"};
  return types.contains(ToLower(type));
}

// The type the first bytes show, for the kinds the desktop would run.
std::string sniffLaunchable(std::string_view data) {
  // The literal is split because "E" is a hex digit: joined, it would be read as part of the \x7f
  // escape. The types returned in this function must also be in launchableType's set, since
  // isLaunchable looks them up there.
  if (data.starts_with("\x7f" "ELF")) return "application/x-executable";
  if (data.starts_with("MZ")) return "application/x-msdownload";
  if (data.starts_with("#!")) return "application/x-shellscript";
  // A desktop entry: "[Desktop Entry]" after blank lines and comments
  // (a UTF-8 byte-order mark allowed).
  std::string_view s = data.substr(0, 64 * 1024);
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty()) {
    size_t eol = s.find('\n');
    // Without a line break `eol` is npos, and substr then takes the whole rest, so an unfinished
    // last line is still looked at.
    std::string_view line = TrimSpace(s.substr(0, eol));
    if (!line.empty() && line.front() != '#') {
      if (line.starts_with("[Desktop Entry]")) return "application/x-desktop";
      // The first line that is neither blank nor a comment decides; a group header further down
      // does not count.
      break;
    }
    if (eol == std::string_view::npos) break;
    s.remove_prefix(eol + 1);
  }
  return {};
}

// ---- The temporary root ----

std::mutex& rootMu() {
  // A local static is constructed on first use, so callers do not depend on the order in which
  // globals are initialised. This mutex guards both rootFinder() and runList().
  static std::mutex m;
  return m;
}
std::function<std::string()>& rootFinder() {
  static std::function<std::string()> f;
  return f;
}
// One sub-folder made by writeTemp. The root is kept with it because the finder may be replaced
// before the clean-up, which must still look under the old root.
struct RunTemp {
  std::string root;
  std::string sub;
};
// Hold rootMu() while using the returned reference.
std::vector<RunTemp>& runList() {
  static std::vector<RunTemp> v;
  return v;
}

// Owns one file descriptor and closes it on destruction; -1 means that it holds none. Declaring
// the move operations removes the copy operations, so two objects cannot close the same
// descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test, a move onto itself would close the descriptor and then keep its stale
    // number.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error notPrivate(const std::string& path) {
  return NewErr("attachment temp folder is not a private directory: " + path);
}

// Opens the root without following a link at its last element and checks
// it: a directory owned by this user; with `fix`, its mode becomes 0700.
Result<Fd> openRoot(const std::string& path, bool fix) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Saved at once, because building the error text below may change errno.
    const int e = errno;
    // A link as the last element, or something that is not a directory, is reported as "not
    // private"; other failures, such as a missing root, keep their system error.
    if (e == ELOOP || e == ENOTDIR) return Fail(notPrivate(path));
    return Fail(ErrnoErr("open " + path, e));
  }
  struct stat st {};
  // Looks at the open descriptor and not at the path, so the answer holds for the directory the
  // caller will use even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoErr("stat " + path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Fail(notPrivate(path));
  // The mask 07777 takes in the set-id and sticky bits, so 02700 is reset to 0700 just as 0755 is.
  if (fix && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return Fail(ErrnoErr("chmod " + path, errno));
  }
  return fd;
}

// Removes `name` in the directory `dir`: a folder with everything in it, a
// link as the link itself. Errors are ignored.
void removeAt(int dir, const char* name, int depth = 0) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  // Bounds the recursion and the number of descriptors open at once. A folder at depth 32 is not
  // emptied, so the removal below succeeds only if it is already empty, and otherwise its parents
  // stay too.
  if (depth < 32) {
    int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      // On success the stream owns `sub`, and closedir closes it; only the failure branch closes
      // it directly.
      if (DIR* d = ::fdopendir(sub)) {
        // The names are collected before anything is deleted, since removing entries while readdir
        // walks the folder may affect what it returns.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
          std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(n);
        }
        for (const auto& n : names) removeAt(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);  // closes sub
      } else {
        ::close(sub);
      }
    }
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// One write may take only part of the data, so the loop drops what was written and goes on: of 10
// bytes with 4 taken, the next call gets 6. A call interrupted by a signal is repeated.
Status writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoErr("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Marks a written file with where it came from (the freedesktop
// user.xdg.origin.email.* attributes): the message's sender, subject and
// Message-ID. Best effort: the first failure is returned for the log.
Status tagOrigin(int fd, const model::PartRef* ref) {
  // Having no reference or no store counts as success, not as an error: there is simply nothing to
  // tag with.
  if (ref == nullptr) return {};
  auto r = runtime();
  if (!r || !r->Store) return {};
  auto sum = TRY(r->Store->Summary(Context(), ref->Ref()));
  std::string from = sum.From.Addr;
  if (!sum.From.Name.empty()) from = sum.From.Name + " <" + from + ">";
  const std::pair<const char*, std::string> attrs[] = {
      {"user.xdg.origin.email.from", from},
      {"user.xdg.origin.email.subject", sum.Subject},
      {"user.xdg.origin.email.message-id", sum.MessageID},
  };
  for (const auto& [key, value] : attrs) {
    // An empty value leaves its attribute out. A failure part of the way leaves the attributes
    // already set in place.
    if (value.empty()) continue;
    if (::fsetxattr(fd, key, value.data(), value.size(), 0) != 0) return Fail(ErrnoErr("setxattr", errno));
  }
  return {};
}

Error mailErr(const char* code, std::string message, const std::string& accountID, std::string field = {}) {
  Error e = field.empty() ? model::NewError(code, std::move(message)) : model::Invalid(std::move(field), std::move(message));
  // The fields are set through `me` on the error that is returned. The code is set again because
  // the branch with a field builds the error without being given `code`.
  auto me = model::AsMailError(e);
  me->Code = code;
  me->Retryable = model::RetryableCode(code);
  me->AccountID = accountID;
  return e;
}

}  // namespace

// ---- Names ----

std::string safeFilename(std::string_view name, std::string_view mediaType) {
  std::string_view in = trimWith(name, isSpace);
  std::string out;
  out.reserve(in.size());
  bool inBad = false;
  for (size_t i = 0; i < in.size();) {
    size_t n = utf8Len(in, i);
    // A run of invalid bytes becomes a single "_": "a", 0xFF, 0xFE, "b" gives "a_b". The scan
    // moves on by one byte at a time, so a valid character after the run is kept.
    if (n == 0) {
      if (!inBad) out.push_back('_');
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    const char c = in[i];
    if (n == 1) {
      const auto b = static_cast<unsigned char>(c);
      // Controls are dropped and leave no "_" behind, so a line break inside a name just
      // disappears.
      if (b < 32 || b == 127) {
        ++i;
        continue;
      }
      switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
          out.push_back('_');
          break;
        default:
          out.push_back(c);
      }
    } else {
      out.append(in.substr(i, n));
    }
    i += n;
  }
  // Trimming comes after the replacements, because dropped controls can bring dots or spaces to
  // the ends. ".profile" becomes "profile", and ".." becomes empty and gets the fallback name.
  out = std::string(trimWith(out, dotOrSpace));
  if (out.empty()) return "attachment" + firstExtensionFor(mediaType);

  if (out.size() > 200) {
    std::string_view ext = extensionOf(out);
    // An extension longer than 20 bytes, its dot included, is treated as ordinary text and may be
    // cut away.
    if (ext.size() > 20) ext = {};
    std::string extS(ext);
    std::string_view rest(out);
    rest.remove_suffix(ext.size());
    // The extension's bytes are set aside first. For a 250-byte name ending in ".pdf", rest has
    // 246 bytes and cut is 200 - 4 = 196, so the result has 200 bytes or slightly fewer after the
    // steps below.
    size_t cut = std::min(rest.size(), 200 - extS.size());
    // Back to the start of a UTF-8 character.
    while (cut > 0 && cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
    std::string_view head = rest.substr(0, cut);
    while (!head.empty() && dotOrSpace(head.back())) head.remove_suffix(1);
    out = std::string(head) + extS;
  }
  // Comes last, because trimming and cutting can leave a reserved name that was not there before.
  // "con.txt" becomes "_con.txt".
  if (isReservedDeviceName(out)) out = "_" + out;
  return out;
}

bool isReservedDeviceName(std::string_view name) {
  // The stem ends at the first dot, not the last, so "COM1 .tar.gz" gives "COM1 " and, with the
  // space removed and the case lowered, "com1". For "com10" the tail is "10", which is not
  // reserved.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string s = ToLower(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  if (!(s.starts_with("com") || s.starts_with("lpt"))) return false;
  std::string_view tail = std::string_view(s).substr(3);
  if (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') return true;
  // The superscript digits take two bytes each in UTF-8, so the one-byte test above cannot match
  // them.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

bool isExecutableName(std::string_view name) {
  // Trailing dots and spaces would hide the real extension: "run.EXE. " is cut to "run.EXE" and
  // then matches ".exe".
  std::string_view n = name;
  while (!n.empty() && dotOrSpace(n.back())) n.remove_suffix(1);
  std::string_view ext = extensionOf(n);
  if (ext.empty()) return false;
  return executableExtensions().contains(ToLower(ext));
}

std::string firstExtensionFor(std::string_view mediaType) {
  const std::string want = ToLower(TrimSpace(mediaType));
  if (want.empty()) return {};
  for (const auto& [ext, type] : compose::mediaTypes()) {
    if (type == want) return ext;  // the table is sorted by extension
  }
  return {};
}

// Either sign is enough. A file named "notes.txt" whose data starts with "#!" is launchable
// whatever type its name suggests, and a script extension counts even when the data is empty.
bool isLaunchable(std::string_view name, std::string_view data) {
  if (!extensionOf(name).empty() && launchableType(compose::contentTypeFor(name))) return true;
  std::string sniffed = sniffLaunchable(data);
  return !sniffed.empty() && launchableType(sniffed);
}

// ---- The temporary root ----

std::string defaultTempRoot() {
  std::string cache;
  // A relative value is ignored, as the root would otherwise depend on the current directory.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    cache = x;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      // The strings in `pw` point into `buf`, so the home folder is copied out before both leave
      // scope.
      if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/') {
        home = found->pw_dir;
      }
    }
    if (!home.empty()) cache = home + "/.cache";
  }
  if (!cache.empty()) return cache + "/Orvesta/attachments";
  // The user id keeps the folders of different users apart in a shared temporary directory.
  return compose::tempDir() + "/Orvesta-attachments-" + std::to_string(::getuid());
}

void setTempRootFinder(std::function<std::string()> finder) {
  std::lock_guard lk(rootMu());
  rootFinder() = std::move(finder);
}

std::string tempRoot() {
  std::function<std::string()> f;
  {
    std::lock_guard lk(rootMu());
    // The finder is copied under the lock and called after its release, so a slow finder blocks
    // nobody and one that calls back into these functions does not deadlock.
    f = rootFinder();
  }
  return f ? f() : defaultTempRoot();
}

Result<std::string> ensureTempRoot() {
  const std::string root = tempRoot();
  const size_t slash = root.rfind('/');
  // Parents are made only when there are some: a root directly under "/" or a bare name skips this
  // step.
  if (slash != std::string::npos && slash > 0) {
    TRY(MkdirAll(root.substr(0, slash), 0700));
  }
  // Made here, the root is ours alone from the start; found, it is checked.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoErr("mkdir " + root, errno));
  // Runs for a new root as well as an existing one, since EEXIST was let through above. The
  // descriptor is not kept; writeTemp opens its own.
  TRY(openRoot(root, true));
  return root;
}

// `name` must be a single path element, as it is joined to the sub-folder unchanged;
// openAttachment passes the result of safeFilename, which has no slashes. The file stays after the
// call, so that the program opening it can still read it, until removeRunTemp or a sweep removes
// it.
Result<std::string> writeTemp(std::string_view name, std::string_view data, const model::PartRef* origin) {
  auto root = ensureTempRoot();
  if (!root) return Fail(root.error());
  auto rootFd = TRY(openRoot(*root, false));
  std::string sub;
  for (int attempt = 0;; ++attempt) {
    sub = "open-" + RandomToken(8);
    if (::mkdirat(rootFd.get(), sub.c_str(), 0700) == 0) break;
    // Only a name collision is tried again: attempts count from 0, so the tenth collision gives
    // up. Any other error ends the loop at once.
    if (errno != EEXIST || attempt > 8) return Fail(ErrnoErr("mkdir " + *root + "/" + sub, errno));
  }
  {
    // Recorded before the file is created, so removeRunTemp also finds the folder when a later
    // step fails.
    std::lock_guard lk(rootMu());
    runList().push_back({*root, sub});
  }
  Fd subFd(::openat(rootFd.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (subFd.get() < 0) return Fail(ErrnoErr("open " + sub, errno));
  const std::string file(name);
  // O_EXCL makes the call fail if the name already exists, so nothing is overwritten or written
  // through a link.
  Fd out(::openat(subFd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(ErrnoErr("create " + file, errno));
  if (auto st = writeAllFd(out.get(), data); !st) {
    ::unlinkat(subFd.get(), file.c_str(), 0);
    return Fail(st.error());
  }
  if (::fchmod(out.get(), 0600) != 0) return Fail(ErrnoErr("chmod " + file, errno));
  // A failed tag is only logged; many file systems have no extended attributes, and the file is
  // usable without them.
  if (auto tag = tagOrigin(out.get(), origin); !tag) {
    logger()->Debug("services: could not tag attachment as downloaded", {A("err", tag.error())});
  }
  return *root + "/" + sub + "/" + file;
}

void sweepTempAttachments(std::chrono::seconds age) {
  const std::string root = tempRoot();
  auto fd = openRoot(root, false);
  if (!fd) return;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
  // duplicate while `fd` stays open for the checks and removals.
  int dup = ::dup(fd->get());
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  std::vector<std::string> old;
  // An entry exactly `age` old is removed: with the clock at 1000000 and an age of 3600 the limit
  // is 996400, so 996400 goes and 996401 stays.
  const time_t limit = ::time(nullptr) - static_cast<time_t>(age.count());
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_mtime <= limit) old.emplace_back(n);
  }
  ::closedir(d);
  // Deletion waits until the folder has been read to its end, so it does not disturb the walk.
  for (const auto& n : old) removeAt(fd->get(), n.c_str());
}

void removeRunTemp() {
  std::vector<RunTemp> list;
  {
    std::lock_guard lk(rootMu());
    // Swapping empties the shared list and lets the slow deletion run without the lock. A second
    // call finds nothing to do, and a folder that could not be removed is not tried again by this
    // function.
    list.swap(runList());
  }
  for (const auto& t : list) {
    auto fd = openRoot(t.root, false);
    if (!fd) continue;
    removeAt(fd->get(), t.sub.c_str());
  }
}

// ---- Save and open ----

Result<std::string> saveAttachment(const Context& ctx, const model::PartRef& ref, const mime::DecodedPart& part) {
  auto s = shell();
  if (!s) return Fail(notWired());
  const std::string suggested = safeFilename(part.Filename, part.ContentType);
  auto chosen = s->SaveFileDialog(ctx, SaveDialogOptions{.title = "Save Attachment", .suggestedName = suggested,
                                                         .canCreateFolders = true});
  if (!chosen) {
    // Cancelling is a normal outcome, reported as an empty path and not as an error.
    if (chosen.error().Is(DialogCancelled())) return std::string();
    return Fail(toMailError(chosen.error(), ref.AccountID));
  }
  const std::string path = *chosen;
  if (path.empty()) return std::string();

  auto failed = [&](const Error& cause) {
    return Fail(mailErr(model::CodeInternal, "could not save the attachment: " + cause.Message(), ref.AccountID));
  };
  // The bytes go to a new file beside the chosen one, which replaces it
  // only once they are all written: a failed save leaves an existing file
  // as it was.
  const size_t slash = path.rfind('/');
  // "a.pdf" gives ".", "/a.pdf" gives "/" and "/x/a.pdf" gives "/x". The temporary file must be in
  // this same directory, because a rename cannot cross file systems.
  const std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return failed(ErrnoErr("open " + dir, errno));
  std::string tmp;
  Fd out;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The base is cut to 100 bytes to leave room for the added parts within the limit on file name
    // length.
    tmp = "." + base.substr(0, 100) + "." + RandomToken(6) + ".part";
    out = Fd(::openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // `out` holds -1 until an open succeeds, so the assignment above closes nothing and errno
    // still comes from openat.
    if (out.get() >= 0 || errno != EEXIST) break;
  }
  if (out.get() < 0) return failed(ErrnoErr("create " + dir + "/" + tmp, errno));
  bool keep = false;
  // Declared after dirFd and tmp, so it runs before they are destroyed. Each return between here
  // and the rename removes the partial file this way.
  auto cleanup = Defer([&] {
    if (!keep) ::unlinkat(dirFd.get(), tmp.c_str(), 0);
  });
  if (auto st = writeAllFd(out.get(), part.Data); !st) return failed(st.error());
  // The mode given to openat is narrowed by the umask; this sets exactly 0644.
  if (::fchmod(out.get(), 0644) != 0) return failed(ErrnoErr("chmod", errno));
  // Data goes to disk before the rename, so that a crash does not leave the chosen name on a file
  // whose contents were not yet stored.
  if (::fsync(out.get()) != 0) return failed(ErrnoErr("fsync", errno));
  if (auto tag = tagOrigin(out.get(), &ref); !tag) {
    logger()->Debug("services: could not tag saved attachment as downloaded", {A("err", tag.error())});
  }
  // The last point at which a cancelled save can stop with the existing file unchanged.
  if (ctx.Err()) return Fail(toMailError(ctx.Err(), ref.AccountID));
  if (::renameat(dirFd.get(), tmp.c_str(), dirFd.get(), base.c_str()) != 0) {
    return failed(ErrnoErr("rename", errno));
  }
  // The temporary name no longer exists after the rename, so the clean-up has nothing to remove.
  keep = true;
  return path;
}

Status openAttachment(const Context&, const model::PartRef& ref, const mime::DecodedPart& part) {
  const std::string name = safeFilename(part.Filename, part.ContentType);
  // Checked before anything is written, so a refused attachment leaves no file behind. The test
  // uses the cleaned name, the same one that would be used on disk.
  if (isExecutableName(name) || isLaunchable(name, part.Data)) {
    return Fail(mailErr(model::CodeInvalidInput,
                        "\"" + name +
                            "\" can run programs on this computer, so it was not opened. Use Save\u2026 to keep a "
                            "copy if you trust the sender.",
                        ref.AccountID, "attachment"));
  }
  auto path = writeTemp(name, part.Data, &ref);
  if (!path) {
    return Fail(mailErr(model::CodeInternal, "could not write the attachment: " + path.error().Message(),
                        ref.AccountID));
  }
  auto s = shell();
  if (!s) return Fail(notWired());
  if (auto st = s->OpenPath(*path); !st) return Fail(toMailError(st.error(), ref.AccountID));
  return {};
}

// ---- Links ----

namespace {

// The scheme of a link as a URL parser reads it, in lower case: leading and
// trailing controls and spaces stripped, tabs and line breaks ignored, a
// letter then letters, digits, "+", "-" or "." up to the first ":". None
// when the link does not start with one.
std::optional<std::string> linkScheme(std::string_view link) {
  auto ignorable = [](unsigned char c) { return c <= 0x20; };
  while (!link.empty() && ignorable(link.front())) link.remove_prefix(1);
  std::string scheme;
  for (unsigned char c : link) {
    // Skipped wherever they occur, so a scheme split by a line break is still read whole: "FI", a
    // line break, then "LE:x" gives "file".
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme.empty() ? std::nullopt : std::optional<std::string>(scheme);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter, so "1a:b" has no scheme, while "a1:b" gives "a1". A
    // space or slash before the colon also ends the search.
    if (!alpha && (scheme.empty() || !more)) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> checkExternalURL(std::string_view link) {
  auto bad = [](const char* msg) { return Fail(model::Invalid("url", msg)); };
  std::string_view t = TrimSpace(link);
  if (t.empty()) return bad("empty link");
  auto u = sanitize::ParseURL(t);
  if (!u) {
    // Only http(s) and mailto links are opened, so a link of another
    // scheme is refused for its scheme even where the parser takes none
    // (file:); a malformed http(s) or mailto link is invalid. Without a
    // scheme it is no link the desktop should be handed.
    auto scheme = linkScheme(t);
    // "example" has no colon and is an unsupported type; "1:x" has one but no valid scheme before
    // it, so it is an invalid link.
    if (!scheme) return bad(t.find(':') == std::string_view::npos ? "unsupported link type" : "invalid link");
    if (*scheme == "http" || *scheme == "https" || *scheme == "mailto") return bad("invalid link");
    return bad("unsupported link type");
  }
  const std::string scheme = ToLower(u->scheme);
  if (scheme == "http" || scheme == "https") {
    // The host may be absent or present but empty, and both are refused. A mailto link has no host
    // and skips this test.
    if (!u->host || u->host->empty()) return bad("invalid link");
  } else if (scheme != "mailto") {
    return bad("unsupported link type");
  }
  return u->Serialize();
}

// Does no checking of its own: callers pass the result of checkExternalURL.
Status openExternalURL(const std::string& link) {
  auto s = shell();
  if (!s) return Fail(notWired());
  if (auto st = s->OpenURI(link); !st) {
    auto e = model::NewError(model::CodeInternal, "could not open the link");
    // The shell's error is attached as the cause, while the message stays the fixed text above.
    model::AsMailError(e)->Cause = st.error();
    return Fail(e);
  }
  return {};
}

}  // namespace orvesta::services
