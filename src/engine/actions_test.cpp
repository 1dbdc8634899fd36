// Actions on messages: the store changes and events at once (over cached
// folders, with no session running), the role-folder lookup, and the
// replay reaching the Dovecot test server or rolling back when it refuses.
#include <atomic>
#include <set>
#include <sstream>

#include "engine/engine.h"
#include "engine/engine_rig.h"
#include "gtest/gtest.h"
#include "model/errors.h"
#include "syncer/events.h"
#include "testutil/script_server.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

// An engine over cached folders and messages of accounts whose server is
// never reached (the engine is not started unless a test starts it).
struct Local {
  EngineRig rig;

  // Stores the config and reads it back, so tests work with the account as the config store keeps
  // it. The edit runs before the Upsert, which lets a test set role names that are in place from
  // the start.
  model::AccountConfig account(const std::string& id,
                               const std::function<void(model::AccountConfig&)>& edit = nullptr) {
    model::AccountConfig a = Account(id);
    if (edit) edit(a);
    EXPECT_TRUE(rig.config->Upsert(a));
    return *rig.config->Get(id);
  }
  // Caches the folders (name, role; "-" before a name: not selectable) and
  // gives their ids by name.
  std::map<std::string, int64_t> folders(const std::string& acct,
                                         const std::vector<std::pair<std::string, std::string>>& list) {
    // The "-" is cut off before the row is built, so "-Parent" is cached as "Parent" with
    // selectable false, and its id is found under "Parent" in the returned map.
    std::vector<store::FolderInput> in;
    for (auto [name, role] : list) {
      bool selectable = !name.starts_with("-");
      if (!selectable) name.erase(0, 1);
      in.push_back({name, "/", role, selectable, ""});
    }
    // Ids are handed out by the store, so each folder is looked up again by name after the upsert.
    // Roles come only from the list given here; an empty role means the folder can be found by
    // name alone.
    EXPECT_TRUE(rig.store->UpsertFolders(Context(), acct, in));
    std::map<std::string, int64_t> ids;
    for (auto& f : in) ids[f.Name] = rig.store->FolderByName(Context(), acct, f.Name)->ID;
    return ids;
  }
  // Caches one summary per UID without any server. The date grows with the UID, so a higher UID is
  // also a later message; a draft gets both the Draft field and the \Draft flag, so the two agree.
  void messages(int64_t folder, const std::vector<uint32_t>& uids, bool draft = false) {
    std::vector<store::SummaryRow> rows;
    for (uint32_t uid : uids) {
      store::SummaryRow r;
      r.UID = uid;
      r.InternalDate = int64_t{uid} * 1000;
      r.Subject = "subject " + std::to_string(uid);
      r.Draft = draft;
      if (draft) r.Flags = {"\\Draft"};
      rows.push_back(r);
    }
    auto r = rig.store->UpsertSummaries(Context(), folder, rows, false);
    EXPECT_TRUE(r) << r.error().Message();
  }
  // Reads up to 50 queued operations of the account and leaves them in the queue: tests call this
  // repeatedly and see earlier operations still counted. A failed read is reported and gives an
  // empty list.
  std::vector<store::Op> ops(const std::string& acct) {
    auto r = rig.store->NextOps(Context(), acct, 50);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::Op>{};
  }
  // A message hidden by a pending move or delete counts as not visible. A failed lookup also gives
  // false, so a false result alone does not tell the two apart.
  bool visible(const model::MessageRef& ref) {
    auto r = rig.store->VisibleSummaries(Context(), ref.FolderID, {ref.UID});
    return r && r->size() == 1;
  }
  Engine& e() { return rig.engine(); }
};

// Picks the events with the name, in the order they were emitted, and unpacks their payloads. T
// must be the payload type that belongs to the name, since std::get throws on any other type.
template <class T>
std::vector<T> payloads(const model::RecordingEmitter& ev, std::string_view name) {
  std::vector<T> out;
  for (const auto& e : ev.Named(name)) out.push_back(std::get<T>(e.payload));
  return out;
}

