/*
 * Runs the folder part of the store against a real SQLite file: upserting lists, renaming,
 * deleting, ordering, sync state, counts and account removal. A test seeds folders through the
 * public calls and messages or queued operations by raw SQL, makes one store call, then checks the
 * result through reads and direct queries. The fixture's helpers all go through the shared store
 * pointer, so a test that reopens the database must put the new store there before using them
 * again. Folder ids come from one counter for all accounts, which is why some tests can expect
 * exact numbers.
 */
#include <gtest/gtest.h>

#include <map>

#include "model/errors.h"
#include "store/store.h"
#include "store/testutil.h"

namespace orvesta::store {
namespace {

using testing::StoreTest;

// The parameter order differs from the struct's: role and attributes come before the delimiter
// here, so a test that needs only another delimiter passes two empty strings first, as in in("A",
// "", "", "."). Selectable is fixed to true.
FolderInput in(std::string name, std::string role = "", std::string attrs = "", std::string delim = "/") {
  return FolderInput{std::move(name), std::move(delim), std::move(role), true, std::move(attrs)};
}

// Leaving out the field argument still checks it: the error must then name no field. The ASSERT
// ends only this helper, so the calling test goes on after an error of another kind.
void expectMailError(const Error& err, const std::string& code, const std::string& message,
                     const std::string& field = "") {
  auto me = model::AsMailError(err);
  ASSERT_TRUE(me) << err.Message();
  EXPECT_EQ(me->Code, code);
  EXPECT_EQ(me->Message, message);
  EXPECT_EQ(me->Field, field);
}

class FoldersTest : public StoreTest {
 protected:
  // Upserts the names for the account and returns name -> id.
  std::map<std::string, int64_t> Make(const std::string& account, const std::vector<FolderInput>& list) {
    // The list is taken as the account's whole folder list, so a name left out is removed together
    // with its messages. A test that adds a folder later must therefore repeat the names it wants
    // to keep; these keep their ids.
    auto r = store->UpsertFolders(bg, account, list);
    EXPECT_TRUE(r) << r.error().Message();
    std::map<std::string, int64_t> ids;
    auto fs = store->Folders(bg, account);
    EXPECT_TRUE(fs);
    for (auto& f : *fs) ids[f.Name] = f.ID;
    return ids;
  }
  // A raw row, counted in the folder's kept count as the store's writers
  // count the rows they insert.
  void Message(int64_t folder, uint32_t uid, bool sparse = false, bool hidden = false, int pending = 0) {
    Exec("INSERT INTO messages (folder_id, uid, sparse, hidden, pending) VALUES (?, ?, ?, ?, ?)", folder, uid, sparse,
         hidden, pending);
    // Only rows with sparse = 0 and hidden = 0 belong to the count. Without this step the cached
    // count would stay at 0 after a raw insert, since the schema's triggers count deletes and
    // updates but not inserts.
    if (!sparse && !hidden) Exec("UPDATE folder_counts SET cached = cached + 1 WHERE folder_id = ?", folder);
  }
  void Op(const std::string& account, const std::string& kind, int64_t folder, uint32_t uid,
          const std::string& payload = "{}", const std::string& undo = "{}") {
    // Payload and undo go in as raw text, so a test can also queue an operation whose payload is
    // not JSON. Folder 0 and uid 0 serve for operations that concern no cached message.
    Exec("INSERT INTO ops (account_id, kind, folder_id, uid, payload, undo, created_at) VALUES (?, ?, ?, ?, ?, ?, 1)",
         account, kind, folder, uid, payload, undo);
  }
  // Keeps the order in which the store returns the folders, so comparing the result checks the
  // sorting as well as the set of names.
  std::vector<std::string> Names(const std::string& account) {
    std::vector<std::string> out;
    auto fs = store->Folders(bg, account);
    EXPECT_TRUE(fs);
    for (auto& f : *fs) out.push_back(f.Name);
    return out;
  }
};

TEST_F(FoldersTest, EmptyAccountIdIsRefusedEverywhere) {
  // The calls are held as functions so that each runs inside the loop, under its own trace. ErrOf
  // brings their different result types to one Error, which lets a single table hold them all.
  std::vector<std::pair<const char*, std::function<Error()>>> calls = {
      {"upsert", [&] { return ErrOf(store->UpsertFolders(bg, "", {in("INBOX")})); }},
      {"rename", [&] { return ErrOf(store->RenameFolder(bg, "", 1, "a", "b", "/")); }},
      {"delete", [&] { return ErrOf(store->DeleteFolder(bg, "", 1)); }},
      {"positions", [&] { return ErrOf(store->SetFolderPositions(bg, "", {1})); }},
  };
  for (auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    expectMailError(call(), model::CodeInvalidInput, "store: empty account id", "accountId");
  }
}

TEST_F(FoldersTest, UpsertStoresEachNameOnceAndReportsOnlyListAndRoleChanges) {
  // Four entries leave two rows: the empty name is skipped and the second INBOX is ignored, role
  // and attributes included. The result is true because the account had no folders before.
  auto r = store->UpsertFolders(bg, "a",
                                {in("INBOX", model::RoleInbox), in(""), in("Sent", model::RoleSent, "\\Sent"),
                                 in("INBOX", model::RoleTrash, "\\Other")});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto inbox = store->FolderByName(bg, "a", "INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->Role, model::RoleInbox);  // the first entry wins
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"INBOX", "Sent"}));

