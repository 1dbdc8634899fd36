// The client against the Dovecot test server: every connection mode,
// pipelining, IDLE woken by another connection, a large summary fetch.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/mail_servers.h"
#include "imapx/classify.h"
#include "imapx/client.h"
#include "imapx/errors.h"
#include "imapx/mailboxes.h"
#include "model/errors.h"
#include "net/errors.h"

namespace orvesta::imapx {
namespace {

namespace fx = orvesta::fixtures;
using namespace std::chrono_literals;

enum class Mode { Plain, StartTLS, TLS };

// Connects and returns a client whose greeting has been read. The order is fixed: dial, start the
// watchdog, hand the connection to the Client, read the greeting, then upgrade if asked. Any
// failing step returns its error, and the unique_ptr holding the client or connection releases it.
// An empty server_name falls back to the host, so TLS gets the name that was dialled.
Result<std::unique_ptr<Client>> Open(Mode mode, ClientOptions opts = {}, const char* host_key = "IMAP_HOST",
                                     std::string server_name = "") {
  const auto& env = fx::Dovecot();
  std::string host = env.Get(host_key);
  if (server_name.empty()) server_name = host;
  net::TlsConfig tls{.server_name = server_name, .alpn = {"imap"}};
  // Only Mode::TLS encrypts from the first byte. Plain and StartTLS both dial the clear-text port
  // and part ways after the greeting.
  Result<std::unique_ptr<net::Conn>> conn =
      mode == Mode::TLS
          ? net::Conn::DialTLS(Context(), host, static_cast<uint16_t>(env.Port("IMAPS_PORT")), tls)
          : net::Conn::Dial(Context(), host, static_cast<uint16_t>(env.Port("IMAP_PORT")));
  if (!conn) return Fail(conn.error());
  (*conn)->StartWatchdog();
  auto c = std::make_unique<Client>(std::move(*conn), std::move(opts));
  // An IMAP server speaks first, so its greeting has to be consumed before STARTTLS or any other
  // command goes out.
  if (auto g = c->ReadGreeting(Context()); !g) return Fail(g.error());
  if (mode == Mode::StartTLS) {
    if (auto st = c->StartTLS(Context(), tls); !st) return Fail(st.error());
  }
  return c;
}

// ASSERT macros need a function returning void, so failures here are recorded with EXPECT and a
// failed connect gives nullptr. Callers have to assert the pointer before they use it. A refused
// login is recorded too, but the client is still returned.
std::unique_ptr<Client> LoggedIn(const fx::Login& login, ClientOptions opts = {}) {
  auto c = Open(Mode::Plain, std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  auto l = (*c)->Login(Context(), login.user, login.password);
  EXPECT_TRUE(l) << l.error().Message();
  return std::move(*c);
}

// Each mechanism, and the literal forms of a password that needs one; the
// modes, Auth and its classified refusals are in dial_test.
TEST(Dovecot, LoginMechanismsAndLiteralForms) {
  struct Case {
    const char* name;
    Mode mode;
    const char* user;
    int how;  // 0 LOGIN, 1 AUTHENTICATE PLAIN, 2 AUTHENTICATE LOGIN
    bool probe = true;  // ask for the capabilities before login
  } cases[] = {
      {"plain LOGIN", Mode::Plain, "alice", 0},
      {"starttls PLAIN", Mode::StartTLS, "bob", 1},
      {"tls LOGIN mechanism", Mode::TLS, "alice", 2},
      // A password with blanks, quotes, a backslash and UTF-8 goes as a
      // literal: non-synchronising where LITERAL+ is known (the greeting
      // announced it), synchronising after STARTTLS, where nothing is known.
      {"tls LOGIN carol", Mode::TLS, "carol", 0},
      {"starttls LOGIN carol", Mode::StartTLS, "carol", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open(tc.mode);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Conn().IsTLS(), tc.mode != Mode::Plain);
    if (tc.probe) {
      auto pre = (*c)->Capabilities(Context());
      ASSERT_TRUE(pre) << pre.error().Message();
      // STARTTLS is on offer only while the connection is in clear text. After an upgrade, or on
      // the TLS port, it has to be gone from the list.
      EXPECT_EQ(pre->Has("STARTTLS"), tc.mode == Mode::Plain);
    } else {
      // What the greeting announced before the upgrade must be forgotten after STARTTLS, so
      // nothing is known until the client asks. A limit of 0 makes Command::Encode choose the
      // synchronising literal.
      EXPECT_FALSE((*c)->KnownCapabilities());
      EXPECT_EQ((*c)->NonSyncLiteralMax(), 0u);
    }
    std::string pw = fx::Dovecot().Password(tc.user);
    Status st = tc.how == 0   ? (*c)->Login(Context(), tc.user, pw)
                : tc.how == 1 ? (*c)->AuthenticatePlain(Context(), tc.user, pw)
                              : (*c)->AuthenticateLogin(Context(), tc.user, pw);
    // A failed ASSERT leaves the whole test, so the cases after it in the table don't run.
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*c)->State(), ConnState::Authenticated);
    // Asked again because a server may announce a longer list once the user is authenticated.
    auto caps = (*c)->Capabilities(Context());
    ASSERT_TRUE(caps);
    for (const char* want : {"IDLE", "MOVE", "UIDPLUS", "ESEARCH", "CONDSTORE", "SPECIAL-USE", "NAMESPACE"}) {
      EXPECT_TRUE(caps->Has(want)) << want;
    }
    EXPECT_TRUE((*c)->Logout(Context()));
    EXPECT_EQ((*c)->State(), ConnState::Logout);
  }

}

TEST(Dovecot, PipelinedCommandsAndMailboxData) {
  auto login = fx::NewUser("imapx-pipe");
  auto c = LoggedIn(login);
  ASSERT_TRUE(c);
  // Five CREATEs and a refused one written before any reply is read.
  std::vector<uint64_t> tickets;
  // The sixth name repeats the first, and is refused because the first CREATE of the same batch
  // has already made the folder. The others cover a child folder, a non-ASCII name and one whose
  // quotes have to be escaped.
  for (const char* name : {"Work", "Work/2023", "Caf\xC3\xA9", "A \"quoted\" name", "Workshop", "Work"}) {
    Command cmd("CREATE");
    cmd.Sp().Mailbox(name);
    auto t = c->Send(Context(), cmd);
    ASSERT_TRUE(t);
    tickets.push_back(*t);
  }
  // Send only hands out a ticket. All six commands stay pending until Wait collects their replies.
  EXPECT_EQ(c->PendingCount(), 6u);
  for (size_t i = 0; i < tickets.size(); i++) {
    auto r = c->Wait(Context(), tickets[i]);
    if (i < 5) {
      EXPECT_TRUE(r) << i << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // The refusal is told apart by its response code, not by its wording, which a server is free
      // to change.
      EXPECT_EQ(r.error().Find<ImapError>()->Code(), "ALREADYEXISTS");
    }
  }
  auto list = c->List(Context(), "", "*", ListOptions{.return_special_use = true});
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, ListData> by;
  // Keyed by the decoded name, so the lookups below use UTF-8 while raw_name keeps the form sent
  // on the wire.
  for (auto& l : *list) by[l.name] = l;
  ASSERT_TRUE(by.count("Caf\xC3\xA9"));
  // Modified UTF-7 packs the UTF-16 value of the accented letter, 00E9, into base64: the bits
  // 000000 001110 100100 give A, O and k, set between '&' and '-'.
  EXPECT_EQ(by["Caf\xC3\xA9"].raw_name, "Caf&AOk-");
  ASSERT_TRUE(by.count("A \"quoted\" name"));
  ASSERT_TRUE(by.count("Sent"));
  // The test never creates Sent, so the folder and its special-use attribute come from the account
  // as the server sets it up.
  EXPECT_NE(std::find(by["Sent"].attrs.begin(), by["Sent"].attrs.end(), "\\Sent"), by["Sent"].attrs.end());
  EXPECT_EQ(by["Work"].delim, '/');

  auto sub = c->List(Context(), "", "Work*", ListOptions{.subscribed = true});
  ASSERT_TRUE(sub);

  auto ns = c->Namespace(Context());
  ASSERT_TRUE(ns);
  ASSERT_FALSE(ns->personal.empty());
  EXPECT_EQ(ns->personal[0].delim, '/');

  auto st = c->MailboxStatus(Context(), "Caf\xC3\xA9", {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->messages, 0u);
  EXPECT_GT(*st->uid_validity, 0u);

  auto missing = c->Select(Context(), "Nope", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Find<ImapError>()->IsNo());
  // A refused SELECT must leave the session in step, which a plain command straight after it
  // shows.
  EXPECT_TRUE(c->Noop(Context()));
}

// The steps build on each other and on a new mailbox. UID 1 is the appended message and 2 to 5 are
// the seeded ones; 2 and 3 move away and 4 is expunged, which leaves 1 and 5. Changing an early
// step shifts the numbers in all later checks.
TEST(Dovecot, MessagesAppendSearchMoveExpunge) {
  auto login = fx::NewUser("imapx-msg");
  auto c = LoggedIn(login);
  ASSERT_TRUE(c);
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, so \x9Fe would be read as one oversized character.
  std::string msg = "From: a@example.org\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\nMessage-ID: <m1@example.org>\r\n\r\nbody\r\n";
  auto a = c->Append(Context(), "INBOX", {"\\Seen", "\\Draft"}, 1700000000, msg);
  ASSERT_TRUE(a) << a.error().Message();
  // The outer result says that the append worked, the inner optional that the server also reported
  // the UID it assigned.
  ASSERT_TRUE(*a);
  EXPECT_EQ((*a)->uid, 1u);
  fx::Mailctl({"seed", login.user, "-n", "4"});

  // Selected only after the append and the seeding, so the count is 1 + 4 = 5.
  auto mb = c->Select(Context(), "INBOX", false, true);
  ASSERT_TRUE(mb) << mb.error().Message();
  EXPECT_EQ((*mb)->exists, 5u);
  EXPECT_GT((*mb)->highest_modseq, 0u);

  SearchCriteria byid;
  byid.header = {{"Message-ID", "<m1@example.org>"}};
  auto found = c->Search(Context(), true, byid);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, std::vector<uint32_t>{1});

  SearchCriteria utf;
  // The value has bytes above 0x7F, so NeedsUTF8 is true for these criteria and Command::String
  // sends it as a literal. It is a prefix of the subject's word, which is enough because a header
  // search matches substrings.
  utf.header = {{"Subject", "Gr\xC3\xBC\xC3\x9F"}};
  auto u = c->Search(Context(), true, utf);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(*u, std::vector<uint32_t>{1});

  // Empty criteria select every message, since AppendSearchKeys writes ALL when no key was added.
  // The five adjacent UIDs come back as the single range 1:5.
  auto es = c->ESearch(Context(), true, SearchCriteria{}, {"ALL", "COUNT"});
  ASSERT_TRUE(es) << es.error().Message();
  EXPECT_EQ(es->count, 5u);
  ASSERT_TRUE(es->all);
  EXPECT_EQ(es->all->String(), "1:5");

  // .SILENT asks the server not to echo the new flags, so the fetch that follows is what shows
  // they were stored. "$Forwarded" is a keyword, not a system flag, and covers that path too.
  ASSERT_TRUE(c->Store(Context(), NumSet::Range(2, 3), true, "+FLAGS.SILENT", {"\\Flagged", "$Forwarded"}));
  std::vector<FetchData> flags;
  ASSERT_TRUE(c->Fetch(Context(), NumSet::Range(2, 3), true, "(UID FLAGS)", [&](FetchData&& f) -> Status {
    flags.push_back(std::move(f));
    return {};
  }));
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_NE(std::find(flags[0].flags->begin(), flags[0].flags->end(), "$Forwarded"), flags[0].flags->end());

  // MOVE reports COPYUID in an untagged OK before the expunges.
  auto mv = c->Move(Context(), NumSet::Range(2, 3), true, "Archive");
  ASSERT_TRUE(mv) << mv.error().Message();
  ASSERT_TRUE(*mv);
  EXPECT_EQ((*mv)->src.String(), "2:3");
  // The target folder assigns the new UIDs, so only their number is checked.
  EXPECT_EQ((*mv)->dst.Expand(10)->size(), 2u);
  // 5 - 2 = 3: the expunges that came with the move have to lower the count of the selected
  // mailbox without a new SELECT.
  EXPECT_EQ(c->Selected()->exists, 3u);

  auto tc = c->Move(Context(), NumSet::Range(1, 1), true, "NoSuchBox");
  ASSERT_FALSE(tc);
  // TRYCREATE tells the client that the target is missing but could be created. The refused move
  // leaves UID 1 in place, and the body fetch below relies on that.
  EXPECT_EQ(tc.error().Find<ImapError>()->Code(), "TRYCREATE");

  NumSet one = NumSet::Range(4, 4);
  ASSERT_TRUE(c->Store(Context(), one, true, "+FLAGS.SILENT", {"\\Deleted"}));
  auto ex = c->Expunge(Context(), &one);
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_EQ(ex->size(), 1u);
  EXPECT_EQ(c->Selected()->exists, 2u);

  std::string raw;
  // PEEK reads without setting \Seen. Two sections are requested, so the callback has to pick the
  // full message, named by the empty section, from among them.
  ASSERT_TRUE(c->Fetch(Context(), NumSet::Range(1, 1), true, "(UID BODY.PEEK[] BODY.PEEK[HEADER])",
                       [&](FetchData&& f) -> Status {
                         if (auto* s = f.Section("")) raw = s->data.value_or("");
                         return {};
                       }));
  // Compared byte for byte, so line ends and the 8-bit subject must survive both the upload and
  // the download.
  EXPECT_EQ(raw, msg);
  // UNSELECT leaves the mailbox without expunging anything, and the session falls back to the
  // authenticated state.
  ASSERT_TRUE(c->Unselect(Context()));
  EXPECT_EQ(c->State(), ConnState::Authenticated);
}

// Against a server that offers neither MOVE nor ESEARCH, a copy must still report its UIDs. Open
// is called directly because LoggedIn has no parameter for another host.
TEST(Dovecot, ReducedServerCopyStillReportsUIDs) {
  auto login = fx::NewUser("imapx-red");
  fx::Mailctl({"seed", login.user, "-n", "2"});
  auto c = Open(Mode::Plain, {}, "IMAP_REDUCED_HOST");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->Login(Context(), login.user, login.password));
  auto caps = (*c)->Capabilities(Context());
  ASSERT_TRUE(caps);
  EXPECT_FALSE(caps->Has("MOVE"));
  EXPECT_FALSE(caps->Has("ESEARCH"));
  ASSERT_TRUE((*c)->Select(Context(), "INBOX", false));
  auto cp = (*c)->Copy(Context(), NumSet::Range(1, 2), true, "Trash");
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_TRUE(cp->has_value());
}

