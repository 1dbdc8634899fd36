// Replay of queued operations against the Dovecot fixture, the server's
// state checked through a second connection: every kind applied, refusals
// and read-only mailboxes rolled back with their events, renamed and
// vanished folders, a connection lost mid-pass, the triage of temporary
// refusals, uploads that must not be doubled, repeated passes while the
// server kicks the connection, and permanent deletion without UIDPLUS.
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "imapx/classify.h"
#include "imapx/errors.h"
#include "syncer/replay.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::HookEmitter;
using testing::DovecotSlot;
using testing::InSlot;

class Replay : public testing::SyncerTest {
 protected:
  void Login(const std::string& prefix, bool reduced = false) {
    login = fixtures::NewUser(prefix);
    acct.ID = login.user;
    slot = DovecotSlot(login, reduced);
  }
  // Folders for INBOX and the fixture's role mailboxes, as a folder-list
  // sync leaves them.
  void ListFolders() {
    InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto l = SyncFolderList(Context(), deps, acct, c, caps);
      if (!l) return Fail(l.error());
      return {};
    });
  }
  store::FolderRow Filled(const std::string& name) {
    auto row = Row(name);
    Fill(*slot, row);
    return row;
  }
  ApplyOpsOutcome Pass() {
    ApplyOpsOutcome out;
    auto st = slot->Do(Context(), [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      client = &c;
      out = ApplyOpsResult(Context(), deps, *slot, acct, c, caps);
      return {};
    });
    if (!st) out.Err = st.error();
    return out;
  }
  std::vector<model::MessageRef> Refs(const store::FolderRow& row, std::vector<uint32_t> uids) {
    std::vector<model::MessageRef> out;
    for (uint32_t u : uids) out.push_back({acct.ID, row.ID, u});
    return out;
  }
  // A forced sync of the folder on the slot.
  void Sync(store::FolderRow& row) {
    InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = SyncFolder(Context(), deps, *slot, acct, c, caps, &row, true, false);
      if (!r) return Fail(r.error());
      return {};
    });
  }
  // The mailbox's unseen messages as the server counts them, on a
  // connection of its own.
  int64_t ServerUnseen(const std::string& box) {
    int64_t n = -1;
    auto check = DovecotSlot(login, false, "check");
    InSlot(*check, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
      auto mb = c.Select(Context(), box, true);
      if (!mb) return Fail(mb.error());
      imapx::SearchCriteria unseen;
      unseen.without_flags = {"\\Seen"};
      auto got = imapx::CountUIDs(Context(), c, &unseen, false);
      if (!got) return Fail(got.error());
      n = *got;
      return {};
    });
    return n;
  }
  // The unseen count of the folder's last mail:folder-counts.
  int64_t LastCountsUnseen(int64_t folder) {
    int64_t n = -1;
    for (const auto& e : rec->Named(model::EvFolderCounts)) {
      const auto& c = std::get<model::FolderCounts>(e.payload);
      if (c.FolderID == folder) n = c.Unseen;
    }
    return n;
  }
  std::vector<store::Op> Queue() {
    auto q = st->NextOps(Context(), acct.ID, 1000);
    EXPECT_TRUE(q);
    return q ? *q : std::vector<store::Op>{};
  }
  // Message-ID -> flags of every message in the mailbox, read on a
  // connection of its own.
  std::multimap<std::string, std::vector<std::string>> Server(const std::string& box) {
    std::multimap<std::string, std::vector<std::string>> out;
    auto check = DovecotSlot(login, false, "check");
    InSlot(*check, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
      auto mb = c.Select(Context(), box, true);
      if (!mb) return Fail(mb.error());
      if ((*mb)->exists == 0) return {};
      return imapx::FetchSummaries(Context(), c, imapx::NumSet::Range(1, 0), false, 0,
                                   [&](std::vector<imapx::Summary> batch) -> Status {
                                     for (auto& s : batch) {
                                       std::string id = s.Envelope && s.Envelope->message_id
                                                            ? *s.Envelope->message_id
                                                            : std::string();
                                       out.emplace(Bare(id), s.Flags);
                                     }
                                     return {};
                                   });
    });
    check->Close(std::chrono::seconds(5));
    return out;
  }
  // A Message-ID without blanks and angle brackets.
  static std::string Bare(std::string_view id) {
    std::string out;
    for (char c : id) {
      if (c != '<' && c != '>' && c != ' ') out += c;
    }
    return out;
  }
  static bool HasFlag(const std::vector<std::string>& flags, std::string_view f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
  }
  std::string Eml(const std::string& id) {
    return "From: me@example.com\r\nTo: you@example.test\r\nSubject: copy " + id + "\r\nMessage-ID: <" + id +
           ">\r\n\r\nbody\r\n";
  }
  int64_t QueueAppend(const model::OpKind& kind, const std::string& mailbox, const std::string& id,
                      uint32_t replace = 0) {
    store::OpPayload p;
    p.Mailbox = mailbox;
    p.MessageID = "<" + id + ">";
    p.ReplaceUID = replace;
    p.SendID = "send-" + id;
    p.Action = kind == model::OpAppendSent ? model::ActionAppendSent : model::ActionAppendDraft;
    auto r = st->EnqueueAppendOp(Context(), acct.ID, kind, Eml(id), p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : 0;
  }
  std::vector<std::string> ServerIDs(const std::string& box) {
    std::vector<std::string> out;
    for (const auto& [id, f] : Server(box)) out.push_back(id);
    return out;
  }

  fixtures::Login login;
  std::shared_ptr<imapx::Conn> slot;
  imapx::Client* client = nullptr;
};

