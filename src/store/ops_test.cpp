// Queued operations: their JSON, enqueueing and the queue reads.
#include <gtest/gtest.h>

#include "model/errors.h"
#include "store/internal.h"
#include "store/message_testutil.h"
#include "store/ops.h"

namespace orvesta::store {
namespace {

using testing::MessageTest;

// Reduces a Result of whatever type to a plain Error, so calls with different result types fit in
// one table. A success gives a default-constructed Error, which the table loop then has to catch.
template <class T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Sets up two accounts that each have an INBOX, so a test can pair a folder id of b2 with account
// a1 and see whether the store notices. The helpers read back through the store's own reader,
// which means they see what was committed.
class OpsTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    inbox = folder("a1", "INBOX", "inbox");
    trash = folder("a1", "Trash", "trash");
    other = folder("b2", "INBOX", "inbox");
  }

  // Reads the first column of the first row for one bound integer. No matching row gives an empty
  // string, as does an empty text, so compare against a non-empty expected value when the row's
  // existence matters.
  std::string QueryText(const std::string& sql, int64_t arg) {
    std::string v;
    auto s = store->withReader(bg, "test", [&](Conn& c) -> Status {
      auto row = c.QueryRow(sql, arg);
      if (!row) return Fail(row.error());
      if (*row) v = (*row)->Text(0);
      return {};
    });
    EXPECT_TRUE(s) << s.error().Message();
    return v;
  }

