// Creating, deleting, ordering and renaming folders: the naming rules and
// refusals on their own, and the operations end to end against the Dovecot
// test server (what was sent is read from its rawlog; subscriptions are
// read through LSUB on a connection of their own), creation also against a
// scripted server that keeps every mailbox below INBOX.
#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "engine/engine.h"
#include "engine/engine_rig.h"
#include "engine/folder_admin_internal.h"
#include "gtest/gtest.h"
#include "imapx/dial.h"
#include "model/errors.h"
#include "syncer/events.h"
#include "testutil/script_server.h"
#include "testutil/tcp_proxy.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

// Builds the cached record of a selectable folder of account "a1". With the defaults it has
// delimiter "/" and no role, so a test spells out just the parts its rule depends on. An empty
// delimiter stands for a folder that reports none.
model::Folder F(int64_t id, std::string name, std::string delim = "/", std::string role = "") {
  model::Folder f;
  f.ID = id;
  f.AccountID = "a1";
  f.Name = std::move(name);
  f.Delimiter = std::move(delim);
  f.Role = std::move(role);
  f.Selectable = true;
  return f;
}

// ---- Rules without a server ----

TEST(FolderNames, LeafRulesInOrder) {
  // Exactly kMaxFolderName characters, the longest name that passes. The table appends one "y" to
  // get 101, the shortest name refused for its length.
  const std::string hundred(100, 'x');
  std::string multibyte;
  // The letter takes two bytes in UTF-8, so the result is 200 bytes but 100 code points. It passes
  // because the limit counts code points; a limit on bytes would refuse it.
  for (int i = 0; i < 100; ++i) multibyte += "\xC3\xA9";  // é
  // `top` says whether the name would stand at the top level. It decides the rows for "inbox":
  // refused at the top, where it would mean the INBOX itself, and accepted unchanged below a
  // parent.
  struct Case {
    std::string name;
    bool top;
    std::string want;  // the trimmed name, or the error message
    bool ok;
  } cases[] = {
      {"  Work  ", true, "Work", true},
      {"   ", true, "Enter a folder name", false},
      {"", false, "Enter a folder name", false},
      {hundred, true, hundred, true},
      {hundred + "y", true, "Folder names can be at most 100 characters", false},
      {multibyte, true, multibyte, true},
      {"a\tb", true, "Folder names cannot contain control characters", false},
      {"a\xC2\x85" "b", true, "Folder names cannot contain control characters", false},  // U+0085
      {"a\xFF" "b", true, "Folder names cannot contain control characters", false},
      {"Inbox/Work", true, "Folder names cannot contain \"/\"", false},
      {"a*b", true, "Folder names cannot contain \"*\" or \"%\"", false},
      {"100%", false, "Folder names cannot contain \"*\" or \"%\"", false},
      {"inbox", true, "\"INBOX\" is reserved \xE2\x80\x94 choose another name", false},
      {" INBOX ", true, "\"INBOX\" is reserved \xE2\x80\x94 choose another name", false},
      {"inbox", false, "inbox", true},
  };
  // The delimiter is "/" in all rows, so "Inbox/Work" is refused for its delimiter and not as a
  // reserved name. A failing row must carry the field "name" as well as the message, so that the
  // error can be tied to the input.
  for (const auto& c : cases) {
    auto r = validLeafName(c.name, "/", c.top);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << Msg(r.error());
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(Msg(r.error()), c.want) << c.name;
      EXPECT_EQ(Code(r.error()), "invalidInput");
      EXPECT_EQ(Field(r.error()), "name");
    }
  }
}

TEST(FolderNames, DelimiterInboxAndNewNames) {
  // Neither folder reports a delimiter, not even the INBOX, so the search runs through all its
  // steps and ends at the fixed "/".
  std::vector<model::Folder> none{F(1, "INBOX", ""), F(2, "Sent", "")};
  EXPECT_EQ(folderDelimiter(nullptr, none), "/");
  // "Archive" comes first and "." is the more frequent delimiter, yet a null folder yields "/"
  // from the inbox, which is found in spite of its lower-case name. When a folder is given, its
  // own delimiter wins: "." for "Archive".
  std::vector<model::Folder> mixed{F(1, "Archive", "."), F(2, "inbox", "/"), F(3, "Z", ".")};
  EXPECT_EQ(folderDelimiter(nullptr, mixed), "/");  // the inbox's first
  EXPECT_EQ(folderDelimiter(&mixed[0], mixed), ".");
  // Without an INBOX the first delimiter that is not empty counts: "A" has none and is passed
  // over, "B" supplies ".".
  std::vector<model::Folder> noInbox{F(1, "A", ""), F(2, "B", ".")};
  EXPECT_EQ(folderDelimiter(nullptr, noInbox), ".");

  EXPECT_EQ(normInbox("inbox/Work", "/"), "INBOX/Work");
  EXPECT_EQ(normInbox("Inbox", "/"), "INBOX");
  // A leading "Inbox" counts only as a whole first level. Here more letters follow instead of the
  // delimiter, so the name stays as it is. With an empty delimiter there is no level to split off,
  // so "inbox.x" on the next line stays unchanged too.
  EXPECT_EQ(normInbox("Inboxes", "/"), "Inboxes");
  EXPECT_EQ(normInbox("inbox.x", ""), "inbox.x");
  EXPECT_TRUE(sameMailboxName("INBOX/Work", "inbox/Work", "/"));
  // Past the INBOX level letter case is significant, so "work" and "Work" are two mailboxes.
  EXPECT_FALSE(sameMailboxName("INBOX/work", "INBOX/Work", "/"));

  // Work below the inbox when the server spells it in another case.
  std::vector<model::Folder> box{F(1, "inbox", "/", "inbox"), F(2, "INBOX/Work")};
  // Joining the parent "inbox" and the leaf gives "inbox/Work", while the cache holds
  // "INBOX/Work". Only a comparison that ignores the case of the leading INBOX finds the
  // duplicate.
  auto dup = newFolderName(&box[0], box, "Work");
  ASSERT_FALSE(dup);
  EXPECT_EQ(Msg(dup.error()), "A folder named \"Work\" already exists");
  EXPECT_EQ(Field(dup.error()), "name");
  // The leaf is trimmed before it is joined to the parent, so the blanks around "Deep" do not end
  // up inside the full name.
  auto nested = newFolderName(&box[1], box, " Deep ");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->full, "INBOX/Work/Deep");
  // No folder reports a delimiter: "/" joins the parent and the leaf.
  auto plain = newFolderName(&none[1], none, "2024");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->full, "Sent/2024");
}

