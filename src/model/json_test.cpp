/*
 * Pins the JSON form of the shared records byte for byte and checks what a lenient read keeps from
 * damaged or odd input. Shared text fragments are joined into the expected texts of a table with
 * an empty and a full value per record type. EncodeEmpty and Reencode hide the record type behind
 * plain function pointers, so one loop can drive many types through ToJSON and FromJSON. Other
 * tests cover left-out keys, base64, number bounds, top-level lists, deep nesting and broken
 * UTF-8. As texts are compared whole, renaming, moving or adding a key in an encoder means editing
 * the expected text here too.
 */
#include "model/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace orvesta::model {
namespace {

// Gives a request with both references present and two attachments that complement each other: the
// first has a path and no source, the second a source and an empty path. The round-trip test
// compares it with a fixed text, and the invalid UTF-8 test changes only its subject, so an edit
// here has to be matched in that text.
ComposeRequest FullRequest() {
  ComposeRequest r;
  r.RequestID = "req-1";
  r.AccountID = "acc";
  r.Mode = ComposeReplyAll;
  // The uid is the largest unsigned 32-bit value; a path through a signed 32-bit integer would
  // turn it into -1 and show up in the text.
  r.InReplyTo = MessageRef{"acc", 4, 4294967295u};
  r.DraftRef = MessageRef{"acc", 9, 17};
  r.From = {"Ann", "ann@example.com"};
  r.To = {{"", "bob@example.com"}, {"Cy", "cy@example.com"}};
  r.Cc = {{"Di", "di@example.com"}};
  r.Bcc = {{"", "eve@example.com"}};
  r.Subject = "Re: plans";
  r.Text = "line 1\nline 2";
  r.HTML = "<p>line 1</p>";
  // Both attachments are filled by position (filename, content type, size, path, source), so
  // reordering the fields of the record would change what these values mean.
  ComposeAttachment file{"a.pdf", "application/pdf", 1234, "/tmp/a.pdf", std::nullopt};
  ComposeAttachment part{"b.png", "image/png", 99, "", PartRef{{"acc", 4, 7}, "2.1"}};
  r.Attachments = {file, part};
  r.InReplyToID = "<m1@example.com>";
  r.References = {"<m0@example.com>", "<m1@example.com>"};
  return r;
}

TEST(JSON, ComposeRequestRoundTrip) {
  const ComposeRequest in = FullRequest();
  const std::string text = ToJSON(in);
  // Comparing text rather than parsed values also fixes the key order. The first attachment has no
  // "source" key and the second no "path" key, which shows that each is left out separately.
  EXPECT_EQ(text,
            R"({"requestId":"req-1","accountId":"acc","mode":"replyAll",)"
            R"("inReplyTo":{"accountId":"acc","folderId":4,"uid":4294967295},)"
            R"("draftRef":{"accountId":"acc","folderId":9,"uid":17},)"
            R"("from":{"name":"Ann","address":"ann@example.com"},)"
            R"("to":[{"name":"","address":"bob@example.com"},{"name":"Cy","address":"cy@example.com"}],)"
            R"("cc":[{"name":"Di","address":"di@example.com"}],)"
            R"("bcc":[{"name":"","address":"eve@example.com"}],)"
            R"("subject":"Re: plans","text":"line 1\nline 2","html":"<p>line 1</p>",)"
            R"("attachments":[{"filename":"a.pdf","contentType":"application/pdf","size":1234,"path":"/tmp/a.pdf"},)"
            R"({"filename":"b.png","contentType":"image/png","size":99,)"
            R"("source":{"accountId":"acc","folderId":4,"uid":7,"part":"2.1"}}],)"
            R"("inReplyToId":"<m1@example.com>","references":["<m0@example.com>","<m1@example.com>"]})");
  // This form of FromJSON fails on any reported problem, so success means that the encoder's own
  // output decodes without a complaint.
  auto out = FromJSON<ComposeRequest>(text);
  ASSERT_TRUE(out) << out.error().Message();
  // Equality of the records catches a field that is lost on the way in; encoding again afterwards
  // catches one that is read but changes the text.
  EXPECT_EQ(*out, in);
  EXPECT_EQ(ToJSON(*out), text);

  // Through nlohmann's own get<T>() as well.
  EXPECT_EQ(Json::parse(text).get<ComposeRequest>(), in);
}

}  // namespace
}  // namespace orvesta::model

