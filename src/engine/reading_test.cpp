// The engine's reading operations against the Dovecot test server: pages,
// older mail, the viewed folder, opening messages with their part URLs,
// parts and raw sources from the cache and from the server.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "engine/engine.h"
#include "engine/engine_rig.h"
#include "engine/reading_internal.h"
#include "gtest/gtest.h"
#include "model/errors.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;


// The query parameters of a part URL, form-decoded.
std::map<std::string, std::string> Query(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

constexpr char kAttachmentText[] = "attachment bytes\n";

// A message with an HTML body that loads a remote image and an inline
// one by content id, and a text attachment whose name has a space.
std::string RichEml(EngineRig& rig, int n) {
  std::string path = rig.dir.file("rich" + std::to_string(n) + ".eml");
  std::ofstream(path) << "From: Ann <ann@example.test>\r\n"
                         "To: x@example.test\r\n"
                         "Subject: Rich message "
                      << n
                      << "\r\n"
                         "Date: Mon, 02 Mar 2026 10:00:00 +0000\r\n"
                         "Message-ID: <rich-"
                      << n
                      << "@example.test>\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                         "--outer\r\n"
                         "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
                         "--rel\r\n"
                         "Content-Type: text/html; charset=utf-8\r\n\r\n"
                         "<html><body><p>Hello <b>there</b></p>"
                         "<img src=\"http://tracker.example/pixel.png\"><img src=\"cid:logo@x\">"
                         "<script>alert(1)</script></body></html>\r\n"
                         "--rel\r\n"
                         "Content-Type: image/png\r\n"
                         "Content-ID: <logo@x>\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n"
                         "iVBORw0KGgo=\r\n"
                         "--rel--\r\n"
                         "--outer\r\n"
                         "Content-Type: text/plain; name=\"notes 1.txt\"\r\n"
                         "Content-Disposition: attachment; filename=\"notes 1.txt\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n"
                         "YXR0YWNobWVudCBieXRlcwo=\r\n"
                         "--outer--\r\n";
  return path;
}

TEST(EngineReading, OpenSanitisesAndItsPartURLsFetchTheParts) {
  EngineRig rig;
  auto login = fx::NewUser("read");
  fx::Mailctl({"append", login.user, "INBOX", RichEml(rig, 1)});
  fx::Mailctl({"append", login.user, "INBOX", RichEml(rig, 2)});
  auto acct = rig.addAccount(login);
  auto inbox = rig.startAndWaitInbox(acct.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  const model::MessageRef one{acct.ID, inbox->ID, 1}, two{acct.ID, inbox->ID, 2};

  auto d = e.Open(Context(), one, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Key, one.Key());
  EXPECT_EQ(d->Subject, "Rich message 1");
  EXPECT_TRUE(d->BodyCached);
  EXPECT_TRUE(d->HasBlockedRemote);
  EXPECT_FALSE(d->RemoteAllowed);
  EXPECT_NE(d->HTML.find("there"), std::string::npos) << d->HTML;
  EXPECT_EQ(d->HTML.find("src=\"http://tracker.example"), std::string::npos) << d->HTML;
  EXPECT_EQ(d->HTML.find("<script"), std::string::npos) << d->HTML;
  EXPECT_NE(d->HTML.find("data:image/png"), std::string::npos) << d->HTML;

  // Every part carries its URL; the URL's parameters, handed to Part, give
  // the part's bytes.
  const model::Attachment* file = nullptr;
  const model::Attachment* logo = nullptr;
  for (const auto& a : d->Attachments) {
    EXPECT_EQ(a.URL, partURL(acct.ID, inbox->ID, 1, a.Part));
    if (a.Filename == "notes 1.txt") file = &a;
    if (a.ContentID == "logo@x") logo = &a;
  }
  ASSERT_TRUE(file && logo);
  EXPECT_FALSE(file->Inline);
  EXPECT_TRUE(logo->Inline);
  EXPECT_EQ(file->URL, "/api/mail/part?account=" + acct.ID + "&folder=" + std::to_string(inbox->ID) + "&part=" +
                           file->Part + "&uid=1");
  auto q = Query(file->URL);
  model::PartRef pref;
  pref.AccountID = q["account"];
  pref.FolderID = std::stoll(q["folder"]);
  pref.UID = static_cast<uint32_t>(std::stoul(q["uid"]));
  pref.Part = q["part"];
  auto part = e.Part(Context(), pref);
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->Data, kAttachmentText);
  EXPECT_EQ(part->Filename, "notes 1.txt");

  // The same part of the message never opened comes from the server.
  model::PartRef other = pref;
  other.UID = 2;
  auto fetched = e.Part(Context(), other);
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->Data, kAttachmentText);

  // Part's edge cases: an empty path fails before anything is read, an
  // unknown one is not found, a folder of another account is refused.
  for (const std::string& path : {std::string(), std::string("  ")}) {
    model::PartRef empty = pref;
    empty.Part = path;
    empty.AccountID = "no-such-account";
    auto r = e.Part(Context(), empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(Code(r.error()), "invalidInput");
    EXPECT_EQ(Msg(r.error()), "part is required");
    EXPECT_EQ(model::AsMailError(r.error())->Field, "part");
  }
  model::PartRef missing = pref;
  missing.Part = "9";
  auto nf = e.Part(Context(), missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(Code(nf.error()), "notFound");
  EXPECT_EQ(model::AsMailError(nf.error())->AccountID, acct.ID);
  model::PartRef foreign = pref;
  foreign.AccountID = rig.addAccount(fx::NewUser("read"), false).ID;
  auto fr = e.Part(Context(), foreign);
  ASSERT_FALSE(fr);
  EXPECT_EQ(Msg(fr.error()), "the folder does not belong to this account");

  // With remote content allowed nothing is blocked.
  auto allowed = e.Open(Context(), one, true);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->RemoteAllowed);
  EXPECT_FALSE(allowed->HasBlockedRemote);

  // A reference naming another account reaches nothing.
  auto wrong = e.Open(Context(), model::MessageRef{foreign.AccountID, inbox->ID, 1}, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Msg(wrong.error()), "message not found");

  // The account disabled: what is cached still opens, what is not fails
  // "offline"; a message that does not exist is not found.
  acct.Enabled = false;
  ASSERT_TRUE(rig.config->Upsert(acct));
  auto cached = e.Open(Context(), one, false);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_EQ(cached->Attachments.size(), d->Attachments.size());
  EXPECT_TRUE(e.Part(Context(), pref));
  auto raw = e.RawSource(Context(), one);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_NE(raw->find("Subject: Rich message 1"), std::string::npos);
  for (const Error& r : {ErrOf(e.Open(Context(), two, false)), ErrOf(e.RawSource(Context(), two)),
                         ErrOf(e.Part(Context(), other))}) {
    ASSERT_TRUE(r);
    EXPECT_EQ(Code(r), "offline");
    EXPECT_EQ(Msg(r), "the account is disabled");
  }
  auto gone = e.RawSource(Context(), model::MessageRef{acct.ID, inbox->ID, 99});
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), "notFound");

  // Enabled again, the message never opened has its raw source fetched.
  acct.Enabled = true;
  ASSERT_TRUE(rig.config->Upsert(acct));
  auto raw2 = e.RawSource(Context(), two);
  ASSERT_TRUE(raw2) << raw2.error().Message();
  EXPECT_NE(raw2->find("Subject: Rich message 2"), std::string::npos);
}

