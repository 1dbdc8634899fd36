/*
 * Tests the account store against real files in temporary folders. Most tests load a store, change
 * it through its public methods and then compare the in-memory list with the file, often by
 * loading the folder a second time. Others write the JSON by hand to reach states that Upsert
 * would not produce, such as repeated ids or unknown keys. Failures are provoked through the file
 * system, by putting something other than a regular file at the path of accounts.json.
 */
#include "config/accounts.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

// The umbrella header: every header it names must exist.
#include "config/config.h"

#include <thread>

#include "config/dir.h"
#include "config/test_util.h"
#include "model/errors.h"

namespace orvesta::config {
namespace {

using testutil::List;
using testutil::Mode;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The defaults give accounts that tie on position and creation time, so that their stored order
// decides.
model::AccountConfig Acc(std::string id, int64_t position = 0, int64_t created = 0) {
  model::AccountConfig a;
  a.ID = std::move(id);
  a.Email = a.ID + "@example.com";
  a.Position = position;
  a.CreatedAt = created;
  return a;
}

std::vector<std::string> Ids(const std::vector<model::AccountConfig>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. After a failure it
// returns null.
std::shared_ptr<Config> MustLoad(const std::string& dir) {
  auto cfg = Load(dir);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : nullptr;
}

TEST(AccountsFileTest, MissingEmptyOrEmptyArrayGiveNoAccounts) {
  TempDir tmp;
  std::string missing = tmp / "not-yet";
  auto cfg = MustLoad(missing);
  EXPECT_TRUE(cfg->Accounts().empty());
  EXPECT_FALSE(std::filesystem::exists(missing));  // Load does not create it

  // An empty file never reaches the parser; the other three are valid JSON that decodes to an
  // empty list, null included.
  for (std::string content : {"", "[]", "[]\n", "null"}) {
    WriteFile(AccountsPath(tmp.path()), content);
    cfg = MustLoad(tmp.path());
    EXPECT_TRUE(cfg->Accounts().empty()) << content;
  }
}

TEST(AccountsFileTest, LoadErrors) {
  TempDir tmp;
  std::string path = AccountsPath(tmp.path());
  // The contents fail in different ways: no JSON, an object in place of the array, an element that
  // is no object, a wrong field type and blanks only.
  for (std::string content : {"not json", "{}", "[1]", "[{\"id\": 5}]", " "}) {
    WriteFile(path, content);
    auto cfg = Load(tmp.path());
    ASSERT_FALSE(cfg) << content;
    // Only the beginning is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(cfg.error().Message().starts_with("config: parse " + path + ": ")) << cfg.error().Message();
  }
  // Anything but a regular file is refused at once, naming the path once:
  // a FIFO without a writer would otherwise block the start for good.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string want;
  };
  // `want` is what follows the path in the message. The large file is one byte over the limit of
  // 16 << 20 = 16777216.
  const Case cases[] = {
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, ": not a regular file"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ": not a regular file"},
      {"too big", [&] { WriteFile(path, std::string((16 << 20) + 1, ' ')); }, ": larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, a directory included, since mkdir and mkfifo fail when
    // the path exists.
    std::filesystem::remove_all(path);
    c.make();
    auto cfg = Load(tmp.path());
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), "config: read accounts: " + path + c.want);
  }
}

// Pins the file byte for byte: key order, indentation, final line feed, and fields left unset,
// which are written as well. Renaming or moving a key fails here.
TEST(AccountsFileTest, ExactFileLayout) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  model::AccountConfig a = Acc("a1", 0, 1700000000000);
  a.Name = "Work";
  a.Color = "#e05d5d";
  a.Preset = "custom";
  a.IMAP = {"imap.example.com", 993, "tls", "a1@example.com"};
  a.SMTP = {"smtp.example.com", 587, "starttls", "a1@example.com"};
  a.Auth = "password";
  a.Roles.Sent = "Sent";
  a.InitialWindow = 500;
  a.PollIntervalSec = 300;
  a.Enabled = true;
  ASSERT_TRUE(cfg->Upsert(a));
  std::string path = AccountsPath(tmp.path());
  EXPECT_EQ(ReadFile(path), R"([
  {
    "id": "a1",
    "name": "Work",
    "email": "a1@example.com",
    "displayName": "",
    "aliases": [],
    "color": "#e05d5d",
    "preset": "custom",
    "imap": {
      "host": "imap.example.com",
      "port": 993,
      "security": "tls",
      "username": "a1@example.com"
    },
    "smtp": {
      "host": "smtp.example.com",
      "port": 587,
      "security": "starttls",
      "username": "a1@example.com"
    },
    "auth": "password",
    "secretBackend": "",
    "roles": {
      "sent": "Sent",
      "drafts": "",
      "trash": "",
      "junk": "",
      "archive": ""
    },
    "skipSentAppend": false,
    "initialWindow": 500,
    "pollIntervalSec": 300,
    "enabled": true,
    "position": 0,
    "createdAt": 1700000000000
  }
]
)");
  // Owner access only, as passed to writeFileAtomic.
  EXPECT_EQ(Mode(path), 0600u);

  // What was written loads back equal.
  auto again = MustLoad(tmp.path());
  EXPECT_EQ(again->Accounts(), cfg->Accounts());
}