TEST(ReplayUnits, FlagRunsAndTimingNotes) {
  auto op = [](model::OpKind k, int64_t folder, std::vector<std::string> flags) {
    store::Op o;
    o.Kind = std::move(k);
    o.FolderID = folder;
    o.Payload.Flags = std::move(flags);
    return o;
  };
  EXPECT_TRUE(sameFlagGroup(op(model::OpFlagAdd, 7, {"\\Seen"}), op(model::OpFlagAdd, 7, {"\\Seen"})));
  EXPECT_FALSE(sameFlagGroup(op(model::OpFlagAdd, 7, {"\\Seen"}), op(model::OpFlagAdd, 7, {"\\Flagged"})));
  EXPECT_FALSE(sameFlagGroup(op(model::OpFlagAdd, 7, {"\\Seen"}), op(model::OpFlagDel, 7, {"\\Seen"})));
  EXPECT_FALSE(sameFlagGroup(op(model::OpFlagAdd, 7, {"\\Seen"}), op(model::OpFlagAdd, 8, {"\\Seen"})));
  EXPECT_FALSE(sameFlagGroup(op(model::OpFlagAdd, 7, {"a", "b"}), op(model::OpFlagAdd, 7, {"b", "a"})));
  EXPECT_FALSE(sameFlagGroup(op(model::OpFlagAdd, 7, {"a b"}), op(model::OpFlagAdd, 7, {"a", " b"})));

  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mailbox doesn't exist: Nope (0.001 + 0.000 secs).", "Mailbox doesn't exist: Nope"},
      {"busy (0.002 + 0.000 + 0.001 secs).", "busy"},
      {"busy (12 secs)", "busy"},
      {"busy (soon, 3 secs).", "busy (soon, 3 secs)."},
      {"no note here.", "no note here."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutTiming(c.in), c.out) << c.in;
}

// Emptying is allowed for the folder with the Trash role and for the one
// the account's settings name as its Trash; any other folder is refused.
TEST_F(Replay, EmptyTrashTakesTheConfiguredTrashName) {
  Login("rpbin");
  Ctl({"seed", login.user, "-m", "Bin", "-n", "2"});
  Ctl({"seed", login.user, "-m", "Keep", "-n", "2"});
  acct.Roles.Trash = " Bin ";
  ListFolders();
  auto bin = Filled("Bin");
  auto keep = Filled("Keep");
  ASSERT_NE(bin.Role, model::RoleTrash);
  ASSERT_TRUE(st->EnqueueExpungeAllOp(Context(), acct.ID, bin.ID, model::ActionEmptyTrash));
  ASSERT_TRUE(st->EnqueueExpungeAllOp(Context(), acct.ID, keep.ID, model::ActionEmptyTrash));
  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(ServerIDs("Bin").empty());
  EXPECT_EQ(ServerIDs("Keep").size(), 2u);
  auto failed = rec->Named(model::EvActionFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<model::ActionFailed>(failed[0].payload).Message, "only the Trash folder can be emptied");
}