TEST(EngineReading, PagesOlderMailAndTheViewedFolder) {
  EngineRig rig;
  auto la = fx::NewUser("read"), lb = fx::NewUser("read");
  fx::Mailctl({"seed", la.user, "-n", "150"});
  fx::Mailctl({"seed", lb.user, "-n", "10"});
  auto a = rig.addAccount(la);
  a.InitialWindow = 120;
  ASSERT_TRUE(rig.config->Upsert(a));
  auto b = rig.addAccount(lb);
  b.InitialWindow = 4;
  ASSERT_TRUE(rig.config->Upsert(b));
  auto ia = rig.startAndWaitInbox(a.ID);
  auto ib = rig.startAndWaitInbox(b.ID);
  ASSERT_TRUE(ia && ib);
  auto& e = rig.engine();

  model::ListRequest req;
  req.AccountID = a.ID;
  req.FolderID = ia->ID;
  req.Limit = 100;
  auto page = e.List(Context(), req);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 100u);
  EXPECT_FALSE(page->NextCursor.empty());
  EXPECT_EQ(page->Items.front().Subject, "Seed message 150");
  for (size_t i = 1; i < page->Items.size(); ++i) {
    EXPECT_GE(page->Items[i - 1].Date, page->Items[i].Date);
    EXPECT_GT(page->Items[i - 1].UID, page->Items[i].UID);
  }

  auto folders = e.Folders(Context(), a.ID);
  ASSERT_TRUE(folders);
  EXPECT_TRUE(std::any_of(folders->begin(), folders->end(), [](const model::Folder& f) { return f.Name == "INBOX"; }));
  for (const Error& err :
       {ErrOf(e.Folders(Context(), "nobody")), ErrOf(e.List(Context(), model::ListRequest{.AccountID = "nobody"}))}) {
    EXPECT_EQ(Code(err), "notFound");
    EXPECT_EQ(Msg(err), "unknown account");
  }

  // Older mail of one folder (the count 0 means up to 100), then of every
  // inbox together.
  auto older = e.LoadOlder(Context(), a.ID, ia->ID, 0);
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_EQ(*older, 30);
  // An enabled account without a session: its cached inbox fails, which
  // hides neither the others' counts nor, when nothing was added, itself.
  ASSERT_TRUE(rig.config->Upsert(Account("ghost")));
  ASSERT_TRUE(rig.store->UpsertFolders(Context(), "ghost", {{"INBOX", "/", model::RoleInbox, true, ""}}));
  auto all = e.LoadOlder(Context(), "", 0, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, 6);  // a has nothing older left, b had 6
  auto none = e.LoadOlder(Context(), "", 0, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(Msg(none.error()), "the account is not connected");
  EXPECT_EQ(model::AsMailError(none.error())->AccountID, "ghost");
  auto foreign = e.LoadOlder(Context(), a.ID, ib->ID, 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Msg(foreign.error()), "the folder does not belong to this account");

  auto unified = e.List(Context(), model::ListRequest{.Limit = 500});
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->Items.size(), 160u);

  // The viewed folder: the unified view marks every session -1; one
  // account's folder is viewed there and nothing elsewhere.
  auto sa = e.session(a.ID), sb = e.session(b.ID);
  ASSERT_TRUE(sa && sb);
  e.SetViewedFolder("", 0);
  EXPECT_EQ(sa->viewed(), -1);
  EXPECT_EQ(sb->viewed(), -1);
  e.SetViewedFolder(a.ID, ia->ID);
  EXPECT_EQ(sa->viewed(), ia->ID);
  EXPECT_EQ(sb->viewed(), 0);
  e.SetViewedFolder(a.ID, 0);
  EXPECT_EQ(sa->viewed(), 0);
  EXPECT_EQ(sb->viewed(), 0);

  EXPECT_TRUE(e.RefreshFolders(a.ID));
  EXPECT_TRUE(e.SyncFolder(a.ID, ia->ID));
  auto cross = e.SyncFolder(a.ID, ib->ID);
  ASSERT_FALSE(cross);
  EXPECT_EQ(Msg(cross.error()), "the folder does not belong to this account");
  EXPECT_EQ(Code(ErrOf(e.RefreshFolders("nobody"))), "notFound");
}