TEST(FolderNames, ProtectedFolders) {
  // The table below picks folders by index, which is one less than the id. "Lists" has no role of
  // its own and is protected through "Lists/Old" below it; the last "inbox" has no role either and
  // is recognised by its name alone. "[Google Mail]" reports no delimiter and still counts as a
  // system folder.
  std::vector<model::Folder> fs{F(1, "INBOX", "/", "inbox"),    F(2, "Sent", "/", "sent"),
                                F(3, "[Gmail]", "/"),           F(4, "[Gmail]/Starred", "/"),
                                F(5, "[Google Mail]", ""),      F(6, "Lists", "/"),
                                F(7, "Lists/Old", "/", "archive"), F(8, "Plain", ""),
                                F(9, "inbox", "")};
  struct Case {
    size_t i;
    std::string want;  // empty: not refused
  } cases[] = {
      {0, "INBOX cannot be renamed"},
      {8, "INBOX cannot be renamed"},
      {1, "\"Sent\" is the account's Sent folder and cannot be renamed"},
      {3, "\"Starred\" is a Gmail system folder and cannot be renamed"},
      {2, "\"[Gmail]\" is a Gmail system folder and cannot be renamed"},
      {4, "\"[Google Mail]\" is a Gmail system folder and cannot be renamed"},
      {5, "\"Lists\" contains the Archive folder and cannot be renamed"},
      {6, "\"Old\" is the account's Archive folder and cannot be renamed"},
      {7, ""},
  };
  for (const auto& c : cases) {
    const auto& f = fs[c.i];
    // The verb goes into the end of the message ("cannot be renamed"), which lets deletion and
    // renaming share these rules. The leaf is passed separately and is what the message quotes:
    // "Starred" for "[Gmail]/Starred".
    Error e = folderRefusal(leafOf(f), "renamed", fs, f);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << f.Name;
    } else {
      EXPECT_EQ(Msg(e), c.want) << f.Name;
      EXPECT_EQ(Field(e), "folder");
    }
  }
  EXPECT_EQ(roleLabel("all"), "All Mail");
  EXPECT_EQ(roleLabel("custom"), "custom");
}

TEST(FolderNames, RenamePlans) {
  // The neighbours are chosen to catch loose matching: "Work2" starts with "Work" but is not below
  // it, "work" differs in letter case alone, and "Taken" exists only through its child.
  std::vector<model::Folder> fs{F(1, "INBOX", "/", "inbox"), F(2, "Work", "/"), F(3, "Work/A", "/"),
                                F(4, "Work/A/B", "/"), F(5, "Work2", "/"), F(6, "Other", "/"),
                                F(7, "Taken/Child", "/"), F(8, "work", "/")};
  renamePlan p;
  // planRename returns an error, so a false result means that the plan was accepted and `p` is
  // filled. The folders below are those whose name continues with the delimiter after "Work",
  // which leaves out "Work2".
  ASSERT_FALSE(planRename("Jobs", fs, fs[1], p));
  EXPECT_EQ(p.newFull, "Jobs");
  EXPECT_EQ(p.inferiors, (std::vector<std::string>{"Work/A", "Work/A/B"}));
  // The new name is compared exactly: "WORK" equals neither the old "work" nor the other folder
  // "Work", so it counts as a real change and as free.
  ASSERT_FALSE(planRename(" WORK ", fs, fs[7], p));  // letter case only
  EXPECT_EQ(p.oldLeaf, "work");
  EXPECT_EQ(p.newLeaf, "WORK");
  // The folder is "Work/A". A rename replaces the last level and keeps the prefix "Work/", so the
  // reserved name is not at the top level here.
  ASSERT_FALSE(planRename("Inbox", fs, fs[2], p));  // a subfolder may be called Inbox
  EXPECT_EQ(p.newFull, "Work/Inbox");

  struct Case {
    size_t i;
    std::string name, want;
  } cases[] = {
      {1, "Work", "The folder is already named \"Work\""},
      {1, "Work2", "A folder named \"Work2\" already exists"},
      {1, "Taken", "A folder named \"Taken\" already exists"},  // a cached folder lies below it
      {1, "A/B", "Folder names cannot contain \"/\""},
      {5, "inbox", "\"INBOX\" is reserved \xE2\x80\x94 choose another name"},
      {0, "Post", "INBOX cannot be renamed"},
      {2, "B", ""},
  };
  // The same plan object is filled again and again, and the refused rows look at the error alone.
  // In the last row "Work/A" becomes "Work/B"; the cached "Work/A/B" ends in the same leaf but has
  // another parent, so the name is free.
  for (const auto& c : cases) {
    Error e = planRename(c.name, fs, fs[c.i], p);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name;
    } else {
      EXPECT_EQ(Msg(e), c.want) << c.name;
    }
  }
}

