/*
 * Decides which local files may be attached, opens them for reading, looks up media types by
 * extension, and creates owner-only folders and files. A path passes checkFile when an attachment
 * is described and again when it is opened; opening then repeats the type and location checks on
 * the descriptor, because the name may lead to another file by then. The reader it returns owns
 * the descriptor and holds the file to the size seen at opening. The media-type table is built
 * once per process, while the protected directories are worked out anew for each check.
 */
#include "compose/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/scope.h"
#include "base/text.h"
#include "compose/compose.h"
#include "config/dir.h"

namespace orvesta::compose {
namespace {

constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kField[] = "attachments";
// The system table is a few hundred kilobytes; a larger file is not read.
constexpr std::streamsize kMaxMimeTypesFile = 4 * 1024 * 1024;

Error invalid(std::string message) { return fieldError(model::CodeInvalidInput, kField, std::move(message)); }

// The message names only the base name, while the full path goes into Cause. The error number is a
// parameter because building the strings could overwrite errno.
Error readError(const std::string& base, int errnum, const std::string& path) {
  auto e = std::make_shared<model::MailError>(model::CodeInvalidInput,
                                              "cannot read " + base + ": " + std::strerror(errnum));
  e->Field = kField;
  e->Cause = ErrnoErr("stat " + path, errnum);
  return Error(std::move(e));
}

// A variable set to the empty string counts as unset, so callers need only a null test.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The user's cache directory: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string userCacheDir() {
  if (const char* xdg = env("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = env("HOME")) return std::string(home) + "/.cache";
  // With neither variable usable there is no cache path to protect, and protectedDirs skips the
  // empty result.
  return "";
}

// A lone "/" is kept, so "/a/b//" gives "/a/b" and "///" gives "/". insideAny depends on this
// form, since it looks for the separator right after the directory's text.
std::string stripSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The resolved path of `path`, or empty when it cannot be resolved.
std::string realPath(const std::string& path) {
  // realpath may write up to PATH_MAX bytes, so the buffer must not be smaller.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Adds the directory as spelled and as resolved, because insideAny compares text only. If
// /home/u/.config is a link to /data/cfg, both are listed and a resolved file under /data/cfg
// still matches. A directory that does not exist yet contributes just its lexical form; duplicates
// do no harm.
void addDir(std::vector<std::string>& out, const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (!ec) out.push_back(stripSlashes(abs.lexically_normal().string()));
  if (std::string real = realPath(dir); !real.empty()) out.push_back(real);
}

// The checks shared by statAttachment and openAttachment: the file's
// metadata (links followed), a regular file, outside the protected
// directories.
Result<struct stat> checkFile(const std::string& path, const std::string& base) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, before the string building below can change errno.
    const int e = errno;
    if (e == ENOENT) return Fail(invalid("file not found: " + base));
    return Fail(readError(base, e, path));
  }
  // Tested ahead of the regular-file check so that folders get their own message.
  if (S_ISDIR(st.st_mode)) return Fail(invalid("folders cannot be attached: " + base));
  if (!S_ISREG(st.st_mode)) return Fail(invalid("not a regular file: " + base));
  // Protection is judged on the resolved path: a link photo.jpg that leads into the configuration
  // directory is refused although its own location is allowed.
  const std::string real = realPath(path);
  if (real.empty()) return Fail(readError(base, errno, path));
  if (insideAny(real, protectedDirs())) return Fail(invalid("this file cannot be attached: " + base));
  return st;
}

// Restarts a read that a signal interrupted. Short counts and the 0 at end of file go back to the
// caller as they are.
ssize_t readRetry(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads an opened file to exactly the size it had when it was opened.
class FileReader final : public mime::AttachmentReader {
 public:
  // Takes ownership of `fd`. The size must come from fstat on this same descriptor, or the growth
  // and shrink checks compare against the wrong file.
  FileReader(int fd, int64_t size, std::string base) : fd_(fd), remaining_(size), base_(std::move(base)) {}
  ~FileReader() override { (void)Close(); }

  // Returns up to `n` bytes, and 0 only at a confirmed end. A 10-byte file read with a 4096-byte
  // buffer gives 10 on the first call; the second call probes for an eleventh byte and gives 0.
  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return Fail(NewErr("read of a closed attachment file"));
    // Answered before anything is read: a zero-length read returns 0, which the code below would
    // take for a file that shrank.
    if (n == 0) return size_t{0};
    if (remaining_ == 0) {
      // At the size seen at opening: anything more means the file grew.
      char probe;
      const ssize_t r = readRetry(fd_, &probe, 1);
      if (r < 0) return Fail(ErrnoErr("read", errno));
      if (r > 0) return Fail(changed());
      return size_t{0};
    }
    // Capping at the bytes still owed keeps appended data out of the result. With 5000 left and a
    // buffer of 4096 it asks for 4096, then for 904.
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    const ssize_t r = readRetry(fd_, buf, want);
    if (r < 0) return Fail(ErrnoErr("read", errno));
    if (r == 0) return Fail(changed());  // shorter than when opened
    remaining_ -= r;
    return static_cast<size_t>(r);
  }

  Status Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared before the close, so a failed close is not tried again on a number that another open
    // may have been given meanwhile. It also makes a second Close, such as the destructor's, a
    // no-op.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(ErrnoErr("close", errno));
    return {};
  }