namespace orvesta::model {
namespace {

// Pieces of the expected texts: every field of each record with its JSON
// key, in the order the encoder writes them.
const std::string kSC0 = R"({"host":"","port":0,"security":"","username":""})";
// Fragments are joined into later ones during static initialization, which runs from top to bottom
// within a source file. A fragment therefore has to stand above those that use it, or they would
// read a string that is not yet constructed.
const std::string kFR0 = R"({"sent":"","drafts":"","trash":"","junk":"","archive":""})";
const std::string kAddr0 = R"({"name":"","address":""})";
// Has no surrounding braces, because AccountInput and Account write the same keys at their outer
// level and then add their own. Each table entry supplies the braces.
const std::string kAC0Fields =
    R"("id":"","name":"","email":"","displayName":"","aliases":[],"color":"","preset":"",)"
    R"("imap":)" + kSC0 + R"(,"smtp":)" + kSC0 +
    R"(,"auth":"","secretBackend":"","roles":)" + kFR0 +
    R"(,"skipSentAppend":false,"initialWindow":0,"pollIntervalSec":0,"enabled":false,)"
    R"("position":0,"createdAt":0)";
// The keys "error" and "errorCode" are missing on purpose: they are left out when empty, while the
// zero counters and the empty list stay.
const std::string kAS0 =
    R"({"accountId":"","state":"","lastSyncAt":0,"nextRetryAt":0,"pendingOps":0,)"
    R"("idleActive":false,"capabilities":[],"unreadInbox":0})";
// Without braces for the same reason as the account fields: MessageDetail continues this key list
// with its own keys.
const std::string kMS0Fields =
    R"("key":"","accountId":"","folderId":0,"uid":0,"messageId":"","subject":"","from":)" +
    kAddr0 +
    R"(,"to":[],"date":0,"internalDate":0,"size":0,"seen":false,"flagged":false,)"
    R"("answered":false,"forwarded":false,"draft":false,"hasAttachments":false,"snippet":"",)"
    R"("pending":false,"bodyCached":false)";

const std::string kSC = R"({"host":"imap.example.com","port":993,"security":"tls","username":"ann"})";
// Differs from kSC in host, port, security and username, so an encoder or decoder that swapped the
// imap and smtp servers would fail the comparison.
const std::string kSC2 =
    R"({"host":"smtp.example.com","port":587,"security":"starttls","username":"ann@example.com"})";
const std::string kFR =
    R"({"sent":"Sent","drafts":"Drafts","trash":"Trash","junk":"Spam","archive":"Archive"})";
const std::string kAddr = R"({"name":"Ann","address":"ann@example.com"})";
// The creation time 1700000000000 does not fit in 32 bits, so narrowing it anywhere on the round
// trip would change the text.
const std::string kACFields =
    R"("id":"a1","name":"Work","email":"ann@example.com","displayName":"Ann",)"
    R"("aliases":["a@example.com","b@example.com"],"color":"#ff0000","preset":"company",)"
    R"("imap":)" + kSC + R"(,"smtp":)" + kSC2 +
    R"(,"auth":"password","secretBackend":"keyring","roles":)" + kFR +
    R"(,"skipSentAppend":true,"initialWindow":1000,"pollIntervalSec":120,"enabled":true,)"
    R"("position":2,"createdAt":1700000000000)";
const std::string kAS =
    R"({"accountId":"a1","state":"error","error":"login failed","errorCode":"authFailed",)"
    R"("lastSyncAt":1700000000001,"nextRetryAt":1700000000002,"pendingOps":3,"idleActive":true,)"
    R"("capabilities":["IDLE","MOVE"],"unreadInbox":12})";
// The two times differ by 500 so that mixing up date and internalDate is noticed. The flags are
// true because false is also what a forgotten field would read as.
const std::string kMSFields =
    R"("key":"a1/12/4294967295","accountId":"a1","folderId":12,"uid":4294967295,)"
    R"("messageId":"<m@x>","subject":"Hi","from":)" + kAddr + R"(,"to":[)" + kAddr +
    R"(,{"name":"","address":"b@example.com"}],"date":1700000000000,)"
    R"("internalDate":1700000000500,"size":2048,"seen":true,"flagged":true,"answered":true,)"
    R"("forwarded":true,"draft":true,"hasAttachments":true,"snippet":"hello","pending":true,)"
    R"("bodyCached":true)";
const std::string kMS = "{" + kMSFields + "}";
const std::string kFC =
    R"({"uid":9,"seen":true,"flagged":true,"answered":true,"forwarded":true,"draft":true,"pending":true})";
const std::string kTS = R"({"name":"imap-auth","ok":true,"detail":"logged in","millis":120})";

// How one record type encodes: its empty value, and a value with every
// field set (every key that may be left out is present there).
struct RecordCase {
  // Shown by SCOPED_TRACE when a check fails; without it a failure inside the loop would not tell
  // which record it belongs to.
  const char* name;
  // A plain function pointer can be stored in a table of mixed record types, as the type appears
  // only in the template instance it points to.
  std::string (*encodeEmpty)();
  // Decodes `text` and encodes the result again; empty text on a problem.
  std::string (*reencode)(std::string_view text, std::string& problem);
  // Expected both from encoding a fresh value and from reading this same text back, or reading an
  // object with only unknown keys.
  std::string empty;
  std::string full;
};

// T{} value-initializes the record, so numbers and flags without a default of their own are zero
// rather than indeterminate.
template <class T>
std::string EncodeEmpty() {
  return ToJSON(T{});
}

// Decodes into a fresh value and encodes whatever was kept, even if a problem was reported; the
// lenient tests rely on seeing that partial result. `problem` is written only on failure, so a
// caller that reuses the string has to clear it between calls.
template <class T>
std::string Reencode(std::string_view text, std::string& problem) {
  T out{};
  // The two-argument form is needed here: it fills `out` even when it fails, while the
  // one-argument form returns only the error.
  auto st = FromJSON(text, out);
  if (!st) problem = st.error().Message();
  return ToJSON(out);
}

// T cannot be deduced from the arguments and has to be named at each call. It selects the matching
// pair of function pointers, so the type given there and the label in `name` are independent of
// each other.
template <class T>
RecordCase Rec(const char* name, std::string empty, std::string full) {
  return RecordCase{name, &EncodeEmpty<T>, &Reencode<T>, std::move(empty), std::move(full)};
}

std::vector<RecordCase> RecordCases() {
  // Each entry gives the empty text first, then the full one. For FolderCounts the empty text ends
  // at "syncing" and the full one adds "syncError", which shows both that the key is optional and
  // where it stands. A new optional key belongs only in the full text, a key that is written
  // regardless in both.
  return {
      Rec<MailError>("MailError", R"({"code":"","message":"","retryable":false})",
                     R"({"code":"keyring","accountId":"a1","message":"keychain unavailable",)"
                     R"("retryable":true,"field":"imapPassword"})"),
      Rec<MessageRef>("MessageRef", R"({"accountId":"","folderId":0,"uid":0})",
                      R"({"accountId":"a1","folderId":-5,"uid":4294967295})"),
      Rec<PartRef>("PartRef", R"({"accountId":"","folderId":0,"uid":0,"part":""})",
                   R"({"accountId":"a1","folderId":12,"uid":3,"part":"2.1"})"),
      Rec<ServerConfig>("ServerConfig", kSC0, kSC),
      Rec<FolderRoles>("FolderRoles", kFR0, kFR),
      Rec<AccountConfig>("AccountConfig", "{" + kAC0Fields + "}", "{" + kACFields + "}"),
      Rec<AccountInput>("AccountInput", "{" + kAC0Fields + "}",
                        "{" + kACFields + R"(,"imapPassword":"p1","smtpPassword":"p2"})"),
      Rec<AccountStatus>("AccountStatus", kAS0, kAS),
      Rec<Account>("Account", "{" + kAC0Fields + R"(,"status":)" + kAS0 + "}",
                   "{" + kACFields + R"(,"status":)" + kAS + "}"),
      Rec<PresetInfo>("PresetInfo",
                      R"({"preset":"","label":"","imap":)" + kSC0 + R"(,"smtp":)" + kSC0 +
                          R"(,"note":"","helpUrl":"","skipSentAppend":false,"usernameIsEmail":false})",
                      R"({"preset":"gmail","label":"Gmail","imap":)" + kSC + R"(,"smtp":)" + kSC2 +
                          R"(,"note":"use an app password","helpUrl":"https://example.com/help",)"
                          R"("skipSentAppend":true,"usernameIsEmail":true})"),
      Rec<SiteConfig>(
          "SiteConfig",
          R"({"companyName":"","supportEmail":"","logoDataUrl":"","domain":"","imap":)" + kSC0 +
              R"(,"smtp":)" + kSC0 +
              R"(,"usernameStyle":"","lockServers":false,"allowPublicPresets":false,)"
              R"("pollIntervalSec":0,"initialWindow":0,"blockRemoteImages":false,)"
              R"("senderLogos":false,"source":"","loadError":""})",
          R"({"companyName":"Halvane","supportEmail":"it@example.com",)"
          R"("logoDataUrl":"data:image/png;base64,iVBO","domain":"example.com","imap":)" + kSC +
              R"(,"smtp":)" + kSC2 +
              R"(,"usernameStyle":"localpart","lockServers":true,"allowPublicPresets":true,)"
              R"("pollIntervalSec":60,"initialWindow":200,"blockRemoteImages":true,)"
              R"("senderLogos":true,"source":"/etc/orvesta.yaml","loadError":"bad yaml"})"),
      Rec<Folder>("Folder",
                  R"({"id":0,"accountId":"","name":"","delimiter":"","role":"","selectable":false,)"
                  R"("total":0,"unseen":0,"cached":0,"uidValidity":0,"floorUid":0,"complete":false,)"
                  R"("lastSyncAt":0,"syncing":false,"position":0})",
                  R"({"id":12,"accountId":"a1","name":"INBOX/Sub","delimiter":"/","role":"archive",)"
                  R"("selectable":true,"total":100,"unseen":5,"cached":50,"uidValidity":4294967295,)"
                  R"("floorUid":7,"complete":true,"lastSyncAt":1700000000000,"syncing":true,)"
                  R"("syncError":"boom","position":3,"noInferiors":true})"),
      Rec<Address>("Address", kAddr0, kAddr),
      Rec<MessageSummary>("MessageSummary", "{" + kMS0Fields + "}", kMS),
      Rec<Attachment>("Attachment",
                      R"({"part":"","filename":"","contentType":"","size":0,"inline":false,"url":""})",
                      R"({"part":"2","filename":"a.pdf","contentType":"application/pdf","size":10,)"
                      R"("contentId":"<c1>","inline":true,)"
                      R"("url":"/api/mail/part?account=a1&folder=12&part=2&uid=4294967295"})"),
      Rec<MessageDetail>(
          "MessageDetail",
          "{" + kMS0Fields +
              R"(,"cc":[],"bcc":[],"replyTo":[],"inReplyTo":"","references":[],"text":"",)"
              R"("html":"","hasBlockedRemote":false,"remoteAllowed":false,"attachments":[],)"
              R"("warnings":[]})",
          "{" + kMSFields + R"(,"cc":[)" + kAddr + R"(],"bcc":[)" + kAddr + R"(],"replyTo":[)" +
              kAddr +
              R"(],"inReplyTo":"<p@x>","references":["<o@x>","<p@x>"],"text":"hello",)"
              R"("html":"<p>hello</p>","hasBlockedRemote":true,"remoteAllowed":true,)"
              R"("attachments":[{"part":"2","filename":"a.pdf","contentType":"application/pdf",)"
              R"("size":10,"inline":false,"url":"/u"}],"warnings":["bad date"],)"
              R"("listUnsubscribe":"<mailto:u@x>"})"),
      Rec<PartInfo>("PartInfo",
                    R"({"part":"","filename":"","contentType":"","disposition":"","encoding":"","size":0})",
                    R"({"part":"1.2","filename":"a.txt","contentType":"text/plain","contentId":"<c2>",)"
                    R"("disposition":"attachment","encoding":"base64","size":33})"),
      Rec<InlinePart>("InlinePart", R"({"contentType":"","data":""})",
                      R"({"contentType":"image/png","data":"AAEC/w=="})"),
      Rec<FlagChange>("FlagChange",
                      R"({"uid":0,"seen":false,"flagged":false,"answered":false,"forwarded":false,)"
                      R"("draft":false,"pending":false})",
                      kFC),
      Rec<ListRequest>("ListRequest",
                       R"({"accountId":"","folderId":0,"cursor":"","limit":0,"unreadOnly":false,)"
                       R"("flaggedOnly":false})",
                       R"({"accountId":"a1","folderId":12,"cursor":"abc","limit":25,)"
                       R"("unreadOnly":true,"flaggedOnly":true})"),
      Rec<ListPage>("ListPage", R"({"items":[],"nextCursor":"","serverHasMore":false,"total":0})",
                    R"({"items":[)" + kMS +
                        R"(],"nextCursor":"def","serverHasMore":true,"total":99})"),
      Rec<SearchRequest>("SearchRequest",
                         R"({"accountId":"","folderId":0,"text":"","from":"","subject":"","since":0,)"
                         R"("before":0,"unreadOnly":false,"flaggedOnly":false,"limit":0,)"
                         R"("allFolders":false})",
                         R"({"accountId":"a1","folderId":12,"text":"t","from":"f","subject":"s",)"
                         R"("since":1,"before":2,"unreadOnly":true,"flaggedOnly":true,"limit":10,)"
                         R"("allFolders":true})"),
      Rec<SearchResult>("SearchResult",
                        R"({"items":[],"matchCount":0,"truncated":false,"offline":false})",
                        R"({"items":[)" + kMS +
                            R"(],"matchCount":7,"truncated":true,"offline":true,"skipped":2})"),
      Rec<ComposeAttachment>("ComposeAttachment", R"({"filename":"","contentType":"","size":0})",
                             R"({"filename":"b.png","contentType":"image/png","size":99,)"
                             R"("path":"/tmp/b.png",)"
                             R"("source":{"accountId":"a1","folderId":4,"uid":7,"part":"2.1"}})"),
      Rec<ComposeRequest>(
          "ComposeRequest",
          R"({"requestId":"","accountId":"","mode":"","from":)" + kAddr0 +
              R"(,"to":[],"cc":[],"bcc":[],"subject":"","text":"","html":"","attachments":[],)"
              R"("inReplyToId":"","references":[]})",
          R"({"requestId":"r1","accountId":"a1","mode":"forward",)"
          R"("inReplyTo":{"accountId":"a1","folderId":3,"uid":5},)"
          R"("draftRef":{"accountId":"a1","folderId":0,"uid":0},"from":)" + kAddr +
              R"(,"to":[)" + kAddr + R"(],"cc":[],"bcc":[],"subject":"Fwd: x","text":"t",)"
              R"("html":"","attachments":[{"filename":"f","contentType":"","size":0}],)"
              R"("inReplyToId":"<m@x>","references":["<m@x>"]})"),
      Rec<SendHandle>("SendHandle", R"({"sendId":"","messageId":""})",
                      R"({"sendId":"s1","messageId":"<m@x>"})"),
      Rec<FoldersChanged>("FoldersChanged", R"({"accountId":""})", R"({"accountId":"a1"})"),
      Rec<FolderCounts>("FolderCounts",
                        R"({"accountId":"","folderId":0,"total":0,"unseen":0,"cached":0,)"
                        R"("complete":false,"syncing":false})",
                        R"({"accountId":"a1","folderId":12,"total":10,"unseen":2,"cached":8,)"
                        R"("complete":true,"syncing":true,"syncError":"boom"})"),
      Rec<MessagesUpserted>(
          "MessagesUpserted",
          R"({"accountId":"","folderId":0,"role":"","reason":"","messages":[]})",
          R"({"accountId":"a1","folderId":12,"role":"inbox","reason":"new","messages":[)" + kMS +
              "]}"),
      Rec<MessagesRemoved>("MessagesRemoved",
                           R"({"accountId":"","folderId":0,"uids":[],"all":false})",
                           R"({"accountId":"a1","folderId":12,"uids":[1,4294967295],"all":true})"),
      Rec<FlagsChanged>("FlagsChanged", R"({"accountId":"","folderId":0,"changes":[]})",
                        R"({"accountId":"a1","folderId":12,"changes":[)" + kFC + "]}"),
      Rec<NewMail>("NewMail", R"({"accountId":"","folderId":0,"count":0,"preview":[]})",
                   R"({"accountId":"a1","folderId":12,"count":4,"preview":[)" + kMS + "]}"),
      Rec<SyncProgress>("SyncProgress",
                        R"({"accountId":"","folderId":0,"phase":"","done":0,"total":0})",
                        R"({"accountId":"a1","folderId":12,"phase":"error","done":3,"total":9,)"
                        R"("error":"boom"})"),
      Rec<OpsProgress>("OpsProgress", R"({"accountId":"","pending":0})",
                       R"({"accountId":"a1","pending":2,"action":"emptyTrash"})"),
      Rec<ActionFailed>("ActionFailed",
                        R"({"opId":0,"accountId":"","kind":"","refs":[],"message":"","code":""})",
                        R"({"opId":77,"accountId":"a1","kind":"move",)"
                        R"("refs":[{"accountId":"a1","folderId":12,"uid":3}],)"
                        R"("message":"no such folder","code":"noFolder"})"),
      Rec<SendProgress>("SendProgress",
                        R"({"sendId":"","requestId":"","accountId":"","phase":"","message":""})",
                        R"({"sendId":"s1","requestId":"r1","accountId":"a1","phase":"failed",)"
                        R"("message":"rejected","code":"serverRejected"})"),
      Rec<ComposeState>("ComposeState", R"({"requestId":"","state":""})",
                        R"({"requestId":"r1","state":"failed","sendId":"s1","phase":"failed",)"
                        R"("message":"rejected","code":"serverRejected"})"),
      Rec<SenderLogo>("SenderLogo", R"({"domain":"","dataUrl":"","source":""})",
                      R"({"domain":"example.com","dataUrl":"data:image/svg+xml;base64,PHN2Zz4=",)"
                      R"("source":"bimi"})"),
      Rec<TestStep>("TestStep", R"({"name":"","ok":false,"detail":"","millis":0})", kTS),
      Rec<TestResult>("TestResult",
                      R"({"ok":false,"steps":[],"capabilities":[],"folders":[],"detectedRoles":)" +
                          kFR0 + R"(,"smtpAuth":[]})",
                      R"({"ok":true,"steps":[)" + kTS +
                          R"(],"capabilities":["IMAP4rev1","IDLE"],"folders":["INBOX","Sent"],)"
                          R"("detectedRoles":)" + kFR + R"(,"smtpAuth":["PLAIN","LOGIN"]})"),
      Rec<DeleteAuth>("DeleteAuth", R"({"token":"","expiresAt":0,"method":""})",
                      R"({"token":"tok","expiresAt":1700000060000,"method":"device"})"),
      Rec<DeviceAuthInfo>("DeviceAuthInfo", R"({"available":false,"kind":""})",
                          R"({"available":false,"kind":"none","reason":"not on this system"})"),
      Rec<PlatformInfo>("PlatformInfo", R"({"os":"","mobile":false})",
                        R"({"os":"linux","mobile":true})"),
  };
}

// The empty value of every record shows which keys are always written (lists
// as [], zeros and false included) and which are left out; the full value
// shows where a left-out key stands when it is set, and that every key
// survives a round trip.
TEST(JSON, EveryRecordEmptyAndFull) {
  // The vector returned by RecordCases is a temporary, but the range-for keeps it alive until the
  // loop ends, so the references into it stay valid.
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encodeEmpty(), c.empty);
    std::string problem;
    // The full text goes in and has to come out unchanged: a key the decoder misses would come
    // back as its default or vanish, and a key it misreads would add a problem.
    EXPECT_EQ(c.reencode(c.full, problem), c.full);
    EXPECT_EQ(problem, "");
    // Reencode leaves the string alone on success, so a message from the full text would otherwise
    // be blamed on the empty one.
    problem.clear();
    EXPECT_EQ(c.reencode(c.empty, problem), c.empty);
    EXPECT_EQ(problem, "");
    // Unknown keys are ignored; an empty object reads as the empty value.
    EXPECT_EQ(c.reencode(R"({"someFutureKey":[1,{"a":null}]})", problem), c.empty);
    EXPECT_EQ(problem, "");
  }
}