TEST(Dovecot, IdleWakesOnAppendFromAnotherConnection) {
  auto login = fx::NewUser("imapx-idle");
  std::vector<uint32_t> exists;
  ClientOptions o;
  // The callback holds a reference to exists, which is declared before the client and therefore
  // outlives it.
  o.on_exists = [&](uint32_t n) { exists.push_back(n); };
  auto idler = LoggedIn(login, o);
  ASSERT_TRUE(idler);
  auto mb = idler->Select(Context(), "INBOX", true);
  ASSERT_TRUE(mb);
  EXPECT_TRUE((*mb)->read_only);
  ASSERT_TRUE(idler->IdleStart(Context()));
  // With no traffic a short wait has to end in Timeout and leave IDLE running: the second IdleWait
  // below follows without another IdleStart.
  auto quiet = idler->IdleWait(Context(), 200ms);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, IdleEvent::Timeout);

  // A second connection is needed because an idling one can't carry any command except the DONE
  // that ends IDLE.
  auto other = LoggedIn(login);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Append(Context(), "INBOX", {}, 0, "Subject: ping\r\n\r\nhi\r\n"));

  // The 15 seconds are a ceiling for a slow server; the wait is expected to end as soon as the new
  // message is announced.
  auto w = idler->IdleWait(Context(), 15s);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, IdleEvent::Data);
  // IDLE has to be ended before the Noop below, or the server would take that command for a bad
  // DONE.
  ASSERT_TRUE(idler->IdleDone(Context()));
  EXPECT_EQ(exists.back(), 1u);
  EXPECT_EQ(idler->Selected()->exists, 1u);
  EXPECT_TRUE(idler->Noop(Context()));
}

