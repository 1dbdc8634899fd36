// Helpers shared by the credential-store tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "secrets/keyring.h"
#include "testutil/files.h"

namespace orvesta::secrets::testing {

using testutil::Exists;
using testutil::Mode;
using testutil::ReadFile;
using testutil::WriteFile;

// A fresh directory under the system temporary directory, removed at the end.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("orvesta-secrets") {}
};

// An in-memory keychain whose operations can be made to fail.
class FakeKeyring final : public Keyring {
 public:
  bool failSet = false;
  bool failGet = false;
  bool failDelete = false;
  Error failGetWith;                   // when set, reads fail with this error
  std::set<std::string> failSetUsers;  // writes of these user names fail
  std::map<std::string, std::string> entries;  // "service|user" -> secret
  int sets = 0;

  static std::string Key(const std::string& service, const std::string& user) { return service + "|" + user; }

  Status Set(const std::string& service, const std::string& user, std::string_view secret) override {
    ++sets;
    if (secret.size() > kMaxSecretBytes) return Fail(ErrKeyringTooBig());
    if (failSet || failSetUsers.count(user)) return Fail(NewErr("keychain locked"));
    entries[Key(service, user)] = std::string(secret);
    return {};
  }
  Result<std::string> Get(const std::string& service, const std::string& user) override {
    if (failGetWith) return Fail(failGetWith);
    if (failGet) return Fail(NewErr("keychain locked"));
    auto it = entries.find(Key(service, user));
    if (it == entries.end()) return Fail(ErrKeyringNotFound());
    return it->second;
  }
  Status Delete(const std::string& service, const std::string& user) override {
    if (failDelete) return Fail(NewErr("keychain locked"));
    if (entries.erase(Key(service, user)) == 0) return Fail(ErrKeyringNotFound());
    return {};
  }
  bool Has(const std::string& user) const { return entries.count(Key(kServiceName, user)) != 0; }
};

}  // namespace orvesta::secrets::testing
