// The on-demand reads against the Dovecot fixture: older mail down to the
// first message, bodies whole and by sections (attachments never
// downloaded), decoded parts with and without a connection, and server
// search with search rows, truncation, hidden rows and hostile texts.
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "imapx/ops_test_util.h"
#include "syncer/reads.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::DovecotSlot;

class Reads : public testing::SyncerTest {
 protected:
  // A user with `n` seeded messages in INBOX, its folder row and a slot.
  void Setup(const std::string& prefix, int n) {
    login = fixtures::NewUser(prefix);
    if (n > 0) Ctl({"seed", login.user, "-n", std::to_string(n)});
    acct.ID = login.user;
    row = AddFolders({"INBOX"});
    slot = DovecotSlot(login, false, "fetch");
  }
  void Sync() {
    auto st = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = SyncFolder(Context(), deps, *slot, acct, c, caps, &row, false, false);
      if (!r) return Fail(r.error());
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Runs `fn(client, caps)` inside the slot.
  template <class F>
  auto In(F&& fn) {
    decltype(fn(std::declval<imapx::Client&>(), std::declval<const imapx::CapSet&>())) out{};
    auto st = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      out = fn(c, caps);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  BackfillResult Older(int64_t limit) {
    return In([&](imapx::Client& c, const imapx::CapSet& caps) {
      return Backfill(Context(), deps, *slot, acct, c, caps, &row, limit);
    });
  }
  Result<model::SearchResult> Find(model::SearchRequest req) {
    return In([&](imapx::Client& c, const imapx::CapSet& caps) {
      return Search(Context(), deps, *slot, acct, c, caps, row, req);
    });
  }
  Result<store::Body> Body(uint32_t uid) {
    return In([&](imapx::Client& c, const imapx::CapSet& caps) {
      return FetchBody(Context(), deps, *slot, acct, c, caps, row, uid);
    });
  }
  Result<mime::DecodedPart> Part(uint32_t uid, const std::string& path) {
    return In([&](imapx::Client& c, const imapx::CapSet&) {
      return FetchPart(Context(), deps, slot.get(), &c, row, uid, path);
    });
  }
  // Every command this user's sessions sent so far (Dovecot's rawlog).
  std::string Sent() { return Ctl({"rawlog", login.user}); }
  int64_t ListCount() {
    model::ListRequest lr;
    lr.AccountID = acct.ID;
    lr.FolderID = row.ID;
    lr.Limit = 200;
    auto page = st->List(Context(), lr, {acct.ID});
    EXPECT_TRUE(page);
    return page ? static_cast<int64_t>(page->Items.size()) : -1;
  }

  fixtures::Login login;
  store::FolderRow row;
  std::shared_ptr<imapx::Conn> slot;
};

TEST_F(Reads, OlderMailReachesTheFirstMessageWithoutGapsOrRepeats) {
  Setup("older", 1200);
  Sync();  // the newest 500: UIDs 701..1200
  ASSERT_EQ(row.FloorUID, 701u);

  // A search match below the window is a search row until the window
  // reaches it.
  model::SearchRequest req;
  req.Subject = "Seed message 650";
  auto found = Find(req);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(Cached(row.ID).size(), 500u);

  rec->Clear();
  int steps = 0;
  while (!row.Complete && steps < 20) {
    auto r = Older(0);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.stored, 100);
    steps++;
    EXPECT_EQ(row.FloorUID, 701u - 100u * steps);
    EXPECT_EQ(Row("INBOX").FloorUID, row.FloorUID);
  }
  EXPECT_EQ(steps, 7);
  EXPECT_TRUE(Row("INBOX").Complete);
  auto cached = Cached(row.ID);
  ASSERT_EQ(cached.size(), 1200u);
  for (uint32_t i = 0; i < cached.size(); i++) ASSERT_EQ(cached[i], i + 1);
  // One step's events: progress, the batch, counts, done.
  auto names = rec->Names();
  std::vector<std::string> one = {model::EvSyncProgress, model::EvMessagesUpserted, model::EvSyncProgress,
                                  model::EvFolderCounts, model::EvSyncProgress};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5), one);
  auto up = std::get<model::MessagesUpserted>(rec->Named(model::EvMessagesUpserted).front().payload);
  EXPECT_EQ(up.Reason, "backfill");
  auto done = std::get<model::SyncProgress>(rec->Events()[4].payload);
  EXPECT_EQ(done.Phase, "done");
  EXPECT_EQ(done.Done, 100);
  EXPECT_EQ(done.Total, 100);

  // Complete: nothing loaded, no progress.
  rec->Clear();
  auto r = Older(100);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stored, 0);
  EXPECT_EQ(rec->Names(), std::vector<std::string>{model::EvFolderCounts});
}

