// Settling queued operations: acknowledging, failing, deferring, dropping.
#include <gtest/gtest.h>

#include "model/errors.h"
#include "store/internal.h"
#include "store/message_testutil.h"
#include "store/ops.h"

namespace orvesta::store {
namespace {

using testing::MessageTest;

// Every test starts with two empty folders of account a1. The helpers read rows, counts and the
// queue back from the store, so the checks look at what was stored and not only at what a call
// returned.
class SettleTest : public MessageTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since folder() already works on the store.
    MessageTest::SetUp();
    inbox = folder("a1", "INBOX", "inbox");
    archive = folder("a1", "Archive", "archive");
  }

  // Finds hidden rows too, which the checks of Hidden rely on. A failed lookup comes back as an
  // empty optional, so a test that dereferences the result directly counts on the row being there.
  std::optional<dbRow> get(int64_t folder_id, uint32_t uid) {
    std::optional<dbRow> out;
    auto s = store->withReader(bg, "test", [&](Conn& c) -> Status {
      auto r = rowByRef(c, model::MessageRef{"", folder_id, uid});
      if (r) out = *r;
      return {};
    });
    EXPECT_TRUE(s);
    return out;
  }

  // The limit of 1000 is far above what a test queues, so this is the whole queue of the account.
  std::vector<Op> ops(const std::string& account = "a1") {
    auto r = store->NextOps(bg, account, 1000);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Op>{};
  }
  // The operation queued most recently, given that the queue is returned in id order. Tests call
  // it right after queueing, before anything else can follow. An empty queue is reported as a test
  // failure and yields a blank record.
  Op last() {
    auto l = ops();
    EXPECT_FALSE(l.empty());
    return l.empty() ? Op{} : l.back();
  }
  // Overwrites the counts with chosen numbers, so the expected results need not depend on what
  // inserting rows did to them.
  void setCounts(int64_t folder_id, int64_t total, int64_t unseen) {
    Exec("UPDATE folders SET total = ?, unseen = ? WHERE id = ?", total, unseen, folder_id);
  }
  // Total first, then unseen. For a folder that was deleted both come back as -1, which one case
  // of AckMoveTable expects.
  std::pair<int64_t, int64_t> counts(int64_t folder_id) {
    return {QueryInt("SELECT total FROM folders WHERE id = ?", folder_id),
            QueryInt("SELECT unseen FROM folders WHERE id = ?", folder_id)};
  }
  SummaryRow unseenRow(uint32_t uid) { return row(uid); }
  // Sets the mark and the flag list together, because a row stores both and restoring works on
  // both.
  SummaryRow seenRow(uint32_t uid) {
    SummaryRow r = row(uid);
    r.Seen = true;
    r.Flags = {"\\Seen"};
    return r;
  }

  int64_t inbox = 0, archive = 0;
};

// Acknowledges the move of one unseen message while the UID, the destination folder or the source
// row is missing. In each case the operation must leave the queue and the source must be gone;
// only the counts and the copy differ.
TEST_F(SettleTest, AckMoveTable) {
  struct Case {
    const char* name;
    uint32_t dest_uid;
    bool drop_dest_folder;
    bool drop_source_row;
    bool want_copy;
    std::pair<int64_t, int64_t> want_src, want_dst;
  };
  // The source starts at 10/5 and the destination at 5/2. Removing the unseen source gives 9/4 and
  // adding the copy 6/3. With the source row already gone neither side changes, which also shows
  // that queueing a move leaves these counts alone.
  const Case cases[] = {
      {"copy made", 55, false, false, true, {9, 4}, {6, 3}},
      {"no result uid", 0, false, false, false, {9, 4}, {5, 2}},
      {"destination folder gone", 55, true, false, false, {9, 4}, {-1, -1}},
      {"source row gone", 55, false, true, false, {10, 5}, {5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store->DeleteAllMessages(bg, inbox);
    // Each case gets a destination of its own, so a copy or count from the case before cannot leak
    // in; the shared inbox is emptied instead.
    int64_t dest = folder("a1", std::string("Dest ") + c.name);
    put(inbox, {unseenRow(1)});
    setCounts(inbox, 10, 5);
    setCounts(dest, 5, 2);
    ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, dest, "move"));
    Op op = last();
    // The rows are dropped between queueing and acknowledging, the way a sync could remove them
    // while the operation waits.
    if (c.drop_dest_folder) Exec("DELETE FROM folders WHERE id = ?", dest);
    if (c.drop_source_row) Exec("DELETE FROM messages WHERE folder_id = ? AND uid = 1", inbox);
    auto got = store->AckOp(bg, op, OpResult{c.dest_uid});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(got->Flags);
    EXPECT_EQ(got->Moved.has_value(), c.want_copy);
    EXPECT_FALSE(get(inbox, 1));
    // In the case without a result UID this looks up UID 0 and finds nothing, as expected.
    EXPECT_EQ(get(dest, c.dest_uid).has_value(), c.want_copy);
    EXPECT_EQ(counts(inbox), c.want_src);
    EXPECT_EQ(counts(dest), c.want_dst);
    EXPECT_TRUE(ops().empty());
  }
}