TEST(FolderNames, SiblingOrders) {
  std::vector<model::Folder> fs{F(1, "A"), F(2, "B"), F(3, "A/x"), F(4, "A/y")};
  // Ids 1 and 2 are both at the top level, and 3 and 4 are both below "A". Each set shares one
  // parent, which is what makes it an order of siblings.
  EXPECT_FALSE(checkSiblings({2, 1}, fs));
  EXPECT_FALSE(checkSiblings({4, 3}, fs));
  // An id that is not among the account's folders gives "notFound" without a field, whereas the
  // faults of the list itself are "invalidInput" on "folderIds".
  struct Case {
    std::vector<int64_t> ids;
    std::string code, msg, field;
  } cases[] = {
      {{}, "invalidInput", "No folders to reorder", "folderIds"},
      {{1, 2, 1}, "invalidInput", "A folder appears more than once in the new order", "folderIds"},
      {{1, 99}, "notFound", "the folder does not belong to this account", ""},
      {{1, 3}, "invalidInput", "Only folders with the same parent can be reordered together", "folderIds"},
  };
  for (const auto& c : cases) {
    Error e = checkSiblings(c.ids, fs);
    EXPECT_EQ(Code(e), c.code) << c.msg;
    EXPECT_EQ(Msg(e), c.msg);
    EXPECT_EQ(Field(e), c.field);
  }
}

TEST(FolderNames, ChangesTheListDoesNotShowYet) {
  Rig rig;
  auto s = rig.session(Account("a1"));
  Error cause = model::NewError(model::CodeNetwork, "the IMAP server closed the connection");
  // The three helpers run while this table is being built, not in the loop. Their side effect on
  // the session, the queued folder-list job, has therefore already happened three times when the
  // loop starts.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {createdNotListedErr(*s, cause, "Work"),
       "Created folder \"Work\", but the folder list could not be refreshed (the IMAP server closed the "
       "connection) \xE2\x80\x94 it will appear after the next refresh"},
      {deletedNotListedErr(*s, cause, "Old"),
       "Deleted folder \"Old\", but the folder list could not be refreshed (the IMAP server closed the "
       "connection) \xE2\x80\x94 it will be up to date after the next refresh"},
      {renamedNotListedErr(*s, cause, "a", "b"),
       "Renamed folder \"a\" to \"b\", but the folder list could not be refreshed (the IMAP server closed the "
       "connection) \xE2\x80\x94 it will be up to date after the next refresh"},
  };
  for (const auto& c : cases) {
    // The reworded error keeps the code of the refresh failure and stays retryable. It holds the
    // original as its cause and puts that message in brackets, so the reason for the failed
    // refresh is not lost.
    auto me = model::AsMailError(c.err);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Message, c.want);
    EXPECT_EQ(me->Code, "network");
    EXPECT_TRUE(me->Retryable);
    EXPECT_EQ(me->AccountID, "a1");
    EXPECT_TRUE(me->Cause);
  }
  EXPECT_TRUE(model::AsMailError(cause)->AccountID.empty());  // the cause itself is not stamped
  auto waiting = s->jobs().waiting();
  ASSERT_EQ(waiting.size(), 1u);  // one folder-list job, queued once
  EXPECT_EQ(waiting[0].key, kJobFolders);

  // A server rejection is not a connection problem, so its message stays "no" without the connect
  // text in front; the account id is still stamped on.
  Error other = connectErr(model::NewError(model::CodeServerRejected, "no"), "a1", kConnectCreate);
  EXPECT_EQ(Msg(other), "no");
  EXPECT_EQ(model::AsMailError(other)->AccountID, "a1");
  // With an empty message there is nothing to put in brackets, so the text stands alone instead of
  // ending in "()".
  Error net = connectErr(model::NewError(model::CodeNetwork, ""), "a1", kConnectRename);
  EXPECT_EQ(Msg(net), "Connect to the server to rename folders");
}

// ---- The operations without a session ----

struct OfflineRig : EngineRig {
  model::AccountConfig acct = Account("a1");
  std::vector<model::Folder> folders;

  // Fills the config and the store directly and leaves the engine unstarted, so whatever an
  // operation answers here comes from cached data. The second account supplies a folder id that
  // exists but belongs to somebody else.
  OfflineRig() {
    (void)config->Upsert(acct);
    (void)config->Upsert(Account("a2"));
    std::vector<store::FolderInput> in{{"INBOX", "/", "inbox", true, ""},
                                       {"Alpha", "/", "", true, ""},
                                       {"Beta", "/", "", true, ""},
                                       {"Beta/Sub", "/", "", true, ""},
                                       {"Gamma", "/", "", true, ""}};
    // These are EXPECT checks because the ASSERT macros of GoogleTest return from the function,
    // which a constructor does not allow. A failure here is reported but does not stop the test.
    EXPECT_TRUE(store->UpsertFolders(Context(), "a1", in));
    EXPECT_TRUE(store->UpsertFolders(Context(), "a2", {{"INBOX", "/", "inbox", true, ""}}));
    folders = *store->Folders(Context(), "a1");
  }
  // Dereferences the lookup without a check, so the name must be one of the folders of "a1" seeded
  // above.
  int64_t id(const std::string& name) { return store->FolderByName(Context(), "a1", name)->ID; }
};