TEST(EngineReading, DetailTakesTheBodysFieldsBeforeTheRows) {
  store::SummaryRow row;
  row.AccountID = "stale";
  row.Subject = "Hi";
  row.Cc = {{"Row", "row@example.test"}};
  row.ReplyTo = {{"", "reply@example.test"}};
  row.InReplyTo = "<row@x>";
  row.References = {"<r1@x>"};
  row.Attachments = {{.Part = "2", .Filename = "a.pdf", .ContentType = "application/pdf", .ContentID = "c1"},
                     {.Part = "3 x/y", .Filename = "b", .ContentType = "text/plain"}};
  store::Body body;
  body.Text = "text";
  body.Cc = {{"Body", "body@example.test"}};
  body.References = {"<b1@x>", "<b2@x>"};
  body.Inline["c1"] = model::InlinePart{"application/pdf", "x"};

  const model::MessageRef ref{"a 1", 7, 42};
  auto d = detailOf(ref, row, body, false);
  EXPECT_EQ(d.AccountID, "a 1");
  EXPECT_EQ(d.Key, ref.Key());
  EXPECT_EQ(d.Subject, "Hi");
  EXPECT_TRUE(d.BodyCached);
  EXPECT_EQ(d.HTML, "");
  EXPECT_FALSE(d.HasBlockedRemote);
  EXPECT_TRUE(d.To.empty());
  EXPECT_EQ(d.Cc, body.Cc);
  EXPECT_EQ(d.ReplyTo, row.ReplyTo);
  EXPECT_TRUE(d.Bcc.empty());
  EXPECT_EQ(d.InReplyTo, "<row@x>");
  EXPECT_EQ(d.References, body.References);
  EXPECT_EQ(d.Text, "text");
  ASSERT_EQ(d.Attachments.size(), 2u);
  EXPECT_TRUE(d.Attachments[0].Inline);
  EXPECT_EQ(d.Attachments[0].URL, "/api/mail/part?account=a+1&folder=7&part=2&uid=42");
  EXPECT_FALSE(d.Attachments[1].Inline);
  EXPECT_EQ(d.Attachments[1].URL, "/api/mail/part?account=a+1&folder=7&part=3+x%2Fy&uid=42");

  // The body's own part list wins when it has one.
  body.Attachments = std::vector<model::PartInfo>{{.Part = "1.2", .Filename = "only"}};
  d = detailOf(ref, row, body, true);
  ASSERT_EQ(d.Attachments.size(), 1u);
  EXPECT_EQ(d.Attachments[0].Filename, "only");
  EXPECT_TRUE(d.RemoteAllowed);
}

}  // namespace
}  // namespace orvesta::engine

