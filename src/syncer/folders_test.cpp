// The folder list and the role folders: another client creates, renames and
// deletes folders; the list lock; a listing without INBOX changes nothing;
// the lookups and creation of role folders, also on a server that keeps
// every mailbox below INBOX, for an account with folders there or with
// INBOX alone.
#include <gtest/gtest.h>

#include "imapx/ops_test_util.h"
#include "syncer/testutil_test.h"

namespace orvesta::syncer {
namespace {

using testing::Ctl;
using testing::DovecotSlot;
using testing::InSlot;

class Folders : public testing::SyncerTest {
 protected:
  std::vector<model::Folder> List(imapx::Conn& slot) {
    std::vector<model::Folder> out;
    InSlot(slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto r = SyncFolderList(Context(), deps, acct, c, caps);
      if (!r) return Fail(r.error());
      out = std::move(*r);
      return {};
    });
    return out;
  }
  // The role's folder as EnsureRoleFolder finds or creates it on the slot.
  Result<store::FolderRow> Ensure(imapx::Conn& slot, const model::FolderRole& role) {
    Result<store::FolderRow> out = Fail(NewErr("not run"));
    InSlot(slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      out = EnsureRoleFolder(Context(), deps, acct, c, caps, role);
      return {};
    });
    return out;
  }
  static const model::Folder* Named(const std::vector<model::Folder>& fs, std::string_view name) {
    for (const auto& f : fs) {
      if (f.Name == name) return &f;
    }
    return nullptr;
  }
};

TEST_F(Folders, ServerListIsAuthoritative) {
  auto login = fixtures::NewUser("flist");
  acct.ID = login.user;
  int locks = 0, releases = 0;
  deps.LockFolderList = [&](const Context&) -> Result<ReleaseFunc> {
    locks++;
    return ReleaseFunc([&] { releases++; });
  };
  auto slot = DovecotSlot(login);
  auto fs = List(*slot);
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(releases, 1);
  ASSERT_NE(Named(fs, "INBOX"), nullptr);
  EXPECT_EQ(Named(fs, "INBOX")->Role, "inbox");
  ASSERT_NE(Named(fs, "Sent"), nullptr);
  EXPECT_EQ(Named(fs, "Sent")->Role, "sent");
  EXPECT_EQ(Named(fs, "Trash")->Role, "trash");
  EXPECT_EQ(rec->Names(), (std::vector<std::string>{model::EvSyncProgress, model::EvFoldersChanged}));
  EXPECT_EQ(rec->Events()[0].JSON(),
            R"({"accountId":")" + acct.ID + R"(","folderId":0,"phase":"folders","done":0,"total":0})");

  rec->Clear();
  List(*slot);  // unchanged: no event
  EXPECT_EQ(rec->Names(), (std::vector<std::string>{model::EvSyncProgress}));

  Ctl({"create", login.user, "Projects"});
  rec->Clear();
  fs = List(*slot);
  ASSERT_NE(Named(fs, "Projects"), nullptr);
  const int64_t projects = Named(fs, "Projects")->ID;
  EXPECT_EQ(rec->Names().back(), model::EvFoldersChanged);
  // A cached message in it, and a queued operation on it.
  store::SummaryRow r = BareRow(projects, 1);
  ASSERT_TRUE(st->UpsertSummaries(Context(), projects, {r}, false));
  ASSERT_TRUE(st->EnqueueFlagOp(Context(), {model::MessageRef{acct.ID, projects, 1}}, "\\Seen", true, "seen"));

  Ctl({"rename", login.user, "Projects", "Work"});
  fs = List(*slot);
  EXPECT_EQ(Named(fs, "Projects"), nullptr);
  ASSERT_NE(Named(fs, "Work"), nullptr);
  EXPECT_NE(Named(fs, "Work")->ID, projects);  // a new folder, as the store's upsert gives
  auto gone = st->Folder(Context(), projects);
  EXPECT_FALSE(gone);
  auto ops = st->PendingOps(Context(), acct.ID);
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, 0);

  Ctl({"delete", login.user, "Work"});
  fs = List(*slot);
  EXPECT_EQ(Named(fs, "Work"), nullptr);
  EXPECT_EQ(locks, releases);

  // A lock that cannot be taken fails before any command.
  deps.LockFolderList = [&](const Context&) -> Result<ReleaseFunc> { return Fail(Canceled()); };
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto r2 = SyncFolderList(Context(), deps, acct, c, caps);
    EXPECT_TRUE(!r2 && model::AsMailError(r2.error())->Code == "cancelled");
    return {};
  });
}

