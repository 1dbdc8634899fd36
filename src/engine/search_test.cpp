// Search: the merge and de-duplication rules and the limits over cached
// folders of accounts without a running session (answered from the store),
// and the server search against Dovecot with its fall-back to the cache
// when the loopback proxy refuses connections.
#include <string>

#include "engine/engine.h"
#include "engine/engine_rig.h"
#include "engine/search_internal.h"
#include "gtest/gtest.h"
#include "model/errors.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;
using Mode = testutil::TcpProxy::Mode;

std::string Code(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Code : "?"; }
std::string Msg(const Error& e) { return model::AsMailError(e) ? model::AsMailError(e)->Message : e.Message(); }

struct Msg1 {
  uint32_t uid;
  std::string messageID;
  int64_t date;
};

// An account in the accounts file whose folders and messages exist only in
// the store; the engine is never started, so every search is local.
struct LocalAccount {
  EngineRig& rig;
  std::string id;

  LocalAccount(EngineRig& r, std::string accountID) : rig(r), id(std::move(accountID)) {
    EXPECT_TRUE(rig.config->Upsert(Account(id)));
  }

  int64_t folder(const std::string& name, const std::string& role = "", bool selectable = true) {
    std::vector<store::FolderInput> all;
    if (auto fs = rig.store->Folders(Context(), id)) {
      for (const auto& f : *fs) all.push_back({f.Name, "/", f.Role, f.Selectable, ""});
    }
    all.push_back({name, "/", role, selectable, ""});
    EXPECT_TRUE(rig.store->UpsertFolders(Context(), id, all));
    auto row = rig.store->FolderByName(Context(), id, name);
    EXPECT_TRUE(row);
    return row ? row->ID : 0;
  }

  void messages(int64_t folderID, const std::vector<Msg1>& msgs) {
    std::vector<store::SummaryRow> rows;
    for (const auto& m : msgs) {
      store::SummaryRow r;
      r.AccountID = id;
      r.FolderID = folderID;
      r.UID = m.uid;
      r.MessageID = m.messageID;
      r.Subject = "match " + std::to_string(m.uid);
      r.From = {"Sender", "sender@example.test"};
      r.Date = r.InternalDate = m.date;
      rows.push_back(std::move(r));
    }
    EXPECT_TRUE(rig.store->UpsertSummaries(Context(), folderID, rows, false));
  }

  void many(int64_t folderID, int n) {
    std::vector<Msg1> msgs;
    for (int i = 1; i <= n; ++i) msgs.push_back({static_cast<uint32_t>(i), "", 1'000'000 + i});
    messages(folderID, msgs);
  }
};

std::vector<std::string> Keys(const model::SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Items) out.push_back(std::to_string(s.FolderID) + "/" + std::to_string(s.UID));
  return out;
}
std::string K(int64_t folder, uint32_t uid) { return std::to_string(folder) + "/" + std::to_string(uid); }

TEST(EngineSearch, SortsNewestFirstThenByFolderAndUID) {
  auto item = [](int64_t date, int64_t folder, uint32_t uid) {
    model::MessageSummary s;
    s.InternalDate = date;
    s.FolderID = folder;
    s.UID = uid;
    return s;
  };
  std::vector<model::MessageSummary> items = {item(5, 1, 1), item(9, 1, 1), item(5, 2, 1), item(5, 2, 7),
                                              item(5, 1, 3)};
  sortSearchItems(items);
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> got;
  for (const auto& s : items) got.emplace_back(s.InternalDate, s.FolderID, s.UID);
  EXPECT_EQ(got, (std::vector<std::tuple<int64_t, int64_t, uint32_t>>{
                     {9, 1, 1}, {5, 2, 7}, {5, 2, 1}, {5, 1, 3}, {5, 1, 1}}));
}