// With no session running, a call that got past the local checks would end in "offline". Each more
// specific refusal in the first part therefore shows that the account, the folder and the name are
// checked before a connection is asked for.
TEST(FolderAdmin, RefusalsBeforeTheServer) {
  OfflineRig rig;
  auto& e = rig.engine();
  const int64_t otherInbox = rig.store->FolderByName(Context(), "a2", "INBOX")->ID;

  auto unknown = e.CreateFolder(Context(), "nobody", 0, "X");
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
  EXPECT_EQ(Code(e.DeleteFolder(Context(), "nobody", 1).error()), "notFound");
  EXPECT_EQ(Msg(e.RenameFolder(Context(), "nobody", 1, "X").error()), "unknown account");
  EXPECT_EQ(Msg(e.ReorderFolders(Context(), "nobody", {1}).error()), "unknown account");
  EXPECT_EQ(Msg(e.ResetFolderOrder(Context(), "nobody").error()), "unknown account");

  // A parent id of 0 asks for the top level; other ids must name a folder of the same account. An
  // id of another account and an id that does not exist get different messages.
  auto foreign = e.CreateFolder(Context(), "a1", otherInbox, "X");
  EXPECT_EQ(Msg(foreign.error()), "the folder does not belong to this account");
  EXPECT_EQ(Msg(e.CreateFolder(Context(), "a1", 999999, "X").error()), "folder not found");

  auto dup = e.CreateFolder(Context(), "a1", 0, "Alpha");
  EXPECT_EQ(Msg(dup.error()), "A folder named \"Alpha\" already exists");
  EXPECT_EQ(model::AsMailError(dup.error())->AccountID, "a1");
  EXPECT_EQ(Msg(e.CreateFolder(Context(), "a1", 0, " inbox ").error()),
            "\"INBOX\" is reserved \xE2\x80\x94 choose another name");
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), "a1", rig.id("INBOX")).error()), "INBOX cannot be deleted");
  // "Beta" is refused because the cache holds "Beta/Sub", so a subfolder that is already known
  // costs no round trip to the server.
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), "a1", rig.id("Beta")).error()),
            "\"Beta\" has subfolders. Delete or move its subfolders first");
  EXPECT_EQ(Msg(e.RenameFolder(Context(), "a1", rig.id("Alpha"), "Gamma").error()),
            "A folder named \"Gamma\" already exists");

  // Valid requests without a running session.
  auto off = e.CreateFolder(Context(), "a1", 0, "New");
  EXPECT_EQ(Code(off.error()), "offline");
  EXPECT_EQ(Msg(off.error()), "Connect to the server to create folders (the account is not connected)");
  EXPECT_TRUE(model::AsMailError(off.error())->Retryable);
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), "a1", rig.id("Alpha")).error()),
            "Connect to the server to delete folders (the account is not connected)");
  EXPECT_EQ(Msg(e.RenameFolder(Context(), "a1", rig.id("Alpha"), "Alef").error()),
            "Connect to the server to rename folders (the account is not connected)");
  // Neither a refusal nor an offline error changes the cached folders, so no listener may be told
  // to reload them.
  EXPECT_TRUE(rig.events->Events().empty());
}

TEST(FolderAdmin, OrderIsKeptLocally) {
  OfflineRig rig;
  auto& e = rig.engine();
  const int64_t a = rig.id("Alpha"), b = rig.id("Beta"), g = rig.id("Gamma");
  // The ids get positions 1, 2, 3 in the order given. INBOX is not in the list and keeps 0, the
  // value of a folder that has no place of its own. This works without a session because the order
  // is kept in the store.
  ASSERT_TRUE(e.ReorderFolders(Context(), "a1", {g, a, b}));
  auto pos = [&](int64_t id) { return rig.store->Folder(Context(), id)->Position; };
  EXPECT_EQ(pos(g), 1);
  EXPECT_EQ(pos(a), 2);
  EXPECT_EQ(pos(b), 3);
  EXPECT_EQ(pos(rig.id("INBOX")), 0);
  // One event covers the whole reorder, however many folders moved.
  EXPECT_EQ(rig.events->Names(), (std::vector<std::string>{model::EvFoldersChanged}));

  auto mixed = e.ReorderFolders(Context(), "a1", {a, rig.id("Beta/Sub")});
  EXPECT_EQ(Msg(mixed.error()), "Only folders with the same parent can be reordered together");
  EXPECT_EQ(model::AsMailError(mixed.error())->AccountID, "a1");
  auto other = e.ReorderFolders(Context(), "a1", {a, rig.store->FolderByName(Context(), "a2", "INBOX")->ID});
  EXPECT_EQ(Msg(other.error()), "the folder does not belong to this account");
  // Both refused orders began with "Alpha", which would have given it position 1. It still has 2,
  // so the ids are checked as a whole before a position is written.
  EXPECT_EQ(pos(a), 2);

  ASSERT_TRUE(e.ResetFolderOrder(Context(), "a1"));
  auto after = rig.store->Folders(Context(), "a1");
  ASSERT_TRUE(after);
  for (const auto& f : *after) EXPECT_EQ(f.Position, 0) << f.Name;
  // One event for the accepted order and one for the reset; the two refused orders sent none.
  EXPECT_EQ(rig.events->Named(model::EvFoldersChanged).size(), 2u);
}

// ---- End to end against Dovecot ----

struct LiveRig : EngineRig {
  // Each rig gets a user of its own, so the command counts taken from the rawlog are not mixed
  // with those of other tests.
  fx::Login login = fx::NewUser("fold");
  model::AccountConfig acct;
  std::optional<store::FolderRow> inbox;