namespace orvesta::engine {
namespace {

// Answers at once with what it knows and reports the final logo through
// the callback, as a background lookup would.
class OneLogo final : public LogoResolver {
 public:
  void Close() override {}
  model::SenderLogo Resolve(const Context&, std::string_view sender, Callback cb) override {
    std::string domain(sender.substr(sender.find('@') + 1));
    cb(model::SenderLogo{domain, "data:image/png;base64,AA==", "bimi"});
    return model::SenderLogo{domain, "", ""};
  }
};

TEST(EngineReading, SenderLogoAnswersNowAndEmitsTheFinalLogo) {
  testing::EngineRig rig;
  rig.opts.Logos = std::make_shared<OneLogo>();
  auto now = rig.engine().SenderLogo(Context(), "ann@example.test");
  EXPECT_EQ(now, (model::SenderLogo{"example.test", "", ""}));
  auto ev = rig.events->Named("mail:sender-logo");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<model::SenderLogo>(ev[0].payload),
            (model::SenderLogo{"example.test", "data:image/png;base64,AA==", "bimi"}));
}

}  // namespace
}  // namespace orvesta::engine

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

// Subjects and names as real mail has them: encoded words in several
// charsets, adjacent words (one character split across two), plain text,
// and a malformed word that must stay as it is.
struct EncodedCase {
  const char* subject;
  const char* from;
  const char* to;
  const char* wantSubject;
  const char* wantFrom;
  const char* wantTo;
};
constexpr EncodedCase kEncoded[] = {
    {"=?UTF-8?B?w6lsw6h2ZQ==?=", "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.test>",
     "=?UTF-8?Q?Z=C3=B6e?= <z@example.test>", "\xC3\xA9l\xC3\xA8ve", "J\xC3\xBCrgen M\xC3\xBCller", "Z\xC3\xB6" "e"},
    {"=?ISO-8859-1?Q?caf=E9_cr=E8me?=", "=?KOI8-R?B?8NLJ18XU?= <k@example.test>", "Plain <p@example.test>",
     "caf\xC3\xA9 cr\xC3\xA8me", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "Plain"},
    {"=?UTF-8?Q?Hello_?= =?UTF-8?Q?World?=", "=?ISO-8859-7?B?2ezd4+E=?= <g@example.test>", "x@example.test",
     "Hello World", "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", ""},
    {"=?UTF-8?B?5pc=?= =?UTF-8?B?peacrA==?= split", "Plain Name <p@example.test>", "x@example.test",
     "\xE6\x97\xA5\xE6\x9C\xAC split", "Plain Name", ""},
    {"=?UTF-8?B?###?= stays", "=?UTF-8?X?bad?= <m@example.test>", "x@example.test", "=?UTF-8?B?###?= stays",
     "=?UTF-8?X?bad?=", ""},
};