// A first sync cut off before its window was stored whole (the program
// killed, the disk full at the end) leaves window rows without a floor. The
// next sync finishes the window, without reporting its messages as new
// mail, and takes the floor from what is stored and the complete mark from
// the server; older mail is then loaded from the server. A floor that an
// earlier version left at 0 under window rows is taken from them too.
TEST_F(Reads, AWindowCutOffIsFinishedAndOlderMailStaysReachable) {
  enum Cut { kKilled, kDiskFull, kLeftAtZero };
  struct Case {
    const char* name;
    Cut cut;
    int messages;
    uint32_t floor;  // after the next sync
    bool complete;
  } cases[] = {
      {"killed after the first batch", kKilled, 250, 51, false},
      {"disk full when the floor is written", kDiskFull, 250, 51, false},
      {"disk full, every message cached", kDiskFull, 120, 1, true},
      {"floor 0 left by an earlier version", kLeftAtZero, 250, 51, false},
  };
  auto floorWrite = [&](bool fails) {
    ASSERT_TRUE(st->withTx(Context(), "test", [&](store::Conn& c) -> Status {
      auto r = c.Exec(fails ? "CREATE TRIGGER full BEFORE UPDATE OF floor_uid ON folders "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END"
                            : "DROP TRIGGER full");
      if (!r) return Fail(r.error());
      return {};
    }));
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Setup("cut", tc.messages);
    acct.InitialWindow = 200;
    const int window = std::min(tc.messages, 200);
    // No window yet: nothing is known of what lies on the server.
    auto none = Older(0);
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.stored, 0);
    EXPECT_FALSE(Row("INBOX").Complete);

    if (tc.cut == kLeftAtZero) {
      Sync();
      ASSERT_TRUE(st->SetFloor(Context(), row.ID, 0, false));
    } else {
      auto [ctx, cancel] = WithCancel(Context());
      if (tc.cut == kKilled) {
        deps.Emitter = std::make_shared<testing::HookEmitter>(
            rec, [cancel = cancel](std::string_view name, const model::Payload&) {
              if (name == model::EvMessagesUpserted) cancel();
            });
      } else {
        floorWrite(true);
      }
      auto st_ = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
        auto r = SyncFolder(ctx, deps, *slot, acct, c, caps, &row, false, false);
        EXPECT_FALSE(r);
        return {};
      });
      ASSERT_TRUE(st_) << st_.error().Message();
      deps.Emitter = rec;
      if (tc.cut == kDiskFull) floorWrite(false);
      ASSERT_EQ(Row("INBOX").FloorUID, 0u);
      ASSERT_EQ(Cached(row.ID).size(), tc.cut == kKilled ? 100u : static_cast<size_t>(window));
      rec->Clear();
      row = Row("INBOX");
      Sync();
      EXPECT_EQ(row.FloorUID, tc.floor);
      EXPECT_EQ(row.Complete, tc.complete);
      EXPECT_EQ(Row("INBOX").FloorUID, tc.floor);
      EXPECT_EQ(Row("INBOX").Complete, tc.complete);
      EXPECT_TRUE(rec->Named(model::EvNewMail).empty());
      for (const auto& e : rec->Named(model::EvMessagesUpserted)) {
        EXPECT_EQ(std::get<model::MessagesUpserted>(e.payload).Reason, "sync");
      }
      EXPECT_EQ(Cached(row.ID).size(), static_cast<size_t>(window));
      model::ListRequest lr;
      lr.AccountID = acct.ID;
      lr.FolderID = row.ID;
      auto page = st->List(Context(), lr, {acct.ID});
      ASSERT_TRUE(page);
      EXPECT_EQ(page->ServerHasMore, !tc.complete);
    }

    row = Row("INBOX");
    auto r = Older(0);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.stored, tc.messages - window);
    EXPECT_TRUE(row.Complete);
    EXPECT_EQ(row.FloorUID, 1u);
    auto cached = Cached(row.ID);
    ASSERT_EQ(cached.size(), static_cast<size_t>(tc.messages));
    EXPECT_EQ(cached.front(), 1u);
  }
}

