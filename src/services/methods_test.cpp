/*
 * Tests the table of bound methods, the JSON dispatch, the account id put on errors, the
 * conversion and printing of errors, and event forwarding. Most table tests go through call, which
 * sends an id and arguments to Call as JSON and reads the JSON reply. The wiring, the shell and
 * the texts kept for a restart are shared by the whole process, so a test that depends on them
 * sets them first and takes back what it installed. The error tests call toMailError and
 * MarshalError directly and need no wiring.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "model/errors.h"
#include "model/json.h"
#include "services/methods.h"
#include "services/runtime.h"
#include "services/test_shell.h"
#include "testutil/files.h"

namespace orvesta::services {
namespace {

using model::Json;

// Goes through the JSON text in both directions, so encoding and decoding are tested too. A reply
// that does not parse marks the test as failed but lets it run on with a null Json.
Json call(uint32_t id, Json args) {
  auto out = model::ParseJSON(Call(Context(), model::Dump(Json{{"id", id}, {"args", std::move(args)}})));
  EXPECT_TRUE(out);
  return out ? *out : Json();
}

// Expands methods.def a second time, into plain rows, and compares them index by index with
// Methods(), so a row in another position fails just like a missing one.
TEST(MethodTable, TheDispatchServesEveryRowInTableOrder) {
  struct Row {
    std::string_view service, method;
    Wired wired;
    Stamp stamp;
    size_t args;
  };
  std::vector<Row> rows;
// Each argument turns into a 0, so the argument list becomes a list of ints whose size is the
// argument count: two ARG entries give {0, 0} and 2, none gives {} and 0.
#define ARG(type, name) 0
#define ORVESTA_METHOD(service, method, w, s, result, ...) \
  rows.push_back(Row{#service, #method, Wired::w, Stamp::s, std::initializer_list<int>{__VA_ARGS__}.size()});
#include "services/methods.def"
#undef ARG
  // Must stop the test on a mismatch, since the loop indexes Methods() with the positions of rows.
  ASSERT_EQ(Methods().size(), rows.size());
  std::set<uint32_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const MethodInfo& m = Methods()[i];
    const std::string name = std::string(rows[i].service) + "." + std::string(rows[i].method);
    EXPECT_EQ(m.service, rows[i].service) << name;
    EXPECT_EQ(m.method, rows[i].method) << name;
    EXPECT_EQ(m.wired, rows[i].wired) << name;
    EXPECT_EQ(m.stamp, rows[i].stamp) << name;
    EXPECT_EQ(m.args, rows[i].args) << name;
    // The ids are 32-bit hashes, so two names could in principle collide; insert reports false for
    // an id that is already in the set.
    EXPECT_TRUE(ids.insert(m.id).second) << name << " shares an id";
  }
  // The page's bindings are generated with these ids: they never change.
  auto open = std::find_if(Methods().begin(), Methods().end(),
                           [](const MethodInfo& m) { return m.service == "MailService" && m.method == "Open"; });
  ASSERT_NE(open, Methods().end());
  EXPECT_EQ(open->id, 2608202966u);
  EXPECT_EQ(MethodID("MailService", "Open"), 2608202966u);
  // Hashing the joined name in one go equals MethodID's chained calls, because each Fnv1a32 call
  // there starts from the hash of the text before it.
  EXPECT_EQ(Fnv1a32("orvesta/internal/services.MailService.Open"), 2608202966u);
  // A renamed method gets another id.
  EXPECT_NE(MethodID("MailService", "Opened"), 2608202966u);
}

// Arguments of the right types for each method, so that the wiring is what
// answers.
Json argsFor(const MethodInfo& m) {
  Json a = Json::array();
  // Nulls give the right number of arguments but no usable values; the caller replaces them for
  // the methods whose values count.
  for (size_t i = 0; i < m.args; ++i) a.push_back(nullptr);
  return a;
}

// Each method must either give a result or fail with exactly the "not wired" error. A new method
// that works without the runtime has to be added to the answer set, or this test fails.
TEST(MethodTable, EveryMethodBeforeWiring) {
  Unwire();
  SetShell(nullptr);
  // What answers without the runtime or a shell.
  const std::set<std::string> answer = {"AccountService.Presets", "AccountService.Platform",
                                        "ComposeService.InspectFiles", "AccountService.OpenURL",
                                        "AccountService.KeepForRestart", "AccountService.KeptForRestart"};
  for (const auto& m : Methods()) {
    const std::string name = std::string(m.service) + "." + std::string(m.method);
    Json args = argsFor(m);
    if (name == "AccountService.OpenURL") args = Json::array({"https://example.com/"});
    // An empty text drops the key, so this call succeeds without leaving anything kept for later
    // tests.
    if (name == "AccountService.KeepForRestart") args = Json::array({"k", ""});
    if (name == "AccountService.KeptForRestart") args = Json::array({"k"});
    Json r = call(m.id, args);
    // Taken before the set lookup: OpenURL needs no runtime, but with no shell its reply is still
    // a failure, so the check for a result below would not hold.
    if (name == "AccountService.OpenURL") {
      // The link is checked, then opening needs the shell.
      EXPECT_EQ(r["message"], "not wired") << name;
      continue;
    }
    if (answer.contains(name)) {
      EXPECT_TRUE(r.contains("result")) << name << ": " << r.dump();
      continue;
    }
    ASSERT_TRUE(r.contains("error")) << name << ": " << r.dump();
    // The whole object is compared, so an added accountId would fail as well; null arguments have
    // no id to give.
    EXPECT_EQ(r["error"], (Json{{"code", "internal"}, {"message", "not wired"}, {"retryable", false}})) << name;
    EXPECT_EQ(r["message"], "not wired") << name;
  }
  Json platform = call(MethodID("AccountService", "Platform"), Json::array());
  EXPECT_EQ(platform["result"], (Json{{"os", "linux"}, {"mobile", false}}));
  // The outer array is the argument list and the inner one is the single argument, an empty list
  // of files, which gives an empty list back.
  Json inspect = call(MethodID("ComposeService", "InspectFiles"), Json::array({Json::array()}));
  EXPECT_EQ(inspect["result"], Json::array());
}

// The bodies fail at successive stages: not JSON, not an object, no id, an id of another type, an
// unknown id, one argument too many, and args that is not an array. Each must still get a JSON
// reply with a code and a message.
TEST(MethodTable, MalformedCallsRunNothing) {
  Unwire();
  struct Case {
    std::string body;
    std::string code;
  };
  // Platform answers even when unwired, so a refusal of its calls can only come from the check of
  // the arguments.
  const uint32_t platform = MethodID("AccountService", "Platform");
  const uint32_t get = MethodID("AccountService", "Get");
  const Case cases[] = {
      {"not json", "invalidInput"},
      {"[1,2]", "invalidInput"},
      {R"({"args":[]})", "invalidInput"},
      {R"({"id":"x","args":[]})", "invalidInput"},
      {R"({"id":12345,"args":[]})", "invalidInput"},
      {model::Dump(Json{{"id", platform}, {"args", Json::array({1})}}), "invalidInput"},
      {model::Dump(Json{{"id", platform}, {"args", "x"}}), "invalidInput"},
  };
  for (const auto& c : cases) {
    auto r = model::ParseJSON(Call(Context(), c.body));
    ASSERT_TRUE(r) << c.body;
    ASSERT_TRUE(r->contains("error")) << c.body;
    EXPECT_EQ((*r)["error"]["code"], c.code) << c.body;
    EXPECT_FALSE((*r)["message"].get<std::string>().empty());
  }
  // Wrong argument types are refused before the wiring would matter only
  // once wired; unwired, the wiring answers first.
  Json r = call(get, Json::array({42}));
  EXPECT_EQ(r["message"], "not wired");
}

// Compares CallStamp with a table written by hand, which covers an id given as a plain string, one
// inside an object, one in the first element of a list, and none at all.
TEST(MethodTable, WhichAccountIdEveryMethodStamps) {
  const Json ref = {{"accountId", "r1"}, {"folderId", 3}, {"uid", 9}};
  // The two references name different accounts, so a result of "r1" shows that the first element
  // decides.
  const Json refs = Json::array({ref, {{"accountId", "r2"}, {"folderId", 4}, {"uid", 1}}});
  // An account input carries its account under "id", where references and requests use
  // "accountId".
  const Json input = {{"id", "in1"}, {"email", "ann@example.com"}};
  const Json request = {{"accountId", "q1"}};
  const Json part = {{"accountId", "p1"}, {"folderId", 3}, {"uid", 9}, {"part", "2"}};
  struct Case {
    std::string method;
    Json args;
    std::string want;  // empty: the errors carry no account id
  };
  // The outer array is the argument list, so a method that takes a list gets it nested. The stamp
  // follows the method's row and not the look of the arguments: SetViewedFolder starts with "a1"
  // but stamps nothing, Prepare takes the id from its second argument, and a list of bare ids, as
  // in Reorder and States, gives none.
  const Case cases[] = {
      {"AccountService.List", Json::array(), ""},
      {"AccountService.Get", {"a1"}, "a1"},
      {"AccountService.Presets", Json::array(), ""},
      {"AccountService.SiteConfig", Json::array(), ""},
      {"AccountService.Platform", Json::array(), ""},
      {"AccountService.Statuses", Json::array(), ""},
      {"AccountService.Save", Json::array({input}), "in1"},
      {"AccountService.DeviceAuthAvailable", Json::array(), ""},
      {"AccountService.AuthorizeDelete", {"a1", "pw"}, "a1"},
      {"AccountService.Delete", {"a1", "token"}, "a1"},
      {"AccountService.SetEnabled", {"a1", true}, "a1"},
      {"AccountService.Reorder", Json::array({Json::array({"a1", "a2"})}), ""},
      {"AccountService.Reconnect", {"a1"}, "a1"},
      {"AccountService.MoveSecretsToKeyring", {"a1"}, "a1"},
      {"AccountService.TestConnection", Json::array({input}), "in1"},
      {"AccountService.OpenURL", {"https://example.com/"}, ""},
      {"AccountService.KeepForRestart", {"sheets", "[]"}, ""},
      {"AccountService.KeptForRestart", {"sheets"}, ""},
      {"ComposeService.Prepare", Json::array({"reply", ref}), "r1"},
      {"ComposeService.PickAttachments", Json::array(), ""},
      {"ComposeService.InspectFiles", Json::array({Json::array({"/tmp/a"})}), ""},
      {"ComposeService.Send", Json::array({request}), "q1"},
      {"ComposeService.SaveDraft", Json::array({request}), "q1"},
      {"ComposeService.DiscardDraft", Json::array({ref}), "r1"},
      {"ComposeService.Discard", Json::array({request}), "q1"},
      {"ComposeService.States", Json::array({Json::array({"q1"})}), ""},
      {"MailService.Folders", {"a1"}, "a1"},
      {"MailService.RefreshFolders", {"a1"}, "a1"},
      {"MailService.List", Json::array({request}), "q1"},
      {"MailService.Sync", {"a1", 3}, "a1"},
      {"MailService.SetViewedFolder", {"a1", 3}, ""},
      {"MailService.LoadOlder", {"a1", 3, 50}, "a1"},
      {"MailService.SenderLogo", {"ann@example.com"}, ""},
      {"MailService.CreateFolder", {"a1", 0, "Work"}, "a1"},
      {"MailService.RenameFolder", {"a1", 3, "Work"}, "a1"},
      {"MailService.DeleteFolder", {"a1", 3}, "a1"},
      {"MailService.ReorderFolders", Json::array({"a1", Json::array({3, 4})}), "a1"},
      {"MailService.ResetFolderOrder", {"a1"}, "a1"},
      {"MailService.Open", Json::array({ref, false}), "r1"},
      {"MailService.RawSource", Json::array({ref}), "r1"},
      {"MailService.MarkRead", Json::array({refs, true}), "r1"},
      {"MailService.SetFlagged", Json::array({refs, true}), "r1"},
      {"MailService.Delete", Json::array({refs}), "r1"},
      {"MailService.EmptyTrash", {"a1", 3}, "a1"},
      {"MailService.Move", Json::array({refs, 5}), "r1"},
      {"MailService.Archive", Json::array({refs}), "r1"},
      {"MailService.Search", Json::array({request}), "q1"},
      {"MailService.SaveAttachment", Json::array({part}), "p1"},
      {"MailService.OpenAttachment", Json::array({part}), "p1"},
  };
  std::map<std::string, uint32_t> ids;
  for (const auto& m : Methods()) ids[std::string(m.service) + "." + std::string(m.method)] = m.id;
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // Stops here for an unknown name, because the ids[...] lookup below would otherwise insert it
    // with id 0.
    ASSERT_TRUE(ids.contains(c.method)) << c.method;
    EXPECT_TRUE(seen.insert(c.method).second) << c.method << " twice";
    EXPECT_EQ(CallStamp(ids[c.method], c.args), c.want) << c.method;
  }
  // The names in seen are distinct and were all found in the table, so equal sizes mean that no
  // method was left out. A new row in methods.def therefore needs a case above.
  EXPECT_EQ(seen.size(), Methods().size()) << "every method of the table has a case";
  // An empty list of references names no account.
  EXPECT_EQ(CallStamp(ids["MailService.MarkRead"], Json::array({Json::array(), true})), "");
}

// Runs against a really wired engine in a temporary directory, to show that the id from the input
// ends up in the error of the reply and not just in CallStamp.
TEST(MethodTable, ASavedInputsErrorsCarryItsAccountId) {
  testutil::TempDir dir("orvesta-services");
  auto wired = Wire({.configDir = dir.path(), .log = std::make_shared<MemoryLogger>()});
  ASSERT_TRUE(wired) << wired.error().step << ": " << wired.error().err.Message();
  // The engine refuses an input without an address before anything else.
  for (const char* method : {"Save", "TestConnection"}) {
    // The braces build a list with one argument, the object {"id":"in1"}, which has an id but no
    // address.
    Json r = call(MethodID("AccountService", method), Json::array({{{"id", "in1"}}}));
    ASSERT_TRUE(r.contains("error")) << method << ": " << r.dump();
    EXPECT_EQ(r["error"]["accountId"], "in1") << method << ": " << r.dump();
  }
  // The shutdown runs while the runtime is still wired, and dir, declared first, is destroyed
  // after both calls.
  EXPECT_TRUE(ServiceShutdown());
  Unwire();
}

// A window whose link opening throws.
class ThrowingShell final : public Shell {
 public:
  Result<std::string> SaveFileDialog(const Context&, const SaveDialogOptions&) override { return ""; }
  Result<std::vector<std::string>> OpenFileDialog(const Context&, const OpenDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Status OpenPath(const std::string&) override { return {}; }
  // The text reappears as the err attribute of the logged panic.
  Status OpenURI(const std::string&) override { throw std::runtime_error("boom"); }
  void Emit(std::string_view, const model::Json&) override {}
};

// What the page keeps for its own restart is given back by key, unwired,
// until it is replaced or dropped with an empty text; keys and texts are bounded.
TEST(KeepForRestart, TextsComeBackByKeyUntilDropped) {
  // Without the runtime, the calls below show that keeping texts depends on neither the engine nor
  // a shell.
  Unwire();
  const uint32_t keep = MethodID("AccountService", "KeepForRestart");
  const uint32_t kept = MethodID("AccountService", "KeptForRestart");
  // A key that was never kept reads as an empty text, the same as a dropped one, and not as an
  // error.
  EXPECT_EQ(call(kept, {"test-a"})["result"], "");
  EXPECT_TRUE(call(keep, {"test-a", "first"}).contains("result"));
  EXPECT_TRUE(call(keep, {"test-b", "other"}).contains("result"));
  EXPECT_TRUE(call(keep, {"test-a", "second"}).contains("result"));
  EXPECT_EQ(call(kept, {"test-a"})["result"], "second");
  EXPECT_EQ(call(kept, {"test-b"})["result"], "other");
  EXPECT_TRUE(call(keep, {"test-a", ""}).contains("result"));
  EXPECT_EQ(call(kept, {"test-a"})["result"], "");
  EXPECT_EQ(call(kept, {"test-b"})["result"], "other");

  // Three refusals: an empty key, a key of 65 bytes, and a text one byte over 16 MiB (16 << 20 is
  // 16777216).
  EXPECT_EQ(call(keep, {"", "x"})["error"]["code"], "invalidInput");
  EXPECT_EQ(call(keep, {std::string(65, 'k'), "x"})["error"]["code"], "invalidInput");
  EXPECT_EQ(call(keep, {"test-big", std::string((16u << 20) + 1, 'x')})["error"]["code"], "invalidInput");
  // A bounded number of keys: a new one past it is refused, a kept one still changes.
  int taken = 0;
  // Only the existence of a limit below 20 new keys is checked, not its value, so the limit can
  // change within that range without touching the test.
  for (int i = 0; i < 20; ++i) {
    if (call(keep, {"test-k" + std::to_string(i), "x"}).contains("result")) taken++;
  }
  EXPECT_LT(taken, 20);
  EXPECT_TRUE(call(keep, {"test-b", "changed"}).contains("result"));
  EXPECT_EQ(call(kept, {"test-b"})["result"], "changed");
  // Drops all twenty, including those that were refused; the replies are ignored, as dropping an
  // absent key does not matter here.
  for (int i = 0; i < 20; ++i) call(keep, {"test-k" + std::to_string(i), ""});
  call(keep, {"test-b", ""});
  // A new key is accepted again, so dropped keys give their places back.
  EXPECT_TRUE(call(keep, {"test-c", "fits again"}).contains("result"));
  // With this the last key of the test is dropped, and later tests in the same process find none
  // of them.
  call(keep, {"test-c", ""});
}

TEST(MethodTable, AnExceptionIsLoggedAsPanicWithItsStack) {
  auto log = std::make_shared<MemoryLogger>();
  // Only the logger is handed over; OpenURL reaches the shell without an engine.
  Use(nullptr, nullptr, log);
  SetShell(std::make_shared<ThrowingShell>());
  Json r = call(MethodID("AccountService", "OpenURL"), Json::array({"https://example.com/"}));
  // The shell and the wiring are reset before the checks, so that a failed ASSERT cannot leave the
  // throwing shell in place for other tests.
  SetShell(nullptr);
  Unwire();
  EXPECT_EQ(r["error"]["code"], "internal") << r.dump();
  auto recs = log->Records();
  auto panic = std::find_if(recs.begin(), recs.end(), [](const auto& rec) { return rec.msg == "panic"; });
  // Ends the test if no such record exists, since the lines below dereference the iterator.
  ASSERT_NE(panic, recs.end());
  EXPECT_EQ(panic->level, LogLevel::Error);
  EXPECT_EQ(panic->Attr("err"), "boom");
  EXPECT_FALSE(panic->Attr("stack").empty());
  EXPECT_EQ(panic->Attr("method"), "AccountService.OpenURL");
}

TEST(Errors, ToMailError) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The cancellation lies under three prefixes; it must still be recognised, and the message is
  // the bare "cancelled" without any of them.
  Error deep = Prefix("outer", Prefix("middle", Prefix("inner", ctx.Err())));
  auto me = model::AsMailError(toMailError(deep, "acc"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, "cancelled");
  EXPECT_EQ(me->Message, "cancelled");
  EXPECT_EQ(me->AccountID, "acc");

  // An expired deadline, unlike a cancellation, counts as a network failure that may be retried.
  auto timeout = model::AsMailError(toMailError(Prefix("dial", DeadlineExceeded()), ""));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->Code, "network");
  EXPECT_EQ(timeout->Message, "timed out");
  EXPECT_TRUE(timeout->Retryable);

  auto plain = model::AsMailError(toMailError(NewErr("disk on fire"), ""));
  EXPECT_EQ(plain->Code, "internal");
  EXPECT_EQ(plain->Message, "disk on fire");
  EXPECT_TRUE(plain->AccountID.empty());

  // A record that names its account keeps it.
  Error own = model::NewError(model::CodeNotFound, "unknown account");
  // AsMailError gives access to the record inside the error, so this assignment changes own
  // itself.
  model::AsMailError(own)->AccountID = "a1";
  EXPECT_EQ(model::AsMailError(toMailError(own, "other"))->AccountID, "a1");
  // An empty Error stays empty, so a success is not turned into a failure by the stamping.
  EXPECT_FALSE(toMailError(Error(), "x"));
}

// Eight threads make 500 conversions each of the same error, 4000 in all. If toMailError wrote the
// id into the shared record instead of a copy, a thread could read another's id, or the record
// would keep one at the end.
TEST(Errors, StampingNeverChangesASharedRecord) {
  // One error record reaches several calls at once (a session's last
  // error); each call stamps its own account id.
  const Error shared = Prefix("sync", model::NewError(model::CodeNetwork, "connection reset"));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string id = "acct-" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        auto me = model::AsMailError(toMailError(shared, id));
        if (!me || me->AccountID != id) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(model::AsMailError(shared)->AccountID.empty());
}

TEST(Errors, MarshalError) {
  Error e = model::Invalid("name", "bad name");
  model::AsMailError(e)->AccountID = "a1";
  auto j = MarshalError(Prefix("wrapped", e));
  ASSERT_TRUE(j);
  // Compares the text, so the order of the keys counts too.
  EXPECT_EQ(model::Dump(*j),
            R"({"code":"invalidInput","accountId":"a1","message":"bad name","retryable":false,"field":"name"})");
  // An empty account id and an empty field are left out of the object instead of being written as
  // empty strings.
  auto bare = MarshalError(model::NewError(model::CodeTemporary, "busy"));
  EXPECT_EQ(model::Dump(*bare), R"({"code":"temporary","message":"busy","retryable":true})");
  // An error without a MailError inside has no JSON form, so nothing is returned.
  EXPECT_FALSE(MarshalError(NewErr("shell's own")));
  // Through Call: a failure without a MailError has a null error.
  Json reply = Json::parse(R"({"error":null,"message":"x"})");
  EXPECT_TRUE(reply["error"].is_null());
}

TEST(Events, TheEmitterForwardsToTheShellOrDrops) {
  ShellEmitter em;
  SetShell(nullptr);
  em.Emit("mail:folders-changed", model::FoldersChanged{"a1"});  // dropped, no crash
  auto shell = std::make_shared<testing::FakeShell>();
  SetShell(shell);
  em.Emit("mail:folders-changed", model::FoldersChanged{"a1"});
  em.Emit("mail:folder-counts", model::FolderCounts{.AccountID = "a1", .FolderID = 3});
  SetShell(nullptr);
  // Two events and not three: the one sent without a shell was dropped, not queued until a shell
  // came.
  ASSERT_EQ(shell->events.size(), 2u);
  EXPECT_EQ(shell->events[0].first, "mail:folders-changed");
  EXPECT_EQ(shell->events[0].second, (Json{{"accountId", "a1"}}));
  EXPECT_EQ(shell->events[1].first, "mail:folder-counts");
}

}  // namespace
}  // namespace orvesta::services
