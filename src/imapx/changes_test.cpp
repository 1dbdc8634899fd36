// Flag changes, moves, expunges, uploads and UID searches against scripted
// replies and against Dovecot (full and reduced capabilities).
#include "imapx/changes.h"

#include <gtest/gtest.h>

#include "fixtures/mail_servers.h"
#include "imapx/ops_test_util.h"

namespace orvesta::imapx {
namespace {

using testing::FakeImap;
namespace fx = orvesta::fixtures;

// Each case picks the path through Move by the capabilities the server announces: MOVE gives one
// command, anything else falls to MoveByCopy, where UIDPLUS decides how the originals are
// expunged. The expected list holds the exact commands in order, so an extra or missing step fails
// the case.
TEST(Changes, StoreMoveAndCopyFallback) {
  struct Case {
    const char* name;
    const char* caps;
    std::function<std::string(const std::string&)> reply;
    std::optional<std::vector<uint32_t>> uids;
    std::vector<std::string> want;  // commands after the capability probe
  } cases[] = {
      {"move with COPYUID", "MOVE UIDPLUS",
       [](const std::string& cmd) -> std::string {
         // COPYUID carries the UIDVALIDITY 9, the source UID 7 and the destination UID 41, so the
         // result is {41}. It arrives here in an untagged OK before the tagged one, and must be
         // picked up from there.
         if (cmd.starts_with("UID MOVE")) return "* OK [COPYUID 9 7 41] moved\r\n* 1 EXPUNGE\r\n$T OK done\r\n";
         return "";
       },
       std::vector<uint32_t>{41}, {"UID MOVE 7 Dest"}},
      {"move without COPYUID", "MOVE", [](const std::string&) { return std::string(); }, std::nullopt,
       {"UID MOVE 7 Dest"}},
      {"copy of a deleted message, UIDPLUS", "UIDPLUS",
       [](const std::string& cmd) -> std::string {
         // No hits means message 7 already carries \Deleted. With nothing live, COPY and STORE are
         // skipped, yet UID EXPUNGE 7 still goes out, since that step does not depend on what was
         // copied.
         if (cmd.starts_with("UID SEARCH")) return "* SEARCH\r\n$T OK done\r\n";
         return "";
       },
       std::nullopt, {"UID SEARCH UID 7 UNDELETED", "UID EXPUNGE 7"}},
      {"copy, another message deleted", "IMAP4rev1",
       [](const std::string& cmd) -> std::string {
         if (cmd == "UID SEARCH UID 7 UNDELETED") return "* SEARCH 7\r\n$T OK done\r\n";
         // UID 3 lies outside the set {7}, and a plain EXPUNGE would remove it too. The move
         // therefore stops after flagging, still reports success, and 7 stays in the source
         // mailbox marked \Deleted.
         if (cmd == "UID SEARCH DELETED") return "* SEARCH 3 7\r\n$T OK done\r\n";
         return "";
       },
       std::nullopt,
       {"UID SEARCH UID 7 UNDELETED", "UID COPY 7 Dest", "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED"}},
      {"copy, only the set deleted", "IMAP4rev1",
       [](const std::string& cmd) -> std::string {
         if (cmd == "UID SEARCH UID 7 UNDELETED") return "* SEARCH 7\r\n$T OK done\r\n";
         // The flagged messages are exactly the set, so a plain EXPUNGE can take nothing else and
         // is sent.
         if (cmd == "UID SEARCH DELETED") return "* SEARCH 7\r\n$T OK done\r\n";
         return "";
       },
       std::nullopt,
       {"UID SEARCH UID 7 UNDELETED", "UID COPY 7 Dest", "UID STORE 7 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED",
        "EXPUNGE"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeImap srv(tc.caps, tc.reply);
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    MoveResult r = Move(Context(), *c, UIDSetOf({7}), "Dest");
    EXPECT_TRUE(r.status) << r.status.error().Message();
    // No value differs from an empty list here: it says the server named no destination UIDs, as
    // in the COPY cases, whose replies hold no COPYUID.
    EXPECT_EQ(r.uids, tc.uids);
    EXPECT_EQ(srv.Commands(), tc.want);
  }

  FakeImap srv("IMAP4rev1", [](const std::string&) { return std::string(); });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // Empty input has to return before anything is written, even before a capability query. These
  // calls come first on the new connection because the check after them expects no command at all.
  EXPECT_TRUE(StoreFlags(Context(), *c, NumSet(), true, {"\\Seen"}));
  EXPECT_TRUE(StoreFlags(Context(), *c, UIDSetOf({1}), true, {}));
  EXPECT_FALSE(Move(Context(), *c, NumSet(), "Dest").uids);
  EXPECT_TRUE(Expunge(Context(), *c, CapSet(), NumSet()));
  EXPECT_TRUE(srv.Commands().empty());
  // UID 0 is dropped and the remaining 3, 1, 2 are sorted and joined into the range 1:3.
  EXPECT_TRUE(StoreFlags(Context(), *c, UIDSetOf({3, 1, 2, 0}), false, {"\\Seen", "$Forwarded"}));
  EXPECT_EQ(srv.Commands().back(), "UID STORE 1:3 -FLAGS.SILENT (\\Seen $Forwarded)");
  // The SEARCH DELETED in between finds no other messages, so neither flag change around the
  // EXPUNGE is sent and EXPUNGE is the last command.
  EXPECT_TRUE(Expunge(Context(), *c, CapSet(), UIDSetOf({4})));
  EXPECT_EQ(srv.Commands().back(), "EXPUNGE");
  // Expunge goes by the capability set passed in, not by what this server announced, so UIDPLUS
  // here switches to UID EXPUNGE.
  EXPECT_TRUE(Expunge(Context(), *c, CapSet({"UIDPLUS"}), UIDSetOf({4})));
  EXPECT_EQ(srv.Commands().back(), "UID EXPUNGE 4");
  EXPECT_EQ(uidNums(UIDRange(0, 3)), (std::vector<uint32_t>{1, 2, 3}));
  // A stop of 0 stands for "*", which has no known end and cannot be listed; the start of 0 above
  // simply reads as 1.
  EXPECT_FALSE(uidNums(UIDRange(5, 0)));
  EXPECT_FALSE(uidNums(NumSet()));
}

// Without UIDPLUS a plain EXPUNGE removes every message flagged \Deleted:
// the others (another client's) have the flag cleared around it and set
// again, also when the EXPUNGE fails; emptying the mailbox asks nothing.
TEST(Changes, ExpungeWithoutUidplusKeepsOthersDeleted) {
  // The restoring STORE must come after EXPUNGE and name the same UIDs as the clearing one: with
  // 3, 4, 5, 7 flagged and 4:5 to remove, that is 3,7. For 1:* no search is expected, since
  // nothing can lie outside the set.
  struct Case {
    const char* name;
    NumSet set;
    const char* deleted;  // the SEARCH DELETED answer
    const char* expunge;  // the EXPUNGE answer, empty for OK
    std::vector<std::string> want;
  } cases[] = {
      {"others flagged", UIDSetOf({4, 5}), "* SEARCH 3 4 5 7\r\n", "",
       {"UID STORE 4:5 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED", "UID STORE 3,7 -FLAGS.SILENT (\\Deleted)",
        "EXPUNGE", "UID STORE 3,7 +FLAGS.SILENT (\\Deleted)"}},
      {"refused expunge", UIDSetOf({4}), "* SEARCH 3 4\r\n", "$T NO [INUSE] later\r\n",
       {"UID STORE 4 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED", "UID STORE 3 -FLAGS.SILENT (\\Deleted)",
        "EXPUNGE", "UID STORE 3 +FLAGS.SILENT (\\Deleted)"}},
      {"only the set", UIDSetOf({4}), "* SEARCH 4\r\n", "",
       {"UID STORE 4 +FLAGS.SILENT (\\Deleted)", "UID SEARCH DELETED", "EXPUNGE"}},
      {"the whole mailbox", UIDRange(1, 0), "* SEARCH 3 4\r\n", "",
       {"UID STORE 1:* +FLAGS.SILENT (\\Deleted)", "EXPUNGE"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeImap srv("IMAP4rev1", [&](const std::string& cmd) -> std::string {
      if (cmd == "UID SEARCH DELETED") return std::string(tc.deleted) + "$T OK done\r\n";
      if (cmd == "EXPUNGE") return tc.expunge;
      return "";
    });
    auto c = srv.Connect();
    ASSERT_TRUE(c);
    Status st = Expunge(Context(), *c, CapSet(), tc.set);
    // The call succeeds exactly when the EXPUNGE answer is empty. In the refused case the flags
    // are restored successfully, but the EXPUNGE error must still be the one returned.
    EXPECT_EQ(static_cast<bool>(st), *tc.expunge == 0);
    EXPECT_EQ(srv.Commands(), tc.want);
  }
}

TEST(Changes, SearchAppendAndFind) {
  FakeImap srv("ESEARCH", [](const std::string& cmd) -> std::string {
    // This reply leaves out COUNT, which is counted as 0. The two RETURN checks must stand before
    // the bare UID SEARCH prefix, which would match them as well.
    if (cmd.starts_with("UID SEARCH RETURN (COUNT)")) return "* ESEARCH (TAG \"$T\") UID\r\n$T OK done\r\n";
    if (cmd.starts_with("UID SEARCH RETURN (ALL)")) return "* ESEARCH (TAG \"$T\") UID ALL 9,2:3\r\n$T OK done\r\n";
    if (cmd.starts_with("UID SEARCH")) return "* SEARCH 9 4 2\r\n$T OK done\r\n";
    return "";
  });
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // The replies list UIDs out of order, 9 4 2 and 9,2:3, so these checks also prove the ascending
  // sort and the expansion of 2:3.
  EXPECT_EQ(SearchUIDs(Context(), *c, nullptr, false).value(), (std::vector<uint32_t>{2, 4, 9}));
  EXPECT_EQ(SearchUIDs(Context(), *c, nullptr, true).value(), (std::vector<uint32_t>{2, 3, 9}));
  EXPECT_EQ(CountUIDs(Context(), *c, nullptr, true).value(), 0u);
  EXPECT_EQ(CountUIDs(Context(), *c, nullptr, false).value(), 3u);
  size_t n = srv.Commands().size();
  // Trimming and stripping brackets from both ends leaves a single blank, which counts as no id.
  // The unchanged command count shows that nothing was sent.
  auto none = FindByMessageID(Context(), *c, " <> <");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(srv.Commands().size(), n);
  // Both pairs of brackets are stripped and one is put back; the quote inside the id is escaped
  // with a backslash in the quoted string.
  ASSERT_TRUE(FindByMessageID(Context(), *c, "  <<a\"b@x>> "));
  EXPECT_EQ(srv.Commands().back(), "UID SEARCH HEADER Message-ID \"<a\\\"b@x>\"");
  // With no flags and a date of 0, both are left out of the command. The reply has no APPENDUID,
  // so the UID is 0 although the upload succeeded.
  auto uid = Append(Context(), *c, "Sent", "Subject: x\r\n\r\nhi\r\n", {}, 0);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 0u);
  // (the transcript drops the line ends after the literal header)
  EXPECT_EQ(srv.Commands().back(), "APPEND Sent {18}Subject: x\r\n\r\nhi\r\n");
}

// A failed dial gives null, which callers must check. EXPECT is used because ASSERT cannot return
// from a function that has a result.
std::unique_ptr<Client> DovecotLogin(const fx::Login& login, const char* host_key) {
  const auto& env = fx::Dovecot();
  auto conn = net::Conn::Dial(Context(), env.Get(host_key), static_cast<uint16_t>(env.Port("IMAP_PORT")));
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  auto c = std::make_unique<Client>(std::move(*conn));
  EXPECT_TRUE(c->ReadGreeting(Context()));
  EXPECT_TRUE(c->Login(Context(), login.user, login.password));
  return c;
}

TEST(ChangesDovecot, MoveAppendFindAndExpunge) {
  // Both hosts work on this one user, so the second pass starts with the INBOX one message
  // shorter: the first moved one away and removed its own upload.
  auto login = fx::NewUser("imapx-chg");
  fx::Mailctl({"seed", login.user, "-n", "6"});
  for (const char* host : {"IMAP_HOST", "IMAP_REDUCED_HOST"}) {
    SCOPED_TRACE(host);
    auto c = DovecotLogin(login, host);
    ASSERT_TRUE(c);
    auto caps = c->Capabilities(Context());
    ASSERT_TRUE(caps);
    // Only the full host is asked with ESEARCH; the reduced one gets plain SEARCH, so both answer
    // forms are read from a real server.
    const bool full = std::string(host) == "IMAP_HOST";
    ASSERT_TRUE(c->Select(Context(), "INBOX", false));
    auto all = SearchUIDs(Context(), *c, nullptr, full);
    ASSERT_TRUE(all);
    ASSERT_GE(all->size(), 3u);
    MoveResult m = Move(Context(), *c, UIDSetOf({all->front()}), "Archive");
    ASSERT_TRUE(m.status) << m.status.error().Message();
    // Dovecot sends COPYUID also where it does not announce UIDPLUS.
    ASSERT_TRUE(m.uids);
    EXPECT_EQ(m.uids->size(), 1u);
    auto left = SearchUIDs(Context(), *c, nullptr, full);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), all->size() - 1);
    EXPECT_EQ(CountUIDs(Context(), *c, nullptr, full).value(), left->size());

    // The host key makes the id unique to each pass, so the search below can match just one
    // message.
    std::string id = fmt::format("<chg-{}@example.com>", host);
    std::string msg = "From: a@example.com\r\nMessage-ID: " + id + "\r\nSubject: up\r\n\r\nbody\r\n";
    auto up = Append(Context(), *c, "INBOX", msg, {"\\Seen", "\\Draft"}, 1700000000);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_GT(*up, 0u);
    auto found = FindByMessageID(Context(), *c, " " + id + " ");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front(), *up);

    ASSERT_TRUE(Expunge(Context(), *c, *caps, UIDSetOf({found->front()})));
    EXPECT_TRUE(FindByMessageID(Context(), *c, id).value().empty());
  }
  auto c = DovecotLogin(login, "IMAP_HOST");
  ASSERT_TRUE(c);
  auto caps = c->Capabilities(Context());
  ASSERT_TRUE(caps);
  ASSERT_TRUE(c->Select(Context(), "Archive", false));
  ASSERT_TRUE(ExpungeAll(Context(), *c, *caps));
  // NOOP gives the server a chance to report pending removals before the message count is read.
  ASSERT_TRUE(c->Noop(Context()));
  EXPECT_EQ(c->Selected()->exists, 0u);
  // With the count at 0, ExpungeAll returns before sending anything, so emptying an empty mailbox
  // succeeds.
  EXPECT_TRUE(ExpungeAll(Context(), *c, *caps));
}

}  // namespace
}  // namespace orvesta::imapx