TEST_F(Replay, EveryKindReachesTheServer) {
  Login("rpall");
  Ctl({"seed", login.user, "-n", "12", "--flags", "\\Flagged"});
  Ctl({"seed", login.user, "-m", "Trash", "-n", "3"});
  ListFolders();
  auto inbox = Filled("INBOX");
  auto trash = Filled("Trash");
  auto archive = Row("Archive");
  const auto before = ServerIDs("INBOX");
  std::map<uint32_t, std::string> idOf;  // seed UIDs are in message order
  {
    auto rows = st->Summaries(Context(), inbox.ID, {1, 2, 3});
    ASSERT_TRUE(rows);
    for (const auto& s : *rows) idOf[s.UID] = Bare(s.MessageID);
  }

  ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, {5, 9, 12}), "\\Flagged", false, model::ActionFlagged));
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(inbox, {1}), archive.ID, model::ActionArchive));
  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), Refs(inbox, {2}), model::ActionDelete));
  ASSERT_TRUE(st->EnqueueExpungeAllOp(Context(), acct.ID, trash.ID, model::ActionEmptyTrash));
  QueueAppend(model::OpAppendSent, "", "sent-1@x");

  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 7);
  EXPECT_TRUE(Queue().empty());

  auto srv = Server("INBOX");
  EXPECT_EQ(srv.size(), 10u);
  for (const auto& [id, flags] : srv) EXPECT_EQ(srv.count(id), 1u) << id;
  EXPECT_EQ(srv.count(idOf[1]), 0u);
  EXPECT_EQ(srv.count(idOf[2]), 0u);
  int flagged = 0;
  for (const auto& [id, flags] : srv) flagged += HasFlag(flags, "\\Flagged");
  EXPECT_EQ(flagged, 7);  // 12 seeded - 3 cleared - 2 removed
  EXPECT_EQ(ServerIDs("Archive"), std::vector<std::string>{idOf[1]});
  EXPECT_TRUE(ServerIDs("Trash").empty());
  EXPECT_EQ(ServerIDs("Sent"), std::vector<std::string>{"sent-1@x"});

  // One STORE for the run, one event with its three changes.
  auto fl = rec->Named(model::EvFlagsChanged);
  ASSERT_EQ(fl.size(), 1u);
  EXPECT_EQ(std::get<model::FlagsChanged>(fl[0].payload).Changes.size(), 3u);
  auto sp = rec->Named(model::EvSendProgress);
  ASSERT_EQ(sp.size(), 1u);
  const auto& p = std::get<model::SendProgress>(sp[0].payload);
  EXPECT_EQ(p.Phase, model::SendDone);
  EXPECT_EQ(p.Message, "saved to Sent");
  EXPECT_EQ(p.SendID, "send-sent-1@x");
  // The move: removal from the source, the row in the archive, then the
  // pending-removal progress.
  auto names = rec->Names();
  auto removed = std::find(names.begin(), names.end(), model::EvMessagesRemoved);
  ASSERT_EQ(names.end() - removed, 12);  // move, expunge, empty trash, Sent copy, four counts
  EXPECT_EQ(std::vector<std::string>(removed, removed + 3),
            (std::vector<std::string>{model::EvMessagesRemoved, model::EvMessagesUpserted, model::EvOpsProgress}));
  EXPECT_EQ(names.back(), model::EvFolderCounts);
  // The archive holds a row the cache has not placed; the Sent copy too.
  EXPECT_NE(std::find(out.Resync.begin(), out.Resync.end(), archive.ID), out.Resync.end());
  EXPECT_NE(std::find(out.Resync.begin(), out.Resync.end(), Row("Sent").ID), out.Resync.end());

  // A copy uploaded by a pass cut off before its acknowledgement is found
  // by its Message-ID and not uploaded again.
  rec->Clear();
  QueueAppend(model::OpAppendSent, "Sent", "sent-1@x");
  out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 1);
  EXPECT_EQ(ServerIDs("Sent").size(), 1u);
  ASSERT_EQ(rec->Named(model::EvSendProgress).size(), 1u);
  EXPECT_EQ(std::get<model::SendProgress>(rec->Named(model::EvSendProgress)[0].payload).Message, "saved to Sent");

  // An empty queue: nothing at all.
  rec->Clear();
  out = Pass();
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Applied, 0);
  EXPECT_TRUE(out.Resync.empty());
  EXPECT_TRUE(rec->Events().empty());
}