// A LIST answered OK without INBOX (or without any mailbox) would delete
// every cached folder; it fails and changes nothing.
TEST_F(Folders, ListingWithoutInboxChangesNothing) {
  for (std::string list : {std::string(), std::string("* LIST () \"/\" Other\r\n")}) {
    SCOPED_TRACE(list.empty() ? "empty" : "no INBOX");
    rec->Clear();
    imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("LIST")) return list + "$T OK done\r\n";
      return "";
    });
    auto slot = testing::ScriptedSlot(srv, "sync");
    acct.ID = "scripted";
    AddFolders({"INBOX", "Sent"});
    auto inbox = Row("INBOX");
    store::SummaryRow r = BareRow(inbox.ID, 1);
    ASSERT_TRUE(st->UpsertSummaries(Context(), inbox.ID, {r}, false));
    InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
      auto res = SyncFolderList(Context(), deps, acct, c, caps);
      EXPECT_FALSE(res);
      if (!res) {
        auto me = model::AsMailError(res.error());
        EXPECT_TRUE(me && me->Code == "serverRejected");
      }
      return {};
    });
    auto fs = st->Folders(Context(), acct.ID);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->size(), 2u);
    EXPECT_EQ(Cached(inbox.ID).size(), 1u);
    EXPECT_TRUE(rec->Named(model::EvFoldersChanged).empty());
  }
}

TEST_F(Folders, MissingTrashIsMadeAndFoundAgain) {
  auto login = fixtures::NewUser("role");
  acct.ID = login.user;
  auto slot = DovecotSlot(login);
  int64_t id = 0;
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto r = EnsureRoleFolder(Context(), deps, acct, c, caps, model::RoleTrash);  // nothing cached yet
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->Name, "Trash");
    EXPECT_EQ(r->Role, "trash");
    id = r->ID;
    return {};
  });
  rec->Clear();
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto r = EnsureRoleFolder(Context(), deps, acct, c, caps, model::RoleTrash);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->ID, id);
    return {};
  });
  EXPECT_TRUE(rec->Events().empty());  // found in the cache: no folder-list sync
}

// A server without NAMESPACE that keeps every mailbox below "INBOX." and
// refuses top-level names (Courier with its namespace off): a missing role
// folder is created below INBOX and found by its role.
TEST_F(Folders, MissingRoleFolderIsMadeBelowInbox) {
  std::string list = "* LIST (\\HasChildren) \".\" INBOX\r\n* LIST () \".\" INBOX.Sent\r\n";
  imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("LIST")) return list + "$T OK done\r\n";
    if (cmd == "CREATE INBOX.Drafts") {
      list += "* LIST () \".\" INBOX.Drafts\r\n";
      return "$T OK created\r\n";
    }
    if (cmd.starts_with("CREATE")) return "$T NO Invalid mailbox name.\r\n";
    return "";
  });
  auto slot = testing::ScriptedSlot(srv, "sync");
  acct.ID = "below-inbox";
  InSlot(*slot, [&](imapx::Client& c, const imapx::CapSet& caps) -> Status {
    auto r = EnsureRoleFolder(Context(), deps, acct, c, caps, model::RoleDrafts);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->Name, "INBOX.Drafts");
    EXPECT_EQ(r->Role, model::RoleDrafts);
    return {};
  });
  EXPECT_EQ(srv.Count("CREATE"), 1);
  EXPECT_FALSE(log->Has("syncer: cannot create role folder"));
}