  struct Step {
    const char* what;
    std::vector<FolderInput> list;
    bool changed;
  };
  // The steps build on each other, so their order matters. "role" takes the role from Sent, "new
  // folder" repeats that cleared role so that New is the only difference, and the last step drops
  // New again.
  std::vector<Step> steps = {
      {"same list", {in("INBOX", model::RoleInbox), in("Sent", model::RoleSent, "\\Sent")}, false},
      {"attributes and delimiter", {in("INBOX", model::RoleInbox, "\\Noinferiors", "."), in("Sent", model::RoleSent)}, false},
      {"role", {in("INBOX", model::RoleInbox), in("Sent", "")}, true},
      {"new folder", {in("INBOX", model::RoleInbox), in("Sent", ""), in("New")}, true},
      {"vanished folder", {in("INBOX", model::RoleInbox), in("Sent", "")}, true},
  };
  for (auto& st : steps) {
    auto c = store->UpsertFolders(bg, "a", st.list);
    ASSERT_TRUE(c) << st.what;
    EXPECT_EQ(*c, st.changed) << st.what;
    // This step reports no change, yet the values must have been written. The attribute is spelled
    // "\Noinferiors" here and "\NoInferiors" in a later test, and both set the flag, so letter
    // case does not count.
    if (std::string(st.what) == "attributes and delimiter") {
      auto f = store->FolderByName(bg, "a", "INBOX");
      EXPECT_EQ(f->Delimiter, ".");
      EXPECT_TRUE(f->NoInferiors);
    }
  }
}

TEST_F(FoldersTest, AVanishedFolderTakesItsMessagesAndOpsAndReleasesMovesIntoIt) {
  auto ids = Make("a", {in("INBOX", model::RoleInbox), in("Gone"), in("Other")});
  int64_t inbox = ids["INBOX"], gone = ids["Gone"], other = ids["Other"];
  Message(gone, 1);
  // The pending number must equal the operations queued below for the message: uid 10 has a move
  // and a flag change, so 2; uid 11 has one move, so 1. Both are hidden because a queued move
  // takes a message out of its source folder's list.
  Message(inbox, 10, false, true, 2);  // moved into Gone, and flagged
  Message(inbox, 11, false, true, 1);  // moved into Other
  Op("a", "flagAdd", gone, 1, R"({"flags":["\\Seen"],"action":"seen"})");
  // The operation's own folder is the inbox; only destFolderId in the payload ties it to Gone.
  // Dropping operations by their folder column alone would leave this move without a destination.
  Op("a", "move", inbox, 10, R"({"destFolderId":)" + std::to_string(gone) + R"(,"action":"move"})",
     R"({"hidden":true})");
  Op("a", "flagAdd", inbox, 10, R"({"flags":["\\Flagged"],"action":"flagged"})");
  Op("a", "move", inbox, 11, R"({"destFolderId":)" + std::to_string(other) + R"(,"action":"move"})",
     R"({"hidden":true})");
  Op("b", "move", gone, 5);  // another account's op is not touched

  auto r = store->UpsertFolders(bg, "a", {in("INBOX", model::RoleInbox), in("Other")});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM messages WHERE folder_id = ?", gone), 0);
  // Of the account's four operations, the flag change in Gone and the move into Gone are dropped.
  // The flag change on uid 10 and the move of uid 11 to Other remain.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops WHERE account_id = 'a'"), 2);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops WHERE account_id = 'b'"), 1);
  // Releasing the move lowers pending from 2 to 1, since the flag change still waits, and shows
  // the message again in the inbox. Uid 11 stays hidden because its destination survived.
  EXPECT_EQ(QueryInt("SELECT pending FROM messages WHERE folder_id = ? AND uid = 10", inbox), 1);
  EXPECT_EQ(QueryInt("SELECT hidden FROM messages WHERE folder_id = ? AND uid = 10", inbox), 0);
  EXPECT_EQ(QueryInt("SELECT hidden FROM messages WHERE folder_id = ? AND uid = 11", inbox), 1);
}