// Refs of several accounts are split into one group per account. Each group succeeds or fails as a
// whole and gives its own event, and a failed group does not stop the others.
TEST(LocalActions, FlagsGroupByAccountInFirstAppearanceOrder) {
  Local l;
  // The account that sorts last by id is named first in the refs below, so a grouping ordered by
  // account id would fail the checks.
  auto b = l.account("acct-b");
  auto a = l.account("acct-a");
  int64_t bi = l.folders(b.ID, {{"INBOX", "inbox"}})["INBOX"];
  int64_t ai = l.folders(a.ID, {{"INBOX", "inbox"}})["INBOX"];
  l.messages(bi, {1, 2});
  l.messages(ai, {1});

  // The refs b1, a1, b2 become two groups, b with 1 and 2 and a with 1. Two events are expected,
  // b's first because its ref came first, though its second ref follows a's.
  ASSERT_TRUE(l.e().MarkRead(Context(), {{b.ID, bi, 1}, {a.ID, ai, 1}, {b.ID, bi, 2}}, true));
  auto changed = payloads<model::FlagsChanged>(*l.rig.events, model::EvFlagsChanged);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].AccountID, b.ID);
  ASSERT_EQ(changed[0].Changes.size(), 2u);
  EXPECT_EQ(changed[0].Changes[1].UID, 2u);
  // Pending marks a change that is shown locally while its operation still waits in the queue.
  EXPECT_TRUE(changed[0].Changes[0].Seen && changed[0].Changes[0].Pending);
  EXPECT_EQ(changed[1].AccountID, a.ID);
  EXPECT_EQ(l.ops(b.ID).size(), 2u);  // queued; no session replays them yet
  EXPECT_TRUE(l.rig.store->Summary(Context(), {a.ID, ai, 1})->Seen);

  // B's group fails on a message the cache lacks and changes nothing; A's
  // still goes through, and B's error comes back.
  l.rig.events->Clear();
  // UID 9 was never cached. UID 1 stands before it in the same group, so its flag staying unset
  // shows that the group is applied completely or not at all.
  auto st = l.e().SetFlagged(Context(), {{b.ID, bi, 1}, {a.ID, ai, 1}, {b.ID, bi, 9}}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "notFound");
  EXPECT_EQ(model::AsMailError(st.error())->AccountID, b.ID);
  EXPECT_FALSE(l.rig.store->Summary(Context(), {b.ID, bi, 1})->Flagged);
  EXPECT_TRUE(l.rig.store->Summary(Context(), {a.ID, ai, 1})->Flagged);
  changed = payloads<model::FlagsChanged>(*l.rig.events, model::EvFlagsChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].AccountID, a.ID);

  // An account the config does not know fails with its own message, although the folder id in the
  // ref does exist.
  auto unknown = l.e().MarkRead(Context(), {{"nobody", bi, 1}}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "notFound");
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
}

// Delete chooses by where each message lies: outside the Trash it becomes a move into it, inside
// the Trash it becomes an expunge. This also covers which folder counts as the Trash.
TEST(LocalActions, DeleteMovesToTrashAndExpungesWhatLiesThere) {
  Local l;
  auto a = l.account("acct-a");
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}, {"Trash", "trash"}});
  l.messages(f["INBOX"], {1, 2});
  l.messages(f["Trash"], {5});

  // The two inbox refs are split by a Trash ref on purpose. They must still end up together in one
  // removal event.
  ASSERT_TRUE(l.e().Delete(Context(), {{a.ID, f["INBOX"], 1}, {a.ID, f["Trash"], 5}, {a.ID, f["INBOX"], 2}}));
  // One removal event per folder, then a single progress event for the account covering all three
  // operations.
  std::vector<std::string> want = {model::EvMessagesRemoved, model::EvMessagesRemoved, model::EvOpsProgress};
  EXPECT_EQ(l.rig.events->Names(), want);
  auto removed = payloads<model::MessagesRemoved>(*l.rig.events, model::EvMessagesRemoved);
  EXPECT_EQ(removed[0], (model::MessagesRemoved{a.ID, f["INBOX"], {1, 2}, false}));
  EXPECT_EQ(removed[1], (model::MessagesRemoved{a.ID, f["Trash"], {5}, false}));
  auto progress = payloads<model::OpsProgress>(*l.rig.events, model::EvOpsProgress);
  // The progress carries the action the user chose, "delete", for all three, although two of them
  // are queued as moves.
  EXPECT_EQ(progress[0], (model::OpsProgress{a.ID, 3, "delete"}));
  auto q = l.ops(a.ID);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Kind, "move");
  EXPECT_EQ(q[0].Payload.DestFolderID, f["Trash"]);
  EXPECT_EQ(q[1].Kind, "move");
  EXPECT_EQ(q[2].Kind, "expunge");
  EXPECT_EQ(q[2].UID, 5u);
  EXPECT_FALSE(l.visible({a.ID, f["INBOX"], 1}));
  EXPECT_FALSE(l.visible({a.ID, f["Trash"], 5}));

  // A Trash known only by its configured name: messages in it are
  // expunged, the others moved there.
  auto b = l.account("acct-b", [](auto& x) { x.Roles.Trash = "Bin"; });
  // Two folders compete here: "Trash" has the role, while "Bin" has only the configured name. The
  // checks below need the configured name to win.
  auto g = l.folders(b.ID, {{"INBOX", "inbox"}, {"Bin", ""}, {"Trash", "trash"}});
  l.messages(g["INBOX"], {4});
  l.messages(g["Bin"], {3});
  // The ref in Bin comes first, yet the queue is expected to hold the move of 4 before the expunge
  // of 3. Moves are queued ahead of expunges whatever the order of the refs.
  ASSERT_TRUE(l.e().Delete(Context(), {{b.ID, g["Bin"], 3}, {b.ID, g["INBOX"], 4}}));
  q = l.ops(b.ID);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Kind, "move");
  EXPECT_EQ(q[0].UID, 4u);
  EXPECT_EQ(q[0].Payload.DestFolderID, g["Bin"]);
  EXPECT_EQ(q[1].Kind, "expunge");
  EXPECT_EQ(q[1].FolderID, g["Bin"]);

  // A folder of another account: nothing is queued for the group.
  auto other = l.e().Delete(Context(), {{a.ID, g["INBOX"], 4}});
  ASSERT_FALSE(other);
  EXPECT_EQ(Msg(other.error()), "the folder does not belong to this account");
  // The three operations are those of the first delete; the refused call added none.
  EXPECT_EQ(l.ops(a.ID).size(), 3u);
}