 private:
  Error changed() const { return invalid("the file changed while it was being attached: " + base_); }

  int fd_;
  // Bytes still owed from the size at opening. Zero does not yet mean the end, as Read probes once
  // more.
  int64_t remaining_;
  std::string base_;
};

// The path of an open descriptor as the kernel knows it; when /proc is not
// there, the resolved `path`, provided it is still the same file.
std::string openedPath(int fd, const std::string& path, const struct stat& st) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink does not terminate the buffer, so the length has to come from its result.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  std::string real = realPath(path);
  struct stat now {};
  // Device and inode together identify a file. If the name now resolves to another one, its path
  // says nothing about the descriptor, and the empty result makes openAttachment refuse.
  if (real.empty() || ::stat(real.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return "";
  }
  return real;
}

// The floor of the media-type table: the common web types.
const std::pair<const char*, const char*> kFloor[] = {
    {".avif", "image/avif"},     {".css", "text/css"},          {".gif", "image/gif"},
    {".htm", "text/html"},       {".html", "text/html"},        {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},      {".js", "text/javascript"},    {".json", "application/json"},
    {".mjs", "text/javascript"}, {".pdf", "application/pdf"},   {".png", "image/png"},
    {".svg", "image/svg+xml"},   {".wasm", "application/wasm"}, {".webp", "image/webp"},
    {".xml", "text/xml"},        {".txt", "text/plain"},        {".csv", "text/csv"},
    {".zip", "application/zip"}, {".ics", "text/calendar"},     {".eml", "message/rfc822"},
};

}  // namespace

// The line "image/jpeg jpeg JPG # photos" sets both ".jpeg" and ".jpg" to "image/jpeg".
void parseMimeTypes(std::string_view text, std::map<std::string, std::string, std::less<>>& table) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties `text`, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> fields = Fields(line);
    // Skips blank lines, types listed without extensions, and lines whose first field has no "/".
    if (fields.size() < 2 || fields[0].find('/') == std::string::npos) continue;
    for (size_t i = 1; i < fields.size(); ++i) table["." + ToLower(fields[i])] = fields[0];
  }
}

const std::map<std::string, std::string, std::less<>>& mediaTypes() {
  // Initialised on the first call, with concurrent first callers waiting for it. Later edits to
  // the system file show only after a restart.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    // The floor goes in first so that entries of the system file overwrite it.
    for (const auto& [ext, type] : kFloor) t[ext] = type;
    std::ifstream in("/etc/mime.types", std::ios::binary);
    if (in) {
      std::string text(static_cast<size_t>(kMaxMimeTypesFile), '\0');
      in.read(text.data(), kMaxMimeTypesFile);
      text.resize(static_cast<size_t>(in.gcount()));
      // The end-of-file flag is set only when the file ends before the requested 4194304 bytes, so
      // a file of exactly that size is left out too.
      if (in.eof()) parseMimeTypes(text, t);  // a file over the cap is not used
    }
    return t;
  }();
  return table;
}