  // Looks the row up with an empty account, leaving folder id and uid to identify it. A failed
  // lookup is reported but doesn't stop the test, which goes on with a default row.
  dbRow get(int64_t folder_id, uint32_t uid) {
    dbRow out;
    auto s = store->withReader(bg, "test", [&](Conn& c) -> Status {
      auto r = rowByRef(c, model::MessageRef{"", folder_id, uid});
      if (!r) return Fail(r.error());
      out = *r;
      return {};
    });
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  // The limit of 1000 is far above what the tests using this helper queue, so the list is the
  // whole queue of the account. It runs oldest first, which is why callers take back() for the op
  // they have just enqueued.
  std::vector<Op> ops(const std::string& account = "a1") {
    auto r = store->NextOps(bg, account, 1000);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<Op>{};
  }

  int64_t inbox = 0, trash = 0, other = 0;
};

// Compares exact strings, so key order and the rules for leaving keys out are part of the stored
// format and not only of the decoded value.
TEST(OpJSON, KeyOrderOmitRulesAndOptionalBooleans) {
  OpPayload p;
  // The action key is written even when empty, while the other keys vanish at their default value.
  EXPECT_EQ(EncodeOpPayload(p), R"({"action":""})");
  // Filled by position: reordering the fields of OpPayload changes what this line means.
  p = {{"\\Seen", "$Junk"}, 7, "Sent", "<m@x>", 9, "s1", "move"};
  EXPECT_EQ(EncodeOpPayload(p),
            R"({"flags":["\\Seen","$Junk"],"destFolderId":7,"mailbox":"Sent","messageId":"<m@x>","replaceUid":9,)"
            R"("sendId":"s1","action":"move"})");
  EXPECT_EQ(DecodeOpPayload(EncodeOpPayload(p)), p);

  OpUndo u;
  EXPECT_EQ(EncodeOpUndo(u), "{}");
  u.Seen = false;  // a present false is written
  EXPECT_EQ(EncodeOpUndo(u), R"({"seen":false})");
  // Flagged is present but false, so it has to show up in the text next to the two true values.
  u = {true, false, true, {{"\\Flagged", false}}, {3, 5}};
  EXPECT_EQ(EncodeOpUndo(u), R"({"seen":true,"flagged":false,"hidden":true,"prev":{"\\Flagged":false},"uids":[3,5]})");
  EXPECT_EQ(DecodeOpUndo(EncodeOpUndo(u)), u);
  // A missing key decodes to no value, which must stay distinct from a stored false.
  EXPECT_FALSE(DecodeOpUndo(R"({"hidden":true})").Seen.has_value());
}

TEST(OpJSON, LenientDecoding) {
  // Text that isn't JSON and JSON that isn't an object both end as a default value, with no error
  // to handle.
  EXPECT_EQ(DecodeOpPayload("not json"), OpPayload{});
  EXPECT_EQ(DecodeOpUndo("[1]"), OpUndo{});
  // A wrong-typed key keeps its default; the others still decode.
  OpPayload p = DecodeOpPayload(R"({"destFolderId":"x","action":"move","flags":"\\Seen"})");
  EXPECT_EQ(p.DestFolderID, 0);
  EXPECT_TRUE(p.Flags.empty());
  EXPECT_EQ(p.Action, "move");
  // The number 1 isn't accepted as a boolean, so Seen stays unset. Inside prev the check works per
  // entry: "b" is dropped for its string value while "a" survives.
  OpUndo u = DecodeOpUndo(R"({"seen":1,"flagged":false,"prev":{"a":true,"b":"no"},"uids":[4]})");
  EXPECT_FALSE(u.Seen.has_value());
  EXPECT_EQ(u.Flagged, std::optional<bool>(false));
  EXPECT_EQ(u.Prev, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(u.UIDs, std::vector<uint32_t>{4});
}

TEST(OpFlags, ColumnAndWithFlag) {
  // Names match without regard to case, and a flag that has no column of its own gives an empty
  // string.
  EXPECT_EQ(flagColumn("\\SEEN"), "seen");
  EXPECT_EQ(flagColumn("$forwarded"), "forwarded");
  EXPECT_EQ(flagColumn("$Junk"), "");
  // Both spellings of the flag leave the list and the requested one goes to the end, so one entry
  // remains and $A moves to the front.
  EXPECT_EQ(withFlag({"\\seen", "$A", "\\SEEN"}, "\\Seen", true), (std::vector<std::string>{"$A", "\\Seen"}));
  EXPECT_EQ(withFlag({"\\seen", "$A"}, "\\Seen", false), (std::vector<std::string>{"$A"}));
}

TEST_F(OpsTest, EnqueueFlagOpTable) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // the row's list before
    // The columns before the op, set apart from the list above so that a case can make the two
    // disagree.
    bool seen, flagged;
    std::string flag;
    bool add;
    std::vector<std::string> want_flags;
    bool want_seen, want_flagged, want_answered;
    // The exact undo text: the old column value for seen or flagged, and under prev whether the
    // list held the flag.
    std::string want_undo;
  };
  // In "capital seen" the column is false but the list holds \seen, so the undo gets seen false
  // and prev true. The prev key takes the spelling of the request, \SEEN. Answered and $Junk have
  // no column value in the undo, only their prev entry.
  const Case cases[] = {
      {"read again", {"\\Seen"}, true, false, "\\Seen", true, {"\\Seen"}, true, false, false,
       R"({"seen":true,"prev":{"\\Seen":true}})"},
      {"mark unread", {"\\Seen", "$A"}, true, false, "\\Seen", false, {"$A"}, false, false, false,
       R"({"seen":true,"prev":{"\\Seen":true}})"},
      {"capital seen", {"\\seen"}, false, false, "\\SEEN", true, {"\\SEEN"}, true, false, false,
       R"({"seen":false,"prev":{"\\SEEN":true}})"},
      {"flag", {}, false, false, "\\Flagged", true, {"\\Flagged"}, false, true, false,
       R"({"flagged":false,"prev":{"\\Flagged":false}})"},
      {"answered", {}, false, false, "\\Answered", true, {"\\Answered"}, false, false, true,
       R"({"prev":{"\\Answered":false}})"},
      {"keyword", {"\\Seen"}, true, false, "$Junk", true, {"\\Seen", "$Junk"}, true, false, false,
       R"({"prev":{"$Junk":false}})"},
  };
  // A fresh uid for each case keeps the rows apart, so the pending count of 1 below comes from
  // that case alone.
  uint32_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryRow r = row(++uid);
    r.Flags = c.flags;
    r.Seen = c.seen;
    r.Flagged = c.flagged;
    put(inbox, {r});
    auto got = store->EnqueueFlagOp(bg, {{"a1", inbox, uid}}, c.flag, c.add, "seen");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    const auto& ch = got->at(inbox);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0], (model::FlagChange{uid, c.want_seen, c.want_flagged, c.want_answered, false, false, true}));
    dbRow m = get(inbox, uid);
    EXPECT_EQ(m.Flags, c.want_flags);
    EXPECT_EQ(m.Seen, c.want_seen);
    EXPECT_EQ(m.pending, 1);
    EXPECT_TRUE(m.Pending);
    // Ops of earlier cases are still queued, so the one under test is the last.
    Op op = ops().back();
    EXPECT_EQ(op.Kind, c.add ? "flagAdd" : "flagDel");
    EXPECT_EQ(op.AccountID, "a1");
    EXPECT_EQ(op.FolderID, inbox);
    EXPECT_EQ(op.UID, uid);
    EXPECT_EQ(op.BlobID, 0);
    EXPECT_EQ(op.Payload.Flags, std::vector<std::string>{c.flag});
    // Reads the column itself, because the decoded op would hide differences in key order or
    // omitted keys.
    EXPECT_EQ(QueryText("SELECT undo FROM ops WHERE id = ?", op.ID), c.want_undo);
    EXPECT_EQ(QueryText("SELECT payload FROM ops WHERE id = ?", op.ID),
              model::Dump(model::Json{{"flags", {c.flag}}, {"action", "seen"}}));
  }
}