  // `seed` messages wait in the inbox before the first sync.
  explicit LiveRig(int seed = 0) {
    // The messages have to be on the server before the account is started, otherwise the first
    // sync could finish without them.
    if (seed > 0) fx::Mailctl({"seed", login.user, "-n", std::to_string(seed)});
    acct = addAccount(login);
    inbox = startAndWaitInbox(acct.ID);
    EXPECT_TRUE(inbox);
  }
  Engine& e() { return engine(); }
  std::shared_ptr<Session> sess() { return engine().session(acct.ID); }
  std::optional<store::FolderRow> byName(const std::string& name) {
    // A store error and a missing folder both come back as an empty optional, so the tests read an
    // empty result as "not in the cache".
    auto r = store->FolderByName(Context(), acct.ID, name);
    if (!r) return std::nullopt;
    return *r;
  }
  // The commands of this user's sessions so far.
  std::string sent() { return fx::Mailctl({"rawlog", login.user}); }
  // Counts plain substrings. The callers put a blank on both sides, as in " CREATE ", so that the
  // word matches as a command between its tag and its arguments and not as a part of a longer word
  // such as UNSUBSCRIBE.
  static size_t count(const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  // The subscribed mailboxes as LSUB lists them on a connection of its own.
  std::vector<std::string> lsub() {
    std::vector<std::string> out;
    // Logs in as the same user, so these commands belong to that user's sessions too. It sends no
    // CREATE, RENAME or DELETE, so calling it between two counts does not disturb them.
    auto c = imapx::Dial(Context(), acct.IMAP);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return out;
    EXPECT_TRUE((*c)->Login(Context(), login.user, login.password));
    imapx::ListOptions o;
    // Turns the listing into LSUB, which returns subscribed names rather than existing mailboxes.
    // A name can stay subscribed after its mailbox is gone, which is why the tests check the two
    // separately.
    o.lsub = true;
    auto l = (*c)->List(Context(), "", "*", o);
    EXPECT_TRUE(l) << l.error().Message();
    if (l) {
      for (const auto& d : *l) out.push_back(d.name);
    }
    (void)(*c)->Logout(Context());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool subscribed(const std::string& name) {
    auto l = lsub();
    return std::find(l.begin(), l.end(), name) != l.end();
  }
  std::vector<std::string> serverList() {
    // Asks the server's own admin tool, one mailbox per output line, so the answer depends neither
    // on the engine's cache nor on its IMAP connections.
    std::istringstream in(fx::Mailctl({"doveadm", "mailbox", "list", "-u", login.user}));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool onServer(const std::string& name) {
    auto l = serverList();
    return std::find(l.begin(), l.end(), name) != l.end();
  }
};

TEST(FolderAdminLive, CreateRenameDeleteWithSubfoldersAndSubscriptions) {
  LiveRig rig;
  auto& e = rig.e();
  const std::string id = rig.acct.ID;

  auto top = e.CreateFolder(Context(), id, 0, " Projects ");
  ASSERT_TRUE(top) << Msg(top.error());
  EXPECT_EQ(top->Name, "Projects");
  EXPECT_EQ(top->Delimiter, "/");
  auto sub = e.CreateFolder(Context(), id, top->ID, "Work");
  ASSERT_TRUE(sub) << Msg(sub.error());
  EXPECT_EQ(sub->Name, "Projects/Work");
  EXPECT_FALSE(rig.events->Named(model::EvFoldersChanged).empty());
  EXPECT_TRUE(rig.subscribed("Projects"));
  EXPECT_TRUE(rig.subscribed("Projects/Work"));

  // A name the cache knows is refused without asking the server.
  const size_t creates = LiveRig::count(rig.sent(), " CREATE ");
  auto again = e.CreateFolder(Context(), id, 0, "Projects");
  EXPECT_EQ(Msg(again.error()), "A folder named \"Projects\" already exists");
  // A name only the server knows: its refusal says the same.
  fx::Mailctl({"create", rig.login.user, "Hidden"});
  auto hidden = e.CreateFolder(Context(), id, 0, "Hidden");
  EXPECT_EQ(Msg(hidden.error()), "A folder named \"Hidden\" already exists");
  EXPECT_EQ(Field(hidden.error()), "name");
  EXPECT_EQ(LiveRig::count(rig.sent(), " CREATE "), creates + 1);

  // Renaming the parent carries the subfolder, its id and subscriptions.
  rig.events->Clear();
  auto renamed = e.RenameFolder(Context(), id, top->ID, "Clients");
  ASSERT_TRUE(renamed) << Msg(renamed.error());
  // The row is renamed in place instead of being dropped and added again, so ids held elsewhere
  // stay valid. The same holds for the subfolder, whose id is used again for the next rename.
  EXPECT_EQ(renamed->ID, top->ID);
  EXPECT_EQ(renamed->Name, "Clients");
  auto child = rig.byName("Clients/Work");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ID, sub->ID);
  EXPECT_FALSE(rig.byName("Projects"));
  // IMAP ties a subscription to a name and does not promise that RENAME moves it. The old names
  // must therefore be unsubscribed and the new ones subscribed, for the folder and for each one
  // below it; otherwise stale names would remain in LSUB.
  auto subs = rig.lsub();
  EXPECT_NE(std::find(subs.begin(), subs.end(), "Clients"), subs.end());
  EXPECT_NE(std::find(subs.begin(), subs.end(), "Clients/Work"), subs.end());
  EXPECT_EQ(std::find(subs.begin(), subs.end(), "Projects"), subs.end());
  EXPECT_EQ(std::find(subs.begin(), subs.end(), "Projects/Work"), subs.end());
  EXPECT_FALSE(rig.events->Named(model::EvFoldersChanged).empty());
  auto progress = rig.events->Named(model::EvSyncProgress);
  ASSERT_FALSE(progress.empty());
  // The last progress event has to be the finished phase, or a progress display would keep running
  // after the rename.
  EXPECT_EQ(std::get<model::SyncProgress>(progress.back().payload).Phase, model::PhaseDone);
  // A change of letter case only is a rename too.
  auto cased = e.RenameFolder(Context(), id, sub->ID, "WORK");
  ASSERT_TRUE(cased) << Msg(cased.error());
  EXPECT_EQ(cased->Name, "Clients/WORK");

  // Reordering the top-level folders.
  auto clients = rig.byName("Clients"), hid = rig.byName("Hidden");
  ASSERT_TRUE(clients && hid);
  ASSERT_TRUE(e.ReorderFolders(Context(), id, {hid->ID, clients->ID}));
  EXPECT_EQ(rig.byName("Hidden")->Position, 1);

  // Delete: the parent only once its subfolder is gone.
  const size_t deletes = LiveRig::count(rig.sent(), " DELETE ");
  // The refusal comes from the cached child, so the count of DELETE commands stays at the
  // baseline. Once the child is deleted the same call succeeds, and the two deletions add exactly
  // two commands.
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), id, clients->ID).error()),
            "\"Clients\" has subfolders. Delete or move its subfolders first");
  EXPECT_EQ(LiveRig::count(rig.sent(), " DELETE "), deletes);
  rig.events->Clear();
  ASSERT_TRUE(e.DeleteFolder(Context(), id, sub->ID));
  ASSERT_TRUE(e.DeleteFolder(Context(), id, clients->ID));
  EXPECT_FALSE(rig.byName("Clients"));
  EXPECT_FALSE(rig.byName("Clients/WORK"));
  EXPECT_FALSE(rig.onServer("Clients"));
  EXPECT_FALSE(rig.subscribed("Clients"));
  // One event for each of the two deletions; the refused one came before the events were cleared.
  EXPECT_EQ(rig.events->Named(model::EvFoldersChanged).size(), 2u);
  EXPECT_EQ(LiveRig::count(rig.sent(), " DELETE "), deletes + 2);
}