// Move checks the destination before it queues or emits anything. Messages that already lie in the
// destination are dropped without an error.
TEST(LocalActions, MoveChecksTheDestinationAndSkipsItsOwnMessages) {
  Local l;
  auto a = l.account("acct-a");
  auto b = l.account("acct-b");
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}, {"Junk", "junk"}, {"Drafts", "drafts"}, {"-Parent", ""}});
  auto g = l.folders(b.ID, {{"INBOX", "inbox"}});
  l.messages(f["INBOX"], {1, 2});
  l.messages(f["Junk"], {7});
  l.messages(g["INBOX"], {1});

  // One refused move: the refs, the destination and the exact message. The error code and the
  // field are the same for each case, so the loop checks them.
  struct Case {
    const char* name;
    std::vector<model::MessageRef> refs;
    int64_t dest;
    const char* message;
  };
  // In the last case Junk belongs to the first account, so its own ref would be fine alone. The
  // ref of the second account refuses the whole call, and the queue check after the loop shows the
  // good ref was not queued.
  const std::vector<Case> refused = {
      {"not selectable", {{a.ID, f["INBOX"], 1}}, f["Parent"], "messages cannot be moved into Parent"},
      {"drafts", {{a.ID, f["INBOX"], 1}}, f["Drafts"], "messages cannot be moved into Drafts"},
      {"another account",
       {{a.ID, f["INBOX"], 1}, {b.ID, g["INBOX"], 1}},
       f["Junk"],
       "messages can only be moved within one account"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = l.e().Move(Context(), c.refs, c.dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(Code(st.error()), "invalidInput");
    EXPECT_EQ(Msg(st.error()), c.message);
    EXPECT_EQ(Field(st.error()), "destFolderId");
  }
  // An id that no folder has is "notFound" and not "invalidInput", unlike a folder that exists but
  // cannot take messages.
  auto missing = l.e().Move(Context(), {{a.ID, f["INBOX"], 1}}, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "notFound");
  // Checked once after all refused moves, so an operation or event left by an earlier case would
  // show up here as well.
  EXPECT_TRUE(l.ops(a.ID).empty());
  EXPECT_TRUE(l.rig.events->Names().empty());

  // Into the folder the messages are in: nothing queued, nothing emitted.
  ASSERT_TRUE(l.e().Move(Context(), {{a.ID, f["Junk"], 7}}, f["Junk"]));
  EXPECT_TRUE(l.ops(a.ID).empty());
  EXPECT_TRUE(l.rig.events->Names().empty());

  // UID 7 is already in Junk and is skipped; UID 2 is still moved. That leaves one operation, one
  // removal event and one progress event.
  ASSERT_TRUE(l.e().Move(Context(), {{a.ID, f["Junk"], 7}, {a.ID, f["INBOX"], 2}}, f["Junk"]));
  auto q = l.ops(a.ID);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].UID, 2u);
  EXPECT_EQ(q[0].Payload.Action, "move");
  std::vector<std::string> want = {model::EvMessagesRemoved, model::EvOpsProgress};
  EXPECT_EQ(l.rig.events->Names(), want);
}