TEST_F(OpsTest, EnqueueFlagOpSameMessageTwiceAndEmptyRefs) {
  put(inbox, {row(1)});
  // The second ref names the same row with an empty account. Duplicates aren't merged: each ref
  // yields its own change, its own op and one more on the pending count.
  auto got = store->EnqueueFlagOp(bg, {{"a1", inbox, 1}, {"", inbox, 1}}, "\\Seen", true, "seen");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at(inbox).size(), 2u);
  EXPECT_EQ(get(inbox, 1).pending, 2);
  auto list = ops();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Undo.Seen, std::optional<bool>(false));
  EXPECT_EQ(list[1].Undo.Seen, std::optional<bool>(true));  // sees the row as the first left it

  // No refs is a success that queues nothing, which the unchanged count of two ops confirms.
  auto none = store->EnqueueFlagOp(bg, {}, "\\Seen", true, "seen");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->EnqueueMoveOp(bg, {}, trash, "move"));
  EXPECT_EQ(ops().size(), 2u);
}

TEST_F(OpsTest, FailedMultiRefEnqueueRollsBack) {
  put(inbox, {row(1)});
  put(other, {row(5)});
  struct Case {
    const char* name;
    model::MessageRef second;
    std::string code, msg;
  };
  // The first case uses a folder and message that do exist, but under b2. It gets the same answer
  // as a folder id that doesn't exist.
  const Case cases[] = {
      {"other account's folder", {"a1", other, 5}, "notFound", "folder not found"},
      {"missing folder", {"a1", 999, 1}, "notFound", "folder not found"},
      {"missing message", {"a1", inbox, 42}, "notFound", "message not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid ref comes first, so the failure strikes at the second one, when work on the first
    // may already have been done and has to be undone.
    std::vector<model::MessageRef> refs = {{"a1", inbox, 1}, c.second};
    auto f = store->EnqueueFlagOp(bg, refs, "\\Seen", true, "seen");
    ASSERT_FALSE(f);
    EXPECT_EQ(codeOf(f.error()), c.code);
    EXPECT_EQ(msgOf(f.error()), c.msg);
    auto m = store->EnqueueMoveOp(bg, refs, trash, "move");
    ASSERT_FALSE(m);
    EXPECT_EQ(msgOf(m.error()), c.msg);
    auto e = store->EnqueueExpungeOp(bg, refs, "delete");
    ASSERT_FALSE(e);
    EXPECT_EQ(msgOf(e.error()), c.msg);
    // Checked after three failed calls: Seen would betray the flag op, Hidden the move or the
    // expunge, and pending any of them.
    dbRow r = get(inbox, 1);
    EXPECT_FALSE(r.Seen);
    EXPECT_FALSE(r.Hidden);
    EXPECT_EQ(r.pending, 0);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ops"), 0);
  }
}

TEST_F(OpsTest, InvalidInputFailsBeforeAnyTransaction) {
  struct Case {
    const char* name;
    Error got;
    std::string field, msg;
  };
  auto field = [](const Error& e) {
    auto me = model::AsMailError(e);
    return me ? me->Field : std::string();
  };
  // The calls run while this table is being built, before the loop starts; the loop only examines
  // the errors they returned.
  const Case cases[] = {
      {"empty flag", errOf(store->EnqueueFlagOp(bg, {{"a1", inbox, 1}}, "", true, "seen")),
       "flag", "store: empty flag"},
      {"no destination", errOf(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, 0, "move")), "destFolderId",
       "store: destination folder is required"},
      {"expungeAll without account",
       errOf(store->EnqueueExpungeAllOp(bg, "", trash, "emptyTrash")), "folderId",
       "store: account and folder are required"},
      {"expungeAll of another account's folder",
       errOf(store->EnqueueExpungeAllOp(bg, "a1", other, "emptyTrash")), "folderId",
       "store: the folder belongs to another account"},
      {"append without account",
       errOf(store->EnqueueAppendOp(bg, "", "appendSent", "x", {})), "accountId",
       "store: empty account id"},
      {"append of another kind", errOf(store->EnqueueAppendOp(bg, "a1", "move", "x", {})),
       "kind", "store: not an append op kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_EQ(codeOf(c.got), "invalidInput");
    EXPECT_EQ(msgOf(c.got), c.msg);
    EXPECT_EQ(field(c.got), c.field);
  }
  // The arguments are well formed here but the folder has no row, so the message is that of a
  // failed lookup and not one of the input checks above.
  auto missing = store->EnqueueExpungeAllOp(bg, "a1", 999, "emptyTrash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(msgOf(missing.error()), "folder not found");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ops"), 0);
}

