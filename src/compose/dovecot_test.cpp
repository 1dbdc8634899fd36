// Replies, forwards and reopened drafts of messages stored from the Dovecot
// test server: each message is appended to the server, fetched back over
// IMAP, parsed and written to a real store, and the composer reads it
// through Body and OpenPart dependencies made of the store and the IMAP
// connection (a part whose message has no raw copy comes from the server).
#include <mutex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "compose/compose.h"
#include "compose/test_util.h"
#include "fixtures/mail_servers.h"
#include "imapx/dial.h"
#include "imapx/fetch.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "mime/reply.h"
#include "sanitize/sanitize.h"
#include "store/store.h"

namespace orvesta::compose {
namespace {

namespace fx = orvesta::fixtures;
using namespace testing;

// A login of its own on the server, the local store of its account "a1"
// and the dependencies that read both.
class MailWorld {
 public:
  // Setup failures throw because gtest's fatal assertions can't be used in a constructor. The
  // order matters: the connection needs the fresh login's credentials, and the folder rows need
  // the open store. A throw ends the test before any message is delivered, and ~MailWorld does not
  // run then, though members already built are still destroyed.
  MailWorld() {
    login_ = fx::NewUser("compose");
    const auto& env = fx::Dovecot();
    model::ServerConfig server{env.Get("IMAP_HOST"), env.Port("IMAP_PORT"), model::SecurityNone, login_.user};
    auto c = imapx::Dial(Context(), server);
    if (!c) throw std::runtime_error("dial: " + c.error().Message());
    client_ = std::move(*c);
    if (auto st = client_->Login(Context(), login_.user, login_.password); !st) {
      throw std::runtime_error("login: " + st.error().Message());
    }
    auto s = store::Store::Open(dir_.file("cache.db"));
    if (!s) throw std::runtime_error("store: " + s.error().Message());
    store_ = *s;
    // These rows exist only in the local store; nothing here creates a mailbox on the server.
    // Deliver turns a mailbox name into a folder id through them, so a test can deliver only to a
    // name listed here.
    auto changed = store_->UpsertFolders(Context(), "a1",
                                         {{"INBOX", "/", model::RoleInbox, true, ""},
                                          {"Drafts", "/", model::RoleDrafts, true, "\\Drafts"}});
    if (!changed) throw std::runtime_error("folders: " + changed.error().Message());
  }
  // Runs while all members are still alive, so the connection and the store are closed before the
  // temporary directory goes. Results are discarded since a failed logout says nothing about the
  // composer.
  ~MailWorld() {
    (void)client_->Logout(Context());
    (void)store_->Close();
  }

  // Returns 0 after a non-fatal failure when the folder is unknown, so the test goes on but is
  // already marked failed.
  int64_t FolderID(const std::string& name) const {
    auto f = store_->FolderByName(Context(), "a1", name);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? f->ID : 0;
  }