// Values of the enumerations that this version does not know (written by a
// newer one) survive a read and a write.
TEST(JSON, UnknownEnumerationValuesRoundTrip) {
  // Holds an "errorCode" without an "error", so the result also shows that the two keys are left
  // out independently of each other.
  const std::string text =
      R"({"accountId":"a1","state":"hibernating","errorCode":"quota","lastSyncAt":0,)"
      R"("nextRetryAt":0,"pendingOps":0,"idleActive":false,"capabilities":["X-NEW"],)"
      R"("unreadInbox":0})";
  auto st = FromJSON<AccountStatus>(text);
  // The one-argument FromJSON turns any reported problem into a failure, so passing here means
  // that an unknown word is not treated as one.
  ASSERT_TRUE(st);
  // The state is kept as the text that was read rather than mapped to a known set; mapping it
  // would lose the word on the next write.
  EXPECT_EQ(st->State, "hibernating");
  EXPECT_EQ(st->ErrorCode, "quota");
  EXPECT_EQ(ToJSON(*st), text);
}

TEST(JSON, LeftOutWhenEmptyOnly) {
  // The Folder rule of thumb: Position 0 is written, the two optional keys are not.
  Folder f;
  f.Position = 0;
  // Parsing the output again lets the checks ask for keys by name, independent of their order,
  // which the table above already fixes.
  auto j = Json::parse(ToJSON(f));
  EXPECT_TRUE(j.contains("position"));
  EXPECT_FALSE(j.contains("noInferiors"));
  EXPECT_FALSE(j.contains("syncError"));

  // AccountInput: passwords only when set, one at a time.
  AccountInput in;
  in.IMAPPassword = "secret";
  j = Json::parse(ToJSON(in));
  // value() returns the given fallback for a missing key, so a lost password fails this comparison
  // instead of throwing.
  EXPECT_EQ(j.value("imapPassword", ""), "secret");
  EXPECT_FALSE(j.contains("smtpPassword"));
  // An Account never carries passwords, and an AccountConfig neither.
  EXPECT_EQ(ToJSON(static_cast<const AccountConfig&>(in)).find("Password"), std::string::npos);

  // Absent references are left out; a present empty one is written.
  ComposeRequest r;
  // An engaged optional holding an empty reference differs from an absent one: the first is
  // written with zero values, the second gives no key.
  r.DraftRef = MessageRef{};
  j = Json::parse(ToJSON(r));
  EXPECT_FALSE(j.contains("inReplyTo"));
  // On a missing key this operator[] would insert a null, whose text is "null", so the comparison
  // fails in that case as well.
  EXPECT_EQ(j["draftRef"].dump(), R"({"accountId":"","folderId":0,"uid":0})");
}