TEST_F(Reads, OlderMailLimitTakesTheHighestBelowTheFloor) {
  Setup("olderlim", 400);
  acct.InitialWindow = 150;  // UIDs 251..400; 250 below the floor
  Sync();
  auto r = Older(0);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stored, 100);
  EXPECT_EQ(row.FloorUID, 151u);
  EXPECT_FALSE(row.Complete);
  r = Older(1000);
  EXPECT_EQ(r.stored, 150);
  EXPECT_EQ(row.FloorUID, 1u);
  EXPECT_TRUE(row.Complete);
}

// The server is searched below the floor only as far as a load needs:
// where the UIDs just below the floor are all there, not over a range at
// all (the UID of message 1 tells whether the load completes the folder);
// with gaps among them, in a window just below them, and down to the first
// message only when the window holds too few. Either way the load and the
// complete mark are those of a search from UID 1.
TEST_F(Reads, OlderMailSearchesOnlyAsFarBelowTheFloorAsTheLoadNeeds) {
  Setup("olderwin", 3000);
  Sync();  // UIDs 2501..3000
  ASSERT_EQ(row.FloorUID, 2501u);
  // The UID searches over a range sent since the last call.
  size_t seen = Sent().size();
  auto rangeSearches = [&] {
    std::string sent = Sent();
    std::vector<std::string> out;
    for (size_t at = sent.find("UID SEARCH RETURN (ALL) UID ", seen); at != std::string::npos;
         at = sent.find("UID SEARCH RETURN (ALL) UID ", at + 1)) {
      out.push_back(sent.substr(at + 28, sent.find('\r', at) - at - 28));
    }
    seen = sent.size();
    return out;
  };
  struct Step {
    const char* name;
    const char* expunge;  // before the load
    int64_t stored;
    uint32_t floor;
    bool complete;
    std::vector<std::string> searched;
  } steps[] = {
      {"dense below the floor", nullptr, 100, 2401, false, {}},
      {"a gap just below the floor", "2331:2380", 100, 2251, false, {"1301:2300"}},
      {"too few in the window", "1:1000,1031:2200", 80, 1001, true, {"1151:2150", "1001:1150"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.expunge) {
      Ctl({"expunge", login.user, "INBOX", step.expunge});
      // The selection hears of the expunges before the load's search.
      EXPECT_TRUE(In([](imapx::Client& c, const imapx::CapSet&) { return c.Noop(Context()); }));
    }
    auto r = Older(100);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.stored, step.stored);
    EXPECT_EQ(row.FloorUID, step.floor);
    EXPECT_EQ(row.Complete, step.complete);
    EXPECT_EQ(rangeSearches(), step.searched);
  }
  std::vector<uint32_t> want;
  for (uint32_t u = 1001; u <= 3000; u++) {
    if ((u > 1030 && u <= 2200) || (u >= 2331 && u <= 2380)) continue;
    want.push_back(u);
  }
  EXPECT_EQ(Cached(row.ID), want);
}

// A scripted mailbox below a floor of 300 whose UIDs have gaps; the
// server's answer to the search below the floor is `search_reply`.
struct GappedServer {
  std::set<uint32_t> uids;
  std::string search_reply;
  std::mutex mu;
  std::vector<std::string> cmds;
  std::string operator()(const std::string& cmd) {
    {
      std::lock_guard lk(mu);
      cmds.push_back(cmd);
    }
    if (cmd.starts_with("SELECT")) return "* 400 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n$T OK [READ-WRITE] done\r\n";
    if (cmd.starts_with("UID SEARCH")) return search_reply;
    if (cmd.starts_with("UID FETCH ")) {
      auto set = imapx::NumSet::Parse(cmd.substr(10, cmd.find(' ', 10) - 10));
      std::string out;
      for (uint32_t u : uids) {
        if (!set || !set->Contains(u)) continue;
        std::string n = std::to_string(u);
        out += "* " + n + " FETCH (UID " + n + " FLAGS () INTERNALDATE \"01-Jan-2026 10:00:00 +0000\" RFC822.SIZE 10 " +
               "ENVELOPE (NIL \"s" + n + "\" NIL NIL NIL NIL NIL NIL NIL \"<m" + n + "@x>\") BODYSTRUCTURE " +
               "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL))\r\n";
      }
      return out + "$T OK done\r\n";
    }
    return "";
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return cmds;
  }
};