  // Appends the message to `mailbox`, fetches it back and stores its
  // summary and body (with the raw copy only when `keep_raw`).
  model::MessageRef Deliver(const std::string& mailbox, const std::string& message, bool keep_raw) {
    // Held for the whole exchange because the selected mailbox is state of the one shared
    // connection: a Part call in between could select another folder and the UID would then name a
    // different message. The mutex is not recursive, so nothing called from here may lock it;
    // FolderID does not.
    std::lock_guard lock(mu_);
    auto appended = client_->Append(Context(), mailbox, {}, 0, message);
    // The append can succeed and still carry no UID, so both levels are checked. That UID is what
    // the fetch, the stored row and the returned reference are all keyed by.
    EXPECT_TRUE(appended && *appended) << (appended ? "no APPENDUID" : appended.error().Message());
    const uint32_t uid = (*appended)->uid;
    EXPECT_TRUE(client_->Select(Context(), mailbox, false));
    auto raw = imapx::FetchRaw(Context(), *client_, uid);
    EXPECT_TRUE(raw) << raw.error().Message();
    // Summary and body are filled from the bytes the server returned, not from the `message`
    // argument, so the tests see what a real fetch would give.
    auto p = mime::Parse(*raw);
    EXPECT_TRUE(p) << p.error().Message();

    const model::MessageRef ref{"a1", FolderID(mailbox), uid};
    store::SummaryRow row;
    row.UID = uid;
    row.MessageID = p->MessageID;
    row.Subject = p->Subject;
    if (!p->From.empty()) row.From = p->From[0];
    row.To = p->To;
    row.Cc = p->Cc;
    row.Bcc = p->Bcc;
    row.ReplyTo = p->ReplyTo;
    // Both dates come from the Date header; the server's own arrival time is not asked for.
    row.Date = row.InternalDate = p->Date.UnixMillis();
    row.Size = static_cast<int64_t>(raw->size());
    row.InReplyTo = p->InReplyTo;
    row.References = p->References;
    row.Attachments = p->Attachments;
    row.HasAttachments = !p->Attachments.empty();
    auto stored = store_->UpsertSummaries(Context(), ref.FolderID, {row}, false);
    EXPECT_TRUE(stored) << stored.error().Message();

    store::Body body;
    body.Text = p->Text;
    body.HTML = p->HTML;
    // Leaving Raw unset is what later sends Part to the server. Text, HTML and the attachment list
    // are stored either way, so Open works the same in both cases.
    if (keep_raw) body.Raw = *raw;
    body.Attachments = p->Attachments;
    body.Inline = p->Inline;
    body.InReplyTo = p->InReplyTo;
    body.References = p->References;
    body.Cc = p->Cc;
    body.Bcc = p->Bcc;
    body.ReplyTo = p->ReplyTo;
    EXPECT_TRUE(store_->PutBody(Context(), ref, &body));
    return ref;
  }

  // The opened message as the engine gives it: the stored row and body,
  // the HTML sanitised, the attachments with their parts.
  Result<std::optional<model::MessageDetail>> Open(const Context& ctx, const model::MessageRef& ref,
                                                   bool allow_remote) {
    auto row = store_->SummaryRow(ctx, ref);
    if (!row) return Fail(row.error());
    auto body = store_->GetBody(ctx, ref);
    if (!body) return Fail(body.error());
    // A message with no stored body is reported as an error, so a successful result always holds a
    // detail.
    if (!*body) return Fail(model::NewError(model::CodeOffline, "the account is not connected"));
    const store::Body& b = **body;
    model::MessageDetail m;
    static_cast<model::MessageSummary&>(m) = *row;
    // The body's value wins when it has one and the summary row fills in otherwise, so an empty
    // list in the body never hides addresses kept in the row. The same rule covers the four fields
    // below.
    m.Cc = b.Cc.empty() ? row->Cc : b.Cc;
    m.Bcc = b.Bcc.empty() ? row->Bcc : b.Bcc;
    m.ReplyTo = b.ReplyTo.empty() ? row->ReplyTo : b.ReplyTo;
    m.InReplyTo = b.InReplyTo.empty() ? row->InReplyTo : b.InReplyTo;
    m.References = b.References.empty() ? row->References : b.References;
    m.Text = b.Text;
    m.HTML = sanitize::Render(b.HTML, b.Inline, allow_remote).html;
    // An absent list and an empty one are treated alike: both fall back to the attachments of the
    // summary row.
    const auto& parts = b.Attachments && !b.Attachments->empty() ? *b.Attachments : row->Attachments;
    for (const auto& p : parts) {
      m.Attachments.push_back({p.Part, p.Filename, p.ContentType, p.Size, p.ContentID,
                               !p.ContentID.empty() && b.Inline.contains(p.ContentID), ""});
    }
    return std::optional(std::move(m));
  }