TEST_F(FoldersTest, FolderIdsAreNeverReusedAlsoAfterReopen) {
  auto ids = Make("a", {in("f1"), in("f2"), in("f3"), in("f4"), in("f5")});
  EXPECT_EQ(ids["f5"], 5);
  ASSERT_TRUE(store->DeleteFolder(bg, "a", 5));
  // The folder with the highest id has just been deleted, so an id computed as the largest
  // existing one plus 1 would give 5 again. The high-water mark gives 6.
  EXPECT_EQ(Make("a", {in("f1"), in("f2"), in("f3"), in("f4"), in("f6")})["f6"], 6);
  ASSERT_TRUE(store->DeleteFolder(bg, "a", 6));
  // Folder 6 is gone before the store closes, so no folder row in the file tells that the id was
  // used. Only the stored mark can make the next folder 7, here for another account.
  ASSERT_TRUE(store->Close());
  auto reopened = Store::Open(dir.file("cache.db"));
  ASSERT_TRUE(reopened);
  store = *reopened;
  EXPECT_EQ(Make("b", {in("x")})["x"], 7);
}

TEST_F(FoldersTest, RenameChecksAndSubfolders) {
  // Workshop begins with "Work" but has no delimiter after it, so it is no subfolder and must keep
  // its name. Taken/2023 holds the name that Work/2023 would get if Work became Taken.
  Make("a", {in("Work"), in("Work/2023"), in("Workshop"), in("Taken/2023")});
  Make("dots", {in("A", "", "", "."), in("A.x", "", "", "."), in("A.x.y", "", "", "."), in("AB", "", "", ".")});
  Make("other", {in("A", "", "", ".")});
  // Gives 0 for a missing folder after recording the failure, so the test can go on without
  // reading an empty result.
  auto id = [&](const std::string& account, const std::string& name) {
    auto f = store->FolderByName(bg, account, name);
    EXPECT_TRUE(f) << name;
    return f ? f->ID : 0;
  };

  auto below = store->RenameFolder(bg, "a", id("a", "Work"), "Work", "Work/Old", "/");
  ASSERT_FALSE(below);
  expectMailError(below.error(), model::CodeInvalidInput, "store: a folder cannot be renamed below itself", "name");
  auto empty = store->RenameFolder(bg, "a", id("a", "Work"), "Work", "", "/");
  ASSERT_FALSE(empty);
  expectMailError(empty.error(), model::CodeInvalidInput, "store: empty folder name", "name");
  // The old name has to match the one stored under the id. A caller that still holds a name from
  // before another rename gets "not found" and changes nothing.
  auto stale = store->RenameFolder(bg, "a", id("a", "Work"), "Old", "New", "/");
  ASSERT_FALSE(stale);
  expectMailError(stale.error(), model::CodeNotFound, "folder not found");
  auto wrongAccount = store->RenameFolder(bg, "other", id("a", "Work"), "Work", "New", "/");
  ASSERT_FALSE(wrongAccount);
  expectMailError(wrongAccount.error(), model::CodeNotFound, "folder not found");

  // Taken/2023 exists: moving Work to Taken fails on the subfolder's name.
  auto taken = store->RenameFolder(bg, "a", id("a", "Work"), "Work", "Taken", "/");
  ASSERT_FALSE(taken);
  // The message names the subfolder that collided, not the name that was asked for. The SQLite
  // error stays reachable inside the mail error, which the next check relies on.
  expectMailError(taken.error(), model::CodeInvalidInput, "store: a folder named \"Taken/2023\" is already cached");
  EXPECT_TRUE(taken.error().Find<SqliteError>());
  // The rename is all or nothing: Work itself could have become Taken, but it keeps its name
  // because its subfolder could not follow.
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"Taken/2023", "Work", "Work/2023", "Workshop"}));

  // Ids are read before the rename because the lookup goes by name, and these names are gone
  // afterwards.
  int64_t work = id("a", "Work"), sub = id("a", "Work/2023");
  ASSERT_TRUE(store->RenameFolder(bg, "a", work, "Work", "Archive/Work", "/"));
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"Archive/Work", "Archive/Work/2023", "Taken/2023", "Workshop"}));
  EXPECT_EQ(id("a", "Archive/Work/2023"), sub);  // ids are kept

  // The delimiter passed in decides what counts as a subfolder: with "." both A.x and A.x.y follow
  // A to B, while AB stays. The folder A of the other account is not touched.
  ASSERT_TRUE(store->RenameFolder(bg, "dots", id("dots", "A"), "A", "B", "."));
  EXPECT_EQ(Names("dots"), (std::vector<std::string>{"AB", "B", "B.x", "B.x.y"}));
  EXPECT_EQ(Names("other"), (std::vector<std::string>{"A"}));
}