// The UIDs just below the floor are fetched right behind the search for
// the first message, before its answer; that answer decides whether
// anything is stored at all. With gaps below the floor the rest of the load
// is searched and fetched after them, and the load is still the highest
// UIDs below the floor. A search the server refuses stores nothing, even
// though the messages fetched ahead were sent. With nothing left below the
// floor the folder is complete where it stands.
TEST_F(Reads, OlderMailFetchesJustBelowTheFloorBehindTheSearch) {
  std::set<uint32_t> below;
  for (uint32_t u = 1; u <= 50; u++) below.insert(u);
  for (uint32_t u = 150; u < 200; u++) below.insert(u);
  for (uint32_t u = 250; u < 280; u++) below.insert(u);
  std::string all;
  for (uint32_t u : below) all += " " + std::to_string(u);
  struct Case {
    std::string name, search_reply;
    bool empty;  // the server holds nothing below the floor
    int64_t stored;
    uint32_t floor;
    bool failed, complete;
    std::vector<std::string> then;  // after the first search
  } cases[] = {
      {"answered",
       "* SEARCH" + all + "\r\n$T OK done\r\n",
       false,
       100,
       31,
       false,
       false,
       {"UID FETCH 200:299 ", "UID SEARCH ", "UID FETCH 31:50,150:199 "}},
      {"refused", "$T NO search refused\r\n", false, 0, 300, true, false, {"UID FETCH 200:299 "}},
      {"nothing below", "* SEARCH 300\r\n$T OK done\r\n", true, 0, 300, false, true, {"UID FETCH 200:299 "}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    GappedServer script{tc.empty ? std::set<uint32_t>{} : below, tc.search_reply, {}, {}};
    imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) { return script(cmd); });
    slot = testing::ScriptedSlot(srv, "fetch");
    row = AddFolders({"Gapped " + tc.name});
    store::FolderSync fs;
    fs.UIDValidity = 5;
    fs.FloorUID = 300;
    ASSERT_TRUE(st->SetFolderSync(Context(), row.ID, fs));
    row.UIDValidity = 5;
    row.FloorUID = 300;
    rec->Clear();

    auto r = Older(100);
    EXPECT_EQ(static_cast<bool>(r.err), tc.failed);
    EXPECT_EQ(r.stored, tc.stored);
    EXPECT_EQ(row.FloorUID, tc.floor);
    EXPECT_EQ(row.Complete, tc.complete);
    EXPECT_EQ(Row("Gapped " + tc.name).Complete, tc.complete);
    std::vector<std::string> sent;
    for (const auto& c : script.Sent()) {
      if (c.starts_with("UID ")) sent.push_back(c.substr(0, c.find(' ', 10) + 1));
    }
    std::vector<std::string> want = {"UID SEARCH "};
    want.insert(want.end(), tc.then.begin(), tc.then.end());
    EXPECT_EQ(sent, want);
    std::vector<uint32_t> cached = Cached(row.ID);
    if (tc.stored > 0) {
      std::vector<uint32_t> highest(std::next(below.begin(), static_cast<std::ptrdiff_t>(below.size() - 100)),
                                    below.end());
      EXPECT_EQ(cached, highest);
    } else {
      EXPECT_TRUE(cached.empty());
      EXPECT_TRUE(rec->Named(model::EvMessagesUpserted).empty());
    }
  }
}

// Messages expunged and flagged on the server between two loads of older
// mail, on a selection the connection kept. A server may still answer for
// a message another client expunged until it has told this selection (the
// fixture's Maildir sometimes does), so a load may store it; the floor
// still moves down without gaps, the folder completes, and the next
// reconcile leaves exactly the server's messages and flags.
TEST_F(Reads, OlderMailFollowsServerChangesBetweenLoads) {
  Setup("olderkeep", 700);
  acct.InitialWindow = 200;  // UIDs 501..700
  Sync();
  ASSERT_EQ(row.FloorUID, 501u);
  auto r = Older(100);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stored, 100);
  EXPECT_EQ(row.FloorUID, 401u);

  Ctl({"expunge", login.user, "INBOX", "1,350,399"});
  Ctl({"flags", "add", login.user, "INBOX", "300", "\\Flagged"});
  r = Older(100);  // 301..400
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_GE(r.stored, 98);
  EXPECT_LE(r.stored, 100);
  EXPECT_EQ(row.FloorUID, 301u);
  r = Older(150);  // 151..300
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stored, 150);
  EXPECT_EQ(row.FloorUID, 151u);
  EXPECT_FALSE(row.Complete);
  r = Older(1000);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_LE(row.FloorUID, 2u);
  EXPECT_TRUE(row.Complete);

  auto forced = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto got = SyncFolder(Context(), deps, *slot, acct, c, caps, &row, true, false);
    if (!got) return Fail(got.error());
    return {};
  });
  ASSERT_TRUE(forced) << forced.error().Message();
  std::vector<uint32_t> want;
  for (uint32_t u = 2; u <= 700; u++) {
    if (u != 350 && u != 399) want.push_back(u);
  }
  EXPECT_EQ(Cached(row.ID), want);
  auto flagged = st->Summary(Context(), {acct.ID, row.ID, 300});
  ASSERT_TRUE(flagged) << flagged.error().Message();
  EXPECT_TRUE(flagged->Flagged);
  EXPECT_FALSE(st->Summary(Context(), {acct.ID, row.ID, 299})->Flagged);
}