TEST_F(OpsTest, MoveAndExpungeHideAndQueue) {
  put(inbox, {row(1), row(2)});
  // Kind and action are independent: this op is a move to the trash folder whose action reads
  // "delete".
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, trash, "delete"));
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "expunge"));
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", inbox, 2}}, "expunge"));  // hidden again, second op
  auto list = ops();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Kind, "move");
  EXPECT_EQ(QueryText("SELECT payload FROM ops WHERE id = ?", list[0].ID),
            R"({"destFolderId":)" + std::to_string(trash) + R"(,"action":"delete"})");
  // Hidden is true although the row was visible before. It notes that the op hid the row, whereas
  // seen and flagged hold the earlier value.
  EXPECT_EQ(QueryText("SELECT undo FROM ops WHERE id = ?", list[0].ID), R"({"hidden":true})");
  EXPECT_EQ(list[1].Kind, "expunge");
  EXPECT_EQ(QueryText("SELECT payload FROM ops WHERE id = ?", list[1].ID), R"({"action":"expunge"})");
  EXPECT_TRUE(get(inbox, 1).Hidden);
  EXPECT_EQ(get(inbox, 1).pending, 1);
  EXPECT_TRUE(get(inbox, 2).Hidden);
  // Expunging a hidden row again is accepted, and each op adds one to the count.
  EXPECT_EQ(get(inbox, 2).pending, 2);
  auto counts = store->Counts(bg, inbox);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Total, 0);  // hidden rows are not counted
}