// Without UIDPLUS the only expunge is a plain EXPUNGE: deleting a message
// from the Trash for good must not take along what another client flagged
// \Deleted there (it may still undelete it). Emptying the Trash takes every
// message in it, as UID EXPUNGE 1:* does with UIDPLUS.
TEST_F(Replay, PermanentDeleteWithoutUidplusKeepsOthersDeleted) {
  Login("rpkeep", true);
  Ctl({"seed", login.user, "-m", "Trash", "-n", "3"});
  ListFolders();
  auto trash = Filled("Trash");
  std::map<uint32_t, std::string> idOf;
  {
    auto rows = st->Summaries(Context(), trash.ID, {1, 2, 3});
    ASSERT_TRUE(rows);
    for (const auto& s : *rows) idOf[s.UID] = Bare(s.MessageID);
  }
  ASSERT_EQ(idOf.size(), 3u);
  Ctl({"flags", "add", login.user, "Trash", "2", "\\Deleted"});  // another client

  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), Refs(trash, {1}), model::ActionDelete));
  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 1);
  EXPECT_TRUE(rec->Named(model::EvActionFailed).empty());
  auto srv = Server("Trash");
  EXPECT_EQ(srv.count(idOf[1]), 0u);
  ASSERT_EQ(srv.count(idOf[2]), 1u);
  EXPECT_TRUE(HasFlag(srv.find(idOf[2])->second, "\\Deleted"));
  ASSERT_EQ(srv.count(idOf[3]), 1u);
  EXPECT_FALSE(HasFlag(srv.find(idOf[3])->second, "\\Deleted"));

  ASSERT_TRUE(st->EnqueueExpungeAllOp(Context(), acct.ID, trash.ID, model::ActionEmptyTrash));
  out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(ServerIDs("Trash").empty());
}

// Dovecot answers STORE and EXPUNGE on a mailbox it opened read-only with
// OK and changes nothing: such operations fail and their local change is
// undone, restored state first.
TEST_F(Replay, ReadOnlyMailboxFailsAndRestores) {
  Login("rpro");
  Ctl({"seed", login.user, "-n", "5"});
  ListFolders();
  auto inbox = Filled("INBOX");
  auto archive = Row("Archive");
  Ctl({"doveadm", "acl", "set", "-u", login.user, "INBOX", "user=" + login.user, "lookup", "read"});
  slot->Close(std::chrono::seconds(5));  // the next session opens INBOX read-only
  rec->Clear();
  ASSERT_EQ(inbox.Unseen, 5);
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, {3}), "\\Seen", true, model::ActionSeen));
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(inbox, {4}), archive.ID, model::ActionMove));
  EXPECT_EQ(Row("INBOX").Unseen, 4);

  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 0);
  EXPECT_TRUE(Queue().empty());
  ASSERT_NE(client, nullptr);

  auto failed = rec->Named(model::EvActionFailed);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    const auto& a = std::get<model::ActionFailed>(f.payload);
    EXPECT_EQ(a.Code, model::CodeServerRejected);
    EXPECT_EQ(a.Message, "the mailbox is read-only on the server");
  }
  std::vector<std::string> want = {model::EvFlagsChanged, model::EvActionFailed, model::EvMessagesUpserted,
                                   model::EvActionFailed, model::EvOpsProgress,  model::EvFolderCounts};
  EXPECT_EQ(rec->Names(), want);
  // Locally restored: unseen and visible again, and counted unseen.
  auto s3 = st->Summary(Context(), {acct.ID, inbox.ID, 3});
  ASSERT_TRUE(s3);
  EXPECT_FALSE(s3->Seen);
  EXPECT_EQ(Row("INBOX").Unseen, 5);
  EXPECT_EQ(LastCountsUnseen(inbox.ID), 5);
  auto vis = st->VisibleSummaries(Context(), inbox.ID, {4});
  ASSERT_TRUE(vis);
  EXPECT_EQ(vis->size(), 1u);
  // And the server unchanged.
  EXPECT_EQ(Server("INBOX").size(), 5u);
  EXPECT_TRUE(ServerIDs("Archive").empty());
}