TEST(EngineSearch, EveryFolderPutsAllMailLastAndDropsWhatAnEarlierFolderHad) {
  EngineRig rig;
  LocalAccount a(rig, "loc");
  // The all-mail folder is listed first; it is still searched last.
  const int64_t all = a.folder("All Mail", model::RoleAll);
  const int64_t inbox = a.folder("INBOX", model::RoleInbox);
  const int64_t work = a.folder("Work");
  a.folder("Parent", "", false);
  a.messages(inbox, {{1, "<a@x>", 1000}, {2, "", 2000}});
  a.messages(work, {{1, "<w@x>", 1000}});
  a.messages(all, {{1, "<a@x>", 1000}, {2, "", 2000}, {3, "<c@x>", 1500}});
  auto& e = rig.engine();

  auto r = e.Search(Context(), model::SearchRequest{.AccountID = a.id, .Text = "match", .AllFolders = true});
  ASSERT_TRUE(r) << r.error().Message();
  // <a@x> comes once, from the inbox; the message without a Message-ID
  // twice; equal dates by folder id, higher first.
  std::vector<std::string> want = {K(all, 2), K(inbox, 2), K(all, 3)};
  std::vector<std::pair<int64_t, std::string>> tied = {{inbox, K(inbox, 1)}, {work, K(work, 1)}};
  std::sort(tied.begin(), tied.end(), [](auto& x, auto& y) { return x.first > y.first; });
  if (all < inbox) std::swap(want[0], want[1]);
  for (auto& t : tied) want.push_back(t.second);
  EXPECT_EQ(Keys(*r), want);
  EXPECT_EQ(r->MatchCount, 5);
  EXPECT_TRUE(r->Offline);
  EXPECT_FALSE(r->Truncated);
  EXPECT_EQ(r->Skipped, 0);

  // A cancelled caller ends the scope with "cancelled".
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  auto stopped = e.Search(c, model::SearchRequest{.AccountID = a.id, .AllFolders = true});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(Code(stopped.error()), "cancelled");
  EXPECT_EQ(model::AsMailError(stopped.error())->AccountID, a.id);

  // Scope errors.
  LocalAccount bare(rig, "bare");
  struct Case {
    model::SearchRequest req;
    std::string msg;
  } cases[] = {
      {{.AccountID = "nobody"}, "unknown account"},
      {{.AccountID = "nobody", .AllFolders = true}, "unknown account"},
      {{.AccountID = bare.id}, "the account has no inbox yet"},
      {{.AccountID = bare.id, .FolderID = work}, "the folder does not belong to this account"},
  };
  for (const auto& tc : cases) {
    auto f = e.Search(Context(), tc.req);
    ASSERT_FALSE(f) << tc.msg;
    EXPECT_EQ(Code(f.error()), "notFound");
    EXPECT_EQ(Msg(f.error()), tc.msg);
  }
  // An account without selectable folders gives an empty result.
  auto none = e.Search(Context(), model::SearchRequest{.AccountID = bare.id, .AllFolders = true});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Items.empty());
}

TEST(EngineSearch, LimitsOfOneFolderTheInboxesAndEveryFolder) {
  EngineRig rig;
  LocalAccount big(rig, "big");
  const int64_t inbox = big.folder("INBOX", model::RoleInbox);
  big.many(inbox, 250);
  for (int i = 0; i < 20; ++i) big.many(big.folder("F" + std::to_string(i)), 60);
  LocalAccount small(rig, "small");
  small.many(small.folder("INBOX", model::RoleInbox), 3);
  auto& e = rig.engine();

  // One folder (here the account's inbox): at most 200, the local answer
  // never marked truncated.
  auto one = e.Search(Context(), model::SearchRequest{.AccountID = big.id});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(one->Items.size(), 200u);
  EXPECT_EQ(one->MatchCount, 200);
  EXPECT_TRUE(one->Offline);
  EXPECT_FALSE(one->Truncated);
  auto three = e.Search(Context(), model::SearchRequest{.AccountID = big.id, .FolderID = inbox, .Limit = 3});
  ASSERT_TRUE(three);
  EXPECT_EQ(Keys(*three), (std::vector<std::string>{K(inbox, 250), K(inbox, 249), K(inbox, 248)}));

  // The inboxes of every enabled account (AllFolders without an account
  // too): merged, then cut to the limit and marked truncated.
  for (bool allFolders : {false, true}) {
    auto inboxes = e.Search(Context(), model::SearchRequest{.Limit = 202, .AllFolders = allFolders});
    ASSERT_TRUE(inboxes) << inboxes.error().Message();
    EXPECT_EQ(inboxes->Items.size(), 202u);
    EXPECT_EQ(inboxes->MatchCount, 205);  // 202 of the big inbox, 3 of the small one
    EXPECT_TRUE(inboxes->Truncated);
  }

  // Every folder: 50 from each of 21 folders, cut at 1,000.
  auto every = e.Search(Context(), model::SearchRequest{.AccountID = big.id, .AllFolders = true});
  ASSERT_TRUE(every) << every.error().Message();
  EXPECT_EQ(every->Items.size(), 1000u);
  EXPECT_EQ(every->MatchCount, 1050);
  EXPECT_TRUE(every->Truncated);
  auto capped =
      e.Search(Context(), model::SearchRequest{.AccountID = big.id, .Limit = 5000, .AllFolders = true});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->Items.size(), 1000u);
}