TEST(FolderAdminLive, ProtectedFoldersAreRefusedWithoutServerCommands) {
  LiveRig rig;
  auto& e = rig.e();
  const std::string id = rig.acct.ID;
  auto sent = rig.byName("Sent");
  ASSERT_TRUE(sent);
  struct Case {
    // Wrapped in a function so that each operation runs inside the loop, next to the check of its
    // own result, and not while the table is being built.
    std::function<Error()> op;
    std::string want;
  } cases[] = {
      {[&] { return e.DeleteFolder(Context(), id, rig.inbox->ID).error(); }, "INBOX cannot be deleted"},
      {[&] { return e.RenameFolder(Context(), id, rig.inbox->ID, "Post").error(); }, "INBOX cannot be renamed"},
      {[&] { return e.DeleteFolder(Context(), id, sent->ID).error(); },
       "\"Sent\" is the account's Sent folder and cannot be deleted"},
      {[&] { return e.RenameFolder(Context(), id, sent->ID, "Outbox").error(); },
       "\"Sent\" is the account's Sent folder and cannot be renamed"},
      {[&] { return e.CreateFolder(Context(), id, 0, "a/b").error(); }, "Folder names cannot contain \"/\""},
      {[&] { return e.CreateFolder(Context(), id, 0, "INBOX").error(); },
       "\"INBOX\" is reserved \xE2\x80\x94 choose another name"},
      {[&] { return e.CreateFolder(Context(), id, 0, "Sent").error(); }, "A folder named \"Sent\" already exists"},
  };
  for (const auto& c : cases) {
    Error err = c.op();
    EXPECT_EQ(Msg(err), c.want);
    EXPECT_EQ(Code(err), "invalidInput");
    EXPECT_EQ(model::AsMailError(err)->AccountID, id);
  }
  // The log is read once, after all the operations. Starting the account sends none of these
  // commands either, so the counts can be compared with zero and need no baseline.
  const std::string log = rig.sent();
  for (const char* cmd : {" CREATE ", " DELETE ", " RENAME ", " UNSUBSCRIBE "}) {
    EXPECT_EQ(LiveRig::count(log, cmd), 0u) << cmd;
  }
}

TEST(FolderAdminLive, ServerChecksBeforeDelete) {
  LiveRig rig;
  auto& e = rig.e();
  const std::string id = rig.acct.ID;
  // Holds mail on the server that the cache has not seen.
  auto full = e.CreateFolder(Context(), id, 0, "Full");
  ASSERT_TRUE(full) << Msg(full.error());
  // The mail is delivered behind the engine's back. The cached folder still looks empty, so it is
  // the check on the server that has to stop the deletion.
  fx::Mailctl({"seed", rig.login.user, "-m", "Full", "-n", "2"});
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), id, full->ID).error()), "\"Full\" is not empty");
  // A subfolder known only to the server.
  auto parent = e.CreateFolder(Context(), id, 0, "Parent");
  ASSERT_TRUE(parent) << Msg(parent.error());
  fx::Mailctl({"create", rig.login.user, "Parent/Kid"});
  EXPECT_EQ(Msg(e.DeleteFolder(Context(), id, parent->ID).error()),
            "\"Parent\" has subfolders. Delete or move its subfolders first");
  // Both refusals came from questions to the server, and both were answered before a DELETE went
  // out. Many servers would delete a mailbox together with its mail, so the order is what protects
  // the messages.
  EXPECT_EQ(LiveRig::count(rig.sent(), " DELETE "), 0u);
  EXPECT_TRUE(rig.byName("Full"));

  // The folder the user views, selected on the fetch connection, is left
  // with UNSELECT before the checks and stops being the viewed folder.
  auto viewed = e.CreateFolder(Context(), id, 0, "Viewed");
  ASSERT_TRUE(viewed) << Msg(viewed.error());
  auto s = rig.sess();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->doFetch(Context(), [&](const Context& c, imapx::Client& client, const imapx::CapSet&) -> Status {
    // Selecting through the slot and not on the bare client keeps the slot's Selected() in step
    // with the connection; that value is checked again after the deletion.
    auto r = s->fetchSlot().Select(c, client, "Viewed", false, false);
    if (!r) return Fail(r.error());
    return {};
  }));
  s->setViewed(viewed->ID);
  ASSERT_TRUE(e.DeleteFolder(Context(), id, viewed->ID));
  // 0 means that no folder is viewed. The deleted id must not linger here, because it no longer
  // refers to a folder.
  EXPECT_EQ(s->viewed(), 0);
  EXPECT_TRUE(s->fetchSlot().Selected().empty());
  EXPECT_FALSE(rig.onServer("Viewed"));
  const std::string log = rig.sent();
  const size_t unselect = log.find(" UNSELECT"), del = log.find(" DELETE Viewed");
  // Both positions must be found before they are compared: npos is the largest value, so a missing
  // DELETE would let the comparison below pass.
  ASSERT_NE(unselect, std::string::npos);
  ASSERT_NE(del, std::string::npos) << log;
  EXPECT_LT(unselect, del);

  // Without UNSELECT the connection examines INBOX instead.
  auto other = e.CreateFolder(Context(), id, 0, "Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(s->doFetch(Context(), [&](const Context& c, imapx::Client& client, const imapx::CapSet&) -> Status {
    if (auto r = s->fetchSlot().Select(c, client, "Other", false, false); !r) return Fail(r.error());
    // The test server does offer UNSELECT, so the fallback is forced by handing leaveMailbox a
    // capability list without it. Examining INBOX replaces the selected mailbox and is read-only,
    // so unlike CLOSE it expunges nothing.
    imapx::CapSet noUnselect(std::vector<std::string>{"IMAP4rev1"});
    return leaveMailbox(c, s->fetchSlot(), client, noUnselect, "Other");
  }));
  EXPECT_EQ(s->fetchSlot().Selected(), "INBOX");
  EXPECT_NE(rig.sent().find(" EXAMINE INBOX"), std::string::npos);
}