// A null list is read as empty and written back as []. Keys the model does not know are ignored on
// reading and therefore gone after the next write.
TEST(AccountsFileTest, NullAliasesAndUnknownKeys) {
  TempDir tmp;
  WriteFile(AccountsPath(tmp.path()),
            R"([{"id":"x","aliases":null,"future":{"a":1},"imap":{"host":"h","extra":true}}])");
  auto cfg = MustLoad(tmp.path());
  auto got = cfg->Get("x");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Aliases.empty());
  EXPECT_EQ(got->IMAP.Host, "h");
  EXPECT_EQ(got->Position, 0);
  // Stores the account unchanged, just to have the file rewritten.
  ASSERT_TRUE(cfg->Upsert(*got));
  std::string file = ReadFile(AccountsPath(tmp.path()));
  EXPECT_NE(file.find("\"aliases\": [],"), std::string::npos) << file;
  EXPECT_EQ(file.find("future"), std::string::npos);
}

TEST(AccountsFileTest, SortedOrder) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  // Position decides first, so -1 leads and 1 comes last. Among the zeros the creation time 5 goes
  // before 20, and b stays ahead of c because they tie and b was stored first.
  for (const auto& a : {Acc("late", 1, 10), Acc("b", 0, 20), Acc("a", 0, 5), Acc("c", 0, 20), Acc("first", -1, 99)}) {
    ASSERT_TRUE(cfg->Upsert(a));
  }
  EXPECT_EQ(Ids(cfg->Accounts()), (std::vector<std::string>{"first", "a", "b", "c", "late"}));
  // The file holds the sorted order too.
  EXPECT_EQ(Ids(MustLoad(tmp.path())->Accounts()), (std::vector<std::string>{"first", "a", "b", "c", "late"}));
}

TEST(AccountsFileTest, GetReturnsIndependentCopies) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  auto a = Acc("a");
  a.Aliases = {"x@example.com"};
  ASSERT_TRUE(cfg->Upsert(a));
  auto got = cfg->Get("a");
  ASSERT_TRUE(got);
  // Changes both a nested list and a plain field of the copy; neither may reach the store.
  got->Aliases.push_back("y@example.com");
  got->Name = "changed";
  EXPECT_EQ(cfg->Get("a")->Aliases.size(), 1u);
  EXPECT_EQ(cfg->Get("a")->Name, "");
  EXPECT_FALSE(cfg->Get("A"));  // case matters
  EXPECT_FALSE(cfg->Get(""));
}

TEST(AccountsFileTest, UpsertReplacesInPlaceOrAppends) {
  TempDir tmp;
  // Two stored accounts with the same id: only the first is replaced.
  WriteFile(AccountsPath(tmp.path()),
            R"([{"id":"a","name":"one"},{"id":"b"},{"id":"a","name":"dup"}])");
  auto cfg = MustLoad(tmp.path());
  // The first "a" must take the new name while the second keeps "dup", and "c" has no match and
  // goes to the end.
  auto a = Acc("a");
  a.Name = "new";
  ASSERT_TRUE(cfg->Upsert(a));
  ASSERT_TRUE(cfg->Upsert(Acc("c")));
  auto all = cfg->Accounts();  // all at position 0, created 0: stored order
  ASSERT_EQ(Ids(all), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(all[0].Name, "new");
  EXPECT_EQ(all[2].Name, "dup");
}

TEST(AccountsFileTest, UpsertWithoutIdIsRefusedAndWritesNothing) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  auto st = cfg->Upsert(Acc(""));
  ASSERT_FALSE(st);
  auto me = model::AsMailError(st.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, model::CodeInvalidInput);
  EXPECT_EQ(me->Message, "account id is required");
  EXPECT_EQ(me->Field, "id");
  // The folder stays empty: the id is checked before anything is written.
  EXPECT_TRUE(List(tmp.path()).empty());
}