TEST_F(FoldersTest, RenameToAnAncestorsNameDoesNotCollideWithItsOwnSubfolders) {
  // Ids in this order: a subfolder with a higher id holds the name that a
  // lower one is renamed to.
  auto ids = Make("a", {in("P.b", "", "", "."), in("P.b.b.b", "", "", "."), in("P.b.b", "", "", ".")});
  // P.b.b.b has the second id and becomes P.b.b, a name the third folder still holds until it
  // becomes P.b. Renaming row by row in id order would break the unique name on the way, although
  // the final names are all different.
  ASSERT_TRUE(store->RenameFolder(bg, "a", ids["P.b"], "P.b", "P", "."));
  // This upsert lists exactly the names expected after the rename, so it only reads back the ids.
  // A name the rename had missed would show up here as a new id.
  auto now = Make("a", {in("P", "", "", "."), in("P.b", "", "", "."), in("P.b.b", "", "", ".")});
  EXPECT_EQ(now["P"], ids["P.b"]);
  EXPECT_EQ(now["P.b"], ids["P.b.b"]);
  EXPECT_EQ(now["P.b.b"], ids["P.b.b.b"]);
}

// The in() helper passes true for selectable each time, so the struct's own default needs an input
// built by hand.
TEST_F(FoldersTest, AnInputSelectableByDefaultLikeTheColumn) {
  FolderInput f;
  f.Name = "X";
  ASSERT_TRUE(store->UpsertFolders(bg, "a", {f}));
  EXPECT_TRUE(store->FolderByName(bg, "a", "X")->Selectable);
}

TEST_F(FoldersTest, RenamePrefixIsByteExact) {
  // "%" and "_" are plain characters; letter case matters.
  Make("a", {in("100%"), in("100%/x"), in("100X/y"), in("a_b"), in("a_b/c"), in("aXb/d"), in("A_b/e")});
  // As a LIKE pattern, "100%/%" would also take in 100X/y, and "a_b/%" would match aXb/d and, as
  // SQLite's LIKE ignores ASCII case, A_b/e. These three must come through both renames unchanged.
  auto pct = store->FolderByName(bg, "a", "100%");
  ASSERT_TRUE(store->RenameFolder(bg, "a", pct->ID, "100%", "P", "/"));
  auto ab = store->FolderByName(bg, "a", "a_b");
  ASSERT_TRUE(store->RenameFolder(bg, "a", ab->ID, "a_b", "Q", "/"));
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"100X/y", "A_b/e", "P", "P/x", "Q", "Q/c", "aXb/d"}));
}

TEST_F(FoldersTest, DeleteFolderOnlyForItsAccount) {
  auto ids = Make("a", {in("INBOX"), in("X"), in("X/sub")});
  Message(ids["X"], 1);
  Op("a", "flagAdd", ids["X"], 1);
  // A folder of another account gives the same error as an id that does not exist, and nothing is
  // deleted.
  auto wrong = store->DeleteFolder(bg, "b", ids["X"]);
  ASSERT_FALSE(wrong);
  expectMailError(wrong.error(), model::CodeNotFound, "folder not found");
  EXPECT_EQ(Names("a").size(), 3u);
  auto missing = store->DeleteFolder(bg, "a", 999);
  ASSERT_FALSE(missing);
  expectMailError(missing.error(), model::CodeNotFound, "folder not found");

  ASSERT_TRUE(store->DeleteFolder(bg, "a", ids["X"]));
  // Deleting a folder does not reach below it: X/sub stays, while the message and the operation of
  // X go with it.
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"INBOX", "X/sub"}));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops"), 0);
}

TEST_F(FoldersTest, PositionsInListOrderOrNotAtAll) {
  std::vector<FolderInput> list;
  for (int i = 1; i <= 7; i++) list.push_back(in("f" + std::to_string(i)));
  auto ids = Make("a", list);
  auto other = Make("b", {in("g")});
  auto positions = [&] {
    std::map<int64_t, int64_t> out;
    auto fs = store->Folders(bg, "a");
    for (auto& f : *fs) out[f.ID] = f.Position;
    return out;
  };
  // Positions count from 1 in list order, and a folder left out keeps 0. The ids are listed out of
  // id order so that a numbering by id would fail.
  ASSERT_TRUE(store->SetFolderPositions(bg, "a", {ids["f7"], ids["f3"], ids["f5"]}));
  auto p = positions();
  EXPECT_EQ(p[ids["f7"]], 1);
  EXPECT_EQ(p[ids["f3"]], 2);
  EXPECT_EQ(p[ids["f5"]], 3);
  EXPECT_EQ(p[ids["f1"]], 0);

  // The valid id comes first on purpose: without a rollback f1 would already have position 1 when
  // the foreign folder is refused.
  auto bad = store->SetFolderPositions(bg, "a", {ids["f1"], other["g"]});
  ASSERT_FALSE(bad);
  expectMailError(bad.error(), model::CodeNotFound, "folder not found");
  EXPECT_EQ(positions(), p);
  // An empty list succeeds and leaves the order alone; clearing it takes ResetFolderPositions.
  // That call also succeeds for an account without folders, unlike the calls that name a folder
  // id.
  ASSERT_TRUE(store->SetFolderPositions(bg, "a", {}));
  EXPECT_EQ(positions(), p);

  ASSERT_TRUE(store->ResetFolderPositions(bg, "a"));
  for (auto& [id, pos] : positions()) EXPECT_EQ(pos, 0) << id;
  EXPECT_TRUE(store->ResetFolderPositions(bg, "nobody"));
}