// Marking messages read or unread moves the folder's unseen count when
// the change is queued. A sync that runs while the changes wait (one more
// is queued after it began, before it counts) writes the server's count
// with their effect, not the server's count alone, also between passes
// of the replay; once the queue is replayed the next sync's count is the
// server's, which then agrees.
TEST_F(Replay, UnseenCountFollowsQueuedReadChangesThroughSyncAndReplay) {
  constexpr int64_t kMessages = 300;
  Login("rpunseen");
  Ctl({"seed", login.user, "-n", std::to_string(kMessages)});
  ListFolders();
  auto inbox = Filled("INBOX");
  ASSERT_EQ(inbox.Unseen, kMessages);
  const std::vector<uint32_t> all = Cached(inbox.ID);
  ASSERT_EQ(static_cast<int64_t>(all.size()), kMessages);

  ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, all), "\\Seen", true, model::ActionSeen));
  EXPECT_EQ(Row("INBOX").Unseen, 0);

  // The sync's first progress event comes before it selects and counts.
  const std::vector<uint32_t> ten(all.begin(), all.begin() + 10);
  bool queued = false;
  deps.Emitter = std::make_shared<HookEmitter>(rec, [&](std::string_view name, const model::Payload&) {
    if (name != model::EvSyncProgress || queued) return;
    queued = true;
    ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, ten), "\\Seen", false, model::ActionSeen));
  });
  Sync(inbox);
  ASSERT_TRUE(queued);
  EXPECT_EQ(ServerUnseen("INBOX"), kMessages);  // nothing replayed yet
  EXPECT_EQ(Row("INBOX").Unseen, 10);
  EXPECT_EQ(inbox.Unseen, 10);
  EXPECT_EQ(LastCountsUnseen(inbox.ID), 10);

  // One pass replays a batch of the queue; a sync between passes counts
  // on a server that has some of the changes and not the others.
  deps.Emitter = rec;
  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  ASSERT_FALSE(Queue().empty());
  EXPECT_EQ(Row("INBOX").Unseen, 10);
  Sync(inbox);
  EXPECT_GT(ServerUnseen("INBOX"), 10);
  EXPECT_EQ(Row("INBOX").Unseen, 10);
  for (int i = 0; i < 100 && !Queue().empty(); i++) {
    out = Pass();
    ASSERT_FALSE(out.Err) << out.Err.Message();
  }
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(Row("INBOX").Unseen, 10);
  Sync(inbox);
  EXPECT_EQ(ServerUnseen("INBOX"), 10);
  EXPECT_EQ(Row("INBOX").Unseen, 10);
  EXPECT_EQ(LastCountsUnseen(inbox.ID), 10);
}

TEST_F(Replay, DeadConnectionDefersTheOperationInHand) {
  Login("rpdead");
  Ctl({"seed", login.user, "-n", "10"});
  ListFolders();
  auto inbox = Filled("INBOX");
  ASSERT_TRUE(st->EnqueueExpungeOp(Context(), Refs(inbox, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), model::ActionDelete));
  int removed = 0;
  deps.Emitter = std::make_shared<HookEmitter>(rec, [&](std::string_view name, const model::Payload&) {
    if (name == model::EvMessagesRemoved && ++removed == 2 && client) client->Abort();
  });

  auto out = Pass();
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(isCode(out.Err, model::CodeNetwork)) << out.Err.Message();
  EXPECT_EQ(out.Applied, 2);
  auto q = Queue();
  ASSERT_EQ(q.size(), 8u);
  EXPECT_EQ(q[0].UID, 3u);
  EXPECT_EQ(q[0].Attempts, 1);
  EXPECT_FALSE(q[0].LastError.empty());
  for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(q[i].Attempts, 0) << q[i].UID;
  EXPECT_EQ(rec->Named(model::EvFolderCounts).size(), 1u);
  EXPECT_EQ(Server("INBOX").size(), 8u);

  // The next pass on a new connection finishes the queue.
  out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 8);
  EXPECT_TRUE(Server("INBOX").empty());
}