// Several chunks in flight and the store written beside the fetch: the
// batches arrive in order as one event each; a store failure after the
// first write stops the load with what that write stored (the first batch,
// and those that queued while it was written) and the floor kept, and the
// connection goes on.
TEST_F(Reads, OlderMailPipelinedInOrderAndStopsAtAStoreFailure) {
  Setup("olderpipe", 2100);
  Sync();  // 1601..2100
  ASSERT_EQ(row.FloorUID, 1601u);
  rec->Clear();
  auto r = Older(400);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stored, 400);
  EXPECT_EQ(row.FloorUID, 1201u);
  std::vector<uint32_t> firsts;
  for (const auto& e : rec->Named(model::EvMessagesUpserted)) {
    auto up = std::get<model::MessagesUpserted>(e.payload);
    ASSERT_EQ(up.Messages.size(), 100u);
    uint32_t lowest = up.Messages.front().UID;
    for (const auto& m : up.Messages) lowest = std::min(lowest, m.UID);
    firsts.push_back(lowest);
  }
  EXPECT_EQ(firsts, (std::vector<uint32_t>{1201, 1301, 1401, 1501}));

  // Twelve batches: more than one write can hold, so some come after the
  // failure whatever queued.
  int batches = 0;
  deps.Emitter = std::make_shared<testing::HookEmitter>(rec, [&](std::string_view name, const model::Payload&) {
    if (name == model::EvMessagesUpserted && ++batches == 1) (void)st->Close();
  });
  r = Older(1200);
  ASSERT_TRUE(r.err);
  EXPECT_GE(batches, 1);
  EXPECT_LT(batches, 12);
  EXPECT_EQ(r.stored, 100 * batches);
  EXPECT_EQ(row.FloorUID, 1201u);
  auto st2 = slot->Do(Context(), [](imapx::Client& c, const imapx::CapSet&) { return c.Noop(Context()); });
  EXPECT_TRUE(st2) << st2.error().Message();
}