TEST_F(OpsTest, ExpungeAllHidesVisibleRows) {
  put(trash, {row(3), row(1)});
  put(trash, {row(200)}, /*sparse=*/true);
  // Hides uid 3 beforehand, so the op on the whole folder must pass over it.
  ASSERT_TRUE(store->EnqueueExpungeOp(bg, {{"a1", trash, 3}}, "delete"));
  auto uids = store->EnqueueExpungeAllOp(bg, "a1", trash, "emptyTrash");
  ASSERT_TRUE(uids) << uids.error().Message();
  // Uids come back ascending although 3 was put before 1, and the sparse row 200 is included.
  EXPECT_EQ(*uids, (std::vector<uint32_t>{1, 200}));
  EXPECT_EQ(get(trash, 1).pending, 1);
  EXPECT_EQ(get(trash, 3).pending, 1);  // only its own expunge
  EXPECT_TRUE(get(trash, 200).Hidden);
  Op op = ops().back();
  EXPECT_EQ(op.Kind, "expungeAll");
  // The op covers a folder, so its own uid stays 0 and the affected uids are listed in the undo.
  EXPECT_EQ(op.UID, 0u);
  EXPECT_EQ(QueryText("SELECT undo FROM ops WHERE id = ?", op.ID), R"({"uids":[1,200]})");

  // Everything hidden already: still one op, with an empty undo object.
  auto again = store->EnqueueExpungeAllOp(bg, "a1", trash, "emptyTrash");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(QueryText("SELECT undo FROM ops WHERE id = ?", ops().back().ID), "{}");
  // The second run found no visible row, so it didn't raise the count again.
  EXPECT_EQ(get(trash, 1).pending, 1);
}

TEST_F(OpsTest, AppendStoresBlobNeverNull) {
  OpPayload p;
  p.Mailbox = "Sent";
  p.MessageID = "<m@x>";
  p.SendID = "s1";
  // The payload's Action is still empty here; the stored one below reads "appendSent", the same as
  // the kind.
  auto id = store->EnqueueAppendOp(bg, "a1", "appendSent", "", p);
  ASSERT_TRUE(id) << id.error().Message();
  Op op = ops().back();
  EXPECT_EQ(op.ID, *id);
  EXPECT_EQ(op.FolderID, 0);
  EXPECT_EQ(op.UID, 0u);
  EXPECT_NE(op.BlobID, 0);
  EXPECT_EQ(op.Payload.Action, "appendSent");
  EXPECT_EQ(QueryText("SELECT payload FROM ops WHERE id = ?", op.ID),
            R"({"mailbox":"Sent","messageId":"<m@x>","sendId":"s1","action":"appendSent"})");
  EXPECT_EQ(QueryText("SELECT undo FROM ops WHERE id = ?", op.ID), "{}");
  // An empty message must be stored as a zero-length blob. Were it bound as NULL, typeof would
  // answer "null" here.
  EXPECT_EQ(QueryText("SELECT typeof(raw) FROM ops_blobs WHERE id = ?", op.BlobID), "blob");
  auto blob = store->OpBlob(bg, op.BlobID);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, "");

  // The explicit length of 16 (9 bytes of header line, one NUL, 6 of "binary") keeps the string
  // from ending at the NUL, so the read below proves that the bytes after it survive.
  std::string raw("From: a\r\n\0binary", 16);
  OpPayload d;
  d.ReplaceUID = 12;
  d.Action = "appendDraft";
  auto id2 = store->EnqueueAppendOp(bg, "a1", "appendDraft", raw, d);
  ASSERT_TRUE(id2);
  Op op2 = ops().back();
  EXPECT_EQ(op2.Payload.ReplaceUID, 12u);
  EXPECT_EQ(*store->OpBlob(bg, op2.BlobID), raw);

  // An unknown blob id is an error, unlike the empty blob above, which reads back as a successful
  // empty string.
  auto missing = store->OpBlob(bg, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "notFound");
  EXPECT_EQ(msgOf(missing.error()), "op blob not found");
}