TEST(FolderAdminLive, FolderGoneOnTheServerAndPendingMoves) {
  LiveRig rig(1);
  auto& e = rig.e();
  const std::string id = rig.acct.ID;
  auto old = e.CreateFolder(Context(), id, 0, "Old");
  ASSERT_TRUE(old) << Msg(old.error());
  fx::Mailctl({"delete", rig.login.user, "Old"});
  // The cache still lists "Old", so the local checks pass and the missing mailbox shows up only on
  // the server.
  auto r = e.RenameFolder(Context(), id, old->ID, "New");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "notFound");
  EXPECT_EQ(Msg(r.error()), "This folder no longer exists on the server");
  // The stale row may go a moment after the error is returned, so its removal is awaited rather
  // than checked at once.
  EXPECT_TRUE(Eventually([&] { return !rig.byName("Old"); }));
  EXPECT_FALSE(rig.onServer("New"));

  // Deleting a folder that another client deleted drops it from the cache.
  auto gone = e.CreateFolder(Context(), id, 0, "Gone");
  ASSERT_TRUE(gone);
  fx::Mailctl({"delete", rig.login.user, "Gone"});
  // The outcome the user wants already holds on the server, so the missing mailbox counts as
  // success and not as an error. Here the row must be gone as soon as the call returns.
  ASSERT_TRUE(e.DeleteFolder(Context(), id, gone->ID));
  EXPECT_FALSE(rig.byName("Gone"));

  // A queued move into a folder keeps it.
  auto dest = e.CreateFolder(Context(), id, 0, "Dest");
  ASSERT_TRUE(dest);
  rig.eng->Stop();  // no replay takes the move away
  // The queued move still needs its destination. The engine is stopped, yet the answer is the
  // pending-changes message and not "offline", which shows that the queue is looked at before the
  // connection.
  ASSERT_TRUE(rig.store->EnqueueMoveOp(Context(), {model::MessageRef{id, rig.inbox->ID, 1}}, dest->ID,
                                       model::ActionMove));
  auto busy = e.DeleteFolder(Context(), id, dest->ID);
  EXPECT_EQ(Msg(busy.error()), kChangesPending);
  EXPECT_EQ(Field(busy.error()), "folder");
  EXPECT_TRUE(rig.byName("Dest"));
}

TEST(FolderAdminLive, AChangeAfterTheServerDroppedTheConnectionRedials) {
  LiveRig rig;
  auto& e = rig.e();
  const std::string id = rig.acct.ID;
  auto s = rig.sess();
  ASSERT_TRUE(s);
  auto noop = [](const Context& c, imapx::Client& cl, const imapx::CapSet&) { return cl.Noop(c); };
  // The fetch connection is up and idle, then the server drops every
  // connection of the user; the IDLE connection seeing it tells that the
  // drop has landed.
  auto dropConnections = [&] {
    // Proves that the fetch connection is open just before the drop. If it were closed already,
    // the next change would simply dial, and the case of a connection that died unnoticed would
    // not be tested. A failed ASSERT in here leaves the lambda, not the whole test.
    ASSERT_TRUE(s->doFetch(Context(), noop));
    // IDLE has to be running first; otherwise the wait for it to stop could succeed at once,
    // before the drop has happened.
    ASSERT_TRUE(Eventually([&] { return s->snapshot().IdleActive; })) << "IDLE running again";
    fx::Mailctl({"kick", rig.login.user});
    // (The idle slot dials again at once; IDLE itself waits for its pause.)
    ASSERT_TRUE(Eventually([&] { return !s->snapshot().IdleActive; })) << "the IDLE connection dropped";
  };

  auto toRename = e.CreateFolder(Context(), id, 0, "ToRename");
  auto toDelete = e.CreateFolder(Context(), id, 0, "ToDelete");
  ASSERT_TRUE(toRename && toDelete);
  // Read after both folders were created, so their CREATE commands are part of the baseline.
  // Nothing has been renamed or deleted yet, which is why those two are later compared with plain
  // totals of 1.
  const std::string before = rig.sent();

  // Each change is the first command after the drop.
  dropConnections();
  auto created = e.CreateFolder(Context(), id, 0, "Dropped");
  EXPECT_TRUE(created) << Msg(created.error());
  EXPECT_TRUE(rig.onServer("Dropped"));

  dropConnections();
  auto renamed = e.RenameFolder(Context(), id, toRename->ID, "Renamed");
  EXPECT_TRUE(renamed) << Msg(renamed.error());
  EXPECT_TRUE(rig.onServer("Renamed"));

  dropConnections();
  auto deleted = e.DeleteFolder(Context(), id, toDelete->ID);
  EXPECT_TRUE(deleted) << Msg(deleted.error());
  EXPECT_FALSE(rig.onServer("ToDelete"));
  EXPECT_FALSE(rig.byName("ToDelete"));
  const std::string state = rig.sess()->snapshot().State;
  // The folder-list refresh or a sync may still be under way after the redial, so both states
  // count as connected.
  EXPECT_TRUE(state == model::StateOnline || state == model::StateSyncing) << state;

  // No change was sent twice.
  const std::string after = rig.sent();
  // A change must be repeated when the dead connection swallowed it, but not once the server has
  // received it: a second CREATE or DELETE would be refused and turn a success into an error.
  EXPECT_EQ(LiveRig::count(after, " CREATE "), LiveRig::count(before, " CREATE ") + 1);
  EXPECT_EQ(LiveRig::count(after, " RENAME "), 1u);
  EXPECT_EQ(LiveRig::count(after, " DELETE "), 1u);
}