TEST_F(FoldersTest, SetFloorTurnsCoveredSparseRowsIntoWindowRows) {
  int64_t f = Make("a", {in("INBOX")})["INBOX"];
  // The window rows are 200, 400 and 500, so with a floor of 100 the covered range is 100 to 500.
  // Sparse 100 and 300 fall inside it, the floor itself included; 50 lies below and 600 above the
  // newest window row.
  for (uint32_t uid : {50u, 100u, 300u, 600u}) Message(f, uid, true);
  for (uint32_t uid : {200u, 400u, 500u}) Message(f, uid, false);
  ASSERT_TRUE(store->SetFloor(bg, f, 100, true));
  auto sparse = [&](uint32_t uid) { return QueryInt("SELECT sparse FROM messages WHERE folder_id = ? AND uid = ?", f, uid); };
  EXPECT_EQ(sparse(50), 1);
  EXPECT_EQ(sparse(100), 0);
  EXPECT_EQ(sparse(300), 0);
  EXPECT_EQ(sparse(600), 1);
  auto row = store->Folder(bg, f);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FloorUID, 100u);
  EXPECT_TRUE(row->Complete);
  // The three window rows plus the two converted ones: turning a sparse row into a window row must
  // raise the kept count too.
  EXPECT_EQ(row->Cached, 5);  // 100 to 500

  // A folder without window rows changes no row.
  int64_t g = Make("a", {in("INBOX"), in("Empty")})["Empty"];
  Message(g, 7, true);
  // Uid 7 lies above the floor of 1, but with no window row there is no upper end to the range, so
  // the row stays sparse.
  ASSERT_TRUE(store->SetFloor(bg, g, 1, false));
  EXPECT_EQ(QueryInt("SELECT sparse FROM messages WHERE folder_id = ? AND uid = 7", g), 1);
  auto missing = store->SetFloor(bg, 999, 1, false);
  ASSERT_FALSE(missing);
  expectMailError(missing.error(), model::CodeNotFound, "folder not found");
}

TEST_F(FoldersTest, PurgeKeepsNameOrderAndLastSync) {
  int64_t f = Make("a", {in("INBOX", model::RoleInbox)})["INBOX"];
  // The values are not zero, so a field that the purge resets can be told from one that was never
  // set. The largest unsigned 64-bit value is used because SQLite integers are signed, and it must
  // still come back unchanged.
  ASSERT_TRUE(store->SetFolderSync(bg, f, FolderSync{7, 100, 5, ~uint64_t{0}, 10, 3, true, 1234, 99, "err"}));
  ASSERT_TRUE(store->SetFolderPositions(bg, "a", {f}));
  ASSERT_TRUE(store->SetFolderSyncing(bg, f, true, ""));
  Message(f, 5);
  Message(f, 6);
  auto before = store->Folder(bg, f);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->HighestModSeq, ~uint64_t{0});
  EXPECT_EQ(before->Cached, 2);
  // The new UID validity is written in the same call that drops the rows. UIDs from before it mean
  // nothing under the new value, so next UID, floor, counts and completeness start again from
  // zero.
  ASSERT_TRUE(store->PurgeFolder(bg, f, 8));
  auto after = store->Folder(bg, f);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->UIDValidity, 8u);
  EXPECT_EQ(after->UIDNext, 0u);
  EXPECT_EQ(after->HighestModSeq, 0u);
  EXPECT_EQ(after->FloorUID, 0u);
  EXPECT_FALSE(after->Complete);
  EXPECT_EQ(after->Total, 0);
  EXPECT_EQ(after->Unseen, 0);
  EXPECT_EQ(after->LastReconcile, 0);
  EXPECT_EQ(after->SyncError, "");
  EXPECT_EQ(after->Cached, 0);
  // What does not depend on the UIDs survives: the time of the last sync, the user's position, the
  // running sync mark, name and role.
  EXPECT_EQ(after->LastSyncAt, 1234);
  EXPECT_EQ(after->Position, 1);
  EXPECT_TRUE(after->Syncing);
  EXPECT_EQ(after->Name, "INBOX");
  EXPECT_EQ(after->Role, model::RoleInbox);
  auto missing = store->PurgeFolder(bg, 999, 1);
  ASSERT_FALSE(missing);
  expectMailError(missing.error(), model::CodeNotFound, "folder not found");
}