// The same server for an account that has only INBOX: the listing shows no
// mailbox below INBOX, the top-level CREATE is refused and the name is made
// below INBOX instead; the next role folder is placed there at once.
TEST_F(Folders, MissingRoleFolderOfAFreshAccountIsMadeBelowInbox) {
  std::string list = "* LIST (\\HasNoChildren) \".\" INBOX\r\n";
  imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("LIST")) return list + "$T OK done\r\n";
    if (cmd.starts_with("CREATE INBOX.")) {
      list += "* LIST () \".\" " + cmd.substr(7) + "\r\n";
      return "$T OK created\r\n";
    }
    if (cmd.starts_with("CREATE")) return "$T NO Invalid mailbox name.\r\n";
    return "";
  });
  auto slot = testing::ScriptedSlot(srv, "sync");
  acct.ID = "fresh-below-inbox";
  auto r = Ensure(*slot, model::RoleDrafts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "INBOX.Drafts");
  EXPECT_EQ(r->Role, model::RoleDrafts);
  EXPECT_EQ(srv.Count("CREATE Drafts"), 1);
  EXPECT_EQ(srv.Count("CREATE INBOX.Drafts"), 1);
  r = Ensure(*slot, model::RoleTrash);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "INBOX.Trash");
  EXPECT_EQ(r->Role, model::RoleTrash);
  EXPECT_EQ(srv.Count("CREATE"), 3);  // no top-level try for the Trash
  EXPECT_FALSE(log->Has("syncer: cannot create role folder"));
}

// Lookups that need no server, a server that creates, one that refuses.
TEST_F(Folders, RoleFolderLookupsAndCreation) {
  std::string list = "* LIST () \"/\" INBOX\r\n";
  std::string create_reply;
  imapx::testing::FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
    if (cmd.starts_with("LIST")) return list + "$T OK done\r\n";
    if (cmd.starts_with("CREATE")) {
      if (create_reply.empty()) list += "* LIST () \"/\" Junk\r\n";
      return create_reply.empty() ? "$T OK created\r\n" : create_reply;
    }
    return "";
  });
  auto slot = testing::ScriptedSlot(srv, "fetch");
  acct.ID = "scripted";
  std::vector<store::FolderInput> in = {{"INBOX", "/", "inbox", true, ""},
                                        {"Sent", "/", "sent", true, ""},
                                        {"Sent Items", "/", "", true, ""},
                                        {"All Mail", "/", "all", true, ""}};
  ASSERT_TRUE(st->UpsertFolders(Context(), acct.ID, in));
  acct.Roles.Sent = "  Sent Items ";
  auto r = Ensure(*slot, model::RoleSent);  // the configured name wins, trimmed
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Sent Items");
  acct.Roles.Sent = "Not Cached";  // falls back to the role
  r = Ensure(*slot, model::RoleSent);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Sent");
  r = Ensure(*slot, model::RoleArchive);  // the all-mail folder stands in
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "All Mail");
  r = Ensure(*slot, model::RoleInbox);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "INBOX");
  EXPECT_EQ(srv.Count("CREATE"), 0);

  // Junk refused with NO: a warning and the noFolder error.
  create_reply = "$T NO [CANNOT] not allowed\r\n";
  r = Ensure(*slot, model::RoleJunk);
  ASSERT_FALSE(r);
  auto me = model::AsMailError(r.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "noFolder");
  EXPECT_EQ(me->Message, "No junk folder — choose one in the account settings");
  EXPECT_EQ(me->AccountID, acct.ID);
  EXPECT_TRUE(me->Cause);
  EXPECT_TRUE(log->Has("syncer: cannot create role folder"));
  // Created: the folder list follows and the new mailbox is returned.
  create_reply.clear();
  r = Ensure(*slot, model::RoleJunk);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Junk");
  // ALREADYEXISTS: the list is refreshed and the mailbox found.
  list += "* LIST () \"/\" Drafts\r\n";
  create_reply = "$T NO [ALREADYEXISTS] exists\r\n";
  r = Ensure(*slot, model::RoleDrafts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Name, "Drafts");

  // No inbox at all: noFolder for "inbox", nothing created.
  ASSERT_TRUE(st->UpsertFolders(Context(), "other", {{"Stuff", "/", "", true, ""}}));
  acct.ID = "other";
  int creates = srv.Count("CREATE");
  r = Ensure(*slot, model::RoleInbox);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::AsMailError(r.error())->Message, "No inbox folder — choose one in the account settings");
  EXPECT_EQ(srv.Count("CREATE"), creates);
}

}  // namespace
}  // namespace orvesta::syncer