// The record's destination is changed after it was read, while the stored row still names the
// archive. The acknowledgement must still find its operation, because the payload is not part of
// the comparison, and must copy to the folder in the record.
TEST_F(SettleTest, AckMoveUsesTheRecordsDestination) {
  int64_t other = folder("a1", "Other");
  put(inbox, {seenRow(1)});
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, archive, "archive"));
  Op op = last();
  op.Payload.DestFolderID = other;  // re-resolved by the replay
  auto got = store->AckOp(bg, op, OpResult{7});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Moved);
  EXPECT_EQ(got->Moved->FolderID, other);
  EXPECT_TRUE(get(other, 7));
  EXPECT_FALSE(get(archive, 7));
  EXPECT_EQ(counts(other), (std::pair<int64_t, int64_t>{1, 0}));  // seen: unseen stays
}

// Checks which copies join the destination's window and which are stored as sparse.
TEST_F(SettleTest, MovedCopyPlacementWindowOrSparse) {
  struct Case {
    const char* name;
    uint32_t floor;
    bool sparse_at_dest;  // a sparse row already at the destination UID
    uint32_t dest_uid;
    bool want_sparse;
  };
  // The window holds UIDs 100 to 120, so 121 is the one new UID that extends it. Floor 0 rules out
  // extending but not replacing, hence 110 stays a window row. A sparse row at the target counts
  // neither as existing nor as the top: 130 stays sparse, while 121 becomes a window row.
  const Case cases[] = {
      {"directly above the window", 100, false, 121, false},
      {"further up", 100, false, 125, true},
      {"inside, replacing a window row", 100, false, 110, false},
      {"floor 0, above the rows", 0, false, 121, true},
      {"floor 0, replacing a window row", 0, false, 110, false},
      {"onto a sparse row further up", 100, true, 130, true},
      {"onto a sparse row directly above", 100, true, 121, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t dest = folder("a1", std::string("W ") + c.name);
    std::vector<SummaryRow> window;
    for (uint32_t uid = 100; uid <= 120; uid++) window.push_back(row(uid));
    put(dest, window);
    // Goes in beside the window under the same UID the move will get, so the copy has to replace
    // it.
    if (c.sparse_at_dest) put(dest, {row(c.dest_uid)}, /*sparse=*/true);
    ASSERT_TRUE(store->SetFloor(bg, dest, c.floor, false));
    (void)store->DeleteAllMessages(bg, inbox);
    SummaryRow src = row(1);
    // The rows already in the destination do not get this subject, so finding it proves the row
    // was replaced and not kept.
    src.Subject = "moved";
    put(inbox, {src});
    ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, dest, "move"));
    // Taken after queueing and right before the acknowledgement, so the difference is the effect
    // of AckOp alone.
    int64_t before = counts(dest).first;
    auto got = store->AckOp(bg, last(), OpResult{c.dest_uid});
    ASSERT_TRUE(got) << got.error().Message();
    auto copy = get(dest, c.dest_uid);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->Subject, "moved");
    EXPECT_EQ(copy->Sparse, c.want_sparse);
    EXPECT_EQ(counts(dest).first, before + 1);  // also when a row was replaced
  }
}