// The archive folder is looked up by configured name, then by the role "archive", then by the role
// "all". Archiving itself is a move that keeps its own action name.
TEST(LocalActions, ArchiveFallsBackToAllMail) {
  Local l;
  auto a = l.account("acct-a");
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}, {"All Mail", "all"}});
  l.messages(f["INBOX"], {1});
  l.messages(f["All Mail"], {7});

  // Already in the archive: nothing happens.
  ASSERT_TRUE(l.e().Archive(Context(), {{a.ID, f["All Mail"], 7}}));
  EXPECT_TRUE(l.rig.events->Names().empty());

  // Only the inbox message is queued. The message that already lies in All Mail is skipped, as in
  // a plain move.
  ASSERT_TRUE(l.e().Archive(Context(), {{a.ID, f["INBOX"], 1}, {a.ID, f["All Mail"], 7}}));
  auto q = l.ops(a.ID);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Payload.DestFolderID, f["All Mail"]);
  // The action stays "archive" in the operation and in the progress event, even though the
  // destination is the fallback folder.
  EXPECT_EQ(q[0].Payload.Action, "archive");
  auto progress = payloads<model::OpsProgress>(*l.rig.events, model::EvOpsProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Action, "archive");

  // A folder with the role "archive" wins over "all"; a configured name
  // over both.
  auto b = l.account("acct-b");
  auto g = l.folders(b.ID, {{"INBOX", "inbox"}, {"All Mail", "all"}, {"Archive", "archive"}, {"Old", ""}});
  EXPECT_EQ(l.e().resolveRole(Context(), b.ID, "archive")->ID, g["Archive"]);
  // The lambda is called on the spot: it copies the account, changes the copy and hands it to
  // Upsert, so b itself stays as it was.
  ASSERT_TRUE(l.rig.config->Upsert([&] {
    auto x = b;
    // The spaces around the name are deliberate. The lookup below must still find the folder
    // "Old".
    x.Roles.Archive = " Old ";
    return x;
  }()));
  EXPECT_EQ(l.e().resolveRole(Context(), b.ID, "archive")->ID, g["Old"]);
}

// EmptyTrash takes a folder id from the caller but accepts it only if it is the account's Trash,
// here known by its configured name since Bin has no role.
TEST(LocalActions, EmptyTrashAcceptsOnlyTheTrash) {
  Local l;
  auto a = l.account("acct-a", [](auto& x) { x.Roles.Trash = "Bin"; });
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}, {"Bin", ""}});
  l.messages(f["INBOX"], {1});
  l.messages(f["Bin"], {3, 4});

  // The inbox exists and belongs to the account, so what refuses the call is that it is not the
  // Trash.
  auto st = l.e().EmptyTrash(Context(), a.ID, f["INBOX"]);
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "invalidInput");
  EXPECT_EQ(Msg(st.error()), "only the Trash folder can be emptied");
  EXPECT_EQ(Field(st.error()), "folderId");
  EXPECT_TRUE(l.ops(a.ID).empty());

  ASSERT_TRUE(l.e().EmptyTrash(Context(), a.ID, f["Bin"]));
  auto removed = payloads<model::MessagesRemoved>(*l.rig.events, model::EvMessagesRemoved);
  ASSERT_EQ(removed.size(), 1u);
  // The UID list is empty and the last field is true: the event stands for the whole folder and
  // does not name messages 3 and 4.
  EXPECT_EQ(removed[0], (model::MessagesRemoved{a.ID, f["Bin"], {}, true}));
  EXPECT_EQ(l.rig.events->Names().back(), model::EvOpsProgress);
  auto q = l.ops(a.ID);
  ASSERT_EQ(q.size(), 1u);
  // One operation covers the folder, however many messages are cached in it.
  EXPECT_EQ(q[0].Kind, "expungeAll");
  EXPECT_FALSE(l.visible({a.ID, f["Bin"], 3}));

  auto unknown = l.e().EmptyTrash(Context(), "nobody", f["Bin"]);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
}

