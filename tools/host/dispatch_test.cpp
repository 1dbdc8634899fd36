// The JSON-lines framing and the dispatch of the headless host, without
// mail servers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/accounts.h"
#include "engine/engine.h"
#include "gtest/gtest.h"
#include "host/dispatch.h"
#include "host/host.h"
#include "model/errors.h"
#include "store/store.h"
#include "testutil/eventually.h"
#include "testutil/files.h"

namespace orvesta::host {
namespace {

using model::Json;
using namespace std::chrono_literals;

// The lines a host wrote, parsed.
struct Out {
  // Guards lines, since answers can be written on another thread while the test reads them. Both
  // readers take the lock and return copies.
  std::mutex mu;
  std::vector<Json> lines;
  // The callback captures this, so an Out has to outlive everything that still holds its writer;
  // the tests declare it before the Host for that reason. A failed ASSERT here only leaves the
  // callback, so the bad line is not recorded.
  std::shared_ptr<LineWriter> writer = std::make_shared<LineWriter>([this](std::string_view l) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.back(), '\n');
    auto j = model::ParseJSON(l.substr(0, l.size() - 1));
    ASSERT_TRUE(j) << l;
    std::lock_guard lk(mu);
    lines.push_back(*j);
  });
  std::vector<Json> all() {
    std::lock_guard lk(mu);
    return lines;
  }
  // The answer with that id, once written.
  std::optional<Json> answer(const Json& id) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      // A line may lack an id, so the key is tested before it is compared. The first match wins.
      if (l.contains("id") && l["id"] == id) return l;
    }
    return std::nullopt;
  }
};

using testutil::Eventually;

// A handler that echoes its arguments, emits two events for "Emit" and
// waits for its context for "Wait".
Host::Handler fakeHandler(std::shared_ptr<LineEmitter> em) {
  return [em](const Context& ctx, std::string_view method, const Json& args) -> Result<Json> {
    if (method == "Emit") {
      em->Emit("mail:ops-progress", model::OpsProgress{.AccountID = "a", .Pending = 1});
      em->Emit("mail:ops-progress", model::OpsProgress{.AccountID = "a", .Pending = 2});
      return Json("done");
    }
    if (method == "Wait") {
      // Blocks until the context ends, then hands the context's own error back as the failure; the
      // cancellation test relies on this to see the code "cancelled".
      ctx.Wait();
      return Fail(ctx.Err());
    }
    if (method == "Echo") return args;
    return Fail(model::Invalid("method", "unknown method"));
  };
}

