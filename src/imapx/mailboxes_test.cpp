// Mailbox listing, roles and management against scripted replies (those a
// real server will not give on demand) and against Dovecot.
#include "imapx/mailboxes.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures/mail_servers.h"
#include "imapx/errors.h"
#include "imapx/ops_test_util.h"

namespace orvesta::imapx {
namespace {

using testing::FakeImap;
namespace fx = orvesta::fixtures;

// Mailboxes without a role are left out, so comparing the result with an expected map also proves
// that no other mailbox was given one.
std::map<std::string, std::string> RolesOf(const std::vector<MailboxInfo>& v) {
  std::map<std::string, std::string> out;
  for (const auto& m : v) {
    if (!m.Role.empty()) out[m.Name] = m.Role;
  }
  return out;
}

// Counting the plain LIST commands shows which path ran. A BAD to the extended form leads to one
// plain LIST, while a NO ends the listing with no second attempt. With SPECIAL-USE but no
// LIST-EXTENDED the plain form is the first and only one sent, so its count of 1 is not a
// fallback.
TEST(Mailboxes, ExtendedListFallsBackOnceAfterBad) {
  struct Case {
    const char* name;
    const char* caps;
    const char* ext_reply;  // reply to the extended LIST
    bool ok;
    int plain_lists;
  } cases[] = {
      {"BAD then plain", "SPECIAL-USE LIST-EXTENDED", "$T BAD no\r\n", true, 1},
      {"NO is final", "SPECIAL-USE LIST-EXTENDED", "$T NO no\r\n", false, 0},
      {"special-use alone sends plain", "SPECIAL-USE", "", true, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeImap srv(tc.caps, [&](const std::string& cmd) -> std::string {
      // This test has to come before the general LIST branch, because the extended command starts
      // with LIST too and would otherwise get the good listing.
      if (cmd.starts_with("LIST") && cmd.find("RETURN") != std::string::npos) return tc.ext_reply;
      if (cmd.starts_with("LIST")) {
        // Outbox appears twice with different attributes, so its Attrs and Role tell which of the
        // two lines was kept. \NOSELECT is in upper case to check that attributes are compared
        // without regard to case.
        return "* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" Outbox\r\n"
               "* LIST (\\Junk) \"/\" Outbox\r\n* LIST (\\NOSELECT) \"/\" Top\r\n$T OK done\r\n";
      }
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    auto caps = c->Capabilities(Context());
    ASSERT_TRUE(caps);
    auto r = ListMailboxes(Context(), *c, *caps, {});
    int plain = 0;
    // The comparison adds 0 or 1. It matches the whole command, so an extended LIST with its
    // RETURN part is not counted.
    for (const auto& l : srv.Commands()) plain += l == "LIST \"\" *";
    EXPECT_EQ(plain, tc.plain_lists);
    if (!tc.ok) {
      ASSERT_FALSE(r);
      // The server's NO has to be found as an ImapError inside the returned error, since callers
      // classify failures by it.
      auto ie = r.error().Find<ImapError>();
      ASSERT_TRUE(ie);
      EXPECT_TRUE(ie->IsNo());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 3u);  // the duplicate Outbox is dropped; the first wins
    EXPECT_EQ((*r)[1].Name, "Outbox");
    EXPECT_EQ((*r)[1].Attrs, std::vector<std::string>{"\\Sent"});
    EXPECT_EQ((*r)[1].Role, "sent");
    // Byte order puts the three names as INBOX, Outbox, Top, so index 2 is the mailbox sent with
    // \NOSELECT.
    EXPECT_FALSE((*r)[2].Selectable);
    EXPECT_EQ((*r)[0].Role, "inbox");
  }
}

// Each row sets the role passes against each other or probes the limit of one. In "configured
// names match with case, table without", the configured "sent" matches neither mailbox exactly.
// The name table then decides in byte order, where "SENT ITEMS" precedes "Sent" because 'E' sorts
// before 'e', and only the first gets the role.
TEST(Mailboxes, RolePasses) {
  struct Case {
    const char* name;
    std::string list;  // LIST lines
    model::FolderRoles cfg;
    // The complete set of roles, by mailbox name; a listed mailbox that is missing here must come
    // back without a role.
    std::map<std::string, std::string> want;
    // Most rows use this default, a personal namespace with an empty prefix, which adds no place
    // to look for child names. Only the "personal prefix" row replaces it: there "Mail/Sent Items"
    // gets a role and "Other/Drafts" gets none.
    std::string ns = "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n";
  } cases[] = {
      {"attribute beats name", "* LIST (\\Sent) \"/\" \"Sent Items\"\r\n* LIST () \"/\" Sent\r\n", {},
       {{"Sent Items", "sent"}}},
      {"configured beats attribute", "* LIST (\\Sent) \"/\" \"Sent Items\"\r\n* LIST () \"/\" Mine\r\n",
       {.Sent = "Mine"}, {{"Mine", "sent"}}},
      {"first in byte order wins", "* LIST () \"/\" Trash\r\n* LIST () \"/\" \"Deleted Items\"\r\n* LIST () \"/\" archive\r\n",
       {}, {{"Deleted Items", "trash"}, {"archive", "archive"}}},
      {"configured names match with case, table without",
       "* LIST () \"/\" Sent\r\n* LIST () \"/\" \"SENT ITEMS\"\r\n", {.Sent = "sent"}, {{"SENT ITEMS", "sent"}}},
      {"children of INBOX", "* LIST () \".\" INBOX\r\n* LIST () \".\" INBOX.Sent\r\n* LIST () \".\" INBOX.Archive.2020\r\n* LIST () \".\" INBOX.\r\n",
       {}, {{"INBOX", "inbox"}, {"INBOX.Sent", "sent"}}},
      {"no delimiter", "* LIST () NIL INBOX/Spam\r\n", {}, {{"INBOX/Spam", "junk"}}},
      {"personal prefix", "* LIST () \"/\" \"Mail/Sent Items\"\r\n* LIST () \"/\" \"Other/Drafts\"\r\n", {},
       {{"Mail/Sent Items", "sent"}}, "* NAMESPACE ((\"Mail/\" \"/\")(\"\" \"/\")) NIL NIL\r\n"},
      {"all from attribute and names", "* LIST (\\All) \"/\" Everything\r\n* LIST () \"/\" \"All Mail\"\r\n",
       {}, {{"Everything", "all"}}},
      {"empty name", "* LIST () \"/\" \"\"\r\n", {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeImap srv("NAMESPACE", [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("LIST")) return tc.list + "$T OK done\r\n";
      if (cmd == "NAMESPACE") return tc.ns + "$T OK done\r\n";
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    // The capability set holds NAMESPACE alone, so the plain LIST is sent. Special-use attributes
    // in its answer still count, as the \Sent and \All rows show.
    auto r = ListMailboxes(Context(), *c, CapSet({"NAMESPACE"}), tc.cfg);
    ASSERT_TRUE(r) << r.error().Message();
    // In "first in byte order wins" the sorted names are "Deleted Items", "Trash", "archive", with
    // capitals before small letters. "Deleted Items" takes the trash role, "Trash" finds it taken,
    // and "archive" gets its own.
    EXPECT_EQ(RolesOf(*r), tc.want);
    // One listing asks for the namespaces exactly once, however many mailboxes it has to assign.
    EXPECT_EQ(srv.Count("NAMESPACE"), 1);
  }
}

// These helpers work on strings alone, so no server is needed. An empty string as the result means
// no role.
TEST(Mailboxes, ChildNameRole) {
  EXPECT_EQ(childNameRole("INBOX.Sent", ".", {}), "sent");
  // Archive is a known name, but here it is only a parent: the mailbox lies two levels below
  // INBOX, and just the direct children get a role.
  EXPECT_EQ(childNameRole("INBOX.Archive.2020", ".", {}), "");
  EXPECT_EQ(childNameRole("INBOX.", ".", {}), "");
  // Without a delimiter from the server, a slash after INBOX is still accepted as a separator, and
  // INBOX is matched in any case.
  EXPECT_EQ(childNameRole("inbox/junk", "", {}), "junk");
  // With an empty delimiter, the text left after "Mail/" may itself contain a slash and still
  // yield a role.
  EXPECT_EQ(childNameRole("Mail/[Gmail]/All Mail", "", {"Mail/"}), "all");
  EXPECT_EQ(childNameRole("Mail/Sent", "/", {"Mail/"}), "sent");
  // The order of the attributes decides. \HasNoChildren and \flagged name no role and are skipped,
  // then \TRASH is matched in spite of its case, before \Sent is reached.
  EXPECT_EQ(attrRole({"\\HasNoChildren", "\\flagged", "\\TRASH", "\\Sent"}), "trash");
}

// The rows fix when the INBOX. prefix is added. "Projects" becomes "INBOX.Projects", while the
// inbox, a name already under the prefix in any case, and a name holding the delimiter stay as
// given. The name also stays when a second personal namespace has an empty prefix, though the
// first one has INBOX., and when the server does not offer NAMESPACE.
TEST(Mailboxes, CreateUnderPersonalNamespace) {
  struct Case {
    const char* caps;
    const char* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {"NAMESPACE", "((\"INBOX.\" \".\"))", "Projects", "INBOX.Projects"},
      {"NAMESPACE", "((\"INBOX.\" \".\"))", "INBOX.Projects", "INBOX.Projects"},
      {"NAMESPACE", "((\"INBOX.\" \".\"))", "inbox.projects", "inbox.projects"},
      {"NAMESPACE", "((\"INBOX.\" \".\"))", "A.B", "A.B"},
      {"NAMESPACE", "((\"INBOX.\" \".\"))", "inbox", "inbox"},
      {"NAMESPACE", "((\"\" \"/\"))", "Projects", "Projects"},
      {"NAMESPACE", "((\"INBOX.\" \".\")(\"\" \".\"))", "Projects", "Projects"},
      {"NAMESPACE", "NIL", "Projects", "Projects"},
      {"IDLE", "((\"INBOX.\" \".\"))", "Projects", "Projects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.ns) + " " + tc.name);
    FakeImap srv(tc.caps, [&](const std::string& cmd) -> std::string {
      if (cmd == "NAMESPACE") return std::string("* NAMESPACE ") + tc.ns + " NIL NIL\r\n$T OK done\r\n";
      // Every CREATE is refused, to show that the name sent is reported on failure too. The code
      // ALREADYEXISTS also rules out a second try below INBOX in the row without NAMESPACE, so one
      // CREATE is right for every row.
      if (cmd.starts_with("CREATE")) return "$T NO [ALREADYEXISTS] exists\r\n";
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    auto r = CreateMailboxName(Context(), *c, tc.name);
    EXPECT_EQ(r.name, tc.want);
    ASSERT_FALSE(r.status);  // the name comes back also on failure
    EXPECT_EQ(r.status.error().Find<ImapError>()->Code(), "ALREADYEXISTS");
    EXPECT_EQ(srv.Count("CREATE"), 1);
  }
}

// Without NAMESPACE the server's own LIST tells whether it keeps every
// mailbox below INBOX (Courier with its namespace off refuses "CREATE
// Projects" as an invalid name); anything less certain keeps the name.
TEST(Mailboxes, CreateBelowInboxWithoutNamespace) {
  // A listing in which everything except INBOX lies below it with the same delimiter; this is the
  // pattern that makes the client add "INBOX.".
  const std::string courier = "* LIST (\\HasChildren) \".\" INBOX\r\n* LIST () \".\" INBOX.Sent\r\n"
                              "* LIST (\\HasChildren) \".\" INBOX.Work\r\n* LIST () \".\" INBOX.Work.2024\r\n";
  struct Case {
    const char* what;
    std::string list;  // LIST "" "*" answer, before the tagged OK
    const char* name;
    // Checked twice: as the name reported and, apart from case, as the name in the CREATE sent.
    const char* want;
  } cases[] = {
      {"all below INBOX.", courier, "Projects", "INBOX.Projects"},
      {"a role folder", courier, "Drafts", "INBOX.Drafts"},
      {"already below", courier, "INBOX.Work.Q3", "INBOX.Work.Q3"},
      {"already below, other case", courier, "inbox.Projects", "inbox.Projects"},
      {"holds the delimiter", courier, "A.B", "A.B"},
      {"the inbox", courier, "inbox", "inbox"},
      {"all below INBOX/", "* LIST () \"/\" INBOX\r\n* LIST () \"/\" INBOX/Sent\r\n", "Projects",
       "INBOX/Projects"},
      {"only INBOX", "* LIST () \".\" INBOX\r\n", "Projects", "Projects"},
      {"nothing listed", "", "Projects", "Projects"},
      {"one at the top", courier + "* LIST () \".\" Archive\r\n", "Projects", "Projects"},
      {"a sibling named like it", "* LIST () \".\" INBOX\r\n* LIST () \".\" INBOXES.Sent\r\n", "Projects",
       "Projects"},
      {"two delimiters", "* LIST () \".\" INBOX.Sent\r\n* LIST () \"/\" INBOX/Trash\r\n", "Projects",
       "Projects"},
      {"no delimiter", "* LIST () NIL INBOX.Sent\r\n", "Projects", "Projects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // IDLE stands in the capabilities without NAMESPACE, so the prefix can only come from the LIST
    // answer. "INBOXES.Sent" shows that a name must continue with the delimiter right after INBOX
    // to count as below it. INBOX.Sent beside INBOX/Trash shows that differing delimiters give no
    // prefix.
    FakeImap srv("IDLE", [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("LIST")) return tc.list + "$T OK done\r\n";
      // An empty answer lets the command succeed, so CREATE passes at the first try and the retry
      // below INBOX cannot blur which name was chosen from the listing.
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    auto r = CreateMailboxName(Context(), *c, tc.name);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    EXPECT_EQ(r.name, tc.want);
    EXPECT_EQ(srv.Count("NAMESPACE"), 0);
    auto cmds = srv.Commands();
    // back() on an empty vector is undefined, so the test has to stop here if nothing was sent.
    ASSERT_FALSE(cmds.empty());
    EXPECT_TRUE(EqualFold(cmds.back(), std::string("CREATE ") + tc.want)) << cmds.back();  // INBOX goes out upper case
  }
  // A refused LIST keeps the name.
  FakeImap srv("IDLE", [](const std::string& cmd) -> std::string {
    // The failed LIST must not become the result of the creation: the CREATE still goes out with
    // the plain name and its success is what the caller sees.
    if (cmd.starts_with("LIST")) return "$T NO [UNAVAILABLE] later\r\n";
    return "";
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  auto r = CreateMailboxName(Context(), *c, "Projects");
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.name, "Projects");
}

// A fresh account on such a server lists only INBOX, which tells nothing:
// a top-level name that the server refuses with a plain NO is tried once
// more below INBOX, with the delimiter listed for INBOX. Other refusals, a
// server with NAMESPACE and names that are no top-level names are not.
TEST(Mailboxes, CreateRetriedBelowInbox) {
  const std::string inboxDot = "* LIST () \".\" INBOX\r\n";
  const std::string invalid = "$T NO Invalid mailbox name.\r\n";
  struct Case {
    const char* what;
    const char* caps;
    std::string list;   // LIST "" "*" answer, before the tagged OK
    const char* name;
    // Also answers the CREATE of the inbox, whose name is sent in upper case. Empty means success,
    // as in `below`.
    std::string top;    // the answer to CREATE of `name`
    std::string below;  // the answer to any other CREATE
    const char* want;   // the name reported
    const char* err;    // the message of the error reported, empty for none
    // The CREATE commands expected, in order. The list shows both whether a retry took place and
    // that there was no third attempt.
    std::vector<std::string> creates;
  } cases[] = {
      {"only INBOX", "IDLE", inboxDot, "Projects", invalid, "", "INBOX.Projects", "",
       {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"a role folder", "IDLE", inboxDot, "Drafts", invalid, "", "INBOX.Drafts", "",
       {"CREATE Drafts", "CREATE INBOX.Drafts"}},
      {"CANNOT", "IDLE", inboxDot, "Projects", "$T NO [CANNOT] not at the top\r\n", "", "INBOX.Projects", "",
       {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"NOPERM", "IDLE", inboxDot, "Projects", "$T NO [NOPERM] denied\r\n", "", "INBOX.Projects", "",
       {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"INBOX not listed before", "IDLE", "", "Projects", invalid, "", "INBOX/Projects", "",
       {"CREATE Projects", "CREATE INBOX/Projects"}},
      {"a top-level mailbox listed", "IDLE", inboxDot + "* LIST () \".\" Archive\r\n", "Projects", invalid, "",
       "INBOX.Projects", "", {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"the retry refused too", "IDLE", inboxDot, "Projects", invalid, "$T NO [CANNOT] no\r\n", "Projects",
       "imap: NO Invalid mailbox name.", {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"the retry finds it there", "IDLE", inboxDot, "Projects", invalid, "$T NO [ALREADYEXISTS] exists\r\n",
       "INBOX.Projects", "imap: NO [ALREADYEXISTS] exists", {"CREATE Projects", "CREATE INBOX.Projects"}},
      {"with NAMESPACE", "NAMESPACE", inboxDot, "Projects", invalid, "", "Projects",
       "imap: NO Invalid mailbox name.", {"CREATE Projects"}},
      {"the name exists", "IDLE", inboxDot, "Projects", "$T NO [ALREADYEXISTS] exists\r\n", "", "Projects",
       "imap: NO [ALREADYEXISTS] exists", {"CREATE Projects"}},
      {"a busy server", "IDLE", inboxDot, "Projects", "$T NO [UNAVAILABLE] later\r\n", "", "Projects",
       "imap: NO [UNAVAILABLE] later", {"CREATE Projects"}},
      {"BAD", "IDLE", inboxDot, "Projects", "$T BAD what\r\n", "", "Projects", "imap: BAD what",
       {"CREATE Projects"}},
      {"INBOX without a delimiter", "IDLE", "* LIST () NIL INBOX\r\n", "Projects", invalid, "", "Projects",
       "imap: NO Invalid mailbox name.", {"CREATE Projects"}},
      {"holds the delimiter", "IDLE", inboxDot, "A.B", invalid, "", "A.B", "imap: NO Invalid mailbox name.",
       {"CREATE A.B"}},
      {"the inbox", "IDLE", inboxDot, "inbox", invalid, "", "inbox", "imap: NO Invalid mailbox name.",
       {"CREATE INBOX"}},
      {"already below INBOX", "IDLE", inboxDot + "* LIST () \".\" INBOX.Sent\r\n", "Projects", "",
       "$T NO [CANNOT] no\r\n", "INBOX.Projects", "imap: NO [CANNOT] no", {"CREATE INBOX.Projects"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    FakeImap srv(tc.caps, [&](const std::string& cmd) -> std::string {
      // An empty prefix leaves "Projects" at the top level. The refusal is then final, because the
      // retry is only for servers without NAMESPACE.
      if (cmd == "NAMESPACE") return "* NAMESPACE ((\"\" \".\")) NIL NIL\r\n$T OK done\r\n";
      // The slash differs from the dot used in the table, so "INBOX/Projects" can only come from
      // asking about INBOX alone. That happens in the row whose full listing is empty. Where the
      // listing has INBOX with NIL as delimiter, this answer is not used and no retry follows. The
      // branch must precede the general LIST one, which would match the same command.
      if (cmd == "LIST \"\" INBOX") return "* LIST () \"/\" INBOX\r\n$T OK done\r\n";
      if (cmd.starts_with("LIST")) return tc.list + "$T OK done\r\n";
      if (EqualFold(cmd, std::string("CREATE ") + tc.name)) return tc.top;  // INBOX goes out upper case
      // Reached by the retries, and by the first CREATE of the last row. There the listing already
      // turned "Projects" into "INBOX.Projects", which is no top-level name, so its refusal is
      // returned without another try.
      if (cmd.starts_with("CREATE")) return tc.below;
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    auto r = CreateMailboxName(Context(), *c, tc.name);
    EXPECT_EQ(r.name, tc.want);
    // Name and error belong together. When the retry is refused with CANNOT, the first name and
    // the first refusal come back; when it meets ALREADYEXISTS, the name below INBOX and that
    // second answer do. Success is compared as an empty message.
    EXPECT_EQ(r.status ? std::string() : r.status.error().Message(), tc.err);
    std::vector<std::string> creates;
    for (const auto& cmd : srv.Commands()) {
      if (cmd.starts_with("CREATE")) creates.push_back(cmd);
    }
    EXPECT_EQ(creates, tc.creates);
  }
}

// Work is renamed to Jobs, and each name is moved by replacing the old start, so Work/2023 becomes
// Jobs/2023. Workshop shares the letters but not "Work/", so it must never be touched. Without a
// delimiter no subtree can be told, and only the mailbox itself is moved.
TEST(Mailboxes, MoveSubscriptionsPipelined) {
  struct Case {
    const char* name;
    const char* caps;
    const char* delim;
    // The answer to LIST, which matters where LIST-EXTENDED is offered. A good answer replaces the
    // known names: Work is not in it, so Work gets no commands. A BAD brings the known names back.
    const char* lsub_reply;
    // The exact commands in order: for each name the UNSUBSCRIBE of the old one, then the
    // SUBSCRIBE of the new one.
    std::vector<std::string> want;
  } cases[] = {
      {"known names", "IMAP4rev1", "/", "",
       {"UNSUBSCRIBE Work", "SUBSCRIBE Jobs", "UNSUBSCRIBE Work/2023", "SUBSCRIBE Jobs/2023"}},
      {"listed names", "LIST-EXTENDED", "/",
       "* LIST (\\Subscribed) \"/\" Work/2023\r\n* LIST (\\Subscribed) \"/\" Workshop\r\n$T OK done\r\n",
       {"UNSUBSCRIBE Work/2023", "SUBSCRIBE Jobs/2023"}},
      {"list refused", "LIST-EXTENDED", "/", "$T BAD no\r\n",
       {"UNSUBSCRIBE Work", "SUBSCRIBE Jobs", "UNSUBSCRIBE Work/2023", "SUBSCRIBE Jobs/2023"}},
      {"no delimiter", "IMAP4rev1", "", "", {"UNSUBSCRIBE Work", "SUBSCRIBE Jobs"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeImap srv(tc.caps, [&](const std::string& cmd) -> std::string {
      if (cmd.starts_with("LIST")) return tc.lsub_reply;
      // The refusal hits the first command of the rows that send it, so the commands after it show
      // that a failure does not cut the move short.
      if (cmd == "UNSUBSCRIBE Work") return "$T NO not subscribed\r\n";
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    auto caps = c->Capabilities(Context());
    ASSERT_TRUE(caps);
    Status st = MoveSubscriptions(Context(), *c, *caps, "Work", "Jobs", tc.delim, {"Work/2023", "Workshop"});
    std::vector<std::string> got;
    for (const auto& l : srv.Commands()) {
      if (l.starts_with("SUBSCRIBE") || l.starts_with("UNSUBSCRIBE")) got.push_back(l);
    }
    EXPECT_EQ(got, tc.want);
    // Only the "listed names" row leaves out this refused command, so it is the only one expected
    // to succeed.
    bool unsub_work = tc.want.front() == "UNSUBSCRIBE Work";
    EXPECT_EQ(static_cast<bool>(st), !unsub_work);  // the refusal is reported after all ran
    // After a failure too, no command may be left waiting for its completion on the connection.
    EXPECT_EQ(c->PendingCount(), 0u);
  }
}

// One scripted server answers all the single-mailbox questions. Its branches go from the special
// names to the general prefixes, so their order matters.
TEST(Mailboxes, CountsExistenceAndInferiors) {
  FakeImap srv("IMAP4rev1", [](const std::string& cmd) -> std::string {
    if (cmd.starts_with("STATUS NoCount")) return "* STATUS NoCount (UIDNEXT 5)\r\n$T OK done\r\n";
    if (cmd.starts_with("STATUS")) {
      // UIDVALIDITY is left out on purpose, to see the field keep its default of 0.
      return "* STATUS Box (MESSAGES 3 UIDNEXT 9 UNSEEN 1)\r\n$T OK done\r\n";
    }
    if (cmd == "LIST \"\" Left") return "* LIST (\\NonExistent) \"/\" Left\r\n$T OK done\r\n";
    // The name in other case comes first, so the check has to look past a line that is not an
    // exact match.
    if (cmd == "LIST \"\" Box") return "* LIST () \"/\" box\r\n* LIST () \"/\" Box\r\n$T OK done\r\n";
    if (cmd.starts_with("LIST")) {
      // "Boxes" begins with "Box" but is not below "Box/". The scripted server sends it whatever
      // the pattern was, so the client has to filter it out.
      return "* LIST () \"/\" Box/a\r\n* LIST () \"/\" Boxes\r\n* LIST () \"/\" Box/a/b\r\n$T OK done\r\n";
    }
    return "";
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  auto n = MessageCount(Context(), *c, "NoCount");
  ASSERT_FALSE(n);
  // A STATUS answer without MESSAGES is an error and not a count of 0, which a caller could take
  // for an empty mailbox.
  EXPECT_EQ(n.error().Message(), "imapx: STATUS returned no MESSAGES count");
  n = MessageCount(Context(), *c, "Box");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto st = StatusOf(Context(), *c, "Box");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->UIDNext, 9u);
  EXPECT_EQ(st->UIDValidity, 0u);
  EXPECT_EQ(st->Unseen, 1u);
  // A single STATUS fetches all four values. This has to be checked before the next call, since it
  // looks at the last command sent.
  EXPECT_EQ(srv.Commands().back(), "STATUS Box (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)");

  // A mailbox the server lists only as \NonExistent counts as absent, though a line came back for
  // it.
  EXPECT_EQ(MailboxExists(Context(), *c, "Left").value(), false);
  EXPECT_EQ(MailboxExists(Context(), *c, "Box").value(), true);
  size_t before = srv.Commands().size();
  auto inf = ListInferiors(Context(), *c, "Box", "");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(inf->empty());
  // Without a delimiter nothing can be below a mailbox, so the empty answer is given without
  // asking the server.
  EXPECT_EQ(srv.Commands().size(), before);
  inf = ListInferiors(Context(), *c, "Box", "/");
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf, (std::vector<std::string>{"Box/a", "Box/a/b"}));
}

// Returns a logged-in client, or nullptr when the connection fails, so callers must check it
// before use. EXPECT is used because ASSERT returns without a value and does not compile in a
// function that returns one. A failed login is recorded, but the client is still returned.
std::unique_ptr<Client> DovecotLogin(const fx::Login& login, const char* host_key = "IMAP_HOST") {
  const auto& env = fx::Dovecot();
  auto conn = net::Conn::Dial(Context(), env.Get(host_key), static_cast<uint16_t>(env.Port("IMAP_PORT")));
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  auto c = std::make_unique<Client>(std::move(*conn));
  // The greeting is the first thing an IMAP server sends and has to be read before the first
  // command.
  EXPECT_TRUE(c->ReadGreeting(Context()));
  auto l = c->Login(Context(), login.user, login.password);
  EXPECT_TRUE(l) << l.error().Message();
  return c;
}

// The second half is one continuous story on a single account: each step uses the mailboxes and
// subscriptions left by the steps before, so they cannot be reordered.
TEST(MailboxesDovecot, RolesManagementAndSubscriptions) {
  auto login = fx::NewUser("imapx-mbox");
  // Dovecot marks Drafts, Sent, Trash, Junk and Archive; "all" comes from
  // the name, and "Sent Messages" finds its role taken.
  fx::Mailctl({"create", login.user, "All Mail", "Sent Messages"});
  // Both hosts are asked about the same account and must lead to the same roles.
  for (const char* host : {"IMAP_HOST", "IMAP_REDUCED_HOST"}) {
    SCOPED_TRACE(host);
    auto c = DovecotLogin(login, host);
    ASSERT_TRUE(c);
    auto caps = c->Capabilities(Context());
    ASSERT_TRUE(caps);
    auto r = ListMailboxes(Context(), *c, *caps, {});
    ASSERT_TRUE(r) << r.error().Message();
    auto roles = RolesOf(*r);
    // operator[] inserts an empty role for a missing name, so a missing mailbox fails the
    // comparison instead of throwing.
    EXPECT_EQ(roles["INBOX"], "inbox");
    EXPECT_EQ(roles["Archive"], "archive");
    EXPECT_EQ(roles["All Mail"], "all");
    EXPECT_EQ(roles["Sent"], "sent");
    EXPECT_EQ(roles["Junk"], "junk");
    EXPECT_EQ(roles["Trash"], "trash");
    EXPECT_EQ(roles["Drafts"], "drafts");
    EXPECT_FALSE(roles.contains("Sent Messages"));
  }

  auto c = DovecotLogin(login);
  ASSERT_TRUE(c);
  auto caps = c->Capabilities(Context());
  ASSERT_TRUE(caps);
  for (const char* n : {"Work", "Work/2023", "Workshop"}) {
    auto cr = CreateMailboxName(Context(), *c, n);
    ASSERT_TRUE(cr.status) << cr.status.error().Message();
    EXPECT_EQ(cr.name, n);  // Dovecot's personal namespace has an empty prefix
    // The subscriptions have to exist before the rename, since these are what MoveSubscriptions
    // moves.
    ASSERT_TRUE(Subscribe(Context(), *c, n));
  }
  auto again = CreateMailboxName(Context(), *c, "Work");
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.name, "Work");
  // An IMAP RENAME takes the inferior mailboxes along, so Work/2023 is now Jobs/2023, but the
  // subscriptions still carry the old names.
  ASSERT_TRUE(RenameMailbox(Context(), *c, "Work", "Jobs"));
  ASSERT_TRUE(MoveSubscriptions(Context(), *c, *caps, "Work", "Jobs", "/", {"Work/2023", "Workshop"}));
  ListOptions lsub;
  // Limits the listing to subscribed names, so the set below shows the subscriptions and not which
  // mailboxes exist.
  lsub.lsub = true;
  auto subs = c->List(Context(), "", "*", lsub);
  ASSERT_TRUE(subs);
  std::set<std::string> names;
  for (const auto& l : *subs) names.insert(l.name);
  EXPECT_TRUE(names.contains("Jobs/2023"));
  EXPECT_TRUE(names.contains("Workshop"));
  EXPECT_FALSE(names.contains("Work/2023"));

  auto inf = ListInferiors(Context(), *c, "Jobs", "/");
  ASSERT_TRUE(inf);
  // Jobs itself is not among its inferiors.
  EXPECT_EQ(*inf, std::vector<std::string>{"Jobs/2023"});
  EXPECT_TRUE(MailboxExists(Context(), *c, "Jobs").value());
  EXPECT_FALSE(MailboxExists(Context(), *c, "Work").value());
  fx::Mailctl({"seed", login.user, "-m", "Jobs", "-n", "3"});
  EXPECT_EQ(MessageCount(Context(), *c, "Jobs").value(), 3u);
  auto st = StatusOf(Context(), *c, "Jobs");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Messages, 3u);
  EXPECT_GT(st->UIDValidity, 0u);
  // Three messages in a newly made mailbox take the UIDs 1 to 3, so the next one is 4.
  EXPECT_EQ(st->UIDNext, 4u);
  // Subscriptions are kept apart from mailboxes in IMAP and can outlive them, so this one is
  // removed before the mailbox is deleted.
  ASSERT_TRUE(Unsubscribe(Context(), *c, "Workshop"));
  ASSERT_TRUE(DeleteMailbox(Context(), *c, "Workshop"));
  EXPECT_FALSE(MailboxExists(Context(), *c, "Workshop").value());
  // The connection must still answer after everything above, including the refused CREATE.
  EXPECT_TRUE(Noop(Context(), *c));
}

}  // namespace
}  // namespace orvesta::imapx
