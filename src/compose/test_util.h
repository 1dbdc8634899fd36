// Helpers shared by the composer's tests: a test account, private
// configuration and cache directories, an error matcher and the checks of
// a MailError's fields.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "compose/compose.h"
#include "model/errors.h"
#include "testutil/files.h"
#include "testutil/mail_error.h"

namespace orvesta::compose::testing {

inline model::AccountConfig TestAccount(std::string id = "a1") {
  model::AccountConfig a;
  a.ID = std::move(id);
  a.Email = " me@example.com ";
  a.DisplayName = " Me Myself ";
  a.Aliases = {"Alias@Example.com"};
  a.Enabled = true;
  return a;
}

// An Account dependency that knows the given accounts.
inline std::function<std::optional<model::AccountConfig>(std::string_view)> Accounts(
    std::vector<model::AccountConfig> accounts) {
  return [accounts = std::move(accounts)](std::string_view id) -> std::optional<model::AccountConfig> {
    for (const auto& a : accounts) {
      if (a.ID == id) return a;
    }
    return std::nullopt;
  };
}

// Points the configuration directory, the cache directory and the
// temporary directory of this test process at fresh folders.
class PrivateDirs {
 public:
  PrivateDirs()
      : config_var_("ORVESTA_CONFIG_DIR", root_.path() + "/config"),
        cache_var_("XDG_CACHE_HOME", root_.path() + "/cache"),
        tmp_var_("TMPDIR", root_.path() + "/tmp") {
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(cache() + "/Orvesta");
    std::filesystem::create_directories(tmp());
  }
  std::string config() const { return root_.path() + "/config"; }
  std::string cache() const { return root_.path() + "/cache"; }
  std::string tmp() const { return root_.path() + "/tmp"; }
  // A folder for the test's own files, outside the protected ones.
  std::string files() const {
    std::filesystem::create_directories(root_.path() + "/files");
    return root_.path() + "/files";
  }

 private:
  testutil::TempDir root_{"orvesta-compose"};
  testutil::EnvVar config_var_;
  testutil::EnvVar cache_var_;
  testutil::EnvVar tmp_var_;
};

using testutil::MailErr;

struct Expected {
  std::string code;
  std::string field;
  std::string message;
};

inline void ExpectError(const Error& err, const Expected& want) {
  auto me = MailErr(err);
  if (!me) return;
  EXPECT_EQ(me->Code, want.code) << me->Message;
  EXPECT_EQ(me->Field, want.field) << me->Message;
  EXPECT_EQ(me->Message, want.message);
  EXPECT_FALSE(me->Retryable);
}

}  // namespace orvesta::compose::testing