  // One decoded part: from the raw copy when the store keeps it, else
  // fetched from the server.
  Result<std::optional<mime::DecodedPart>> Part(const Context& ctx, const model::PartRef& ref) {
    auto body = store_->GetBody(ctx, ref.Ref());
    if (!body) return Fail(body.error());
    // This path neither locks nor counts: it touches no connection, which is why server_fetches
    // stays unchanged for messages stored with their raw copy.
    if (*body && (*body)->Raw) {
      auto part = mime::PartByPath(*(*body)->Raw, ref.Part);
      if (!part) return Fail(part.error());
      return std::optional(std::move(*part));
    }
    auto folder = store_->Folder(ctx, ref.FolderID);
    if (!folder) return Fail(folder.error());
    // Taken only after the store has been read. It must cover both Select and FetchPart, since the
    // UID has meaning only within the selected folder.
    std::lock_guard lock(mu_);
    // Counted before the request, so a failed attempt counts too.
    ++server_fetches;
    if (auto sel = client_->Select(ctx, folder->Name, true); !sel) return Fail(sel.error());
    auto data = imapx::FetchPart(ctx, *client_, ref.UID, ref.Part);
    if (!data) return Fail(data.error());
    // The part's own header goes along with its body because it names the transfer encoding to
    // undo.
    auto part = mime::DecodePart(data->header, data->body);
    if (!part) return Fail(part.error());
    return std::optional(std::move(*part));
  }

  // The lambdas capture `this`, so the MailWorld must outlive any composer made from these
  // dependencies; the tests declare it first. The account id must be the "a1" the folders were
  // stored under.
  Deps MakeDeps() {
    Deps d;
    d.Store = store_;
    d.Account = Accounts({TestAccount("a1")});
    d.Body = [this](const Context& ctx, const model::MessageRef& ref, bool allow) { return Open(ctx, ref, allow); };
    d.OpenPart = [this](const Context& ctx, const model::PartRef& ref) { return Part(ctx, ref); };
    return d;
  }

  int server_fetches = 0;

 private:
  fx::Login login_;
  testutil::TempDir dir_{"orvesta-compose-store"};
  std::unique_ptr<imapx::Client> client_;
  std::shared_ptr<store::Store> store_;
  // Guards client_ and its selected mailbox, and the increments of server_fetches. Tests read the
  // counter only between composer calls.
  std::mutex mu_;
};

// Gives an empty string after a non-fatal failure, as a fatal assertion needs a function returning
// void. Callers then fail at their own parse checks.
std::string Built(mime::BuildInput in) {
  auto b = mime::Build(in);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? b->Bytes : "";
}

// Repeatable binary data. With seed 1, byte 0 is 7, byte 1 is 131 + 7 = 138, and byte 256 is 8
// rather than 7, because i >> 8 shifts each 256-byte block by one; a lost or swapped block
// therefore shows. Each full block holds all 256 values, including NUL, CR and LF.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

TEST(DovecotCompose, RepliesAndForwardOfAStoredMessage) {
  PrivateDirs dirs;
  MailWorld world;
  mime::BuildInput in;
  in.From = {"Alice Liddell", "alice@example.org"};
  in.To = {{"Me", "me@example.com"}, {"Bob", "bob@example.org"}};
  in.Cc = {{"", "alias@example.com"}, {"Carol", "carol@example.org"}};
  in.Subject = "Plans for Friday";
  in.MessageID = "plans-1@example.org";
  in.References = {"root@example.org"};
  in.InReplyTo = "root@example.org";
  in.Text = "Shall we meet?\nAt noon.\n";
  const model::MessageRef ref = world.Deliver("INBOX", Built(in), true);
  auto composer = Composer::New(world.MakeDeps());
  // Read through the same Open the composer uses, so the quoted and forwarded text can be compared
  // with exactly the detail the composer worked from.
  auto opened = world.Open(Context(), ref, false);
  ASSERT_TRUE(opened && *opened);
  const model::MessageDetail& msg = **opened;

  auto reply = composer->Prepare(Context(), "reply", ref);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->To, (std::vector<model::Address>{{"Alice Liddell", "alice@example.org"}}));
  EXPECT_TRUE(reply->Cc.empty());
  EXPECT_EQ(reply->Subject, "Re: Plans for Friday");
  EXPECT_EQ(reply->Text, mime::QuoteText(&msg, msg.Text));
  // The literal checks back up the comparison above, which alone would also pass if QuoteText
  // itself produced wrong text.
  EXPECT_NE(reply->Text.find("> Shall we meet?"), std::string::npos) << reply->Text;
  EXPECT_NE(reply->Text.find("Alice Liddell <alice@example.org>"), std::string::npos) << reply->Text;
  EXPECT_EQ(reply->InReplyToID, "plans-1@example.org");
  // The chain is the original's References followed by its own Message-ID: root, then plans-1.
  EXPECT_EQ(reply->References, (std::vector<std::string>{"root@example.org", "plans-1@example.org"}));