TEST_F(FoldersTest, SyncStateWritesAndMissingFolders) {
  int64_t f = Make("a", {in("INBOX")})["INBOX"];
  // The largest 32-bit values check that UIDs are not cut or turned negative on their way through
  // the signed column type.
  ASSERT_TRUE(store->SetFolderSync(bg, f, FolderSync{4294967295u, 4294967295u, 4294967295u, 1u << 20, 5, 2, false, 10, 20, ""}));
  ASSERT_TRUE(store->SetFolderSyncing(bg, f, false, "boom"));
  auto r = store->Folder(bg, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UIDValidity, 4294967295u);
  EXPECT_EQ(r->UIDNext, 4294967295u);
  EXPECT_EQ(r->FloorUID, 4294967295u);
  EXPECT_EQ(r->HighestModSeq, 1u << 20);
  EXPECT_EQ(r->LastReconcile, 20);
  EXPECT_EQ(r->SyncError, "boom");
  // A missing folder is an error for writes as well as reads, not a silent update of no rows. The
  // lookup of "inbox" fails although INBOX exists, since names are compared byte for byte.
  for (auto err : {ErrOf(store->SetFolderSync(bg, 999, {})), ErrOf(store->SetFolderSyncing(bg, 999, true, "")),
                   ErrOf(store->Folder(bg, 999)), ErrOf(store->FolderByName(bg, "a", "inbox"))}) {
    expectMailError(err, model::CodeNotFound, "folder not found");
  }
}

// A syncing mark whose clearing failed (the disk full) is cleared by the
// next sync-state write that succeeds, with the sync error it was to
// record; a mark that a run left when it ended (killed mid-sync) is cleared
// when the store opens, also when the store cannot write then.
TEST_F(FoldersTest, SyncingMarksLeftBehindAreCleared) {
  auto ids = Make("a", {in("INBOX"), in("Sent"), in("Trash")});
  const int64_t inbox = ids["INBOX"], sent = ids["Sent"], trash = ids["Trash"];
  auto syncing = [&](int64_t f) {
    auto r = store->Folder(bg, f);
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->Syncing;
  };
  // The old store is closed before the same file is opened again, and the fixture's pointer is
  // replaced so that Exec and the reads use the new one. An ASSERT in here leaves only the lambda.
  auto reopen = [&] {
    ASSERT_TRUE(store->Close());
    auto s = Store::Open(dir.file("cache.db"), OpenOptions{clock});
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
  };
  // Stands in for a full disk, but only for updates that set the mark to 0. Setting it to 1 still
  // works, so a test can mark a folder while clearing fails. The trigger is part of the schema and
  // so stays in the file across a reopen.
  const std::string full =
      "CREATE TRIGGER full BEFORE UPDATE OF syncing ON folders WHEN NEW.syncing = 0 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END";

  Exec(full);
  ASSERT_TRUE(store->SetFolderSyncing(bg, sent, true, ""));
  ASSERT_FALSE(store->SetFolderSyncing(bg, sent, false, "the server went away"));
  EXPECT_TRUE(syncing(sent));
  Exec("DROP TRIGGER full");
  // A write for another folder carries out the clearing that failed for Sent, and stores the error
  // text that came with it.
  ASSERT_TRUE(store->SetFolderSyncing(bg, inbox, true, ""));
  EXPECT_FALSE(syncing(sent));
  EXPECT_EQ(store->Folder(bg, sent)->SyncError, "the server went away");
  EXPECT_TRUE(syncing(inbox));  // the mark just written stays

  // A later write of the folder's own mark wins over the one left.
  Exec(full);
  ASSERT_FALSE(store->SetFolderSyncing(bg, sent, false, "old"));
  Exec("DROP TRIGGER full");
  ASSERT_TRUE(store->SetFolderSyncing(bg, sent, true, ""));
  // If the failed clearing of Sent were still remembered, this write for Trash would carry it out
  // and wipe the newer mark.
  ASSERT_TRUE(store->SetFolderSync(bg, trash, FolderSync{}));
  EXPECT_TRUE(syncing(sent));

  // Killed mid-sync: both marks stay in the file, and go when it opens.
  reopen();
  // Nothing has been written since the reopen, so opening alone must have cleared both marks.
  EXPECT_FALSE(syncing(inbox));
  EXPECT_FALSE(syncing(sent));

  // Opened while nothing can be cleared: the first sync-state write that
  // succeeds clears them.
  ASSERT_TRUE(store->SetFolderSyncing(bg, inbox, true, ""));
  Exec(full);
  // Opening must succeed even though the trigger refuses the clearing; the mark is then still
  // readable as set.
  reopen();
  EXPECT_TRUE(syncing(inbox));
  Exec("DROP TRIGGER full");
  ASSERT_TRUE(store->SetFolderSync(bg, trash, FolderSync{}));
  EXPECT_FALSE(syncing(inbox));
}