// A draft is recognised by its folder or by its own flag; either is enough. Everything else is
// refused before the store changes, because discarding removes the message.
TEST(LocalActions, DiscardDraftRemovesOnlyDrafts) {
  Local l;
  auto a = l.account("acct-a", [](auto& x) { x.Roles.Drafts = "Entwürfe"; });
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}, {"Drafts", "drafts"}, {"Entwürfe", ""}});
  // UIDs 1 and 2 are ordinary mail and 3 is a flagged draft in the same folder. 5 and 6 carry no
  // draft flag, so only their folders can qualify them.
  l.messages(f["INBOX"], {1, 2});
  l.messages(f["INBOX"], {3}, true);
  l.messages(f["Drafts"], {5});
  l.messages(f["Entwürfe"], {6});

  // Ordinary mail is refused, whatever the caller claims; nothing changes.
  auto st = l.e().DiscardDraft(Context(), {a.ID, f["INBOX"], 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "invalidInput");
  EXPECT_TRUE(l.visible({a.ID, f["INBOX"], 1}));
  EXPECT_TRUE(l.ops(a.ID).empty());
  EXPECT_TRUE(l.rig.events->Names().empty());
  // A message the cache lacks gives "notFound", which is kept apart from the "invalidInput" for a
  // message that exists but is no draft.
  auto gone = l.e().DiscardDraft(Context(), {a.ID, f["INBOX"], 99});
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), "notFound");

  // In the Drafts folder (by role or configured name), or marked \Draft.
  for (auto ref :
       std::vector<model::MessageRef>{{a.ID, f["Drafts"], 5}, {a.ID, f["Entwürfe"], 6}, {a.ID, f["INBOX"], 3}}) {
    SCOPED_TRACE(ref.Key());
    // Cleared in each round, so the single removal event counted below belongs to this ref.
    l.rig.events->Clear();
    ASSERT_TRUE(l.e().DiscardDraft(Context(), ref));
    EXPECT_FALSE(l.visible(ref));
    auto removed = payloads<model::MessagesRemoved>(*l.rig.events, model::EvMessagesRemoved);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].UIDs, std::vector<uint32_t>{ref.UID});
  }
  // One operation per accepted ref. The refused calls above added none, and the queue was not
  // cleared between rounds.
  auto q = l.ops(a.ID);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].Payload.Action, "delete");

  // The composer's removal of a replaced draft is not limited that way.
  ASSERT_TRUE(l.e().enqueueExpunge(Context(), {a.ID, f["INBOX"], 2}, model::ActionExpunge));
  EXPECT_EQ(l.ops(a.ID).back().Payload.Action, "expunge");
}

// The entry points used by the composer queue work without a running session. Actions that need a
// role folder missing from the cache fail instead.
TEST(LocalActions, ComposerCallbacksAndRoleFoldersWithoutASession) {
  Local l;
  auto a = l.account("acct-a");
  auto f = l.folders(a.ID, {{"INBOX", "inbox"}});
  l.messages(f["INBOX"], {1, 2});

  // Setting \Answered goes through the same path as other flag changes: it shows at once and emits
  // one event.
  ASSERT_TRUE(l.e().enqueueComposeFlag(Context(), {a.ID, f["INBOX"], 1}, "\\Answered"));
  auto changed = payloads<model::FlagsChanged>(*l.rig.events, model::EvFlagsChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].Changes[0].Answered);
  l.rig.events->Clear();
  // An append has no cached message to change yet, so it is queued without any event.
  store::OpPayload p;
  p.MessageID = "m1@example.test";
  p.Action = model::ActionAppendDraft;
  ASSERT_TRUE(l.e().enqueueAppend(Context(), a.ID, "appendDraft", model::Bytes("Subject: x\r\n\r\nbody\r\n"), p));
  EXPECT_TRUE(l.rig.events->Names().empty());
  EXPECT_EQ(l.ops(a.ID).back().Kind, "appendDraft");

  // A role folder that only the server could give: "offline", not
  // "noFolder", and nothing queued.
  for (auto run : {+[](Engine&e, const model::MessageRef&r) { return e.Delete(Context(), {r}); },
                   +[](Engine&e, const model::MessageRef&r) { return e.Archive(Context(), {r}); }}) {
    // Only the inbox is cached, so neither the Trash nor an archive can be resolved locally, and
    // without a session the server cannot be asked.
    auto st = run(l.e(), {a.ID, f["INBOX"], 2});
    ASSERT_FALSE(st);
    EXPECT_EQ(Code(st.error()), "offline");
    EXPECT_EQ(Msg(st.error()), "the account is not connected");
  }
  EXPECT_TRUE(l.visible({a.ID, f["INBOX"], 2}));
  // The two operations are the flag and the append queued above; the failed delete and archive
  // added none.
  EXPECT_EQ(l.ops(a.ID).size(), 2u);
  auto unknown = l.e().resolveRole(Context(), "nobody", "trash");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
}