// A multipart message: text and HTML, a small inline image with a
// Content-ID, and an attachment of `attachment` bytes.
std::string BigMessage(const std::string& attachment, const std::string& image) {
  std::string b64 = Base64Encode(attachment), lines;
  lines.reserve(b64.size() + b64.size() / 76 * 2 + 2);
  for (size_t i = 0; i < b64.size(); i += 76) lines.append(b64, i, 76).append("\r\n");
  return "From: Big <big@example.test>\r\nTo: me@example.com\r\nSubject: big one\r\n"
         "Message-ID: <big@example.test>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello in plain text.\r\n"
         "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <img src=\"cid:logo@x\"></p>\r\n"
         "--alt--\r\n"
         "--outer\r\nContent-Type: IMAGE/PNG\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Base64Encode(image) +
         "\r\n--outer\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         lines + "--outer--\r\n";
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

TEST_F(Reads, LargeMessageOpensBySectionsWithoutItsAttachment) {
  Setup("big", 0);
  const std::string attachment = Pattern(9 * 1024 * 1024), image = "\x89PNG tiny image";
  Ctl({"seed", login.user, "--eml", dir.write("big.eml", BigMessage(attachment, image))});
  Sync();
  auto sum = st->SummaryRow(Context(), {acct.ID, row.ID, 1});
  ASSERT_TRUE(sum);
  ASSERT_GT(sum->Size, 12 * 1024 * 1024);

  rec->Clear();
  auto body = Body(1);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(TrimSpace(body->Text), "Hello in plain text.");
  EXPECT_NE(body->HTML.find("cid:logo@x"), std::string::npos);
  EXPECT_FALSE(body->Raw);
  ASSERT_EQ(body->Inline.count("logo@x"), 1u);
  EXPECT_EQ(body->Inline["logo@x"].Data, image);
  EXPECT_EQ(body->Inline["logo@x"].ContentType, "image/png");
  auto atts = st->Attachments(Context(), {acct.ID, row.ID, 1});
  ASSERT_TRUE(atts);
  std::string part;
  for (const auto& a : *atts) {
    if (a.Filename == "data.bin") part = a.Part;
  }
  ASSERT_EQ(part, "3");
  auto sent = Sent();
  EXPECT_NE(sent.find("BODY.PEEK[HEADER]"), std::string::npos);
  EXPECT_EQ(sent.find("BODY.PEEK[]"), std::string::npos);
  EXPECT_EQ(sent.find("BODY.PEEK[" + part + "]"), std::string::npos);
  auto ups = rec->Named(model::EvMessagesUpserted);
  ASSERT_EQ(ups.size(), 1u);
  const auto& s = std::get<model::MessagesUpserted>(ups[0].payload).Messages.at(0);
  EXPECT_TRUE(s.BodyCached);
  EXPECT_EQ(s.Snippet, "Hello in plain text.");

  // The attachment on request: the original bytes.
  auto got = Part(1, part);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Filename, "data.bin");
  EXPECT_TRUE(got->Data == attachment);
  // No raw copy and no connection: offline.
  auto off = FetchPart(Context(), deps, nullptr, nullptr, row, 1, part);
  ASSERT_FALSE(off);
  EXPECT_TRUE(isCode(off.error(), model::CodeOffline));
}

TEST_F(Reads, WholeFetchLimitsAndRawCopy) {
  Setup("whole", 0);
  // Messages whose CRLF form is exactly 2 MiB and one byte more.
  const std::string head = "From: a@example.test\r\nSubject: raw\r\n\r\n";
  auto sized = [&](size_t n) {
    std::string body;
    while (head.size() + body.size() + 80 < n) body += std::string(78, 'x') + "\r\n";
    body += std::string(n - head.size() - body.size() - 2, 'y') + "\r\n";
    return head + body;
  };
  Ctl({"seed", login.user, "--eml", dir.write("a.eml", sized(2097152)), "--eml",
       dir.write("b.eml", sized(2097153))});
  Sync();
  struct Case {
    uint32_t uid;
    int64_t stored_size;  // the size the summary row claims
    bool raw;
  } cases[] = {{1, 2097152, true}, {2, 2097153, false}, {1, 10485760, true}, {1, 10485761, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored_size);
    auto sum = st->SummaryRow(Context(), {acct.ID, row.ID, tc.uid});
    ASSERT_TRUE(sum);
    sum->Size = tc.stored_size;
    ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {*sum}, false));
    auto body = Body(tc.uid);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(body->Raw.has_value(), tc.raw);
    EXPECT_EQ(body->Text.size() > 2000000, true);
    auto stored = st->GetBody(Context(), {acct.ID, row.ID, tc.uid});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->Raw.has_value(), tc.raw);
  }
  // With the raw copy cached, a part needs no connection.
  auto sum = st->SummaryRow(Context(), {acct.ID, row.ID, 1});
  sum->Size = 100;
  ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {*sum}, false));
  ASSERT_TRUE(Body(1));
  auto part = FetchPart(Context(), deps, nullptr, nullptr, row, 1, "1");
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->Data.substr(0, 4), "xxxx");
}

TEST_F(Reads, SectionedBodyEmbedsOnlySmallInlineImages) {
  Setup("inline", 0);
  const std::string image = "\x89PNG tiny image";
  Ctl({"seed", login.user, "-n", "3", "--eml", dir.write("m.eml", BigMessage("attached", image))});
  Sync();
  struct Case {
    uint32_t uid;
    int64_t image_size;  // as the stored part list claims
    bool keep_cid;
    bool embedded;
  } cases[] = {{1, 1048575, true, true}, {2, 1048576, true, false}, {3, 10, false, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uid);
    auto sum = st->SummaryRow(Context(), {acct.ID, row.ID, tc.uid});
    ASSERT_TRUE(sum);
    sum->Size = 10485761;
    for (auto& p : sum->Attachments) {
      if (p.Part != "2") continue;
      p.Size = tc.image_size;
      if (!tc.keep_cid) p.ContentID.clear();
    }
    ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {*sum}, false));
    auto body = Body(tc.uid);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_FALSE(body->Raw);
    EXPECT_EQ(body->Inline.size(), tc.embedded ? 1u : 0u);
    EXPECT_TRUE(body->Warnings.empty());
  }
}