TEST(AccountsFileTest, FailedWriteChangesNeitherFileNorMemory) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  ASSERT_TRUE(cfg->Upsert(Acc("a", 0)));
  ASSERT_TRUE(cfg->Upsert(Acc("b", 1)));
  auto before = cfg->Accounts();

  // A directory where the file should be makes the final rename fail.
  std::string path = AccountsPath(tmp.path());
  // The store works from memory, so removing its file does not disturb it until the next write.
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  WriteFile(path + "/blocker", "x");

  auto changed = Acc("a", 5);
  changed.Name = "changed";
  // All four calls run while the list is built, before the first result is checked, and each of
  // them has to fail at the same step.
  for (Status st : {cfg->Upsert(changed), cfg->Upsert(Acc("c")), cfg->Delete("a"), cfg->Reorder({"b", "a"})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("config: write accounts: rename ")) << st.error().Message();
    EXPECT_TRUE(st.error().Find<SysError>());
  }
  EXPECT_EQ(cfg->Accounts(), before);
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"accounts.json"});  // no temporary file left
  // The directory in the way must keep its content.
  EXPECT_EQ(List(path), std::vector<std::string>{"blocker"});
}

TEST(AccountsFileTest, Reorder) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  for (const auto& a : {Acc("a", 0), Acc("b", 1), Acc("c", 2)}) ASSERT_TRUE(cfg->Upsert(a));

  // "x" is unknown and the second "b" a repeat; both are skipped without using a position, so a
  // and c follow with 1 and 2.
  ASSERT_TRUE(cfg->Reorder({"b", "x", "b"}));
  auto all = cfg->Accounts();
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"b", "a", "c"}));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Position, static_cast<int64_t>(i));
  EXPECT_EQ(MustLoad(tmp.path())->Accounts(), all);

  // An empty list renumbers in the present order, closing gaps.
  TempDir tmp2;
  auto gaps = MustLoad(tmp2.path());
  // The order is q at -3, then r before p, which share position 7 but were created at 0 and 1.
  // Renumbering gives 0, 1 and 2.
  for (const auto& a : {Acc("p", 7, 1), Acc("q", -3, 2), Acc("r", 7, 0)}) ASSERT_TRUE(gaps->Upsert(a));
  ASSERT_TRUE(gaps->Reorder({}));
  all = gaps->Accounts();
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"q", "r", "p"}));
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Position, static_cast<int64_t>(i));
}

TEST(AccountsFileTest, DeleteRemovesEveryMatchAndUnknownIdStillWrites) {
  TempDir tmp;
  WriteFile(AccountsPath(tmp.path()), R"([{"id":"a"},{"id":"b"},{"id":"a"}])");
  auto cfg = MustLoad(tmp.path());
  // Both accounts named "a" go, unlike in Upsert, which touches only the first.
  ASSERT_TRUE(cfg->Delete("a"));
  EXPECT_EQ(Ids(cfg->Accounts()), std::vector<std::string>{"b"});

  TempDir empty;
  auto none = MustLoad(empty.path());
  ASSERT_TRUE(none->Delete("nobody"));
  // The file did not exist before, so this shows that a deletion without a match still writes,
  // here an empty array.
  EXPECT_EQ(ReadFile(AccountsPath(empty.path())), "[]\n");
}

// Each Upsert rewrites the whole list from a copy, so two that overlapped would lose one of the
// accounts. The count of 6 * 15 = 90 at the end shows that none was lost.
TEST(AccountsFileTest, ConcurrentChangesAreSerialised) {
  TempDir tmp;
  auto cfg = MustLoad(tmp.path());
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The ids are unique, so each call appends. The pairs of position and creation time are
        // unique too, which gives the list one definite order whatever way the threads interleave.
        EXPECT_TRUE(cfg->Upsert(Acc("t" + std::to_string(t) + "-" + std::to_string(i), t, i)));
        (void)cfg->Accounts();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = cfg->Accounts();
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // The file must match memory after the last write, so writing and replacing the list have to
  // happen under one lock.
  EXPECT_EQ(MustLoad(tmp.path())->Accounts(), all);
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"accounts.json"});
}

}  // namespace
}  // namespace orvesta::config