TEST_F(FoldersTest, ReadsByNameRoleAndInboxes) {
  Make("a", {in("b"), in("B"), in("a"), in("INBOX", model::RoleInbox, "\\HasNoChildren \\NoInferiors"),
             in("Trash1", model::RoleTrash), in("Trash2", model::RoleTrash)});
  Make("b", {in("INBOX", model::RoleInbox)});
  // Names sort by byte value, so capitals come before small letters: B, INBOX and the two Trash
  // folders precede a and b.
  EXPECT_EQ(Names("a"), (std::vector<std::string>{"B", "INBOX", "Trash1", "Trash2", "a", "b"}));
  EXPECT_TRUE(store->Folders(bg, "nobody")->empty());

  // The result has two levels: the outer one tells whether the read worked, the inner one whether
  // a folder has the role. With two trash folders the first is given.
  auto trash = store->FolderByRole(bg, "a", model::RoleTrash);
  ASSERT_TRUE(trash && *trash);
  EXPECT_EQ((*trash)->Name, "Trash1");
  auto none = store->FolderByRole(bg, "a", model::RoleJunk);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Several folders here have no role, yet asking for the empty role finds none of them, so a
  // caller with an unset role does not get an arbitrary folder.
  auto emptyRole = store->FolderByRole(bg, "a", "");
  ASSERT_TRUE(emptyRole);
  EXPECT_FALSE(*emptyRole);

  auto inbox = store->FolderByName(bg, "a", "INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->NoInferiors);
  auto byId = store->Folder(bg, inbox->ID);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->AccountID, "a");
  EXPECT_TRUE(byId->Selectable);

  // The inboxes come in the order of the account ids given, and the repeated "b" adds no second
  // entry.
  auto inboxes = store->InboxFolders(bg, {"b", "a", "b"});
  ASSERT_TRUE(inboxes);
  ASSERT_EQ(inboxes->size(), 2u);
  EXPECT_EQ((*inboxes)[0].AccountID, "b");
  EXPECT_EQ((*inboxes)[1].AccountID, "a");
  auto noAccounts = store->InboxFolders(bg, {});
  ASSERT_TRUE(noAccounts);
  EXPECT_TRUE(noAccounts->empty());
}

TEST_F(FoldersTest, CachedCountsVisibleWindowRowsOnly) {
  int64_t f = Make("a", {in("INBOX")})["INBOX"];
  Message(f, 1);
  Message(f, 2);
  Message(f, 3, true);         // sparse
  Message(f, 4, false, true);  // hidden
  // Four rows are stored and two count. The single read and the list read must agree on the
  // number.
  EXPECT_EQ(store->Folder(bg, f)->Cached, 2);
  EXPECT_EQ((*store->Folders(bg, "a"))[0].Cached, 2);
}

TEST_F(FoldersTest, FolderOpsCountsWhatConcernsTheFolder) {
  auto ids = Make("a", {in("INBOX"), in("Sent"), in("sent")});
  int64_t inbox = ids["INBOX"], sent = ids["Sent"], lower = ids["sent"];
  Op("a", "flagAdd", inbox, 1);
  // A move counts for both ends: for INBOX by the operation's folder, for Sent by destFolderId.
  // INBOX thus reaches 2 with the flag change, and Sent reaches 2 with the upload that names it as
  // mailbox.
  Op("a", "move", inbox, 2, R"({"destFolderId":)" + std::to_string(sent) + "}");
  Op("a", "appendSent", 0, 0, R"({"mailbox":"Sent","action":"appendSent"})");
  Op("a", "appendDraft", 0, 0, R"({"mailbox":"","action":"appendDraft"})");
  // A payload that is not JSON must not make the count fail; it simply matches no folder. The next
  // operation names Sent too, but belongs to another account.
  Op("a", "appendSent", 0, 0, "not json");
  Op("b", "appendSent", 0, 0, R"({"mailbox":"Sent"})");
  EXPECT_EQ(*store->FolderOps(bg, inbox), 2);
  EXPECT_EQ(*store->FolderOps(bg, sent), 2);
  // The mailbox is compared with letter case, so "sent" gets nothing from the upload to "Sent". An
  // unknown folder id gives 0, not an error.
  EXPECT_EQ(*store->FolderOps(bg, lower), 0);
  EXPECT_EQ(*store->FolderOps(bg, 999), 0);
}