TEST(JSON, InlinePartBytesAsBase64) {
  // The length has to be given because the data starts with a zero byte; built from the literal
  // alone the string would be empty. The first three bytes encode to "AAEC", the last one to
  // "/w==" with padding.
  InlinePart p{"image/png", std::string("\x00\x01\x02\xff", 4)};
  EXPECT_EQ(ToJSON(p), R"({"contentType":"image/png","data":"AAEC/w=="})");
  auto back = FromJSON<InlinePart>(ToJSON(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data, p.Data);
  // Base64 across lines (as some writers wrap it) decodes too.
  back = FromJSON<InlinePart>(R"({"data":"AAEC\r\n/w=="})");
  // The raw literal holds JSON escapes, which the parser turns into a real carriage return and
  // line feed before the base64 decoder sees the text. The missing content type is not a problem
  // and keeps its default.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data, p.Data);
}

// What a lenient read keeps, and whether it reports a problem.
struct LenientCase {
  // Names the rule under test and is shown when a check of this case fails.
  const char* what;
  std::string (*reencode)(std::string_view, std::string&);
  const char* input;
  // Null skips the comparison, for cases where only the reported problem matters or the kept
  // values are checked separately below.
  const char* want;     // the value read, encoded again
  const char* problem;  // a text the problem holds; "" when none is expected
};

TEST(JSON, LenientDecoding) {
  // The reported problem follows the order in which the decoder reads the fields, not the order in
  // the input. In the case with "to" and "draftRef" both are of the wrong kind and "to" stands
  // first in the text, yet "draftRef" is reported because it is read earlier. Numbers are tested
  // on both sides of their limits: 4294967295 is kept as a uid, while 4294967296 and -1 each leave
  // a zero in their place, so the list keeps its length.
  const LenientCase cases[] = {
      {"wrong types keep defaults, the rest decodes", &Reencode<FolderCounts>,
       R"({"accountId":"a1","folderId":"12","total":5,"complete":1,"syncing":true,"cached":{}})",
       R"({"accountId":"a1","folderId":0,"total":5,"unseen":0,"cached":0,"complete":false,)"
       R"("syncing":true})",
       R"("folderId": want integer, got string)"},
      {"null keeps defaults, a null list reads as empty", &Reencode<MessagesRemoved>,
       R"({"accountId":null,"folderId":null,"uids":null,"all":true})",
       R"({"accountId":"","folderId":0,"uids":[],"all":true})", ""},
      {"a wrong element is left at its zero value", &Reencode<MessagesRemoved>,
       R"({"uids":[1,"2",3]})", R"({"accountId":"","folderId":0,"uids":[1,0,3],"all":false})",
       "uids"},
      {"UIDs outside unsigned 32-bit", &Reencode<MessagesRemoved>,
       R"({"uids":[4294967296,-1,2.0,4294967295]})",
       R"({"accountId":"","folderId":0,"uids":[0,0,2,4294967295],"all":false})",
       "unsigned 32-bit"},
      {"integral floats are integers, fractions are not", &Reencode<ListRequest>,
       R"({"folderId":7.0,"limit":2.5})",
       R"({"accountId":"","folderId":7,"cursor":"","limit":0,"unreadOnly":false,)"
       R"("flaggedOnly":false})",
       "limit"},
      {"64-bit bounds", &Reencode<DeleteAuth>, R"({"expiresAt":-9223372036854775808})",
       R"({"token":"","expiresAt":-9223372036854775808,"method":""})", ""},
      {"above int64", &Reencode<DeleteAuth>, R"({"expiresAt":9223372036854775808})",
       R"({"token":"","expiresAt":0,"method":""})", "64-bit"},
      {"a list that is not an array keeps the list", &Reencode<ComposeRequest>,
       R"({"to":{"name":"x"},"cc":[{"address":"c@x"}],"inReplyTo":null,"draftRef":7})",
       R"({"requestId":"","accountId":"","mode":"","from":{"name":"","address":""},"to":[],)"
       R"("cc":[{"name":"","address":"c@x"}],"bcc":[],"subject":"","text":"","html":"",)"
       R"("attachments":[],"inReplyToId":"","references":[]})",
       R"("draftRef": want object, got number)"},
      {"a bad embedded record keeps the others", &Reencode<Account>,
       R"({"id":"a1","imap":"imap.example.com","status":{"state":"online","idleActive":"yes"}})",
       nullptr, "imap"},
      {"invalid base64", &Reencode<InlinePart>, R"({"contentType":"image/png","data":"!!"})",
       R"({"contentType":"image/png","data":""})", "base64"},
      {"a top-level array is not a record", &Reencode<Folder>, "[1,2]", nullptr,
       "want object, got array"},
      {"top-level null reads as the empty value", &Reencode<SendHandle>, "null",
       R"({"sendId":"","messageId":""})", ""},
      {"a syntax error", &Reencode<SendHandle>, R"({"sendId":"s1",)",
       R"({"sendId":"","messageId":""})", "json: syntax error"},
      {"empty text", &Reencode<SendHandle>, "", R"({"sendId":"","messageId":""})",
       "json: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string problem;
    std::string got;
    // The result is assigned inside the macro; if the call threw, `got` would stay empty and the
    // comparison below would fail too.
    EXPECT_NO_THROW(got = c.reencode(c.input, problem));
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    }
    // An empty expectation needs its own branch: searching for an empty text succeeds in any
    // string, so find() would accept an unexpected problem.
    if (c.problem[0] == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }

  // The embedded-record case above in detail: what decoded is kept.
  Account a;
  // The bad "imap" value comes before "status" in the record, so finding the state filled in
  // afterwards shows that decoding goes on past the first problem.
  EXPECT_FALSE(FromJSON(R"({"id":"a1","imap":"x","status":{"state":"online"}})", a));
  EXPECT_EQ(a.ID, "a1");
  EXPECT_EQ(a.Status.State, StateOnline);
  EXPECT_EQ(a.IMAP, ServerConfig{});
}

TEST(JSON, ListsAtTheTopLevel) {
  auto accounts = FromJSON<std::vector<AccountConfig>>(R"([{"id":"a"},{"id":"b","enabled":true}])");
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[1].ID, "b");
  EXPECT_TRUE((*accounts)[1].Enabled);

  // A single object is not taken as a list of one; the list decoder asks for an array and reports
  // anything else except null.
  EXPECT_FALSE(FromJSON<std::vector<AccountConfig>>(R"({"id":"a"})"));
  std::vector<AccountConfig> partial;
  EXPECT_FALSE(FromJSON(R"([{"id":"a"},5])", partial));
  // The element 5 is reported but still takes its place as a default record, so positions in the
  // list match those in the input. A caller that ignores the error has to expect such empty
  // entries.
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0].ID, "a");
  auto none = FromJSON<std::vector<AccountConfig>>("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty list is written as an array rather than null, at the top level as well as inside a
  // record.
  EXPECT_EQ(ToJSON(std::vector<AccountConfig>{}), "[]");
  // Indented as the settings files are.
  EXPECT_EQ(ToJSON(std::vector<FoldersChanged>{{"a1"}}, 2),
            "[\n  {\n    \"accountId\": \"a1\"\n  }\n]");
}