// A folder renamed while the operation waited: the source is found again
// under its new name after the running folder-list refresh; a destination
// renamed the same way is followed into the same folder id; a Trash that
// vanished is made again for a delete.
TEST_F(Replay, RenamedAndVanishedFolders) {
  Login("rpren");
  Ctl({"create", login.user, "Src", "Proj"});
  Ctl({"seed", login.user, "-m", "Src", "-n", "4"});
  Ctl({"seed", login.user, "-n", "2"});
  ListFolders();
  auto src = Filled("Src");
  auto inbox = Filled("INBOX");
  auto proj = Row("Proj");
  auto trash = Row("Trash");
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(src, {1}), "\\Seen", true, model::ActionSeen));
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(inbox, {2}), proj.ID, model::ActionMove));
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(src, {3}), trash.ID, model::ActionDelete));

  // Another task renamed both folders on the server and records each
  // rename in the store under the folder-list lock, which the pass waits
  // for; the Trash was deleted.
  Ctl({"rename", login.user, "Src", "Src2"});
  Ctl({"rename", login.user, "Proj", "Proj2"});
  Ctl({"delete", login.user, "Trash"});
  std::atomic<int> locks{0};
  deps.LockFolderList = [&](const Context&) -> Result<ReleaseFunc> {
    const int n = locks++;
    if (n == 0) {
      EXPECT_TRUE(st->RenameFolder(Context(), acct.ID, src.ID, "Src", "Src2", "/"));
    } else if (n == 1) {
      EXPECT_TRUE(st->RenameFolder(Context(), acct.ID, proj.ID, "Proj", "Proj2", "/"));
    }
    return ReleaseFunc([] {});
  };

  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 3);
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(rec->Named(model::EvActionFailed).empty());
  auto s2 = Server("Src2");
  ASSERT_EQ(s2.size(), 3u);
  int seen = 0;
  for (const auto& [id, flags] : s2) seen += HasFlag(flags, "\\Seen");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(ServerIDs("Proj2").size(), 1u);
  EXPECT_EQ(Row("Proj2").ID, proj.ID);  // the same folder
  EXPECT_EQ(ServerIDs("Trash").size(), 1u);
  // The moves' rows went out in their (new) destinations.
  std::set<int64_t> dests;
  for (const auto& e : rec->Named(model::EvMessagesUpserted))
    dests.insert(std::get<model::MessagesUpserted>(e.payload).FolderID);
  EXPECT_TRUE(dests.contains(proj.ID));
  EXPECT_TRUE(dests.contains(Row("Trash").ID));
}

// A move into a folder another client deleted: the destination's re-check
// refreshes the folder list, which drops the move and shows the message
// again; the move is still reported as failed, with the message's row.
TEST_F(Replay, MoveIntoADeletedFolderIsReportedFailed) {
  Login("rpgone");
  Ctl({"create", login.user, "Proj"});
  Ctl({"seed", login.user, "-n", "2"});
  ListFolders();
  auto inbox = Filled("INBOX");
  auto proj = Row("Proj");
  ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(inbox, {2}), proj.ID, model::ActionMove));
  Ctl({"delete", login.user, "Proj"});

  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(ServerIDs("INBOX").size(), 2u);
  auto failed = rec->Named(model::EvActionFailed);
  ASSERT_EQ(failed.size(), 1u);
  const auto& f = std::get<model::ActionFailed>(failed[0].payload);
  EXPECT_EQ(f.Kind, model::ActionMove);
  EXPECT_EQ(f.Code, model::CodeNoFolder);
  ASSERT_EQ(f.Refs.size(), 1u);
  EXPECT_EQ(f.Refs[0].UID, 2u);
  bool shown = false;
  for (const auto& e : rec->Named(model::EvMessagesUpserted)) {
    const auto& u = std::get<model::MessagesUpserted>(e.payload);
    for (const auto& m : u.Messages) shown = shown || (u.FolderID == inbox.ID && m.UID == 2);
  }
  EXPECT_TRUE(shown);
  auto row = st->Summary(Context(), {acct.ID, inbox.ID, 2});
  ASSERT_TRUE(row);
}