// Follows a message with body, attachment, inline part and a keyword through a move, then checks
// the copy piece by piece and that the source left nothing behind.
TEST_F(SettleTest, MovedCopyKeepsBodyPartsAndFlags) {
  SummaryRow src = seenRow(1);
  src.Flags = {"\\Seen", "$Label"};
  src.Snippet = "hello";
  put(inbox, {src});
  Body b;
  b.Text = "text";
  b.HTML = "<p>x</p>";
  // The length is given because the text contains a zero byte: 3 + 1 + 5 = 9. Built from the bare
  // literal, the string would end after "raw" and the test would not notice a body cut short.
  b.Raw = std::string("raw\0bytes", 9);
  b.Attachments = std::vector<model::PartInfo>{{"2", "a.pdf", "application/pdf", "", "attachment", "base64", 10}};
  b.Inline["cid1"] = model::InlinePart{"image/png", std::string("\x89PNG", 4)};
  ASSERT_TRUE(store->PutBody(bg, {"a1", inbox, 1}, &b));
  // Read after PutBody, so the comparison uses the snippet as stored with the body.
  auto before = get(inbox, 1);
  ASSERT_TRUE(before && before->BodyCached);
  // From here on the source is hidden and pending. The checks below that the copy is neither would
  // fail if those columns were copied along.
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, archive, "archive"));
  auto got = store->AckOp(bg, last(), OpResult{40});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Moved);
  EXPECT_EQ(got->Moved->UID, 40u);
  EXPECT_TRUE(got->Moved->Seen);
  EXPECT_FALSE(got->Moved->Pending);
  EXPECT_EQ(got->Moved->Snippet, before->Snippet);
  EXPECT_TRUE(got->Moved->BodyCached);
  auto copy = get(archive, 40);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Flags, (std::vector<std::string>{"\\Seen", "$Label"}));
  EXPECT_FALSE(copy->Hidden);
  EXPECT_EQ(copy->pending, 0);
  auto body = store->GetBody(bg, {"a1", archive, 40});
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->Text, "text");
  EXPECT_EQ((*body)->Raw, b.Raw);
  EXPECT_EQ((*body)->Inline, b.Inline);
  auto atts = store->Attachments(bg, {"a1", archive, 40});
  ASSERT_TRUE(atts);
  EXPECT_EQ(*atts, *b.Attachments);
  // The source went with what hung off it.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies WHERE folder_id = ?", inbox), 0);
  // Nothing in AckOp deletes parts or bodies by name; they have to disappear together with the
  // message row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM parts WHERE folder_id = ?", inbox), 0);
}

// Walks through the remaining kinds in one inbox; each step builds on the rows the previous one
// left.
TEST_F(SettleTest, AckExpungeExpungeAllAppendAndUnknownKind) {
  put(inbox, {unseenRow(1), seenRow(2), unseenRow(3)});
  setCounts(inbox, 3, 1);
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 1}}, "delete"));
  // UID 1 is unseen, so 3/1 becomes 2/0.
  ASSERT_TRUE(store->AckOp(bg, last(), {}));
  EXPECT_FALSE(get(inbox, 1));
  EXPECT_EQ(counts(inbox), (std::pair<int64_t, int64_t>{2, 0}));

  // The row is gone already: no count changes, the op goes.
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "delete"));
  Exec("DELETE FROM messages WHERE folder_id = ? AND uid = 2", inbox);
  ASSERT_TRUE(store->AckOp(bg, last(), {}));
  EXPECT_EQ(counts(inbox), (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_TRUE(ops().empty());

  // Totals at 0 stay at 0.
  setCounts(inbox, 0, 0);
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 3}}, "delete"));
  ASSERT_TRUE(store->AckOp(bg, last(), {}));
  EXPECT_EQ(counts(inbox), (std::pair<int64_t, int64_t>{0, 0}));

  // expungeAll deletes rows that arrived later too.
  put(inbox, {unseenRow(10)});
  ASSERT_TRUE(store->EnqueueExpungeAllOp(bg, "a1", inbox, "emptyTrash"));
  // Kept before more rows arrive, so its undo list names none of the later ones.
  Op all = last();
  put(inbox, {unseenRow(11)});
  put(inbox, {unseenRow(500)}, true);
  // Numbers that match no rows: the zeros checked below can only come from being set, not from
  // subtracting.
  setCounts(inbox, 7, 3);
  auto got = store->AckOp(bg, all, {});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Flags || got->Moved);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM messages WHERE folder_id = ?", inbox), 0);
  EXPECT_EQ(counts(inbox), (std::pair<int64_t, int64_t>{0, 0}));

  auto id = store->EnqueueAppendOp(bg, "a1", "appendSent", "raw", {});
  ASSERT_TRUE(id);
  Op app = last();
  // An append has no use for a destination UID; the 99 must change nothing.
  ASSERT_TRUE(store->AckOp(bg, app, OpResult{99}));
  EXPECT_FALSE(store->OpBlob(bg, app.BlobID));
  EXPECT_TRUE(ops().empty());

  put(inbox, {unseenRow(20)});
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 20}}, "delete"));
  Op odd = last();
  // The changed kind is refused before the queue is looked at, so the error is invalidInput and
  // not notFound, and both the operation and its row are left as they were.
  odd.Kind = "frobnicate";
  auto bad = store->AckOp(bg, odd, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(codeOf(bad.error()), "invalidInput");
  EXPECT_EQ(msgOf(bad.error()), "store: unknown op kind frobnicate");
  EXPECT_EQ(ops().size(), 1u);
  EXPECT_TRUE(get(inbox, 20));
}