std::string contentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  std::string_view ext = name.substr(dot);
  // The last dot belongs to a directory here: "/x.d/readme" yields ".d/readme", which is no
  // extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return kOctetStream;
  const auto& table = mediaTypes();
  auto it = table.find(ToLower(ext));
  if (it == table.end()) return kOctetStream;
  std::string_view type = it->second;
  // "text/html; charset=utf-8" becomes "text/html". Without a ";" find gives npos and the whole
  // value is kept.
  type = TrimSpace(type.substr(0, type.find(';')));
  if (type.empty()) return kOctetStream;
  return std::string(type);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> protectedDirs() {
  std::vector<std::string> dirs;
  if (auto cfg = config::DirPath()) addDir(dirs, *cfg);
  if (std::string cache = userCacheDir(); !cache.empty()) addDir(dirs, cache + "/Orvesta");
  return dirs;
}

bool insideAny(std::string_view real, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    // An empty entry is a prefix of everything and would match each absolute path.
    if (d.empty()) continue;
    // The root needs its own case, because the character after the "/" of "/etc" is not another
    // "/".
    if (d == "/") return true;
    if (real == d) return true;
    // The separator test keeps siblings apart: "/a/cfg" covers "/a/cfg/key" but not "/a/cfg2/key".
    if (real.size() > d.size() && real.starts_with(d) && real[d.size()] == '/') return true;
  }
  return false;
}

Result<model::ComposeAttachment> statAttachment(std::string_view path) {
  const std::string p(path);
  const std::string base = baseName(p);
  auto st = TRY(checkFile(p, base));
  model::ComposeAttachment a;
  a.Filename = base;
  a.ContentType = contentTypeFor(p);
  a.Size = static_cast<int64_t>(st.st_size);
  a.Path = p;
  return a;
}

Result<std::unique_ptr<mime::AttachmentReader>> openAttachment(const std::string& path) {
  const std::string base = baseName(path);
  TRY(checkFile(path, base));
  // Non-blocking: a FIFO put in the file's place since the check would
  // otherwise block the open until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoErr("open", errno));
  // Closes the descriptor on each early return below, until the reader takes it over.
  auto closer = Defer([fd] { ::close(fd); });
  struct stat st {};
  // Asks the descriptor, not the name, so the type and size belong to the file that will be read.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoErr("fstat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(invalid("not a regular file: " + base));
  // The file actually opened, which a link swapped in since the check may
  // have turned into a protected one.
  const std::string real = openedPath(fd, path, st);
  if (real.empty()) return Fail(invalid("the file changed while it was being attached: " + base));
  if (insideAny(real, protectedDirs())) return Fail(invalid("this file cannot be attached: " + base));
  // The reader's destructor closes the descriptor from here on; an armed guard would close it
  // underneath the reader.
  closer.Dismiss();
  return std::unique_ptr<mime::AttachmentReader>(std::make_unique<FileReader>(fd, st.st_size, base));
}

std::string tempDir() {
  if (const char* t = env("TMPDIR"); t != nullptr && t[0] == '/') return stripSlashes(t);
  return "/tmp";
}

Result<std::string> makePrivateDir(const std::string& parent, std::string_view prefix) {
  Error last;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string dir = parent + "/" + std::string(prefix) + RandomToken(12);
    // mkdir creates the folder or fails in one step, so success proves the name was free. An error
    // other than EEXIST, such as a missing parent, ends the attempts at once.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // never reuse a folder that is already there
      return Fail(ErrnoErr("mkdir " + dir, errno));
    }
    // The umask may have taken bits away; none were added.
    if (::chmod(dir.c_str(), 0700) != 0) return Fail(ErrnoErr("chmod " + dir, errno));
    return dir;
  }
  return Fail(Errf("mkdir in {}: no free name found", parent));
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returns without the unlink below, so a file that already stood at `path` stays untouched.
  if (fd < 0) return Fail(ErrnoErr("create " + path, errno));
  Error err;
  // Sets the exact mode whatever the umask took away at creation.
  if (::fchmod(fd, 0600) != 0) err = ErrnoErr("chmod " + path, errno);
  size_t off = 0;
  // write may accept fewer bytes than offered, hence the offset. Empty data skips the loop and
  // leaves an empty file.
  while (!err && off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = ErrnoErr("write " + path, errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close. An earlier error is kept, as it is
  // nearer the cause.
  if (::close(fd) != 0 && !err) err = ErrnoErr("close " + path, errno);
  // Removing the name is right here because O_EXCL guaranteed that this call created the file.
  if (err) {
    ::unlink(path.c_str());
    return Fail(err);
  }
  return {};
}

}  // namespace orvesta::compose