// A Dovecot account reached through a loopback proxy.
model::AccountConfig ProxiedAccount(EngineRig& rig, const fx::Login& login, uint16_t port, int64_t window) {
  auto a = rig.addAccount(login);
  a.IMAP.Port = port;
  a.InitialWindow = window;
  EXPECT_TRUE(rig.config->Upsert(a));
  return a;
}

TEST(EngineSearch, FindsServerOnlyMessagesAndFallsBackToTheCacheOffline) {
  EngineRig rig;
  auto login = fx::NewUser("search");
  fx::Mailctl({"seed", login.user, "-n", "30"});
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
  auto acct = ProxiedAccount(rig, login, proxy.port(), 5);  // UIDs 26..30 cached
  auto inbox = rig.startAndWaitInbox(acct.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  const model::SearchRequest req{.AccountID = acct.ID, .Subject = "Seed message 2"};

  // "Seed message 2" and 20..29: seven of them only on the server.
  auto r = e.Search(Context(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Offline);
  EXPECT_EQ(r->MatchCount, 11);
  ASSERT_EQ(r->Items.size(), 11u);
  EXPECT_EQ(r->Items.front().UID, 29u);
  EXPECT_EQ(r->Items.back().UID, 2u);
  EXPECT_EQ(r->Items.back().Subject, "Seed message 2");

  // The server cannot be reached: the cache answers, marked offline and
  // never truncated, even when the limit cut the list.
  proxy.setMode(Mode::Refuse);
  proxy.cut();
  auto off = e.Search(Context(), req);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(off->Offline);
  EXPECT_FALSE(off->Truncated);
  EXPECT_FALSE(off->Items.empty());
  EXPECT_EQ(off->MatchCount, static_cast<int64_t>(off->Items.size()));
  for (const auto& s : off->Items) EXPECT_NE(s.Subject.find("Seed message 2"), std::string::npos);
  auto cut = req;
  cut.Limit = 2;
  auto two = e.Search(Context(), cut);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Items.size(), 2u);
  EXPECT_TRUE(two->Offline);
  EXPECT_FALSE(two->Truncated);
}

TEST(EngineSearch, InboxesThatAllFailAreAnErrorAndAFolderGoneIsSkipped) {
  EngineRig rig;
  auto la = fx::NewUser("search"), lb = fx::NewUser("search");
  fx::Mailctl({"seed", la.user, "-n", "3"});
  fx::Mailctl({"create", la.user, "Gone"});
  auto a = rig.addAccount(la);
  auto b = rig.addAccount(lb);
  ASSERT_TRUE(rig.startAndWaitInbox(a.ID));
  ASSERT_TRUE(rig.startAndWaitInbox(b.ID));
  auto& e = rig.engine();

  // Every inbox refuses the request: the first inbox's error, not an
  // empty result. Inboxes that answer with nothing give an empty result.
  const std::string nul("a\0b", 3);
  auto failed = e.Search(Context(), model::SearchRequest{.Text = nul});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Code(failed.error()), "invalidInput");
  EXPECT_EQ(model::AsMailError(failed.error())->AccountID, a.ID);
  auto empty = e.Search(Context(), model::SearchRequest{.Text = "no-message-says-this"});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_FALSE(empty->Offline);
  auto single = e.Search(Context(), model::SearchRequest{.AccountID = b.ID, .Text = nul});
  ASSERT_FALSE(single);
  EXPECT_EQ(Code(single.error()), "invalidInput");

  // A folder deleted on the server behind the cache's back is skipped and
  // counted; the others still answer.
  ASSERT_TRUE(Eventually([&] { return bool(rig.store->FolderByName(Context(), a.ID, "Gone")); }));
  fx::Mailctl({"delete", la.user, "Gone"});
  auto every = e.Search(Context(), model::SearchRequest{.AccountID = a.ID, .AllFolders = true});
  ASSERT_TRUE(every) << every.error().Message();
  EXPECT_EQ(every->Skipped, 1);
  EXPECT_EQ(every->Items.size(), 3u);
  EXPECT_FALSE(every->Offline);
  EXPECT_TRUE(rig.log->Has("engine: search skipped a folder"));
  // Every folder failing is the first failure.
  auto allFail = e.Search(Context(), model::SearchRequest{.AccountID = a.ID, .Text = nul, .AllFolders = true});
  ASSERT_FALSE(allFail);
  EXPECT_EQ(Code(allFail.error()), "invalidInput");
}

}  // namespace
}  // namespace orvesta::engine