// Uploads to a mailbox that vanished: Dovecot refuses the SELECT (see the
// log for its answer); the copy goes to the role folder instead of being
// dropped. A draft saved over its previous version removes it; one whose
// mailbox changed leaves it.
TEST_F(Replay, UploadsFindTheirMailbox) {
  Login("rpapp");
  Ctl({"create", login.user, "OldDrafts"});
  ListFolders();
  std::string old = dir.write("old.eml", Eml("draft-v1@x"));
  Ctl({"append", login.user, "Drafts", old});
  Ctl({"append", login.user, "OldDrafts", old});
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet&) -> Status {
    auto r = c.Select(Context(), "Gone", false);
    EXPECT_FALSE(r);
    if (!r) {
      auto me = model::AsMailError(imapx::Classify(r.error()));
      std::cout << "Dovecot SELECT of a missing mailbox: " << r.error().Message() << " -> " << me->Code << "\n";
    }
    return {};
  });
  Ctl({"delete", login.user, "OldDrafts"});

  QueueAppend(model::OpAppendSent, "Gone", "sent-2@x");
  QueueAppend(model::OpAppendDraft, "Drafts", "draft-v2@x", 1);
  QueueAppend(model::OpAppendDraft, "OldDrafts", "draft-v3@x", 1);
  auto out = Pass();
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Applied, 3);
  EXPECT_TRUE(rec->Named(model::EvActionFailed).empty());
  EXPECT_EQ(ServerIDs("Sent"), std::vector<std::string>{"sent-2@x"});
  auto drafts = Server("Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts.count("draft-v1@x"), 0u);
  EXPECT_EQ(drafts.count("draft-v2@x"), 1u);
  EXPECT_EQ(drafts.count("draft-v3@x"), 1u);
  for (const auto& [id, flags] : drafts) EXPECT_TRUE(HasFlag(flags, "\\Draft")) << id;
  auto sp = rec->Named(model::EvSendProgress);
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(std::get<model::SendProgress>(sp[0].payload).Message, "saved to Sent");

  // A draft found under the UID it replaces removes nothing; an upload
  // whose raw message is gone fails without an APPEND.
  QueueAppend(model::OpAppendDraft, "Drafts", "draft-v2@x", 2);
  auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  q[0].BlobID = 1 << 30;
  q[0].Payload.MessageID.clear();
  rec->Clear();
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    applier a(Context(), deps, *slot, acct, c, caps);
    EXPECT_FALSE(a.applyAppend(q[0]));
    return {};
  });
  auto failed = rec->Named(model::EvActionFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<model::ActionFailed>(failed[0].payload).Message, "the message to save is no longer available");
  EXPECT_EQ(Server("Drafts").size(), 2u);
}

// The triage of "temporary" refusals: failed on the fifth attempt when the
// server repeats itself (its timing note aside), deferred otherwise.
TEST_F(Replay, TemporaryRefusals) {
  Login("rptmp");
  Ctl({"seed", login.user, "-n", "3"});
  ListFolders();
  auto inbox = Filled("INBOX");
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, {1, 2, 3}), "\\Seen", true, model::ActionSeen));
  const std::string msg = "the server is temporarily unavailable: busy";
  auto q = Queue();
  ASSERT_EQ(q.size(), 3u);
  q[0].Attempts = 4, q[0].LastError = msg;         // fails
  q[1].Attempts = 3, q[1].LastError = msg;         // deferred
  q[2].Attempts = 4, q[2].LastError = "other one";  // deferred
  Error busy(std::make_shared<imapx::ImapError>(imapx::RespStatus::No, "UNAVAILABLE", "",
                                                "busy (0.001 + 0.000 secs).", "UID STORE"));
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    applier a(Context(), deps, *slot, acct, c, caps);
    EXPECT_FALSE(a.handleErr(q, busy));
    return {};
  });
  auto left = Queue();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ID, q[1].ID);
  EXPECT_EQ(left[0].Attempts, 1);  // the store counts its own attempts
  EXPECT_EQ(left[0].LastError, msg);
  EXPECT_EQ(left[1].ID, q[2].ID);
  auto failed = rec->Named(model::EvActionFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(std::get<model::ActionFailed>(failed[0].payload).OpID, q[0].ID);
  EXPECT_EQ(std::get<model::ActionFailed>(failed[0].payload).Message, msg);
  EXPECT_EQ(std::get<model::ActionFailed>(failed[0].payload).Code, model::CodeTemporary);
}