// Peak resident memory of this process in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(Reads, SixtyMiBAttachmentIsNeverFetchedToShowTheText) {
  Setup("huge", 0);
  {
    const std::string msg = BigMessage(Pattern(60 * 1024 * 1024), "img");
    Ctl({"seed", login.user, "--eml", dir.write("huge.eml", msg)});
  }
  std::filesystem::remove(dir.file("huge.eml"));
  Sync();
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the current size
  const long before = PeakKiB();
  auto body = Body(1);
  const long after = PeakKiB();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(TrimSpace(body->Text), "Hello in plain text.");
  std::printf("peak RSS while opening a message with a 60 MiB attachment: %ld KiB before, %ld KiB after (+%ld KiB)\n",
              before, after, after - before);
  auto sent = Sent();
  EXPECT_EQ(sent.find("BODY.PEEK[]"), std::string::npos);
  EXPECT_EQ(sent.find("BODY.PEEK[3]"), std::string::npos);  // the attachment
  EXPECT_NE(sent.find("BODY.PEEK[2]"), std::string::npos);  // the inline image
  EXPECT_NE(sent.find("BODY.PEEK[1.1]"), std::string::npos);
}

TEST_F(Reads, SearchStoresSearchRowsOutsideTheWindow) {
  Setup("search", 1200);
  Sync();  // window 701..1200
  model::SearchRequest req;
  req.Subject = "Seed message 65";  // 65, 650..659 below the floor
  rec->Clear();
  auto r = Find(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MatchCount, 11);
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(r->Items.size(), 11u);
  EXPECT_EQ(r->Items.front().UID, 659u);
  EXPECT_EQ(r->Items.back().UID, 65u);
  auto up = std::get<model::MessagesUpserted>(rec->Named(model::EvMessagesUpserted).at(0).payload);
  EXPECT_EQ(up.Reason, "search");
  EXPECT_EQ(up.Messages.size(), 11u);
  EXPECT_EQ(Row("INBOX").Cached, 500);
  EXPECT_EQ(ListCount(), 200);  // the first page: window rows only
  EXPECT_EQ(Cached(row.ID).front(), 701u);

  // Known now: nothing fetched again. The limit takes the newest; a row
  // whose removal is queued is left out and not counted.
  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), {model::MessageRef{acct.ID, row.ID, 659}}, "delete"));
  rec->Clear();
  req.Limit = 5;
  r = Find(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Truncated);
  EXPECT_EQ(r->MatchCount, 10);
  ASSERT_EQ(r->Items.size(), 4u);
  EXPECT_EQ(r->Items.front().UID, 658u);
  EXPECT_TRUE(rec->Named(model::EvMessagesUpserted).empty());

  // A match inside the window whose row is missing comes back as a window row.
  ASSERT_TRUE(st->DeleteUIDs(Context(), row.ID, {900}));
  req = {};
  req.Subject = "Seed message 900";
  r = Find(req);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Items.size(), 1u);
  EXPECT_EQ(Cached(row.ID).size(), 500u);

  // Nothing found: empty, no event.
  rec->Clear();
  req.Subject = "no such subject";
  r = Find(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MatchCount, 0);
  EXPECT_TRUE(r->Items.empty());
  EXPECT_TRUE(rec->Names().empty());

  // Loading older mail turns the search rows into window rows.
  for (int i = 0; i < 7; i++) ASSERT_FALSE(Older(100).err);
  EXPECT_TRUE(row.Complete);
  EXPECT_EQ(Cached(row.ID).size(), 1200u);
  EXPECT_EQ(Row("INBOX").Cached, 1199);  // 659 is hidden
}