TEST_F(FoldersTest, DeleteAccountRemovesItsRowsButNotLogosOrTheMark) {
  auto ids = Make("a", {in("INBOX"), in("X")});
  Make("b", {in("INBOX")});
  Message(ids["INBOX"], 1);
  Op("a", "flagAdd", ids["INBOX"], 1);
  Op("b", "flagAdd", 0, 0);
  Exec("INSERT INTO ops_blobs (account_id, raw, created_at) VALUES ('a', X'00', 1), ('b', X'00', 1)");
  ASSERT_TRUE(store->PutOutbox(bg, OutboxRow{0, "s1", "r1", "a", "queued"}));
  ASSERT_TRUE(store->PutOutbox(bg, OutboxRow{0, "s2", "r2", "b", "queued"}));
  // The logo row carries no account id, so removing an account has no claim on it.
  ASSERT_TRUE(store->PutSenderLogo(bg, {"x.example", "", "", "", 1, clock->Wall() + 1000}));
  ASSERT_TRUE(store->DeleteAccount(bg, "a"));
  EXPECT_TRUE(store->Folders(bg, "a")->empty());
  EXPECT_EQ(store->Folders(bg, "b")->size(), 1u);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops"), 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops_blobs"), 1);
  EXPECT_EQ(store->ListOutbox(bg)->size(), 1u);
  EXPECT_TRUE(*store->GetSenderLogo(bg, "x.example"));
  // The two folders of "a" took ids 1 and 2 and the one of "b" took 3. The mark stays at 3 after
  // the deletion, or later folders could get ids that were used before.
  EXPECT_EQ(QueryInt("SELECT value FROM meta WHERE key = 'folder_id_hwm'"), 3);
}

// After a change of incoming server: the cached mail and the changes that
// name its messages go; the outbox and the uploads with their bytes stay,
// and a draft upload no longer replaces a draft of the old server.
TEST_F(FoldersTest, ClearAccountCacheKeepsTheOutboxAndTheUploads) {
  auto ids = Make("a", {in("INBOX"), in("Archive")});
  Make("b", {in("INBOX")});
  Message(ids["INBOX"], 1);
  Op("a", "flagAdd", ids["INBOX"], 1);
  Op("a", "move", ids["INBOX"], 1, R"({"destFolderId":)" + std::to_string(ids["Archive"]) + "}");
  Op("a", "expungeAll", ids["Archive"], 0);
  Op("b", "flagAdd", 9, 1);
  // The blob ids are set by hand because the uploads below refer to them: 1 and 2 are in use, 3
  // belongs to no operation, and 4 is the other account's.
  Exec("INSERT INTO ops_blobs (id, account_id, raw, created_at) VALUES (1, 'a', X'01', 1), (2, 'a', X'02', 1), "
       "(3, 'a', X'03', 1), (4, 'b', X'04', 1)");
  // Written out because the Op helper sets no blob. These two uploads name no folder row, which
  // lets them outlive the cached folders.
  Exec("INSERT INTO ops (account_id, kind, payload, blob_id, created_at) VALUES "
       "('a', 'appendSent', '{\"sendId\":\"s1\",\"action\":\"appendSent\"}', 1, 1), "
       "('a', 'appendDraft', '{\"replaceUid\":7,\"action\":\"appendDraft\"}', 2, 1)");
  ASSERT_TRUE(store->PutOutbox(bg, OutboxRow{0, "s1", "r1", "a", "sending"}));
  ASSERT_TRUE(store->PutOutbox(bg, OutboxRow{0, "s2", "r2", "a", "appending"}));

  auto dropped = store->ClearAccountCache(bg, "a");
  ASSERT_TRUE(dropped) << dropped.error().Message();
  // The number counts the dropped operations: the flag change, the move and the expunge. The two
  // uploads are kept and not counted.
  EXPECT_EQ(*dropped, 3);
  EXPECT_TRUE(store->Folders(bg, "a")->empty());
  EXPECT_EQ(QueryInt("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(store->ListOutbox(bg)->size(), 2u);
  auto ops = store->NextOps(bg, "a", 10);
  ASSERT_TRUE(ops) << ops.error().Message();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].Kind, "appendSent");
  EXPECT_EQ((*ops)[0].Payload.SendID, "s1");
  EXPECT_EQ((*ops)[0].BlobID, 1);
  EXPECT_EQ((*ops)[1].Kind, "appendDraft");
  // The draft upload held UID 7, which would name some unrelated message on the new server. Only
  // that value is reset to 0; the action and the other parts of the operation stay.
  EXPECT_EQ((*ops)[1].Payload.ReplaceUID, 0u);
  EXPECT_EQ((*ops)[1].Payload.Action, "appendDraft");
  // The blob of no upload (3) goes; the other account keeps everything.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops_blobs WHERE account_id = 'a'"), 2);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops_blobs WHERE account_id = 'b'"), 1);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM ops WHERE account_id = 'b'"), 1);
  EXPECT_EQ(store->Folders(bg, "b")->size(), 1u);
}

}  // namespace
}  // namespace orvesta::store