// A fresh account (INBOX alone) on a server without NAMESPACE that keeps
// every mailbox below "INBOX." and refuses top-level names (Courier with its
// namespace off): the folder is made below INBOX and comes back, subscribed,
// by the name the server has.
TEST(FolderAdminLive, CreateOnAServerThatKeepsEverythingBelowInbox) {
  // Guards `list`, which the server's handler both reads and extends while commands may arrive on
  // more than one connection.
  std::mutex mu;
  std::string list = "* LIST (\\HasNoChildren) \".\" INBOX\r\n";
  // A small stateful server: each mailbox it creates is added to the reply to LIST, so the
  // engine's refresh after the CREATE finds the new folder. Opening a mailbox is refused
  // throughout, so the creation has to work without selecting one.
  testutil::ImapServer imap("", [&](const std::string& cmd) -> std::string {
    std::lock_guard lock(mu);
    if (cmd.starts_with("CAPABILITY")) return "* CAPABILITY IMAP4rev1\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) return list + "$T OK done\r\n";
    if (cmd.starts_with("SELECT") || cmd.starts_with("EXAMINE") || cmd.starts_with("STATUS"))
      return "$T NO not today\r\n";
    // Has to stand before the general CREATE branch, which would refuse this name too. Cutting the
    // seven characters of "CREATE " leaves "INBOX.Projects", the name that LIST then reports.
    if (cmd.starts_with("CREATE INBOX.")) {
      list += "* LIST () \".\" " + cmd.substr(7) + "\r\n";
      return "$T OK created\r\n";
    }
    if (cmd.starts_with("CREATE")) return "$T NO Invalid mailbox name.\r\n";
    return "";
  });
  EngineRig rig;
  auto acct = rig.addAccount(fx::NewUser("fold"));
  acct.IMAP.Port = imap.Port();
  // Stores the account with the scripted server's port. This must come before the start, which
  // would otherwise use the port that addAccount stored.
  ASSERT_TRUE(rig.config->Upsert(acct));
  ASSERT_TRUE(rig.engine().Start(Context()));
  auto f = rig.engine().CreateFolder(Context(), acct.ID, 0, "Projects");
  ASSERT_TRUE(f) << Msg(f.error());
  EXPECT_EQ(f->Name, "INBOX.Projects");
  EXPECT_EQ(f->Delimiter, ".");
  // The plain name is tried once and refused, then tried once more below INBOX with the "." that
  // LIST reported. Only the name that was accepted is subscribed.
  EXPECT_EQ(imap.Count("CREATE Projects"), 1);
  EXPECT_EQ(imap.Count("CREATE INBOX.Projects"), 1);
  EXPECT_EQ(imap.Count("SUBSCRIBE INBOX.Projects"), 1);
}

TEST(FolderAdminLive, ServerUnreachable) {
  EngineRig rig;
  auto login = fx::NewUser("fold");
  testutil::TcpProxy proxy("127.0.0.1", static_cast<uint16_t>(fx::Dovecot().Port("IMAP_PORT")));
  auto acct = rig.addAccount(login);
  acct.IMAP.Port = proxy.port();
  ASSERT_TRUE(rig.config->Upsert(acct));
  // The first sync runs through the proxy, so the account is known to be working before the
  // connection is taken away.
  ASSERT_TRUE(rig.startAndWaitInbox(acct.ID));
  // Refusing has to be switched on before the open connections are cut, or the engine could redial
  // in between and the creation would succeed.
  proxy.setMode(testutil::TcpProxy::Mode::Refuse);
  proxy.cut();
  auto r = rig.engine().CreateFolder(Context(), acct.ID, 0, "Later");
  ASSERT_FALSE(r);
  // Which code appears depends on whether the engine has already noticed the cut: "offline" if the
  // session is known to be down, "network" if the attempt itself fails. The text in front is the
  // same for both.
  EXPECT_TRUE(Code(r.error()) == "network" || Code(r.error()) == "offline") << Code(r.error());
  EXPECT_TRUE(Msg(r.error()).starts_with("Connect to the server to create folders (")) << Msg(r.error());
  EXPECT_TRUE(model::AsMailError(r.error())->Retryable);
  // The admin tool does not go through the proxy, so it can still confirm that the failed call
  // left no mailbox behind.
  auto list = fx::Mailctl({"doveadm", "mailbox", "list", "-u", login.user});
  EXPECT_EQ(list.find("Later"), std::string::npos);
}

}  // namespace
}  // namespace orvesta::engine