TEST(Dovecot, LargeSummaryFetch) {
  auto login = fx::NewUser("imapx-big");
  fx::Mailctl({"seed", login.user, "-n", "10000"});
  auto c = LoggedIn(login);
  ASSERT_TRUE(c);
  auto mb = c->Select(Context(), "INBOX", true);
  ASSERT_TRUE(mb);
  ASSERT_EQ((*mb)->exists, 10000u);
  size_t n = 0;
  uint32_t last_uid = 0;
  bool ordered = true, complete = true;
  auto t0 = std::chrono::steady_clock::now();
  // The end value 0 leaves the range open, so it covers the mailbox up to its last message,
  // whatever the count.
  auto st = c->Fetch(Context(), NumSet::Range(1, 0), true,
                     "(UID ENVELOPE FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE)", [&](FetchData&& f) -> Status {
                       n++;
                       // UIDs have to rise strictly. Starting from 0 works because the lowest
                       // valid UID is 1, and a reply without a UID also clears the flag.
                       ordered = ordered && f.uid && *f.uid > last_uid;
                       last_uid = f.uid.value_or(0);
                       complete = complete && f.envelope && f.body_structure && f.internal_date && f.size;
                       return {};
                     });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(n, 10000u);
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(complete);
  // The time is printed for information only; no limit is asserted, so a slow machine can't fail
  // the test.
  std::printf("fetched 10000 summaries in %lld ms\n", static_cast<long long>(ms));

  // A callback that fails stops delivery, the rest is read, the
  // connection stays usable.
  size_t calls = 0;
  auto stop = c->Fetch(Context(), NumSet::Range(1, 0), true, "(UID FLAGS)", [&](FetchData&&) -> Status {
    calls++;
    return Fail(NewErr("enough"));
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "enough");
  // One call out of a possible 10000: after its first error the callback must not be run again.
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(c->Noop(Context()));
}

TEST(Dovecot, ServerByeEndsTheClient) {
  auto login = fx::NewUser("imapx-bye");
  auto c = LoggedIn(login);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select(Context(), "INBOX", false));
  fx::Mailctl({"kick", login.user});
  Status st;
  // The kick reaches the connection at some later moment, so the test polls: up to 50 tries with
  // 100 ms between them, about five seconds. The loop relies on a default Status meaning success.
  for (int i = 0; i < 50 && st; i++) {
    st = c->Noop(Context());
    if (st) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(st);
  // A server that says BYE has to look like a lost connection to callers, not like a refused
  // command, and the client has to end in Logout.
  EXPECT_TRUE(net::IsNetwork(st.error())) << st.error().Message();
  EXPECT_EQ(c->State(), ConnState::Logout);
}

// Dovecot ends its replies with a timing note; no refusal of a folder
// operation carries it into an error text.
TEST(Dovecot, FolderRefusalsCarryNoTimingNote) {
  auto login = fx::NewUser("imapx-timing");
  auto c = LoggedIn(login);
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    // The lambdas capture the client by reference and run only in the loop below, one after
    // another on the same connection.
    std::function<Status()> run;
  } cases[] = {
      {"rename onto an existing folder", [&] { return RenameMailbox(Context(), *c, "Drafts", "Sent"); }},
      {"delete the inbox", [&] { return DeleteMailbox(Context(), *c, "INBOX"); }},
      {"rename a missing folder", [&] { return RenameMailbox(Context(), *c, "Nope", "Other"); }},
      {"delete a missing folder", [&] { return DeleteMailbox(Context(), *c, "Nope"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status st = tc.run();
    ASSERT_FALSE(st);
    auto ie = st.error().Find<ImapError>();
    ASSERT_TRUE(ie) << st.error().Message();
    // An empty text would pass the checks below without proving anything.
    EXPECT_FALSE(ie->Text().empty());
    auto me = model::AsMailError(Classify(st.error()));
    ASSERT_TRUE(me);
    // The same refusal is checked at three levels: the server's text, the full error message and
    // the classified mail error.
    for (const std::string& text : {ie->Text(), st.error().Message(), me->Message}) {
      EXPECT_EQ(text.find("secs"), std::string::npos) << text;
      EXPECT_FALSE(text.ends_with(".")) << text;
    }
  }
}

// Only a note at the very end that holds nothing but numbers and "secs" is cut, together with its
// full stop. "(soon, 3 secs)." stays because of the word in it, and a note at the start stays
// because text follows. Outer blanks are trimmed even when there is no note.
TEST(WithoutTimingNote, DropsOnlyATrailingTimingNote) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Mailbox doesn't exist: Nope (0.001 + 0.000 secs).", "Mailbox doesn't exist: Nope"},
      {"busy (0.002 + 0.000 + 0.001 secs).", "busy"},
      {"busy (12 secs)", "busy"},
      {"busy (soon, 3 secs).", "busy (soon, 3 secs)."},
      {"(1 secs) first, then text.", "(1 secs) first, then text."},
      {"  no note here.  ", "no note here."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTimingNote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvesta::imapx