TEST(HostFraming, MalformedLinesGetInvalidInputAnswers) {
  Out out;
  // The limits are set low so that short cases can cross them: 1200 filler characters exceed
  // maxLine, and the row of nested arrays exceeds maxDepth.
  Host h(fakeHandler(std::make_shared<LineEmitter>(out.writer)), out.writer, {.maxLine = 1000, .maxDepth = 8});
  struct Case {
    std::string line;
    Json id;
    std::string message;
  };
  // The expected id is null when the line is refused before its id is accepted: requests 5 and 6
  // contain an id in their text but are too deep or too long. Once the line parses and its id is a
  // number or a string, as with 3, "s", 4 and 8, the error repeats that id.
  const std::vector<Case> cases = {
      {"not json", nullptr, "request is not JSON"},
      {"[1,2]", nullptr, "request must be an object"},
      {R"({"id":{"x":1},"method":"Echo"})", nullptr, "id must be a number or a string"},
      {R"({"id":3})", 3, "method is required"},
      {R"({"id":"s","method":7})", "s", "method is required"},
      {R"({"id":4,"method":"Echo","args":{"a":1}})", 4, "args must be an array"},
      {R"({"id":5,"method":"Echo","args":[[[[[[[[[[1]]]]]]]]]]})", nullptr, "request nested too deeply"},
      {std::string(R"({"id":6,"method":"Echo","args":[")") + std::string(1200, 'x') + "\"]}", nullptr,
       "request line too long"},
      {"{\"id\":7,\"method\":\"Echo\",\"args\":[\"\xff\"]}", nullptr, "request is not JSON"},
      {R"({"id":8,"method":"Cancel","args":[]})", 8, "Cancel takes the id of a request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    // Counting before and after, with no h.Wait() between, requires a malformed line to be
    // answered exactly once and before HandleLine returns.
    const size_t before = out.all().size();
    EXPECT_FALSE(h.HandleLine(c.line));
    auto lines = out.all();
    ASSERT_EQ(lines.size(), before + 1);
    const Json& a = lines.back();
    EXPECT_EQ(a["id"], c.id);
    EXPECT_EQ(a["error"]["code"], "invalidInput");
    EXPECT_TRUE(a["error"]["message"].get<std::string>().starts_with(c.message)) << a.dump();
  }
  // Brackets inside strings are not nesting; a blank line is no request.
  EXPECT_FALSE(h.HandleLine(R"({"id":9,"method":"Echo","args":["[[[[[[[[[[[[[[[[[[[[[["]})"));
  EXPECT_FALSE(h.HandleLine("   \r"));
  // A well-formed request may still be running when HandleLine returns, so its answer is looked up
  // only after this wait.
  h.Wait();
  auto a = out.answer(9);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"][0], "[[[[[[[[[[[[[[[[[[[[[[");
}

TEST(HostFraming, EventsOfACallComeBeforeItsAnswer) {
  Out out;
  // The emitter and the host share one writer, so events and answers land in a single sequence
  // whose order can be checked by index.
  Host h(fakeHandler(std::make_shared<LineEmitter>(out.writer)), out.writer);
  h.HandleLine(R"({"id":1,"method":"Emit"})");
  h.Wait();
  auto lines = out.all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event"], "mail:ops-progress");
  EXPECT_EQ(lines[0]["data"]["pending"], 1);
  EXPECT_EQ(lines[1]["data"]["pending"], 2);
  EXPECT_EQ(lines[2], Json::parse(R"({"id":1,"result":"done"})"));
}

TEST(HostFraming, ASlowRequestDoesNotHoldOthersAndCanBeCancelled) {
  Out out;
  Host h(fakeHandler(std::make_shared<LineEmitter>(out.writer)), out.writer);
  // HandleLine has to return while this handler is still blocked; otherwise the requests below
  // would never be sent.
  h.HandleLine(R"({"id":"slow","method":"Wait"})");
  h.HandleLine(R"({"id":2,"method":"Echo","args":[1]})");
  // Polled rather than waited for with h.Wait(), because the slow request is still pending at this
  // point.
  ASSERT_TRUE(Eventually([&] { return out.answer(2).has_value(); }));
  EXPECT_FALSE(out.answer("slow"));
  h.HandleLine(R"({"id":3,"method":"Cancel","args":["slow"]})");
  ASSERT_TRUE(Eventually([&] { return out.answer("slow").has_value(); }));
  EXPECT_EQ((*out.answer("slow"))["error"]["code"], "cancelled");
  EXPECT_EQ((*out.answer(3))["result"], nullptr);
}

TEST(HostFraming, ServeReadsLinesUntilStopOrEndOfInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Out out;
  // Each Echo request here is 35 bytes or fewer and fits in 64; the line of 200 filler bytes does
  // not.
  Host h(fakeHandler(std::make_shared<LineEmitter>(out.writer)), out.writer, {.maxLine = 64});
  // A line over the limit split across writes is refused once; the lines
  // around it are served, and a request after "Stop" is not read.
  const std::string input = std::string(R"({"id":1,"method":"Echo","args":[1]})") + "\n" + std::string(100, 'x') +
                            std::string(100, 'y') + "\n" + R"({"id":2,"method":"Echo","args":[2]})" + "\r\n" +
                            R"({"id":"end","method":"Stop"})" + "\n" + R"({"id":4,"method":"Echo"})" + "\n";
  // Pieces of 37 bytes do not line up with the requests. The first line takes 36 bytes with its
  // line end, so the first write also carries one byte of the long line. The input is 328 bytes,
  // so the last write starts at 296 and holds the final 7 bytes of the "Stop" line plus all of
  // request 4, which is therefore already in the pipe when "Stop" is complete.
  std::thread writer([&] {
    for (size_t i = 0; i < input.size(); i += 37) {
      ASSERT_GT(::write(p[1], input.data() + i, std::min<size_t>(37, input.size() - i)), 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  Json stopID;
  // Serve blocks this thread, which is why the writes come from another. The -1 stands in place of
  // a wake descriptor.
  EXPECT_EQ(h.Serve(p[0], -1, &stopID), Host::End::Stop);
  writer.join();
  h.Wait();
  EXPECT_EQ(stopID, "end");
  EXPECT_TRUE(out.answer(1));
  // This request ended in "\r\n", so the carriage return must not spoil it.
  EXPECT_TRUE(out.answer(2));
  EXPECT_FALSE(out.answer(4));
  // Refused lines are counted by message, as an overlong line is answered with a null id and
  // cannot be looked up by its own.
  int tooLong = 0;
  for (const auto& l : out.all()) {
    if (l.contains("error") && l["error"]["message"] == "request line too long") ++tooLong;
  }
  EXPECT_EQ(tooLong, 1);

  // The last line without a line end is still served at the end of input.
  ASSERT_EQ(::write(p[1], R"({"id":5,"method":"Echo"})", 24), 24);
  ::close(p[1]);
  // The write end is closed first, since an open one would leave Serve waiting for more input. The
  // same host serves a second time on the same pipe.
  EXPECT_EQ(h.Serve(p[0], -1), Host::End::Eof);
  h.Wait();
  EXPECT_TRUE(out.answer(5));
  ::close(p[0]);
}

TEST(HostFraming, AWakeDescriptorEndsServing) {
  int in[2], wake[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(wake), 0);
  Out out;
  Host h(fakeHandler(std::make_shared<LineEmitter>(out.writer)), out.writer);
  // Nothing is written to the input pipe and its write end stays open, so only the wake byte can
  // end Serve. The pipe keeps that byte, so it does not matter whether the write or the call to
  // Serve comes first.
  auto served = std::async(std::launch::async, [&] { return h.Serve(in[0], wake[0]); });
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_EQ(served.get(), Host::End::Signal);
  for (int fd : {in[0], in[1], wake[0], wake[1]}) ::close(fd);
}

// The dispatch over a real engine that was never started.
struct EngineOnly {
  // Declared before the engine so that it is destroyed after it: the cache file lives in this
  // directory.
  testutil::TempDir dir{"orvesta-host"};
  std::shared_ptr<engine::Engine> eng;
  EngineOnly() {
    auto cfg = config::Load(dir.path());
    auto st = store::Store::Open(dir.file("cache.db"));
    EXPECT_TRUE(cfg && st);
    engine::Options o;
    o.Config = *cfg;
    o.Store = *st;
    eng = engine::Engine::New(o);
  }
  ~EngineOnly() { eng->Stop(); }
};

TEST(HostDispatch, ArgumentsAreCheckedBeforeTheEngineRuns) {
  EngineOnly e;
  struct Case {
    std::string method;
    Json args;
    std::string message;
  };
  // Two stages are covered. A wrong count gives the "takes" message, while a right count with a
  // bad value gives the method's name, a colon and the decoder's problem. LoadOlder gets its three
  // arguments, for example, and fails only because "3" is a string.
  const std::vector<Case> cases = {
      {"NoSuchMethod", Json::array(), "unknown method"},
      {"Folders", Json::array(), "Folders takes 1 argument, not 0"},
      {"MarkRead", Json::parse(R"([[], true, 1])"), "MarkRead takes 2 arguments, not 3"},
      {"Folders", Json::parse("[7]"), "Folders: "},
      {"LoadOlder", Json::parse(R"(["a", "3", 1])"), "LoadOlder: "},
      {"MarkRead", Json::parse(R"([{"accountId":"a"}, true])"), "MarkRead: "},
      {"Open", Json::parse(R"([{"uid":"x"}, false])"), "Open: "},
      {"Accounts", Json::parse("[1]"), "Accounts takes 0 arguments, not 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto r = Dispatch(*e.eng, Context(), c.method, c.args);
    ASSERT_FALSE(r);
    auto j = ErrorJSON(r.error());
    EXPECT_EQ(j["code"], "invalidInput");
    EXPECT_TRUE(j["message"].get<std::string>().starts_with(c.message)) << j.dump();
  }
  // Every operation of the engine has a name.
  EXPECT_EQ(Methods().size(), 39u);
}

TEST(HostDispatch, ServesTheEngineCallsOfTheMethodTable) {
  EngineOnly e;
  struct Row {
    std::string member;
    size_t args;
  };
  std::vector<Row> rows;
// Turns each argument of a row into a 0, so the size of the initializer list is the argument
// count: two arguments give {0, 0} and 2, none gives {} and 0.
#define ARG(type, name) 0
#define ORVESTA_SERVED_Both(member, ...) rows.push_back(Row{#member, std::initializer_list<int>{__VA_ARGS__}.size()});
#define ORVESTA_SERVED_Host(member, ...) ORVESTA_SERVED_Both(member __VA_OPT__(, ) __VA_ARGS__)
// Rows served only as Service expand to nothing, as they do in the dispatch table.
#define ORVESTA_SERVED_Service(member, ...)
#define ORVESTA_ENGINE_CALL(service, method, stamp, result, member, served, ...) \
  ORVESTA_SERVED_##served(member __VA_OPT__(, ) __VA_ARGS__)
#include "services/methods.def"
#undef ARG
#undef ORVESTA_SERVED_Both
#undef ORVESTA_SERVED_Host
#undef ORVESTA_SERVED_Service
  // Without this, a table that expanded to no rows would let the loop below pass without checking
  // anything.
  ASSERT_FALSE(rows.empty());
  const auto names = Methods();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    EXPECT_NE(std::find(names.begin(), names.end(), row.member), names.end());
    // One argument too many: refused with the row's own count.
    auto r = Dispatch(*e.eng, Context(), row.member, Json(std::vector<Json>(row.args + 1)));
    ASSERT_FALSE(r);
    const std::string want =
        fmt::format("{} takes {} argument{}, not {}", row.member, row.args, row.args == 1 ? "" : "s", row.args + 1);
    EXPECT_TRUE(ErrorJSON(r.error())["message"].get<std::string>().starts_with(want)) << want;
  }
}

TEST(HostDispatch, ResultsAndErrorsAreTheModelsJSON) {
  EngineOnly e;
  // Null arguments count as none, and an empty list of accounts comes back as [] rather than null.
  auto accounts = Dispatch(*e.eng, Context(), "Accounts", nullptr);
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, Json::array());
  // This is one argument whose value is null, not an absent one: it passes the count and decodes
  // to an empty list. Reorder has no result, so the answer is null.
  auto reorder = Dispatch(*e.eng, Context(), "Reorder", Json::parse("[null]"));
  ASSERT_TRUE(reorder) << reorder.error().Message();
  EXPECT_EQ(*reorder, nullptr);
  auto info = Dispatch(*e.eng, Context(), "DeviceAuthInfo", Json::array());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_object());
  // An error carries the MailError's fields, the account id included.
  auto consume = Dispatch(*e.eng, Context(), "ConsumeDeleteToken", Json::parse(R"(["nobody","t"])"));
  ASSERT_FALSE(consume);
  auto j = ErrorJSON(consume.error());
  EXPECT_TRUE(j.contains("code") && j.contains("message") && j.contains("retryable")) << j.dump();
  // An error that is no MailError becomes one.
  EXPECT_EQ(ErrorJSON(NewErr("boom"))["code"], "internal");
  EXPECT_EQ(ErrorJSON(NewErr("boom"))["message"], "boom");
}

}  // namespace
}  // namespace orvesta::host