// The server cannot be reached; answers but cannot make the Trash; makes it.
TEST(ServerRoles, UnreachableServerPassesItsErrorAndAMissingTrashIsNoFolder) {
  fx::Login login = fx::NewUser("act");
  testutil::TcpProxy proxy(fx::Dovecot().Get("IMAP_HOST"), fx::Dovecot().Port("IMAP_PORT"));
  // Connections are refused from the start, so the first account never gets a session.
  proxy.setMode(testutil::TcpProxy::Mode::Refuse);
  // This server lists only INBOX and refuses CREATE, so the Trash can be neither found nor made.
  // $T takes the place of the command's tag, which IMAP requires in the closing reply.
  testutil::ImapServer imap("", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) return "* LIST () \"/\" INBOX\r\n$T OK done\r\n";
    if (cmd.starts_with("SELECT") || cmd.starts_with("EXAMINE") || cmd.starts_with("STATUS"))
      return "$T NO not today\r\n";
    if (cmd.starts_with("CREATE")) return "$T NO [NOPERM] not allowed\r\n";
    return "";
  });
  // Set by CREATE and read by LIST, so the Trash appears in the listing only after the engine has
  // asked for it.
  std::atomic<bool> made{false};
  testutil::ImapServer maker("", [&made](const std::string& cmd) -> std::string {
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) {
      std::string out = "* LIST () \"/\" INBOX\r\n";
      if (made) out += "* LIST (\\Trash) \"/\" Trash\r\n";
      return out + "$T OK done\r\n";
    }
    if (cmd.starts_with("SELECT") || cmd.starts_with("EXAMINE") || cmd.starts_with("STATUS"))
      return "$T NO not today\r\n";
    // The empty reply leaves the answer to the test server itself. The CREATE has to succeed for
    // the last part of the test.
    if (cmd.starts_with("CREATE")) made = true;
    return "";
  });

  // Declared after the proxy and both servers, so it is destroyed before them and the engine does
  // not outlive what it connects to.
  Local l;
  auto down = l.rig.addAccount(login);
  // Each account gets its port before the engine starts, so no session begins with the old one.
  down.IMAP.Port = proxy.port();
  ASSERT_TRUE(l.rig.config->Upsert(down));
  auto fake = l.rig.addAccount(fx::NewUser("act"));
  fake.IMAP.Port = imap.Port();
  ASSERT_TRUE(l.rig.config->Upsert(fake));
  auto making = l.rig.addAccount(fx::NewUser("act"));
  making.IMAP.Port = maker.Port();
  ASSERT_TRUE(l.rig.config->Upsert(making));
  // The inboxes and messages are cached by hand, so the refs resolve without a sync. No Trash is
  // cached, which forces the role lookup to go to the server.
  int64_t mi = l.folders(making.ID, {{"INBOX", "inbox"}})["INBOX"];
  l.messages(mi, {1});
  int64_t di = l.folders(down.ID, {{"INBOX", "inbox"}})["INBOX"];
  int64_t fi = l.folders(fake.ID, {{"INBOX", "inbox"}})["INBOX"];
  l.messages(di, {1});
  l.messages(fi, {1});
  ASSERT_TRUE(l.e().Start(Context()));

  auto st = l.e().Delete(Context(), {{down.ID, di, 1}});
  ASSERT_FALSE(st);
  // Either code is accepted, as both say the server was not reached. What matters is that it is
  // not reported as a missing folder, which would send the user to the settings for nothing.
  EXPECT_TRUE(Code(st.error()) == "network" || Code(st.error()) == "offline") << Code(st.error());
  EXPECT_NE(Code(st.error()), "noFolder");

  st = l.e().Delete(Context(), {{fake.ID, fi, 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "noFolder");
  // The escaped bytes are the UTF-8 form of a dash.
  EXPECT_EQ(Msg(st.error()), "No trash folder \xE2\x80\x94 choose one in the account settings");
  // Trying again would not help: the user has to choose a folder first.
  EXPECT_FALSE(model::AsMailError(st.error())->Retryable);
  EXPECT_EQ(model::AsMailError(st.error())->AccountID, fake.ID);
  // At least one CREATE proves that the engine tried to make the Trash before it gave up.
  EXPECT_GE(imap.Count("CREATE"), 1);
  EXPECT_TRUE(l.visible({fake.ID, fi, 1}));
  EXPECT_TRUE(l.visible({down.ID, di, 1}));

  // A server that makes the Trash: the message is moved there.
  l.rig.events->Clear();
  ASSERT_TRUE(l.e().Delete(Context(), {{making.ID, mi, 1}}));
  EXPECT_EQ(maker.Count("CREATE"), 1);
  // The folder must be cached with its role by now, taken from the \Trash attribute in the second
  // listing. The check below tests both that the lookup worked and that it found a folder.
  auto trash = l.rig.store->FolderByRole(Context(), making.ID, "trash");
  ASSERT_TRUE(trash && *trash);
  EXPECT_EQ((*trash)->Name, "Trash");
  auto removed = payloads<model::MessagesRemoved>(*l.rig.events, model::EvMessagesRemoved);
  ASSERT_FALSE(removed.empty());
  // Only the first removal is compared, since the running session may add events of its own.
  EXPECT_EQ(removed[0], (model::MessagesRemoved{making.ID, mi, {1}, false}));
}

// ---- Against Dovecot: the replay reaches the server, or rolls back ----

std::set<uint32_t> ServerUIDs(const std::string& user, const std::string& box) {
  // Reads numbers until the output ends or something else follows, so empty output gives an empty
  // set.
  std::istringstream in(fx::Mailctl({"uids", user, box}));
  std::set<uint32_t> out;
  for (uint32_t u; in >> u;) out.insert(u);
  return out;
}

// "uid flags" of the mailbox as doveadm prints it.
std::string ServerFlags(const std::string& user, const std::string& box) {
  return fx::Mailctl({"doveadm", "fetch", "-u", user, "uid flags", "mailbox", box});
}

// The folder with the name, once the folder list has cached it.
int64_t CachedFolder(EngineRig& rig, const std::string& acct, const std::string& name) {
  // Stays 0 if the folder does not appear before Eventually gives up. Callers must check for that
  // before they use the id.
  int64_t id = 0;
  Eventually([&] {
    auto f = rig.store->FolderByName(Context(), acct, name);
    if (f) id = f->ID;
    return id != 0;
  });
  return id;
}

// Follows one set of actions twice: first in the store and events right after the calls, then on
// the server once the queue has been replayed.
TEST(ServerActions, ActionsShowAtOnceAndReachTheServer) {
  fx::Login login = fx::NewUser("act");
  fx::Mailctl({"seed", login.user, "-n", "6"});
  EngineRig rig;
  auto acct = rig.addAccount(login);
  auto inbox = rig.startAndWaitInbox(acct.ID);
  ASSERT_TRUE(inbox);
  // Waits until the target folders are cached, so the actions below resolve them locally.
  int64_t in = inbox->ID, junk = CachedFolder(rig, acct.ID, "Junk"), trash = CachedFolder(rig, acct.ID, "Trash");
  ASSERT_TRUE(junk && trash && CachedFolder(rig, acct.ID, "Archive"));
  auto& e = rig.engine();
  auto ref = [&](uint32_t uid) { return model::MessageRef{acct.ID, in, uid}; };

  // The unread count of the inbox (last as its counts event carried it).
  auto unseenShown = [&] {
    // -1 means that no counts event for the inbox has arrived, which differs from a real count of
    // 0. Later events overwrite earlier ones.
    int64_t n = -1;
    for (const auto& c : payloads<model::FolderCounts>(*rig.events, model::EvFolderCounts)) {
      if (c.FolderID == in) n = c.Unseen;
    }
    return n;
  };
  ASSERT_EQ(inbox->Unseen, 6);
  // Two of the six unread messages are marked read, so the count must drop from 6 to 4 without
  // waiting for the server.
  ASSERT_TRUE(e.MarkRead(Context(), {ref(1), ref(2)}, true));
  // The folder's count follows at once, in the store and through an event.
  EXPECT_EQ(rig.store->Folder(Context(), in)->Unseen, 4);
  EXPECT_EQ(unseenShown(), 4);
  // Each action takes a message of its own, so every result below can be traced to one call.
  ASSERT_TRUE(e.SetFlagged(Context(), {ref(3)}, true));
  ASSERT_TRUE(e.Move(Context(), {ref(4)}, junk));
  ASSERT_TRUE(e.Delete(Context(), {ref(5)}));
  ASSERT_TRUE(e.Archive(Context(), {ref(6)}));
  // At once in the store and through the events.
  EXPECT_TRUE(rig.store->Summary(Context(), ref(2))->Seen);
  EXPECT_TRUE(rig.store->Summary(Context(), ref(3))->Flagged);
  auto left = rig.store->VisibleSummaries(Context(), in, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(left);
  // Six are asked for and 4, 5 and 6 have left the inbox, so 1, 2 and 3 remain.
  EXPECT_EQ(left->size(), 3u);
  // Lower bounds, because the session is running and may emit further events of the same kind.
  EXPECT_GE(rig.events->Named(model::EvFlagsChanged).size(), 2u);
  EXPECT_GE(rig.events->Named(model::EvMessagesRemoved).size(), 3u);

  // On the server, seen from another connection.
  EXPECT_TRUE(Eventually([&] { return ServerUIDs(login.user, "INBOX") == std::set<uint32_t>{1, 2, 3}; }));
  // Only the number of messages is compared: the server gives a message a new UID in the folder it
  // is moved to.
  EXPECT_TRUE(Eventually([&] {
    return ServerUIDs(login.user, "Junk").size() == 1 && ServerUIDs(login.user, "Trash").size() == 1 &&
           ServerUIDs(login.user, "Archive").size() == 1;
  }));
  // Read once without waiting. The flag changes were queued before the moves that the checks above
  // have already seen on the server.
  std::string flags = ServerFlags(login.user, "INBOX");
  EXPECT_NE(flags.find("uid: 1\nflags: \\Seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("uid: 2\nflags: \\Seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("uid: 3\nflags: \\Flagged"), std::string::npos) << flags;
  // The queue must drain without a failure event; an operation that was given up would also leave
  // the queue.
  EXPECT_TRUE(Eventually([&] { return *rig.store->PendingOps(Context(), acct.ID) == 0; }));
  EXPECT_TRUE(rig.events->Named(model::EvActionFailed).empty());
  // Replayed and synced again: one unread message is left (3), as on the server.
  EXPECT_TRUE(Eventually([&] { return rig.store->Folder(Context(), in)->Unseen == 1 && unseenShown() == 1; }));

  // Emptying the Trash reaches the server too.
  ASSERT_TRUE(e.EmptyTrash(Context(), acct.ID, trash));
  EXPECT_TRUE(Eventually([&] { return ServerUIDs(login.user, "Trash").empty(); }));
}

// The move is accepted locally and hidden at once, then refused by the server during replay. The
// message must come back and the failure must be reported.
TEST(ServerActions, RefusedActionsRollBack) {
  struct Case {
    const char* name;
    // Runs before the engine starts; the folder to move into is "Box".
    std::function<void(const std::string& user)> before;
    // Runs once "Box" is cached, before the move.
    std::function<void(const std::string& user)> after;
    // Whether the failure reaches the interface as mail:action-failed.
    bool reported;
  };
  const std::vector<Case> cases = {
      {"destination deleted by another connection",
       [](const std::string& u) {
         fx::Mailctl({"create", u, "Box"});
       },
       [](const std::string& u) {
         // Box is removed on the server after its id was cached, so the move passes the local
         // checks and fails only in the replay.
         fx::Mailctl({"delete", u, "Box"});
       },
       true},
      {"source read-only on the server",
       [](const std::string& u) {
         fx::Mailctl({"create", u, "Box"});
         // With only lookup and read rights the inbox can still be synced, but messages cannot be
         // removed from it, which a move needs.
         fx::Mailctl({"doveadm", "acl", "set", "-u", u, "INBOX", "user=" + u, "lookup", "read"});
       },
       [](const std::string&) {}, true},
  };
  // Each case has its own user and engine, so rights and folders changed in one do not reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Login login = fx::NewUser("act");
    fx::Mailctl({"seed", login.user, "-n", "2"});
    c.before(login.user);
    EngineRig rig;
    auto acct = rig.addAccount(login);
    auto inbox = rig.startAndWaitInbox(acct.ID);
    ASSERT_TRUE(inbox);
    int64_t box = CachedFolder(rig, acct.ID, "Box");
    ASSERT_TRUE(box);
    c.after(login.user);
    model::MessageRef ref{acct.ID, inbox->ID, 2};
    ASSERT_TRUE(rig.engine().Move(Context(), {ref}, box));

    if (c.reported) {
      // The failure names the kind of operation and the refs it concerned, so the interface can
      // tell which messages it is about.
      ASSERT_TRUE(Eventually([&] { return !rig.events->Named(model::EvActionFailed).empty(); }));
      auto failed = payloads<model::ActionFailed>(*rig.events, model::EvActionFailed);
      EXPECT_EQ(failed[0].Kind, "move");
      ASSERT_EQ(failed[0].Refs.size(), 1u);
      EXPECT_EQ(failed[0].Refs[0], ref);
    }
    // Polled, since the test does not rely on the message being visible again by the time the
    // event arrives.
    EXPECT_TRUE(Eventually([&] {
      auto v = rig.store->VisibleSummaries(Context(), ref.FolderID, {ref.UID});
      return v && v->size() == 1;
    }));
    // The refused move must leave both seeded messages in the inbox on the server too.
    EXPECT_EQ(ServerUIDs(login.user, "INBOX"), (std::set<uint32_t>{1, 2}));
  }
}

}  // namespace
}  // namespace orvesta::engine