  auto all = composer->Prepare(Context(), "replyAll", ref);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->To, (std::vector<model::Address>{{"Alice Liddell", "alice@example.org"}, {"Bob", "bob@example.org"}}));
  EXPECT_EQ(all->Cc, (std::vector<model::Address>{{"Carol", "carol@example.org"}}));
  EXPECT_EQ(all->Subject, "Re: Plans for Friday");

  auto fwd = composer->Prepare(Context(), "forward", ref);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->Subject, "Fwd: Plans for Friday");
  EXPECT_EQ(fwd->Text, mime::ForwardText(&msg, msg.Text));
  EXPECT_NE(fwd->Text.find("---------- Forwarded message ----------"), std::string::npos);
  EXPECT_NE(fwd->Text.find("Subject: Plans for Friday"), std::string::npos) << fwd->Text;
  // A forward starts a new thread and has no recipient until the user gives one.
  EXPECT_TRUE(fwd->To.empty() && fwd->References.empty() && fwd->InReplyToID.empty());

  // The reply validates as prepared and is built as an answer.
  ASSERT_TRUE(composer->Validate(&*reply, true));
  auto answer = mime::Parse(Built(composer->buildInput(Context(), *reply, "", false)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->InReplyTo, "plans-1@example.org");
  EXPECT_EQ(answer->References, (std::vector<std::string>{"root@example.org", "plans-1@example.org"}));
  EXPECT_EQ(answer->Subject, "Re: Plans for Friday");
  ASSERT_EQ(answer->From.size(), 1u);
  EXPECT_EQ(answer->From[0], (model::Address{"Me Myself", "me@example.com"}));
}

// The attachments of a forward are read when it is built: from the stored
// raw copy, or from the server when the store has none, and reach the new
// message byte for byte.
TEST(DovecotCompose, AForwardCarriesTheOriginalAttachmentBytes) {
  PrivateDirs dirs;
  MailWorld world;
  const std::string data = Bytes(70'000, 1);
  // CRLF endings, a non-ASCII character and a line of over 200 characters are the things a text
  // part could lose through line-ending conversion, charset handling or line folding.
  const std::string text = "plain text\r\nwith \xC3\xA9 and a long line " + std::string(200, 'x') + "\r\n";
  // Both passes share one world, so the second delivers another message to the same INBOX under
  // its own UID.
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "raw copy cached" : "parts from the server");
    mime::BuildInput in;
    in.From = {"", "alice@example.org"};
    in.To = {{"", "me@example.com"}};
    in.Subject = "Files";
    in.Text = "see attached";
    in.Attachments = {{"data.bin", "application/octet-stream", mime::OpenBytes(data)},
                      {"notes.txt", "text/plain", mime::OpenBytes(text)}};
    const model::MessageRef ref = world.Deliver("INBOX", Built(in), cached);
    auto composer = Composer::New(world.MakeDeps());
    // The counter runs on across passes, so only the difference from here is checked.
    const int fetches_before = world.server_fetches;

    auto fwd = composer->Prepare(Context(), "forward", ref);
    ASSERT_TRUE(fwd) << fwd.error().Message();
    ASSERT_EQ(fwd->Attachments.size(), 2u);
    EXPECT_EQ(fwd->Attachments[0].Filename, "data.bin");
    // A forwarded attachment refers to a part of the stored message; a reopened draft's has no
    // Source and points to a file instead.
    EXPECT_TRUE(fwd->Attachments[0].Source);
    fwd->To = {{"", "friend@example.net"}};
    ASSERT_TRUE(composer->Validate(&*fwd, true));

    const std::string out = Built(composer->buildInput(Context(), *fwd, "", false));
    auto parsed = mime::Parse(out);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->InReplyTo.empty());
    ASSERT_EQ(parsed->Attachments.size(), 2u);
    // Part paths are taken from the parsed result, so the test does not depend on how the builder
    // nests its parts.
    auto a = mime::PartByPath(out, parsed->Attachments[0].Part);
    auto b = mime::PartByPath(out, parsed->Attachments[1].Part);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(parsed->Attachments[0].Filename, "data.bin");
    // Compared as a bool so that a mismatch does not print 70,000 bytes of binary.
    EXPECT_TRUE(a->Data == data) << "attachment bytes differ";
    EXPECT_EQ(b->Data, text);
    // Two attachments without a raw copy cost exactly two fetches, so preparing, validating and
    // building together read each part once.
    EXPECT_EQ(world.server_fetches - fetches_before, cached ? 0 : 2);
  }
}