std::string EncodedEml(testing::EngineRig& rig, size_t n) {
  const auto& c = kEncoded[n];
  std::string path = rig.dir.file("encoded" + std::to_string(n) + ".eml");
  std::ofstream(path) << "From: " << c.from << "\r\nTo: " << c.to << "\r\nSubject: " << c.subject
                      << "\r\nDate: Mon, 02 Mar 2026 10:0" << n << ":00 +0000\r\nMessage-ID: <enc-" << n
                      << "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  return path;
}

// The inbox page of the account, by Message-ID.
std::map<std::string, model::MessageSummary> InboxByID(Engine& e, const std::string& accountID, int64_t folderID) {
  std::map<std::string, model::MessageSummary> out;
  auto page = e.List(Context(), model::ListRequest{.AccountID = accountID, .FolderID = folderID});
  EXPECT_TRUE(page) << page.error().Message();
  if (page) {
    for (auto& m : page->Items) out[m.MessageID] = m;
  }
  return out;
}

void ExpectDecoded(const std::map<std::string, model::MessageSummary>& got) {
  ASSERT_EQ(got.size(), std::size(kEncoded));
  for (size_t n = 0; n < std::size(kEncoded); ++n) {
    const auto& c = kEncoded[n];
    SCOPED_TRACE(c.subject);
    auto it = got.find("enc-" + std::to_string(n) + "@example.test");
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.Subject, c.wantSubject);
    EXPECT_EQ(it->second.From.Name, c.wantFrom);
    ASSERT_EQ(it->second.To.size(), 1u);
    EXPECT_EQ(it->second.To[0].Name, c.wantTo);
  }
}