TEST_F(Reads, HostileSearchTextsFindOnlyTheirLiteralText) {
  Setup("hostile", 5);
  auto add = [&](const std::string& name, const std::string& subject) {
    Ctl({"append", login.user, "INBOX",
         dir.write(name, "From: x@example.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n")});
  };
  add("q.eml", "a\" OR ALL here");
  add("u.eml", "=?UTF-8?Q?gr=C3=BC=C3=9F?= aus Wien");
  Sync();
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"a\" OR ALL", 1},               // would match all 7 if it became command text
      {"a\\\" OR ALL", 0},             // a backslash stays a backslash
      {"x\r\nZ1 LOGOUT", 0},           // goes as a literal: no second command
      {"nothing\r\n", 0},              // trailing line end trimmed
      {"grüß", 1},                     // CHARSET UTF-8
      {"  seeded message 3  ", 1},     // trimmed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    model::SearchRequest req;
    req.Text = tc.text;
    auto r = Find(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Items.size(), tc.want);
  }
  // Still logged in, on the same connection.
  model::SearchRequest all;
  auto r = Find(all);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MatchCount, 7);
  model::SearchRequest nul;
  nul.Text = std::string("a\0b", 3);
  auto bad = Find(nul);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isCode(bad.error(), model::CodeInvalidInput));
}

TEST(SearchCriteria, FromRequest) {
  model::SearchRequest req;
  req.UnreadOnly = true;
  auto c = searchCriteria(req);
  EXPECT_EQ(c.without_flags, std::vector<std::string>{"\\Seen"});
  EXPECT_FALSE(c.since);
  EXPECT_TRUE(c.text.empty());
  req = {};
  req.Since = 1700000000000;   // 2023-11-14 22:13 UTC
  req.Before = 1700006400000;  // 2023-11-15 00:00 UTC
  req.From = " bob ";
  req.FlaggedOnly = true;
  c = searchCriteria(req);
  ASSERT_TRUE(c.since && c.before);
  EXPECT_EQ(imapx::FormatDate(*c.since), "14-Nov-2023");
  EXPECT_EQ(imapx::FormatDate(*c.before), "15-Nov-2023");
  ASSERT_EQ(c.header.size(), 1u);
  EXPECT_EQ(c.header[0], (std::pair<std::string, std::string>{"From", "bob"}));
  EXPECT_EQ(c.with_flags, std::vector<std::string>{"\\Flagged"});
}

}  // namespace
}  // namespace orvesta::syncer

namespace orvesta::syncer {
namespace {

// A server that refuses the inline image of a sectioned body: the body is
// stored with a warning.
TEST_F(Reads, InlineImageTheServerRefusesLeavesAWarning) {
  auto lit = [](const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; };
  imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("SELECT")) return "* 1 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n$T OK [READ-WRITE] done\r\n";
    if (cmd.find("BODY.PEEK[HEADER]") != std::string::npos) {
      return "* 1 FETCH (UID 7 BODY[HEADER] " + lit("Subject: hi\r\nFrom: a@example.test\r\n\r\n") +
             ")\r\n$T OK done\r\n";
    }
    if (cmd.find("BODY.PEEK[1]") != std::string::npos) {
      return "* 1 FETCH (UID 7 BODY[1.MIME] " + lit("Content-Type: text/plain\r\n\r\n") + " BODY[1] " +
             lit("the text") + ")\r\n$T OK done\r\n";
    }
    if (cmd.find("BODY.PEEK[2]") != std::string::npos) return "$T NO [SERVERBUG] cannot read the part\r\n";
    return "";
  });
  row = AddFolders({"INBOX"});
  slot = imapx::NewConn("fetch", [&](const Context&) -> Result<imapx::DialResult> {
    return imapx::DialResult{std::shared_ptr<imapx::Client>(srv.Connect()), imapx::CapSet({"IMAP4rev1"})};
  }, nullptr);
  store::SummaryRow sum;
  sum.AccountID = acct.ID;
  sum.FolderID = row.ID;
  sum.UID = 7;
  sum.Size = 20 * 1024 * 1024;
  sum.TextSection = "1";
  sum.Attachments = {model::PartInfo{"2", "", "image/png", "a@x", "inline", "base64", 100},
                     model::PartInfo{"3", "big.bin", "application/octet-stream", "", "attachment", "base64", 1 << 24}};
  ASSERT_TRUE(st->UpsertSummaries(Context(), row.ID, {sum}, false));
  auto body = Body(7);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->Text, "the text");
  ASSERT_EQ(body->Warnings.size(), 1u);
  EXPECT_TRUE(body->Warnings[0].starts_with("inline image 2 could not be fetched: ")) << body->Warnings[0];
  EXPECT_EQ(srv.Count("UID FETCH 7 (UID BODY.PEEK[3"), 0);
  auto stored = st->GetBody(Context(), {acct.ID, row.ID, 7});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Text, "the text");
}

}  // namespace
}  // namespace orvesta::syncer