TEST(DovecotCompose, AReopenedDraftGivesBackWhatWasWritten) {
  PrivateDirs dirs;
  MailWorld world;
  const std::string data = Bytes(30'000, 2);
  mime::BuildInput in;
  in.From = {"Me Myself", "me@example.com"};
  in.To = {{"Bob", "bob@example.org"}};
  in.Cc = {{"Carol", "carol@example.org"}};
  in.Bcc = {{"Dave", "dave@example.org"}};
  // Writes the Bcc list into the message headers; the stored draft is the only place the
  // recipients can be read back from.
  in.IncludeBcc = true;
  in.Subject = "Re: Budget";
  in.Text = "Half-written reply.\n\n> quoted line\n";
  in.InReplyTo = "budget-7@example.org";
  in.References = {"budget-1@example.org", "budget-7@example.org"};
  in.Attachments = {{"sheet.ods", "application/vnd.oasis.opendocument.spreadsheet", mime::OpenBytes(data)}};
  const std::string draft_bytes = Built(in);
  // Stored without the raw copy, so the attachment has to come from the server when the draft is
  // prepared.
  const model::MessageRef ref = world.Deliver("Drafts", draft_bytes, false);
  auto composer = Composer::New(world.MakeDeps());

  auto draft = composer->Prepare(Context(), "draft", ref);
  ASSERT_TRUE(draft) << draft.error().Message();
  EXPECT_EQ(draft->DraftRef, ref);
  EXPECT_EQ(draft->To, in.To);
  EXPECT_EQ(draft->Cc, in.Cc);
  EXPECT_EQ(draft->Bcc, in.Bcc);
  EXPECT_EQ(draft->Subject, "Re: Budget");
  // The text returns with CRLF line endings but otherwise as written: the existing "> quoted line"
  // is not quoted again, just as the subject gains no second "Re: ".
  EXPECT_EQ(draft->Text, mime::crlf(in.Text));
  EXPECT_EQ(draft->InReplyToID, "budget-7@example.org");
  EXPECT_EQ(draft->References, in.References);
  ASSERT_EQ(draft->Attachments.size(), 1u);
  const auto& att = draft->Attachments[0];
  EXPECT_FALSE(att.Source);
  EXPECT_EQ(att.Filename, "sheet.ods");
  EXPECT_EQ(att.ContentType, "application/vnd.oasis.opendocument.spreadsheet");
  EXPECT_EQ(att.Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(testutil::ReadFile(att.Path) == data) << "copied bytes differ";
  // The copy holds mail content, so only its owner may read or write it.
  EXPECT_EQ(testutil::Mode(att.Path), 0600u);
  EXPECT_TRUE(att.Path.starts_with(dirs.tmp() + "/orvesta-draft-")) << att.Path;
  // One attachment, one fetch, already made by Prepare.
  EXPECT_EQ(world.server_fetches, 1);

  // Saved again, it builds the same draft (Bcc kept) from the copy.
  ASSERT_TRUE(composer->Validate(&*draft, false));
  auto again = mime::Parse(Built(composer->buildInput(Context(), *draft, "", true)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bcc, in.Bcc);
  EXPECT_EQ(again->InReplyTo, "budget-7@example.org");
  ASSERT_EQ(again->Attachments.size(), 1u);
  EXPECT_EQ(again->Attachments[0].Filename, "sheet.ods");
}

}  // namespace
}  // namespace orvesta::compose
