#include "secrets/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "config/atomic_write.h"

namespace orvesta::secrets {
namespace {

constexpr unsigned kFilePerm = 0600;

// Both files are small: the key is 32 bytes, the entries a few per account.
constexpr size_t kMaxFileBytes = 16 << 20;

enum class ReadOutcome { Ok, Missing, Failed };

// Reads a whole regular file. Missing files are told apart from other
// failures; the error does not name the path.
ReadOutcome readWhole(const std::string& path, std::string& out, Error& err) {
  auto data = ReadRegularFile(path, kMaxFileBytes);
  if (!data) {
    if (IsNotExist(data.error())) return ReadOutcome::Missing;
    err = data.error();
    return ReadOutcome::Failed;
  }
  out = std::move(*data);
  return ReadOutcome::Ok;
}

}  // namespace

fileStore::fileStore(const std::string& dir)
    : encPath_(dir + "/secrets.enc"), keyPath_(dir + "/secrets.key") {}

bool fileStore::Exists() const {
  struct stat st;
  return ::stat(encPath_.c_str(), &st) == 0;
}

Result<fileStore::Entries> fileStore::read() const {
  std::string data;
  Error err;
  switch (readWhole(encPath_, data, err)) {
    case ReadOutcome::Missing:
      return Entries{};
    case ReadOutcome::Failed:
      return Fail(Annotate(fmt::format("secrets: read {}: {}", encPath_, err.Message()), err));
    case ReadOutcome::Ok:
      break;
  }
  if (data.empty()) return Entries{};
  auto parseErr = [&](std::string why) {
    return Fail(Errf("secrets: parse {}: {}", encPath_, why));
  };
  nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded()) return parseErr("invalid JSON");
  if (!doc.is_object()) return parseErr("not a JSON object");
  Entries entries;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) return parseErr(fmt::format("entry {} is not a text", Quote(it.key())));
    entries.emplace(it.key(), it.value().get<std::string>());
  }
  return entries;
}

Status fileStore::write(const Entries& entries) const {
  // nlohmann::json keeps object members sorted by name.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, text] : entries) doc[name] = text;
  std::string data = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  data += '\n';
  if (auto st = config::writeFileAtomic(encPath_, data, kFilePerm); !st) {
    return Fail(Annotate(fmt::format("secrets: write {}: {}", encPath_, st.error().Message()), st.error()));
  }
  return {};
}

Result<Aead> fileStore::aead(bool create) const {
  std::string key;
  Error err;
  switch (readWhole(keyPath_, key, err)) {
    case ReadOutcome::Missing: {
      if (!create) return Fail(Errf("secrets: key file {} is missing", keyPath_));
      key = RandomBytes(Aead::kKeySize);
      if (auto st = config::writeFileAtomic(keyPath_, key, kFilePerm); !st) {
        return Fail(Annotate(fmt::format("secrets: write {}: {}", keyPath_, st.error().Message()), st.error()));
      }
      break;
    }
    case ReadOutcome::Failed:
      return Fail(Annotate(fmt::format("secrets: read {}: {}", keyPath_, err.Message()), err));
    case ReadOutcome::Ok:
      break;
  }
  if (key.size() != Aead::kKeySize) {
    return Fail(Errf("secrets: key file {} has {} bytes, want {}", keyPath_, key.size(), Aead::kKeySize));
  }
  return Aead::New(key);
}

Result<std::optional<std::string>> fileStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto entries = TRY(read());
  auto it = entries.find(name);
  if (it == entries.end()) return std::optional<std::string>();
  auto cipher = TRY(aead(false));
  std::optional<std::string> raw = Base64Decode(it->second);
  if (!raw) return Fail(Errf("secrets: corrupt entry {}: invalid base64 text", Quote(name)));
  if (raw->size() < Aead::kNonceSize) return Fail(Errf("secrets: corrupt entry {}: too short", Quote(name)));
  std::string_view all(*raw);
  auto plain = cipher.Open(all.substr(0, Aead::kNonceSize), all.substr(Aead::kNonceSize), name);
  if (!plain) {
    return Fail(Annotate(fmt::format("secrets: cannot decrypt entry {}: {}", Quote(name), plain.error().Message()),
                         plain.error()));
  }
  return std::optional<std::string>(std::move(*plain));
}

Status fileStore::Put(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  auto entries = TRY(read());
  auto cipher = TRY(aead(true));
  std::string nonce = RandomBytes(Aead::kNonceSize);
  auto sealed = TRY(cipher.Seal(nonce, value, name));
  Entries next = std::move(entries);
  next.insert_or_assign(std::string(name), Base64Encode(nonce + sealed));
  return write(next);
}

Status fileStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  auto entries = TRY(read());
  auto it = entries.find(name);
  if (it == entries.end()) return {};
  entries.erase(it);
  if (!entries.empty()) return write(entries);
  if (::unlink(encPath_.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoErr("remove " + encPath_, errno));
  return {};
}

}  // namespace orvesta::secrets
