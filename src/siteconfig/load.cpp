// Loading the site configuration: the candidate files (the environment
// variable, beside the program, the configuration directory) in order,
// else the embedded default; what went wrong on the way is kept as the
// load's notes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::siteconfig {
namespace {

namespace fs = std::filesystem;

// Lexically cleaned: no "." or ".." elements, no doubled or trailing "/".
std::string clean(const fs::path& p) {
  // Purely textual, without looking at the disk or following links: "/etc/a/../b//" becomes
  // "/etc/b". The size check in the loop keeps the root "/" from being emptied.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Absolute against the working directory; the value itself when that fails.
std::string absolute(std::string_view path) {
  fs::path p(path);
  if (p.is_absolute()) return clean(p);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::string(path);
  return clean(cwd / p);
}

// Empty when the link cannot be read, and CandidatesFor then leaves out the place beside the
// program. If only resolving fails, the link's own text is used.
std::string executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe.string() : resolved.string();
}

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> CandidatesFor(std::string_view envValue, std::string_view exePath,
                                       std::string_view configDir) {
  std::vector<std::string> out;
  auto add = [&out](std::string p) {
    // Compares cleaned text, so a file that the environment variable and the program's directory
    // both name is tried once, at its earlier place.
    for (const std::string& have : out) {
      if (have == p) return;
    }
    out.push_back(std::move(p));
  };
  // The environment's file must stay at index 0, because LoadFrom ties its "file not found" note
  // to that position.
  if (!envValue.empty()) out.push_back(absolute(envValue));
  if (!exePath.empty()) add(absolute((fs::path(exePath).parent_path() / kFileName).string()));
  if (!configDir.empty()) add(absolute((fs::path(configDir) / kFileName).string()));
  return out;
}

std::vector<std::string> Candidates(const std::string& configDir) {
  const char* env = std::getenv(kEnvVar);
  return CandidatesFor(env ? env : "", executablePath(), configDir);
}

// Has three outcomes: an empty optional when the file does not exist, an error when it exists but
// cannot be used, and otherwise the configuration.
Result<std::optional<Config>> loadFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent. A path that cannot be searched for lack of permission is an
    // error and is reported.
    if (errno == ENOENT) return std::optional<Config>();
    Error err = ErrnoErr("stat " + path, errno);
    return Fail(Annotate(fmt::format("{}: {}", path, err.Message()), err));
  }
  if (S_ISDIR(st.st_mode)) return Fail(Errf("{}: is a directory", path));
  auto data = ReadRegularFile(path, kMaxConfigBytes);
  if (!data) return Fail(Annotate(fmt::format("{}: {}", path, data.error().Message()), data.error()));
  auto cfg = Parse(*data);
  if (!cfg) return Fail(Annotate(fmt::format("{}: {}", path, cfg.error().Message()), cfg.error()));
  cfg->Source = path;
  // Config::logoPath resolves a relative logo path against this directory.
  cfg->Dir = fs::path(path).parent_path().string();
  if (cfg->Dir.empty()) cfg->Dir = ".";
  return std::optional<Config>(std::move(*cfg));
}

Result<Config> LoadFrom(std::string_view embedded, const std::vector<std::string>& candidates, bool firstFromEnv) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    auto found = loadFile(path);
    if (!found) {
      notes.push_back(found.error().Message());
      // A file that is present but broken ends the search. Later candidates are not tried, and the
      // embedded default is used with the error as its note.
      break;
    }
    if (!found->has_value()) {
      // A missing file is normal for the other places, but one named in the environment was asked
      // for.
      if (i == 0 && firstFromEnv) notes.push_back(fmt::format("{}={}: file not found", kEnvVar, path));
      continue;
    }
    Config cfg = std::move(**found);
    // Notes can accompany a successful load, for instance when the environment's file is missing
    // and the one beside the program is read.
    cfg.LoadError = joinNotes(notes);
    return cfg;
  }
  auto cfg = Parse(embedded);
  // The only way the whole load fails, since trouble with a candidate merely becomes a note.
  if (!cfg) {
    return Fail(Annotate("siteconfig: embedded default: " + cfg.error().Message(), cfg.error()));
  }
  cfg->Source = kSourceEmbedded;
  cfg->Dir.clear();
  cfg->LoadError = joinNotes(notes);
  return cfg;
}

Result<Config> Load(std::string_view embedded, const std::string& configDir) {
  const char* env = std::getenv(kEnvVar);
  // A variable set to nothing counts as unset, just as in CandidatesFor, so the index 0 rule
  // holds.
  bool fromEnv = env && *env;
  return LoadFrom(embedded, Candidates(configDir), fromEnv);
}

}  // namespace orvesta::siteconfig