// A queued flag change has to hold against server data that does not know it yet, and its
// acknowledgement must return the state the row then has.
TEST_F(SettleTest, FlagOpSurvivesServerViewsThenAckHandsItBack) {
  put(inbox, {unseenRow(1)});
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Seen", true, "seen"));
  Op op = last();
  // The server has not applied it yet and says unseen, twice.
  put(inbox, {unseenRow(1)});
  FlagRow server;
  server.UID = 1;
  // Not the flag that was queued. It is ignored as well, which shows that a pending row refuses
  // the server's whole view and not only the mark in question.
  server.Flagged = true;
  server.Flags = {"\\Flagged"};
  ASSERT_TRUE(store->ApplyFlags(bg, inbox, {server}));
  auto m = get(inbox, 1);
  EXPECT_TRUE(m->Seen);
  EXPECT_FALSE(m->Flagged);
  EXPECT_EQ(m->pending, 1);
  auto got = store->AckOp(bg, op, {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Flags);
  EXPECT_EQ(*got->Flags, (model::FlagChange{1, true, false, false, false, false, false}));
  EXPECT_EQ(get(inbox, 1)->pending, 0);
  // The row is gone: no flag change, the op still goes.
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Flagged", true, "flagged"));
  // Removed while the operation is queued, so the acknowledgement finds no row to report on.
  Exec("DELETE FROM messages WHERE folder_id = ?", inbox);
  got = store->AckOp(bg, last(), {});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Flags);
  EXPECT_TRUE(ops().empty());
}

// Fails one flag operation per case and compares the restored mark, the flag list and the pending
// counter.
TEST_F(SettleTest, FailFlagOpTable) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool seen;
    std::string flag;
    bool add;
    // Empty keeps the undo data that queueing recorded; a text stands in for records with less in
    // them.
    std::optional<std::string> undo;  // replaces the stored undo
    bool want_seen;
    std::vector<std::string> want_flags;
  };
  // The last three cases fix what happens with incomplete undo data. A keyword falls back to the
  // opposite of the operation, so $Junk appears although the row never had it. The seen mark has
  // no such fallback: with "{}" the message stays seen, with a prev entry of false it goes back to
  // unseen.
  const Case cases[] = {
      {"flagAdd seen", {"$A"}, false, "\\Seen", true, std::nullopt, false, {"$A"}},
      {"flagDel seen", {"\\Seen"}, true, "\\Seen", false, std::nullopt, true, {"\\Seen"}},
      {"flagAdd keyword", {"\\Seen"}, true, "$Junk", true, std::nullopt, true, {"\\Seen"}},
      {"flagDel keyword without prev", {"$A"}, false, "$Junk", false, "{}", false, {"$A", "$Junk"}},
      {"flagAdd seen without seen and prev", {}, false, "\\Seen", true, "{}", true, {"\\Seen"}},
      {"flagAdd seen with prev only", {}, false, "\\Seen", true, R"({"prev":{"\\Seen":false}})", false, {}},
  };
  uint32_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new UID per case keeps the cases apart in the shared inbox.
    SummaryRow r = row(++uid);
    r.Flags = c.flags;
    r.Seen = c.seen;
    put(inbox, {r});
    ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, uid}}, c.flag, c.add, "seen"));
    Op op = last();
    // Only the record changes. FailOp takes the undo data from there, and the stored row still
    // matches because undo data is not compared.
    if (c.undo) op.Undo = DecodeOpUndo(*c.undo);
    auto got = store->FailOp(bg, op);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->Seen, c.want_seen);
    EXPECT_FALSE((*got)->Pending);
    auto m = get(inbox, uid);
    EXPECT_EQ(m->Seen, c.want_seen);
    EXPECT_EQ(m->Flags, c.want_flags);
    EXPECT_EQ(m->pending, 0);
    EXPECT_TRUE(ops().empty());
  }
}

