// The start page's first screen: each account's inbox and its newest cached
// rows, read from the cache as it is at that moment.
#include <gtest/gtest.h>

#include "config/accounts.h"
#include "config/dir.h"
#include "services/runtime.h"
#include "services/services.h"
#include "store/store.h"
#include "testutil/files.h"

namespace orvesta::services {
namespace {

// Both servers are on the loopback address, so the accounts lead to no outside host.
model::AccountConfig AccountNamed(const std::string& id, bool enabled) {
  model::AccountConfig a;
  a.ID = id;
  a.Name = id;
  a.Email = id + "@example.com";
  a.IMAP = {"127.0.0.1", 9, model::Security("none"), a.Email};
  a.SMTP = {"127.0.0.1", 9, model::Security("none"), a.Email};
  a.Enabled = enabled;
  a.CreatedAt = 1700000000000;
  return a;
}

// The date grows by 60000 ms per UID, so a higher UID is a newer message: UID 30 is dated 29
// minutes after UID 1.
store::SummaryRow Row(uint32_t uid, std::string subject) {
  store::SummaryRow r;
  r.UID = uid;
  r.MessageID = "<m" + std::to_string(uid) + "@example.com>";
  r.Subject = std::move(subject);
  r.From = {"Sender", "sender@example.com"};
  r.InternalDate = 1700000000000 + int64_t{uid} * 60000;
  return r;
}

TEST(FirstScreen, EachAccountsInboxWithItsNewestRowsAsTheCacheHoldsThemNow) {
  // Must come before Wire: without an engine the answer is an empty string, not an empty JSON
  // object.
  EXPECT_EQ(FirstScreen(Context::Background()), "") << "not wired";
  testutil::TempDir dir("orvesta-first-screen");
  auto cfg = config::Load(dir.path());
  ASSERT_TRUE(cfg);
  // "a" has an inbox of 30 messages, "b" (disabled) no inbox at all.
  ASSERT_TRUE((*cfg)->Upsert(AccountNamed("a", true)));
  ASSERT_TRUE((*cfg)->Upsert(AccountNamed("b", false)));
  Context bg;
  int64_t inbox = 0;
  {
    // The cache is filled through a store of its own, which is closed before Wire sets up the
    // runtime on the same directory.
    auto s = store::Store::Open(config::DBPath(dir.path()));
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE((*s)->UpsertFolders(bg, "a", {{"INBOX", "/", model::RoleInbox, true, ""}, {"Archive", "/", model::RoleArchive, true, ""}}));
    ASSERT_TRUE((*s)->UpsertFolders(bg, "b", {{"Notes", "/", "", true, ""}}));
    auto f = (*s)->FolderByName(bg, "a", "INBOX");
    ASSERT_TRUE(f);
    inbox = f->ID;
    std::vector<store::SummaryRow> rows;
    for (uint32_t uid = 1; uid <= 30; ++uid) rows.push_back(Row(uid, "Subject " + std::to_string(uid)));
    ASSERT_TRUE((*s)->UpsertSummaries(bg, inbox, rows, false));
    ASSERT_TRUE((*s)->Close());
  }
  auto wired = Wire({.configDir = dir.path(), .log = std::make_shared<MemoryLogger>()});
  ASSERT_TRUE(wired) << wired.error().step << ": " << wired.error().err.Message();

  // Reads afresh on each call. Both accounts must be listed each time, as a disabled one, or one
  // without an inbox, still gets its entry.
  auto read = [&] {
    auto j = model::Json::parse(FirstScreen(bg));
    EXPECT_EQ(j["accounts"].size(), 2u) << j.dump();
    return j;
  };
  auto j = read();
  const auto& a = j["accounts"][0];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["folderId"], inbox);
  // Of the 30 cached rows the limit of 20 keeps the newest, so the subjects run from 30 down to
  // 11.
  ASSERT_EQ(a["rows"].size(), 20u);
  EXPECT_EQ(a["rows"][0]["subject"], "Subject 30");
  EXPECT_EQ(a["rows"][19]["subject"], "Subject 11");
  const auto& b = j["accounts"][1];
  EXPECT_EQ(b["id"], "b");
  EXPECT_EQ(b["enabled"], false);
  // Without an inbox both keys are left out rather than sent empty.
  EXPECT_FALSE(b.contains("folderId"));
  EXPECT_FALSE(b.contains("rows"));

  // A message that arrives, and one that goes, show in the next read.
  ASSERT_TRUE(runtime()->Store->UpsertSummaries(bg, inbox, {Row(31, "Arrived </script>")}, false));
  // With 31 added and 29 deleted, the newest three are 31, 30 and 28.
  ASSERT_TRUE(runtime()->Store->DeleteUIDs(bg, inbox, {29}));
  // Assigning to j ends the use of a and b, which refer into its old value; the checks below index
  // j again.
  j = read();
  EXPECT_EQ(j["accounts"][0]["rows"][0]["subject"], "Arrived </script>");
  EXPECT_EQ(j["accounts"][0]["rows"][1]["subject"], "Subject 30");
  EXPECT_EQ(j["accounts"][0]["rows"][2]["subject"], "Subject 28");

  // The services are shut down before the runtime is unwired, and the directory goes last, at the
  // end of the scope.
  EXPECT_TRUE(ServiceShutdown());
  Unwire();
}

}  // namespace
}  // namespace orvesta::services