// Other components decode their own records with the same helpers.
struct OtherRecord {
  // The three fields use three kinds of Decode overload: a bounded integer, a list and an optional
  // record.
  int32_t Attempts = 0;
  std::vector<std::string> Flags;
  std::optional<MessageRef> Ref;
};

void DecodeOther(const Json& j, OtherRecord& out, JsonDecoder& d) {
  // For null, DecodeObject returns false and the defaults stay; for another non-object it also
  // records a problem in `d`, which is why the caller checks the decoder and this function returns
  // nothing.
  if (!DecodeObject(j, d)) return;
  DecodeField(j, "attempts", out.Attempts, d);
  DecodeField(j, "flags", out.Flags, d);
  DecodeField(j, "ref", out.Ref, d);
}

TEST(JSON, HelpersForOtherRecords) {
  struct Case {
    const char* input;
    int32_t attempts;
    size_t flags;
    bool ref;
    bool ok;
  };
  // The second input is one above the 32-bit maximum, so the attempts stay 0, and the third is
  // exactly the minimum, which is accepted. A null "ref" gives an absent reference without a
  // problem, and a bare string is valid JSON but not an object.
  const Case cases[] = {
      {R"({"attempts":3,"flags":["\\Seen"],"ref":{"uid":4}})", 3, 1, true, true},
      {R"({"attempts":2147483648,"flags":"x"})", 0, 0, false, false},
      {R"({"attempts":-2147483648,"ref":null})", -2147483648, 0, false, true},
      {R"("text")", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto j = ParseJSON(c.input);
    // Makes sure the input parses, so that a failure expected below can come only from decoding.
    ASSERT_TRUE(j);
    OtherRecord r;
    // A decoder keeps its first problem for good, so each case needs a new one; a shared one would
    // report failure for later valid inputs.
    JsonDecoder d;
    DecodeOther(*j, r, d);
    EXPECT_EQ(r.Attempts, c.attempts);
    EXPECT_EQ(r.Flags.size(), c.flags);
    EXPECT_EQ(r.Ref.has_value(), c.ref);
    EXPECT_EQ(d.Ok(), c.ok) << d.Problem();
  }
}

TEST(JSON, DeepNestingNeverThrowsOrOverflows) {
  // The brackets are balanced, so the depth is the only unusual thing about the text itself. A
  // stack overflow would not arrive as an exception but end the whole test process.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  std::string problem;
  EXPECT_NO_THROW(Reencode<Folder>(deep, problem));
  // Asks only that something is reported. An array is no Folder in any case, so the wording would
  // depend on whether the parser or the decoder stops first.
  EXPECT_NE(problem, "");
  // Without this the message of the first call would satisfy the check after the second.
  problem.clear();
  EXPECT_NO_THROW(Reencode<ComposeRequest>(R"({"to":)" + deep + "}", problem));
  EXPECT_NE(problem, "");
}

// Mail text may hold invalid UTF-8; writing it replaces the bad bytes and
// never throws.
TEST(JSON, InvalidUTF8IsReplacedNotThrown) {
  const std::string bad1 = "caf\xC3";          // cut sequence at the end
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xFF escape.
  const std::string bad2 = "a\xFF" "b";        // stray byte
  const std::string bad3 = "x\xE2\x82y";       // truncated three-byte sequence
  const std::string bad4 = "\xED\xA0\x80z";    // an encoded surrogate

  MessageSummary s;
  s.Subject = bad2;
  s.From = {bad1, "ann@example.com"};
  s.Snippet = bad3;
  s.To = {{bad4, "b@example.com"}};
  std::string text;
  ASSERT_NO_THROW(text = ToJSON(s));
  EXPECT_TRUE(ValidUTF8(text));
  auto j = Json::parse(text);
  // The three bytes are the UTF-8 form of U+FFFD: the one stray byte becomes one replacement
  // character, and the letters on both sides stay.
  EXPECT_EQ(j["subject"], "a\xEF\xBF\xBD" "b");
  // Only the readable start is compared, so the test does not fix how a sequence cut off at the
  // end is replaced.
  EXPECT_EQ(j["from"]["name"].get<std::string>().substr(0, 3), "caf");
  EXPECT_NE(j["snippet"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(j["to"][0]["address"], "b@example.com");

  // The other texts that carry mail or server text.
  MessageDetail d;
  d.Text = bad2;
  d.HTML = bad3;
  d.Warnings = {bad1};
  // Filled by position, which puts the encoded surrogate into the filename, a text that comes from
  // the mail itself.
  d.Attachments = {{"1", bad4, "text/plain", 1, "", false, "/u"}};
  EXPECT_NO_THROW(text = ToJSON(d));
  EXPECT_TRUE(ValidUTF8(text));

  MailError e(CodeServerRejected, "550 " + bad2);
  EXPECT_NO_THROW(text = ToJSON(e));
  // The whole text is compared here: the reply code in front of the bad byte survives, and the
  // empty account and field keys are left out.
  EXPECT_EQ(text, "{\"code\":\"serverRejected\",\"message\":\"550 a\xEF\xBF\xBD" "b\",\"retryable\":false}");

  // A ComposeRequest with bad text still makes a stored text that reads back.
  ComposeRequest r = FullRequest();
  r.Subject = bad1;
  // Uses the indented form, so that both the replacement of bad bytes and the reading back are
  // covered for text laid out over several lines.
  ASSERT_NO_THROW(text = ToJSON(r, 2));
  auto back = FromJSON<ComposeRequest>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->To, r.To);
  // Replacement cannot be undone, so the subject that is read back differs from the bytes put in;
  // only its validity can be checked, while the recipients above have to be equal.
  EXPECT_TRUE(ValidUTF8(back->Subject));
}

}  // namespace
}  // namespace orvesta::model