// Covers undoing the operations that hide rows, and dropping failed appends, down to an empty
// queue.
TEST_F(SettleTest, FailRestoresHiddenRowsAndAppends) {
  put(inbox, {unseenRow(1), unseenRow(2), unseenRow(3), unseenRow(4)});
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, archive, "move"));
  auto got = store->FailOp(bg, last());
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(get(inbox, 1)->Hidden);
  EXPECT_EQ(get(inbox, 1)->pending, 0);

  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "delete"));
  ASSERT_TRUE(store->FailOp(bg, last()));
  EXPECT_FALSE(get(inbox, 2)->Hidden);

  // expungeAll: every listed row that still exists comes back, also one a
  // later removal hid again (that one keeps its own share of pending).
  ASSERT_TRUE(store->EnqueueExpungeAllOp(bg, "a1", inbox, "emptyTrash"));
  Op all = last();
  // UID 3 is now hidden by two operations and pending twice. Failing the first shows it again and
  // leaves a pending count of 1 for this one.
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 3}}, "delete"));
  Exec("DELETE FROM messages WHERE folder_id = ? AND uid = 4", inbox);
  auto fa = store->FailOp(bg, all);
  ASSERT_TRUE(fa);
  // Many rows may come back at once, so no single flag change is returned.
  EXPECT_FALSE(*fa);
  for (uint32_t uid : {1u, 2u, 3u}) EXPECT_FALSE(get(inbox, uid)->Hidden) << uid;
  EXPECT_EQ(get(inbox, 1)->pending, 0);
  EXPECT_EQ(get(inbox, 3)->pending, 1);
  EXPECT_EQ(ops().size(), 1u);

  ASSERT_TRUE(store->EnqueueAppendOp(bg, "a1", "appendDraft", "raw", {}));
  Op app = last();
  auto fapp = store->FailOp(bg, app);
  ASSERT_TRUE(fapp);
  EXPECT_FALSE(*fapp);
  EXPECT_FALSE(store->OpBlob(bg, app.BlobID));
  // The one left is the expunge of UID 3; the failed append took only itself and its blob.
  EXPECT_EQ(ops().size(), 1u);

  // The message is gone: nothing restored, the op goes.
  Exec("DELETE FROM messages WHERE folder_id = ? AND uid = 3", inbox);
  auto gone = store->FailOp(bg, last());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(ops().empty());
}

// Three operations switch the same flag on, off and on again, and the oldest fails. Its undo data
// says unseen, and that value is written although two later operations are still queued.
TEST_F(SettleTest, FailAfterLaterOpOnSameFlag) {
  put(inbox, {unseenRow(1)});
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Seen", true, "seen"));
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Seen", false, "seen"));
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Seen", true, "seen"));
  auto got = store->FailOp(bg, ops().front());
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->Seen);  // as before the first op
  EXPECT_TRUE((*got)->Pending);
  // Three operations each added one, and the failed one took back only its own: 3 - 1 = 2. That is
  // why the returned change is still marked as pending.
  EXPECT_EQ(get(inbox, 1)->pending, 2);
  EXPECT_EQ(ops().size(), 2u);
}