// Passes repeated while the server kicks the connection at random points:
// every operation lands exactly once (counted by Message-ID).
TEST_F(Replay, KickedPassesApplyEachOperationOnce) {
  int runs = 3, count = 60;
  if (const char* r = std::getenv("ORVESTA_REPLAY_RUNS")) runs = std::max(1, std::atoi(r));
  if (const char* n = std::getenv("ORVESTA_REPLAY_OPS")) {
    count = std::max(4, std::atoi(n));
  } else if (std::getenv("ORVESTA_REPLAY_RUNS")) {
    count = 200;
  }
  std::mt19937 rng(1234);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    Login("rpkick");
    const int seeded = count * 3 / 4;
    Ctl({"seed", login.user, "-n", std::to_string(seeded)});
    ListFolders();
    auto inbox = Filled("INBOX");
    auto archive = Row("Archive");
    std::map<uint32_t, std::string> idOf;
    auto rows = st->Summaries(Context(), inbox.ID, Cached(inbox.ID));
    ASSERT_TRUE(rows);
    for (const auto& s : *rows) idOf[s.UID] = Bare(s.MessageID);
    // Mixed operations in random order: moves, expunges, flag changes and
    // Sent copies.
    std::set<std::string> moved, gone, sent;
    int ops = 0;
    for (uint32_t uid = 1; uid <= static_cast<uint32_t>(seeded) && ops < count; ++uid, ++ops) {
      switch (rng() % 3) {
        case 0:
          ASSERT_TRUE(st->EnqueueMoveOp(Context(), Refs(inbox, {uid}), archive.ID, model::ActionArchive));
          moved.insert(idOf[uid]);
          break;
        case 1:
          ASSERT_TRUE(st->EnqueueExpungeOp(Context(), Refs(inbox, {uid}), model::ActionDelete));
          gone.insert(idOf[uid]);
          break;
        default:
          ASSERT_TRUE(st->EnqueueFlagOp(Context(), Refs(inbox, {uid}), "\\Flagged", true, model::ActionFlagged));
      }
      if (rng() % 4 == 0 && ops + 1 < count) {
        std::string id = "kick-" + std::to_string(ops) + "@x";
        QueueAppend(model::OpAppendSent, "Sent", id);
        sent.insert(id);
        ++ops;
      }
    }
    for (; ops < count; ++ops) {
      std::string id = "kick-" + std::to_string(ops) + "@x";
      QueueAppend(model::OpAppendSent, "Sent", id);
      sent.insert(id);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> kicks{0};
    std::thread kicker([&, seed = rng()] {
      std::mt19937 r(seed);
      while (!stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 60));
        if (!stop.load()) Ctl({"kick", login.user}), ++kicks;
      }
    });
    int passes = 0;
    for (; passes < 400 && !Queue().empty(); ++passes) (void)Pass();
    stop = true;
    kicker.join();
    ASSERT_TRUE(Queue().empty()) << "passes " << passes;
    std::cout << "run " << run << ": " << count << " ops, " << passes << " passes, " << kicks.load() << " kicks\n";

    auto in = Server("INBOX");
    auto ar = Server("Archive");
    auto se = Server("Sent");
    EXPECT_EQ(in.size() + ar.size(), static_cast<size_t>(seeded) - gone.size());
    for (const auto& id : moved) {
      EXPECT_EQ(ar.count(id), 1u) << id;
      EXPECT_EQ(in.count(id), 0u) << id;
    }
    for (const auto& id : gone) EXPECT_EQ(in.count(id) + ar.count(id), 0u) << id;
    EXPECT_EQ(se.size(), sent.size());
    for (const auto& id : sent) EXPECT_EQ(se.count(id), 1u) << id;
    EXPECT_TRUE(rec->Named(model::EvActionFailed).empty());
    slot->Close(std::chrono::seconds(5));
    rec->Clear();
  }
}

}  // namespace
}  // namespace orvesta::syncer