TEST(EngineReading, EncodedSubjectsAndNamesListDecodedAlsoWhenCachedRaw) {
  testing::EngineRig rig;
  auto older = fx::NewUser("enc");
  for (size_t n = 0; n < std::size(kEncoded); ++n) fx::Mailctl({"append", older.user, "INBOX", EncodedEml(rig, n)});

  // An earlier version mirrored the mailbox without decoding: the rows
  // hold the encoded words as sent.
  rig.opts.Dial.client.decode_words = [](std::string_view t) { return std::string(t); };
  auto a = rig.addAccount(older);
  auto ia = rig.startAndWaitInbox(a.ID);
  ASSERT_TRUE(ia);
  ASSERT_TRUE(Eventually([&] { return InboxByID(rig.engine(), a.ID, ia->ID).size() == std::size(kEncoded); }, 30s));
  EXPECT_EQ(InboxByID(rig.engine(), a.ID, ia->ID)["enc-0@example.test"].Subject, kEncoded[0].subject);
  rig.eng->Stop();
  rig.eng.reset();
  {
    // Such a file was never repaired.
    auto c = store::Conn::Open(rig.dir.file("cache.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript("DELETE FROM meta WHERE key = 'header_words_decoded'"));
  }

  // Today's engine: the stored rows read decoded from its start, and a
  // mailbox mirrored now is decoded as it arrives.
  rig.opts.Dial.client.decode_words = nullptr;
  auto fresh = fx::NewUser("enc");
  for (size_t n = 0; n < std::size(kEncoded); ++n) fx::Mailctl({"append", fresh.user, "INBOX", EncodedEml(rig, n)});
  auto b = rig.addAccount(fresh);
  ASSERT_TRUE(rig.engine().Start(Context()));
  ExpectDecoded(InboxByID(rig.engine(), a.ID, ia->ID));
  int repaired = 0;
  for (const auto& r : rig.log->Records()) {
    if (r.msg == "engine: stored subjects and names decoded") repaired = std::stoi(r.Attr("messages"));
  }
  EXPECT_EQ(repaired, 4);  // the malformed word stays as it was

  std::optional<store::FolderRow> ib;
  ASSERT_TRUE(Eventually([&] {
    auto r = rig.store->FolderByRole(Context(), b.ID, "inbox");
    if (r && *r) ib = **r;
    return ib && InboxByID(rig.engine(), b.ID, ib->ID).size() == std::size(kEncoded);
  }, 30s));
  ExpectDecoded(InboxByID(rig.engine(), b.ID, ib->ID));

  // The repair runs once per file: a second start changes nothing.
  auto again = rig.store->DecodeStoredWords(Context(), [](std::string_view) { return std::string("changed"); });
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace orvesta::engine

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;

// Rounds of the arrival test (three: each read order once);
// ORVESTA_ARRIVAL_ROUNDS asks for more.
int ArrivalRounds() {
  const char* v = std::getenv("ORVESTA_ARRIVAL_ROUNDS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// Mail delivered by another client while the fetch connection keeps its
// selection: as soon as IDLE has brought it into the list it opens, its
// part loads and a server search finds it, also by a flag another client
// has just set.
TEST(EngineReading, JustArrivedMailOpensAndIsFoundAtOnce) {
  EngineRig rig;
  auto login = fx::NewUser("arrive");
  auto eml = [&](int n) {
    std::string path = rig.dir.file("arrive" + std::to_string(n) + ".eml");
    std::ofstream(path) << "From: Ann <ann@example.test>\r\nTo: x@example.test\r\nSubject: Arrival token" << n
                        << "x\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\nMessage-ID: <arrive-" << n
                        << "@example.test>\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                           "Content-Type: text/plain\r\n\r\nbody "
                        << n
                        << "\r\n--b\r\nContent-Type: text/plain; name=a.txt\r\n"
                           "Content-Disposition: attachment; filename=a.txt\r\n\r\npart "
                        << n << "\r\n--b--\r\n";
    return path;
  };
  fx::Mailctl({"append", login.user, "INBOX", eml(1)});
  auto acct = rig.addAccount(login);
  auto inbox = rig.startAndWaitInbox(acct.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  // The fetch connection selects the inbox and keeps it selected.
  ASSERT_TRUE(e.Open(Context(), model::MessageRef{acct.ID, inbox->ID, 1}, false));

  const int rounds = ArrivalRounds();
  for (int n = 2; n < 2 + rounds; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    fx::Mailctl({"append", login.user, "INBOX", eml(n)});
    const uint32_t uid = static_cast<uint32_t>(n);
    const model::MessageRef ref{acct.ID, inbox->ID, uid};
    ASSERT_TRUE(Eventually([&] { return bool(rig.store->Summary(Context(), ref)); }, 30s));

    // Each read in turn is the first command on the kept selection: the
    // part (the body is not cached yet, so it comes from the server), the
    // message, and a server search by its subject.
    auto readPart = [&] {
      model::PartRef pref;
      pref.AccountID = acct.ID;
      pref.FolderID = inbox->ID;
      pref.UID = uid;
      pref.Part = "2";
      auto part = e.Part(Context(), pref);
      ASSERT_TRUE(part) << part.error().Message();
      EXPECT_EQ(part->Data, "part " + std::to_string(n));
    };
    auto open = [&] {
      auto d = e.Open(Context(), ref, false);
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->Text, "body " + std::to_string(n));
    };
    auto search = [&] {
      model::SearchRequest req;
      req.AccountID = acct.ID;
      req.FolderID = inbox->ID;
      req.Subject = "token" + std::to_string(n) + "x";
      auto found = e.Search(Context(), req);
      ASSERT_TRUE(found) << found.error().Message();
      ASSERT_EQ(found->Items.size(), 1u);
      EXPECT_EQ(found->Items[0].UID, uid);
    };
    const std::function<void()> orders[][3] = {
        {readPart, open, search}, {open, readPart, search}, {search, readPart, open}};
    for (const auto& read : orders[(n - 2) % 3]) {
      read();
      if (HasFatalFailure()) return;
    }

    // A flag set by another client just now is seen by the next search.
    fx::Mailctl({"flags", "add", login.user, "INBOX", std::to_string(n), "\\Flagged"});
    model::SearchRequest flagged;
    flagged.AccountID = acct.ID;
    flagged.FolderID = inbox->ID;
    flagged.FlaggedOnly = true;
    auto marked = e.Search(Context(), flagged);
    ASSERT_TRUE(marked) << marked.error().Message();
    EXPECT_EQ(marked->MatchCount, n - 1);
    EXPECT_TRUE(std::any_of(marked->Items.begin(), marked->Items.end(),
                            [&](const model::MessageSummary& m) { return m.UID == uid; }));
  }
}

}  // namespace
}  // namespace orvesta::engine