// Deferring must only count and note the error; dropping must take exactly the operations whose
// own folder is the given one.
TEST_F(SettleTest, DeferAndFailFolderOps) {
  put(inbox, {unseenRow(1), unseenRow(2)});
  put(archive, {unseenRow(1)});
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "\\Seen", true, "seen"));
  ASSERT_TRUE(store->DeferOp(bg, last(), "busy"));
  // The record is read again for the second call, yet Attempts reaches 2 because the table does
  // the counting, not the record.
  ASSERT_TRUE(store->DeferOp(bg, last(), "still busy"));
  EXPECT_EQ(last().Attempts, 2);
  EXPECT_EQ(last().LastError, "still busy");
  Op unknown = last();
  // No queued operation has this id, so nothing matches and the call reports it instead of passing
  // silently.
  unknown.ID = 999;
  auto missing = store->DeferOp(bg, unknown, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "notFound");
  EXPECT_EQ(msgOf(missing.error()), "op not found");

  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", archive, 1}}, inbox, "move"));  // inbox only as destination
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "delete"));
  // Stored with folder 0, so it must survive the drop of any folder.
  ASSERT_TRUE(store->EnqueueAppendOp(bg, "a1", "appendSent", "raw", {}));
  auto none = store->FailFolderOps(bg, folder("a1", "Empty"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The append above would match a plain search for folder 0; the early return keeps it queued.
  auto zero = store->FailFolderOps(bg, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  // The flag change and the expunge belong to the inbox. The move out of the archive names it only
  // as destination and stays.
  auto dropped = store->FailFolderOps(bg, inbox);
  ASSERT_TRUE(dropped) << dropped.error().Message();
  ASSERT_EQ(dropped->size(), 2u);
  EXPECT_EQ((*dropped)[0].Kind, "flagAdd");
  EXPECT_EQ((*dropped)[1].Kind, "expunge");
  EXPECT_LT((*dropped)[0].ID, (*dropped)[1].ID);
  auto left = ops();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Kind, "move");
  EXPECT_EQ(left[1].Kind, "appendSent");
  // Nothing undone.
  EXPECT_TRUE(get(inbox, 2)->Hidden);
  // Dropping leaves the row hidden with its pending count, unlike FailOp, so the caller has to
  // deal with the rows.
  EXPECT_EQ(get(inbox, 2)->pending, 1);
  EXPECT_TRUE(get(inbox, 1)->Seen);
}

TEST_F(SettleTest, StaleSettlementOfAReusedIdIsHarmless) {
  put(inbox, {unseenRow(1), unseenRow(2)});
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 1}}, "delete"));
  // Kept past the drop, like a settlement still under way when its folder is reset.
  Op stale = last();
  ASSERT_TRUE(store->FailFolderOps(bg, inbox));
  // Same millisecond, and the new op takes the freed id.
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "delete"));
  Op fresh = last();
  // These two checks guard the set-up: with another id or time the test would pass without
  // reaching the hard case. Kind, account and folder agree as well, so the UID alone, 1 against 2,
  // tells the operations apart.
  ASSERT_EQ(fresh.ID, stale.ID);
  ASSERT_EQ(fresh.CreatedAt, stale.CreatedAt);

  // Each stale settlement answers "op not found" (settled, for the replay)
  // and leaves the fresh op exactly as it was.
  auto ack = store->AckOp(bg, stale, {});
  ASSERT_FALSE(ack);
  EXPECT_EQ(codeOf(ack.error()), "notFound");
  EXPECT_EQ(msgOf(ack.error()), "op not found");
  auto fail = store->FailOp(bg, stale);
  ASSERT_FALSE(fail);
  EXPECT_EQ(codeOf(fail.error()), "notFound");
  auto defer = store->DeferOp(bg, stale, "late");
  ASSERT_FALSE(defer);
  EXPECT_EQ(codeOf(defer.error()), "notFound");
  // Compares whole records, so any change to the fresh operation would show, its attempts and last
  // error included.
  EXPECT_EQ(ops(), std::vector<Op>{fresh});
  EXPECT_EQ(last().Attempts, 0);
  EXPECT_TRUE(get(inbox, 2)->Hidden);
  EXPECT_EQ(get(inbox, 2)->pending, 1);
  EXPECT_TRUE(get(inbox, 1));  // the stale ack removed nothing

  // A blob that another queued op refers to stays.
  ASSERT_TRUE(store->AckOp(bg, fresh, {}));
  ASSERT_TRUE(store->EnqueueAppendOp(bg, "a1", "appendSent", "raw", {}));
  Op app = last();
  // A second operation on the same blob, written straight into the table. Acknowledging the first
  // must delete only its own row, since the blob is still referred to.
  Exec("INSERT INTO ops (account_id, kind, blob_id, created_at) VALUES ('a1', 'appendSent', ?, 5)", app.BlobID);
  ASSERT_TRUE(store->AckOp(bg, app, {}));
  auto blob = store->OpBlob(bg, app.BlobID);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, "raw");
}