TEST_F(OpsTest, NextOpsPendingOpsAndRemovals) {
  std::vector<SummaryRow> rows;
  // Sixty rows exceed the 50 ops that a limit of 0 returns, so the default limit becomes visible.
  for (uint32_t uid = 1; uid <= 60; uid++) rows.push_back(row(uid));
  put(inbox, rows);
  std::vector<model::MessageRef> refs;
  for (uint32_t uid = 1; uid <= 60; uid++) refs.push_back({"a1", inbox, uid});
  ASSERT_TRUE(store->EnqueueFlagOp(bg, refs, "\\Seen", true, "seen"));

  auto first = store->NextOps(bg, "a1", 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 50u);
  // Ops come back in the order of the refs, oldest first.
  for (size_t i = 0; i < first->size(); i++) EXPECT_EQ((*first)[i].UID, i + 1);
  EXPECT_EQ(store->NextOps(bg, "a1", 3)->size(), 3u);
  EXPECT_TRUE(store->NextOps(bg, "b2", 0)->empty());
  // The count isn't cut at 50 as the list was.
  EXPECT_EQ(*store->PendingOps(bg, "a1"), 60);
  EXPECT_EQ(*store->PendingOps(bg, "b2"), 0);

  // Flag ops don't count as removals, so 60 queued ops still give a count of 0 and no action.
  auto r = store->PendingRemovals(bg, "a1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count, 0);
  EXPECT_EQ(r->Action, "");

  // The oldest removal names the action; an empty one comes from its kind.
  Exec("INSERT INTO ops (account_id, kind, folder_id, payload, created_at) VALUES ('a1', 'expungeAll', ?, "
       "'{\"action\":\"\"}', 0)",
       trash);
  ASSERT_TRUE(store->EnqueueMoveOp(bg, {{"a1", inbox, 1}}, trash, "archive"));
  r = store->PendingRemovals(bg, "a1");
  EXPECT_EQ(r->Count, 2);
  // The older expungeAll decides, not the later move; its empty action is replaced by
  // "emptyTrash".
  EXPECT_EQ(r->Action, "emptyTrash");
  Exec("DELETE FROM ops WHERE kind = 'expungeAll'");
  EXPECT_EQ(store->PendingRemovals(bg, "a1")->Action, "archive");
  // An unreadable payload decodes to an empty action, so the name falls back to the kind: first
  // "move", then "expunge" after the next update.
  Exec("UPDATE ops SET payload = 'garbage' WHERE kind = 'move'");
  EXPECT_EQ(store->PendingRemovals(bg, "a1")->Action, "move");
  Exec("UPDATE ops SET kind = 'expunge' WHERE kind = 'move'");
  EXPECT_EQ(store->PendingRemovals(bg, "a1")->Action, "expunge");
  // The 60 flag ops plus the former move; the expungeAll row was deleted.
  EXPECT_EQ(*store->PendingOps(bg, "a1"), 61);
}

TEST_F(OpsTest, UndecodableTextsReadAsEmpty) {
  // Inserted directly to get broken texts into the row: a payload that isn't JSON and an undo cut
  // off in the middle.
  Exec("INSERT INTO ops (account_id, kind, folder_id, uid, payload, undo, created_at, attempts, last_error) "
       "VALUES ('a1', 'move', ?, 4, 'oops', '{\"hidden\":', 77, 2, 'boom')",
       inbox);
  auto list = ops();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Payload, OpPayload{});
  EXPECT_EQ(list[0].Undo, OpUndo{});
  // The broken texts cost only their own fields; the op is still listed and its plain columns keep
  // their values.
  EXPECT_EQ(list[0].CreatedAt, 77);
  EXPECT_EQ(list[0].Attempts, 2);
  EXPECT_EQ(list[0].LastError, "boom");
  EXPECT_EQ(list[0].UID, 4u);
}

}  // namespace
}  // namespace orvesta::store