// The kept number of visible window rows of every folder against a count
// of the rows, after each kind of change to them.
TEST_F(SettleTest, CachedCountsFollowEveryChangeToTheRows) {
  // Checks both folders after every step, as a move touches two. The count asks for rows that are
  // neither sparse nor hidden. A failed ASSERT leaves only this lambda, so the later steps still
  // run, and the step's name is in the message.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (int64_t id : {inbox, archive}) {
      auto f = store->Folder(bg, id);
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_EQ(f->Cached, QueryInt("SELECT COUNT(*) FROM messages WHERE folder_id = ? AND sparse = 0 AND hidden = 0",
                                    id))
          << "folder " << id;
    }
  };
  check("empty");
  // Five window rows count at once; the two sparse ones that follow must not add to them.
  put(inbox, {unseenRow(10), seenRow(11), unseenRow(12), unseenRow(13), unseenRow(14)});
  put(inbox, {unseenRow(3), unseenRow(4)}, true);
  check("window and sparse rows inserted");
  put(inbox, {unseenRow(12), seenRow(13)});
  check("known rows written again");
  put(inbox, {unseenRow(4)});
  check("a sparse row written as a window row");
  // UID 15 comes twice but is one row, so this batch adds two and not three.
  put(inbox, {unseenRow(15), seenRow(15), unseenRow(16)});
  check("a UID given twice in one batch");
  put(inbox, {unseenRow(11)}, true);
  check("a window row written as sparse stays a window row");
  ASSERT_TRUE(store->ApplyFlags(bg, inbox, {{10, true, true}, {14, true}}));
  check("server flags");
  ASSERT_TRUE(store->EnqueueFlagOp(bg, {{"a1", inbox, 12}}, "\\Flagged", true, "flag"));
  check("a queued flag change");

  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 13}}, archive, "move"));
  check("a queued move hides its row");
  ASSERT_TRUE(store->FailOp(bg, last()));
  check("a failed move shows it again");
  // With a floor above 0 and no rows, the top is 0 and UID 1 extends the window. At floor 0 the
  // copy would be sparse and the next check would not reach the counting of a moved window row.
  ASSERT_TRUE(store->SetFloor(bg, archive, 1, true));
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 13}}, archive, "move"));
  auto moved = store->AckOp(bg, last(), OpResult{1});
  ASSERT_TRUE(moved) << moved.error().Message();
  ASSERT_TRUE(moved->Moved);
  check("a move done: the copy in the destination");

  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 14}}, "delete"));
  check("a queued expunge");
  // The row left the number when the expunge was queued and hid it; deleting it now must not
  // subtract it again.
  ASSERT_TRUE(store->AckOp(bg, last(), OpResult{}));
  check("an expunge done");
  ASSERT_TRUE(store->EnqueueExpungeAllOp(bg, "a1", archive, "empty"));
  check("emptying queued");
  // Showing the archive's row again has to add it back.
  ASSERT_TRUE(store->FailOp(bg, last()));
  check("emptying failed");

  ASSERT_TRUE(store->DeleteNotIn(bg, inbox, 10, {10, 12}));
  check("expunged on the server");
  // UID 3 was put in as a sparse row, so the new floor reaches down to it.
  ASSERT_TRUE(store->SetFloor(bg, inbox, 3, false));
  check("the floor lowered over sparse rows");
  ASSERT_TRUE(store->DeleteUIDs(bg, inbox, {3}));
  check("removed by UID");
  ASSERT_TRUE(store->PurgeFolder(bg, archive, 99));
  check("a purged folder");
  ASSERT_TRUE(store->DeleteAllMessages(bg, inbox));
  check("a folder emptied");
  // Gives the emptied inbox a row again, so there is a number to clean up. The check above cannot
  // be used once the folder is gone, hence the direct look into folder_counts.
  put(inbox, {unseenRow(20)});
  ASSERT_TRUE(store->DeleteFolder(bg, "a1", inbox));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM folder_counts WHERE folder_id = ?", inbox), 0);
}

}  // namespace
}  // namespace orvesta::store
