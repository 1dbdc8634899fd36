// The engine's lifecycle and shared helpers against the Dovecot and SMTP
// test servers: start and stop with their bounds, outbox recovery and the
// replay job at start, cache eviction, the error helpers and SMTP delivery.
#include "engine/engine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "engine/engine_rig.h"
#include "gtest/gtest.h"
#include "model/errors.h"
#include "model/json.h"
#include "syncer/events.h"
#include "testutil/script_server.h"

namespace orvesta::engine {
namespace {

using namespace testing;
namespace fx = orvesta::fixtures;
using Steady = std::chrono::steady_clock;


int CountLog(const MemoryLogger& log, std::string_view msg) {
  int n = 0;
  for (const auto& r : log.Records()) n += r.msg == msg;
  return n;
}

std::vector<MemoryLogger::Record> LogOf(const MemoryLogger& log, std::string_view msg) {
  std::vector<MemoryLogger::Record> out;
  for (const auto& r : log.Records()) {
    if (r.msg == msg) out.push_back(r);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Forwards every event to a recorder; while held, events that match wait
// (on the emitting thread) until released.
class GateEmitter final : public Emitter {
 public:
  using Match = std::function<bool(std::string_view, const model::Payload&)>;
  explicit GateEmitter(std::shared_ptr<model::RecordingEmitter> rec) : rec_(std::move(rec)) {}
  ~GateEmitter() override { Release(); }

  void Hold(Match m) {
    std::lock_guard lk(mu_);
    match_ = std::move(m);
    open_ = false;
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Events waiting at the gate now.
  int Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  void Emit(std::string_view name, const model::Payload& payload) override {
    {
      std::unique_lock lk(mu_);
      if (!open_ && match_ && match_(name, payload)) {
        ++waiting_;
        cv_.wait(lk, [&] { return open_; });
        --waiting_;
      }
    }
    rec_->Emit(name, payload);
  }

 private:
  std::shared_ptr<model::RecordingEmitter> rec_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Match match_;
  bool open_ = true;
  int waiting_ = 0;
};

// A resolver that counts Close.
class CountingLogos final : public LogoResolver {
 public:
  void Close() override { closes++; }
  model::SenderLogo Resolve(const Context&, std::string_view, Callback) override { return {}; }
  std::atomic<int> closes{0};
};

class FixedToken final : public model::TokenSource {
 public:
  Result<std::string> Token(const Context&) override { return std::string("tok-123"); }
};

// A one-shot flag to wait for.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(Duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An SMTP server that accepts everything but holds its reply to the message
// data until released (at most a minute), offering AUTH PLAIN and XOAUTH2.
class HeldSmtp {
 public:
  HeldSmtp() : server_([this](testutil::Peer& p, int) { run(p); }) {}
  ~HeldSmtp() { release.Open(); }

  uint16_t Port() const { return server_.Port(); }
  // The message data has arrived and waits for its reply.
  Latch dataSeen;
  // Lets the reply go.
  Latch release;
  std::vector<std::string> Lines() const { return lines_.Lines(); }

 private:
  void run(testutil::Peer& p) {
    if (!p.Send("220 held ESMTP\r\n")) return;
    for (;;) {
      std::string line = p.ReadLine();
      if (p.AtEnd()) return;
      lines_.Add(line);
      const std::string up = ToUpper(line);
      std::string reply = "250 ok\r\n";
      if (up.starts_with("EHLO")) {
        reply = "250-held\r\n250 AUTH PLAIN XOAUTH2\r\n";
      } else if (up.starts_with("AUTH")) {
        if (line.find(' ', 5) == std::string::npos) {
          // No initial response: ask for it.
          if (!p.Send("334 \r\n")) return;
          lines_.Add(p.ReadLine());
        }
        reply = "235 accepted\r\n";
      } else if (up.starts_with("DATA")) {
        if (!p.Send("354 go on\r\n")) return;
        for (;;) {
          std::string l = p.ReadRawLine();
          if (l.empty()) return;
          if (l == ".\r\n") break;
        }
        dataSeen.Open();
        release.Wait(std::chrono::minutes(1));
        reply = "250 2.0.0 held and queued\r\n";
      } else if (up.starts_with("QUIT")) {
        p.Send("221 bye\r\n");
        return;
      }
      if (!p.Send(reply)) return;
    }
  }

  testutil::Transcript lines_;
  testutil::ScriptServer server_;  // last: its threads use the members above
};

// Builds the rig's engine over `em` instead of the rig's recorder.
Engine& EngineOver(EngineRig& rig, std::shared_ptr<Emitter> em) {
  rig.opts.Config = rig.config;
  rig.opts.Store = rig.store;
  rig.opts.Secrets = rig.secrets;
  rig.opts.Emitter = std::move(em);
  rig.opts.Logger = rig.log;
  rig.eng = Engine::New(rig.opts);
  return *rig.eng;
}

// Points the account's SMTP at a local plain server.
model::AccountConfig WithSmtp(EngineRig& rig, model::AccountConfig a, uint16_t port) {
  a.SMTP.Host = "127.0.0.1";
  a.SMTP.Port = port;
  a.SMTP.Security = model::SecurityNone;
  EXPECT_TRUE(rig.config->Upsert(a));
  return *rig.config->Get(a.ID);
}

model::ComposeRequest Message(const model::AccountConfig& a, const std::string& to) {
  model::ComposeRequest req;
  req.RequestID = NewUUID();
  req.AccountID = a.ID;
  req.To = {{"", to}};
  req.Subject = "engine test";
  req.Text = "hello";
  return req;
}

// The send-progress phases published for a send.
std::vector<std::string> Phases(const model::RecordingEmitter& ev, const std::string& sendID) {
  std::vector<std::string> out;
  for (const auto& e : ev.Named(model::EvSendProgress)) {
    const auto& p = std::get<model::SendProgress>(e.payload);
    if (p.SendID == sendID) out.push_back(p.Phase);
  }
  return out;
}

bool HasPhase(const model::RecordingEmitter& ev, const std::string& sendID, std::string_view phase) {
  auto ps = Phases(ev, sendID);
  return std::find(ps.begin(), ps.end(), phase) != ps.end();
}

constexpr char kInFlight[] = "engine: sends still in flight at shutdown";

// ---- Lifecycle ----

TEST(EngineLifecycle, StartConnectsEnabledAccountsAndStopEmptiesTheRegistry) {
  EngineRig rig;
  auto on = rig.addAccount(fx::NewUser("eng"));
  auto off = rig.addAccount(fx::NewUser("eng"), false);
  auto inbox = rig.startAndWaitInbox(on.ID);
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();
  EXPECT_TRUE(e.session(on.ID));
  EXPECT_FALSE(e.session(off.ID));
  auto first = e.session(on.ID);
  EXPECT_TRUE(e.Start(Context()));  // a second start does nothing
  EXPECT_EQ(e.allSessions().size(), 1u);
  EXPECT_EQ(e.session(on.ID), first);
  EXPECT_TRUE(e.running());

  auto dis = e.requireSession(off.ID);
  ASSERT_FALSE(dis);
  EXPECT_EQ(Code(dis.error()), "offline");
  EXPECT_EQ(Msg(dis.error()), "the account is disabled");
  EXPECT_TRUE(model::AsMailError(dis.error())->Retryable);
  EXPECT_EQ(model::AsMailError(dis.error())->AccountID, off.ID);
  auto unknown = e.requireSession("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "notFound");
  EXPECT_EQ(Msg(unknown.error()), "unknown account");
  EXPECT_FALSE(model::AsMailError(unknown.error())->Retryable);
  EXPECT_EQ(model::AsMailError(unknown.error())->AccountID, "nobody");
  EXPECT_EQ(e.enabledIDs(), std::vector<std::string>{on.ID});

  e.Stop();
  e.Stop();
  EXPECT_TRUE(e.context().Done());
  EXPECT_FALSE(e.running());
  EXPECT_TRUE(e.allSessions().empty());
  auto gone = e.requireSession(on.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Code(gone.error()), "offline");
  EXPECT_EQ(Msg(gone.error()), "the account is not connected");
  EXPECT_TRUE(model::AsMailError(gone.error())->Retryable);
  // The last status of the stopped session went out.
  auto statuses = rig.events->Named(model::EvAccountStatus);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(std::get<model::AccountStatus>(statuses.back().payload).State, model::StateOffline);

  EXPECT_TRUE(e.Start(Context()));  // after Stop nothing starts
  EXPECT_TRUE(e.allSessions().empty());
  EXPECT_FALSE(e.running());
}

// Stop on an engine that never started cancels the lifetime context, closes
// the logo resolver and waits for the send in flight, no longer than that.
TEST(EngineLifecycle, StopWithoutStartWaitsForTheSendInFlight) {
  EngineRig rig;
  HeldSmtp smtp;
  auto logos = std::make_shared<CountingLogos>();
  rig.opts.Logos = logos;
  auto a = WithSmtp(rig, rig.addAccount(fx::NewUser("eng"), false), smtp.Port());
  auto& e = rig.engine();
  auto h = e.Send(Context(), Message(a, "someone@example.test"));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(smtp.dataSeen.Wait(30s));

  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    smtp.release.Open();
  });
  auto t0 = Steady::now();
  e.Stop();
  auto took = Steady::now() - t0;
  releaser.join();
  EXPECT_TRUE(e.context().Done());
  EXPECT_EQ(logos->closes.load(), 1);
  EXPECT_TRUE(HasPhase(*rig.events, h->SendID, model::SendDone)) << "Stop returned before the send ended";
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 0);
  EXPECT_LT(Seconds(took), 9.5) << "Stop waited for its deadline instead of the send";
  e.Stop();
  EXPECT_EQ(logos->closes.load(), 1);
}

// A send that outlives the 10 s deadline: Stop returns at the deadline with
// one warn line, and the send still completes afterwards.
TEST(EngineLifecycle, SendOutlivingTheDeadlineIsLeftToFinish) {
  EngineRig rig;
  HeldSmtp smtp;
  auto a = WithSmtp(rig, rig.addAccount(fx::NewUser("eng"), false), smtp.Port());
  auto& e = rig.engine();
  ASSERT_TRUE(e.Start(Context()));
  auto h = e.Send(Context(), Message(a, "someone@example.test"));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(smtp.dataSeen.Wait(30s));

  auto t0 = Steady::now();
  e.Stop();
  auto took = Seconds(Steady::now() - t0);
  EXPECT_GE(took, 9.9);
  EXPECT_LT(took, 12.9) << "no session was running: only the send deadline applies";
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 1);
  EXPECT_FALSE(HasPhase(*rig.events, h->SendID, model::SendDone));

  t0 = Steady::now();
  e.Stop();  // returns at once, the send still held
  EXPECT_LT(Seconds(Steady::now() - t0), 2.0);

  smtp.release.Open();
  EXPECT_TRUE(Eventually([&] { return HasPhase(*rig.events, h->SendID, model::SendDone); }, 30s));
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 1);
}

// A session whose stop does not end holds Stop no longer than 13 s; the
// sends then get 100 ms more, and the warn line goes out once.
TEST(EngineLifecycle, ASlowSessionStopIsBoundedAndTheSendWaitShrinks) {
  EngineRig rig;
  HeldSmtp smtp;
  auto gate = std::make_shared<GateEmitter>(rig.events);
  auto a = WithSmtp(rig, rig.addAccount(fx::NewUser("eng")), smtp.Port());
  auto& e = EngineOver(rig, gate);
  ASSERT_TRUE(rig.startAndWaitInbox(a.ID));
  auto h = e.Send(Context(), Message(a, "someone@example.test"));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(smtp.dataSeen.Wait(30s));

  // The session publishes its last status as it stops: that call hangs.
  gate->Hold([&](std::string_view name, const model::Payload& p) {
    auto* st = std::get_if<model::AccountStatus>(&p);
    return name == model::EvAccountStatus && st && st->AccountID == a.ID && st->State == model::StateOffline;
  });
  auto t0 = Steady::now();
  e.Stop();
  auto took = Seconds(Steady::now() - t0);
  const int stillStopping = gate->Waiting();
  gate->Release();
  smtp.release.Open();

  EXPECT_EQ(stillStopping, 1) << "the session's stop was meant to still run";
  EXPECT_GE(took, 12.9);
  EXPECT_LT(took, 18.0) << "the send wait after the session bound is 100 ms, not a fresh deadline";
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 1);
  EXPECT_TRUE(Eventually([&] { return HasPhase(*rig.events, h->SendID, model::SendDone); }, 30s));
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 1);
  // The stopped session's last status still arrives once released.
  EXPECT_TRUE(Eventually([&] {
    auto st = rig.events->Named(model::EvAccountStatus);
    return !st.empty() && std::get<model::AccountStatus>(st.back().payload).State == model::StateOffline;
  }));
}

// ---- The background task ----

// An outbox row an earlier run left after delivery ("earlier-send").
void LeaveDeliveredRow(EngineRig& rig, const std::string& accountID) {
  store::OutboxRow row;
  row.SendID = "earlier-send";
  row.RequestID = "earlier-request";
  row.AccountID = accountID;
  row.Phase = model::SendAppending;
  row.Subject = "left over";
  row.Request = std::string("{}");
  row.Raw = std::string("Subject: left over\r\n\r\nbody\r\n");
  row.MessageID = "left@example.test";
  ASSERT_TRUE(rig.store->PutOutbox(Context(), row));
}

// At start an outbox row of an earlier run is settled, then every running
// session gets a replay pass.
// A change of incoming server while a message is being sent: the message
// stays in the outbox, is delivered, and its Sent copy is saved on the new
// server.
TEST(EngineLifecycle, AServerChangeKeepsTheSendInFlightAndItsSentCopy) {
  EngineRig rig;
  HeldSmtp smtp;
  auto login = fx::NewUser("eng-move");
  auto a = WithSmtp(rig, rig.addAccount(login), smtp.Port());
  ASSERT_TRUE(rig.startAndWaitInbox(a.ID));
  auto& e = rig.engine();
  auto h = e.Send(Context(), Message(a, "someone@example.test"));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(smtp.dataSeen.Wait(30s));

  model::AccountInput moved;
  static_cast<model::AccountConfig&>(moved) = *rig.config->Get(a.ID);
  moved.IMAP.Port = fx::Dovecot().Port("IMAPS_PORT");
  moved.IMAP.Security = model::SecurityTLS;
  moved.IMAPPassword = login.password;
  auto saved = e.SaveAccount(Context(), moved);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto waiting = rig.store->ListOutbox(Context());
  ASSERT_TRUE(waiting) << waiting.error().Message();
  ASSERT_EQ(waiting->size(), 1u) << "the message being sent left the outbox";
  EXPECT_EQ((*waiting)[0].SendID, h->SendID);

  smtp.release.Open();
  EXPECT_TRUE(Eventually([&] { return HasPhase(*rig.events, h->SendID, model::SendDone); }, 30s));
  EXPECT_FALSE(HasPhase(*rig.events, h->SendID, model::SendFailed));
  EXPECT_TRUE(Eventually([&] { return !TrimSpace(fx::Mailctl({"uids", login.user, "Sent"})).empty(); }, 30s))
      << "no Sent copy on the new server";
  EXPECT_TRUE(Eventually([&] {
    auto rows = rig.store->ListOutbox(Context());
    return rows && rows->empty();
  }));
  for (const auto& r : rig.log->Records()) {
    EXPECT_FALSE(r.level == LogLevel::Error && r.msg.find("outbox") != std::string::npos) << r.msg;
  }
}

TEST(EngineBackground, StartRecoversTheOutboxThenQueuesTheReplay) {
  EngineRig rig;
  auto gate = std::make_shared<GateEmitter>(rig.events);
  auto passes = std::make_shared<std::atomic<int>>(0);
  rig.opts.BackgroundWork = [passes] {
    passes->fetch_add(1);
    return std::function<void()>();
  };
  auto a = rig.addAccount(fx::NewUser("eng"));
  a.SkipSentAppend = true;
  ASSERT_TRUE(rig.config->Upsert(a));

  LeaveDeliveredRow(rig, a.ID);

  // The recovery's report waits at the gate while the session connects and
  // runs its own reconnect jobs.
  gate->Hold([](std::string_view name, const model::Payload&) { return name == model::EvSendProgress; });
  auto& e = EngineOver(rig, gate);
  ASSERT_TRUE(rig.startAndWaitInbox(a.ID));
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 1; }));
  auto s = e.session(a.ID);
  ASSERT_TRUE(s);
  // The reconnect's replay passes (one or two, as the first login also
  // queues them) are over once the queue stays empty and the count still.
  int before = -1, still = 0;
  ASSERT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(100ms);
    int now = passes->load();
    still = s->jobs().waiting().empty() && now == before ? still + 1 : 0;
    before = now;
    return still >= 3;
  }));
  EXPECT_GE(before, 1);
  auto left = rig.store->ListOutbox(Context());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  gate->Release();
  EXPECT_TRUE(Eventually([&] { return HasPhase(*rig.events, "earlier-send", model::SendDone); }));
  EXPECT_TRUE(Eventually([&] { return passes->load() == before + 1; })) << "no replay pass after the recovery";
  EXPECT_EQ(CountLog(*rig.log, "engine: outbox recovery failed"), 0);
}

// Bodies and expired logos go at start and again every 24 hours (of the
// engine's clock), each count logged.
TEST(EngineBackground, EvictsAtStartAndDaily) {
  EngineRig rig;
  auto clock = std::make_shared<FakeClock>();
  rig.opts.Now = clock;
  auto& st = *rig.store;
  Context bg;
  ASSERT_TRUE(st.UpsertFolders(bg, "acct", {{"INBOX", "/", model::RoleInbox, true, ""}}));
  auto inbox = st.FolderByName(bg, "acct", "INBOX");
  ASSERT_TRUE(inbox);
  std::vector<store::SummaryRow> rows;
  for (uint32_t uid = 1; uid <= 3; uid++) {
    store::SummaryRow r;
    r.UID = uid;
    r.InternalDate = 1000 * uid;
    r.Subject = "m" + std::to_string(uid);
    rows.push_back(r);
  }
  ASSERT_TRUE(st.UpsertSummaries(bg, inbox->ID, rows, false));
  for (uint32_t uid = 1; uid <= 3; uid++) {
    store::Body b;
    b.Text = "old";
    b.FetchedAt = uid <= 2 ? 1 : 0;  // two fetched long ago, one now
    ASSERT_TRUE(st.PutBody(bg, {"acct", inbox->ID, uid}, &b));
  }
  auto logo = [&](const std::string& domain, int64_t expires) {
    store::SenderLogoRow r;
    r.Domain = domain;
    r.FetchedAt = 1;
    r.ExpiresAt = expires;
    ASSERT_TRUE(st.PutSenderLogo(bg, r));
  };
  logo("old.example", 1);
  logo("fresh.example", st.now() + 86'400'000);

  auto& e = rig.engine();
  ASSERT_TRUE(e.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));  // the daily wait
  auto bodies = LogOf(*rig.log, "engine: evicted cached bodies");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].Attr("count"), "2");
  EXPECT_EQ(bodies[0].level, LogLevel::Info);
  auto logos = LogOf(*rig.log, "engine: evicted expired sender logos");
  ASSERT_EQ(logos.size(), 1u);
  EXPECT_EQ(logos[0].Attr("count"), "1");

  // A day later: nothing to evict among the bodies (no line), two logos.
  logo("a.example", 1);
  logo("b.example", 1);
  clock->Advance(24h - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LogOf(*rig.log, "engine: evicted expired sender logos").size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return LogOf(*rig.log, "engine: evicted expired sender logos").size() == 2; }));
  EXPECT_EQ(LogOf(*rig.log, "engine: evicted expired sender logos")[1].Attr("count"), "2");
  EXPECT_EQ(LogOf(*rig.log, "engine: evicted cached bodies").size(), 1u);
  auto kept = st.GetSenderLogo(bg, "fresh.example");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_value());
  e.Stop();
}

// A store that fails: recovery is logged at warn level, body eviction at
// debug level, and the logo eviction of that round is skipped.
TEST(EngineBackground, FailuresAreLoggedAndBodyFailureSkipsLogos) {
  EngineRig rig;
  auto clock = std::make_shared<FakeClock>();
  rig.opts.Now = clock;
  auto& e = rig.engine();
  ASSERT_TRUE(rig.store->Close());
  ASSERT_TRUE(e.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));
  auto rec = LogOf(*rig.log, "engine: outbox recovery failed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].level, LogLevel::Warn);
  EXPECT_FALSE(rec[0].Attr("err").empty());
  auto ev = LogOf(*rig.log, "engine: body eviction failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, LogLevel::Debug);
  EXPECT_FALSE(ev[0].Attr("err").empty());
  EXPECT_EQ(CountLog(*rig.log, "engine: sender logo eviction failed"), 0);
  EXPECT_EQ(CountLog(*rig.log, "engine: evicted expired sender logos"), 0);
  e.Stop();
  EXPECT_EQ(CountLog(*rig.log, "engine: panic"), 0);
}

// Throws on the recovery's report.
class ThrowingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const model::Payload&) override {
    if (name == model::EvSendProgress) throw std::runtime_error("emitter broke");
  }
};

// A failure escaping the background task is logged as a panic and ends the
// task; Stop still returns without waiting for its deadline.
TEST(EngineBackground, AnEscapingFailureIsLoggedAndEndsTheTask) {
  EngineRig rig;
  auto clock = std::make_shared<FakeClock>();
  rig.opts.Now = clock;
  auto a = Account("a1");
  a.Enabled = false;
  a.SkipSentAppend = true;
  ASSERT_TRUE(rig.config->Upsert(a));
  LeaveDeliveredRow(rig, a.ID);

  auto& e = EngineOver(rig, std::make_shared<ThrowingEmitter>());
  ASSERT_TRUE(e.Start(Context()));
  ASSERT_TRUE(Eventually([&] { return rig.log->Has("engine: panic"); }));
  auto p = LogOf(*rig.log, "engine: panic");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].level, LogLevel::Error);
  EXPECT_EQ(p[0].Attr("where"), "startup");
  EXPECT_EQ(p[0].Attr("panic"), "emitter broke");
  EXPECT_FALSE(p[0].Attr("stack").empty());
  auto t0 = Steady::now();
  e.Stop();
  EXPECT_LT(Seconds(Steady::now() - t0), 5.0);
  EXPECT_EQ(CountLog(*rig.log, kInFlight), 0);
  EXPECT_EQ(clock->Sleepers(), 0);  // no daily wait began
}

// ---- Helpers ----

TEST(EngineHelpers, WithAccountCopiesAndStampsTheAccount) {
  EXPECT_FALSE(WithAccount(Error(), "a1"));

  Error own = model::NewError(model::CodeServerRejected, "refused");
  Error wrapped = Prefix("while moving", own);  // a MailError inside the chain
  for (const Error& in : {own, wrapped}) {
    Error out = WithAccount(in, "a1");
    ASSERT_TRUE(model::AsMailError(out));
    EXPECT_EQ(Code(out), "serverRejected");
    EXPECT_EQ(Msg(out), "refused");
    EXPECT_EQ(model::AsMailError(out)->AccountID, "a1");
    EXPECT_NE(model::AsMailError(out).get(), model::AsMailError(own).get());
  }
  EXPECT_TRUE(model::AsMailError(own)->AccountID.empty()) << "the shared record was changed";

  Error other = model::NewError(model::CodeNetwork, "down");
  model::AsMailError(other)->AccountID = "b2";
  EXPECT_EQ(model::AsMailError(WithAccount(other, "a1"))->AccountID, "b2");

  struct Case {
    Error in;
    std::string code, msg;
  };
  for (const auto& c : std::vector<Case>{{NewErr("disk on fire"), "internal", "disk on fire"},
                                         {Canceled(), "cancelled", "cancelled"},
                                         {DeadlineExceeded(), "network", "the IMAP server did not respond in time"}}) {
    Error out = WithAccount(c.in, "a1");
    EXPECT_EQ(Code(out), c.code) << c.in.Message();
    EXPECT_EQ(Msg(out), c.msg);
    EXPECT_EQ(model::AsMailError(out)->AccountID, "a1");
  }
}

// An account id from the caller that is too long to name an account is
// refused on the field, and never sent back in the error.
TEST(EngineHelpers, AnOverlongAccountIDIsRefusedWithoutEcho) {
  EngineRig rig;
  auto& e = rig.engine();
  Context bg;
  const std::string huge(10 * 1024 * 1024, 'a');
  const std::string longest(model::kMaxAccountIDBytes, 'b');
  const model::MessageRef ref{huge, 1, 1};
  model::PartRef part;
  part.AccountID = huge;
  part.FolderID = 1;
  part.UID = 1;
  part.Part = "1";
  model::ListRequest list;
  list.AccountID = huge;
  model::SearchRequest search;
  search.AccountID = huge;
  search.FolderID = 1;
  search.Text = "x";
  model::AccountInput input;
  input.ID = huge;
  input.Email = "a@example.test";
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"Account", ErrOf(e.Account(huge))},
      {"SetEnabled", ErrOf(e.SetEnabled(bg, huge, true))},
      {"DeleteAccount", ErrOf(e.DeleteAccount(bg, huge))},
      {"Reconnect", ErrOf(e.Reconnect(huge))},
      {"MigrateSecrets", e.MigrateSecrets(huge).second},
      {"SaveAccount", ErrOf(e.SaveAccount(bg, input))},
      {"Folders", ErrOf(e.Folders(bg, huge))},
      {"List", ErrOf(e.List(bg, list))},
      {"SyncFolder", ErrOf(e.SyncFolder(huge, 1))},
      {"LoadOlder", ErrOf(e.LoadOlder(bg, huge, 1, 10))},
      {"Open", ErrOf(e.Open(bg, ref, false))},
      {"RawSource", ErrOf(e.RawSource(bg, ref))},
      {"Part", ErrOf(e.Part(bg, part))},
      {"MarkRead", ErrOf(e.MarkRead(bg, {ref}, true))},
      {"Search", ErrOf(e.Search(bg, search))},
      {"EmptyTrash", ErrOf(e.EmptyTrash(bg, huge, 1))},
      {"CreateFolder", ErrOf(e.CreateFolder(bg, huge, 0, "X"))},
      {"AuthorizeDelete", ErrOf(e.AuthorizeDelete(bg, huge, "pw"))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.err);
    auto me = model::AsMailError(tc.err);
    ASSERT_TRUE(me) << tc.err.Message().substr(0, 200);
    EXPECT_EQ(me->Code, model::CodeInvalidInput);
    EXPECT_EQ(me->Field, "accountId");
    EXPECT_TRUE(me->AccountID.empty());
    EXPECT_LT(model::ToJSON(*me).size(), 1024u);
  }
  // The longest allowed id is still an id: it names no account.
  auto r = e.Account(longest);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "notFound");
  EXPECT_EQ(model::AsMailError(r.error())->AccountID, longest);
}

TEST(EngineHelpers, FolderOfChecksTheOwner) {
  EngineRig rig;
  Context bg;
  ASSERT_TRUE(rig.store->UpsertFolders(bg, "a1", {{"INBOX", "/", model::RoleInbox, true, ""}}));
  auto inbox = rig.store->FolderByName(bg, "a1", "INBOX");
  ASSERT_TRUE(inbox);
  auto& e = rig.engine();

  auto mine = e.folderOf(bg, "a1", inbox->ID);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->Name, "INBOX");
  EXPECT_TRUE(e.folderOf(bg, "", inbox->ID));  // no account: no owner check

  auto other = e.folderOf(bg, "b2", inbox->ID);
  ASSERT_FALSE(other);
  EXPECT_EQ(Code(other.error()), "notFound");
  EXPECT_EQ(Msg(other.error()), "the folder does not belong to this account");
  EXPECT_EQ(model::AsMailError(other.error())->AccountID, "b2");

  auto missing = e.folderOf(bg, "a1", inbox->ID + 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Code(missing.error()), "notFound");
  EXPECT_EQ(Msg(missing.error()), "folder not found");
  EXPECT_EQ(model::AsMailError(missing.error())->AccountID, "a1");
}

TEST(EngineHelpers, BackgroundWorkAndTokens) {
  EngineRig rig;
  auto tok = std::make_shared<FixedToken>();
  int begun = 0, ended = 0;
  rig.opts.Tokens = {{"a1", tok}};
  rig.opts.BackgroundWork = [&] {
    begun++;
    return std::function<void()>([&] { ended++; });
  };
  auto& e = rig.engine();
  e.backgroundWork()();
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(e.token("a1"), tok);
  EXPECT_EQ(e.token("b2"), nullptr);

  EngineRig bare;
  bare.opts.BackgroundWork = [] { return std::function<void()>(); };
  auto end = bare.engine().backgroundWork();
  ASSERT_TRUE(end);
  end();  // an empty end is replaced by one that does nothing
}

TEST(EngineHelpers, PartURLEncodesEveryParameter) {
  EXPECT_EQ(partURL("a1", 7, 42, "2.1"), "/api/mail/part?account=a1&folder=7&part=2.1&uid=42");
  EXPECT_EQ(partURL("a b/c", 1, 4294967295u, "1&x=2"),
            "/api/mail/part?account=a+b%2Fc&folder=1&part=1%26x%3D2&uid=4294967295");
}

// ---- SMTP delivery ----

// The SMTP fixture's record of the message sent to `rcpt`, or null.
model::Json RecordTo(const std::string& rcpt) {
  for (const auto& line : fx::SmtpRecords()) {
    auto j = model::ParseJSON(line);
    if (!j) continue;
    for (const auto& r : (*j)["rcpt_tos"]) {
      if (r.is_string() && r.get<std::string>() == rcpt) return *j;
    }
  }
  return nullptr;
}

TEST(EngineSmtp, SendDeliversThroughTheFixture) {
  EngineRig rig;
  auto login = fx::NewUser("eng");
  auto a = rig.addAccount(login, false);  // SMTP only: no session needed
  auto& e = rig.engine();
  const std::string rcpt = "rcpt-" + NewUUID() + "@example.test";
  auto h = e.Send(Context(), Message(a, rcpt));
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(Eventually([&] { return HasPhase(*rig.events, h->SendID, model::SendDone); }, 60s))
      << "phases: " << Joined(Phases(*rig.events, h->SendID));
  auto rec = RecordTo(rcpt);
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["mail_from"], a.Email);
  EXPECT_EQ(rec["auth_user"], login.user);
  auto data = Base64Decode(rec["data_b64"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("Subject: engine test"), std::string::npos);
  EXPECT_NE(data->find(h->MessageID), std::string::npos);
}

// An autosaved copy whose upload lands only after the send was delivered
// (the send's clean-up could not see it): the account's sync of Drafts
// that brings it into the cache removes it. The account is off while the
// message is written and sent, so the test lands the copy itself.
TEST(EngineSmtp, ACopyLandingAfterTheDeliveryLeavesDraftsWithTheNextSync) {
  EngineRig rig;
  auto login = fx::NewUser("eng");
  auto a = rig.addAccount(login, false);
  auto& e = rig.engine();
  ASSERT_TRUE(e.Start(Context()));
  auto req = Message(a, "rcpt-" + NewUUID() + "@example.test");
  ASSERT_TRUE(e.SaveDraft(Context(), req));
  auto ops = rig.store->NextOps(Context(), a.ID, 10);
  ASSERT_TRUE(ops && ops->size() == 1 && (*ops)[0].Kind == model::OpAppendDraft);
  auto raw = rig.store->OpBlob(Context(), (*ops)[0].BlobID);
  ASSERT_TRUE(raw);

  auto h = e.Send(Context(), req);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(Eventually([&] { return HasPhase(*rig.events, h->SendID, model::SendDone); }, 60s));
  rig.eng->composer()->Wait();
  const std::string file = rig.dir.file("copy.eml");
  {
    std::ofstream out(file, std::ios::binary);
    out << *raw;
  }
  fx::Mailctl({"append", login.user, "Drafts", file});
  ASSERT_FALSE(TrimSpace(fx::Mailctl({"uids", login.user, "Drafts"})).empty());

  ASSERT_TRUE(e.SetEnabled(Context(), a.ID, true));
  EXPECT_TRUE(Eventually([&] { return TrimSpace(fx::Mailctl({"uids", login.user, "Drafts"})).empty(); }, 60s))
      << "the copy is still in Drafts";
  EXPECT_TRUE(Eventually([&] { return !TrimSpace(fx::Mailctl({"uids", login.user, "Sent"})).empty(); }, 30s));
}

TEST(EngineSmtp, SendMailReadsTheSmtpPassword) {
  EngineRig rig;
  auto& e = rig.engine();
  Context bg;
  const std::string msg = "Subject: direct\r\n\r\nbody\r\n";

  // Only the IMAP password is stored: SMTP uses it.
  auto login = fx::NewUser("eng");
  auto a = rig.addAccount(login, false);
  const std::string rcpt1 = "rcpt-" + NewUUID() + "@example.test";
  auto r1 = e.sendMail(bg, a, a.Email, {rcpt1}, msg);
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(RecordTo(rcpt1)["auth_user"], login.user);

  // An SMTP password of its own comes first: a wrong IMAP password does not
  // matter, a wrong SMTP one does.
  auto loginB = fx::NewUser("eng");
  auto b = rig.addAccount(loginB, false);
  ASSERT_TRUE(rig.secrets->Put(b.ID, "smtp", loginB.password));
  ASSERT_TRUE(rig.secrets->Put(b.ID, "imap", "not-the-password"));
  const std::string rcpt2 = "rcpt-" + NewUUID() + "@example.test";
  auto r2 = e.sendMail(bg, *rig.config->Get(b.ID), b.Email, {rcpt2}, msg);
  EXPECT_TRUE(r2) << r2.error().Message();
  ASSERT_TRUE(rig.secrets->Put(b.ID, "smtp", "not-the-password"));
  auto r3 = e.sendMail(bg, *rig.config->Get(b.ID), b.Email, {rcpt2}, msg);
  ASSERT_FALSE(r3);
  EXPECT_EQ(Code(r3.error()), "authFailed");
  EXPECT_EQ(model::AsMailError(r3.error())->AccountID, b.ID);

  // No password at all.
  ASSERT_TRUE(rig.secrets->Delete(a.ID));
  auto r4 = e.sendMail(bg, a, a.Email, {rcpt1}, msg);
  ASSERT_FALSE(r4);
  EXPECT_EQ(Code(r4.error()), "authFailed");
  EXPECT_EQ(Msg(r4.error()),
            "no SMTP password is stored for this account \xE2\x80\x94 enter it in the account settings");
  EXPECT_FALSE(model::AsMailError(r4.error())->Retryable);
  EXPECT_EQ(model::AsMailError(r4.error())->AccountID, a.ID);
  EXPECT_TRUE(r4.error().Is(secrets::ErrSecretNotFound()));
}

TEST(EngineSmtp, NoCredentialStoreIsAMissingPassword) {
  EngineRig rig;
  rig.opts.Secrets = nullptr;
  auto a = Account("a1");
  a.SMTP.Host = "127.0.0.1";
  a.SMTP.Port = 1;
  rig.opts.Config = rig.config;
  rig.opts.Store = rig.store;
  rig.opts.Emitter = rig.events;
  rig.opts.Logger = rig.log;
  rig.eng = Engine::New(rig.opts);
  auto r = rig.eng->sendMail(Context(), a, a.Email, {"x@example.test"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "authFailed");
  EXPECT_EQ(model::AsMailError(r.error())->AccountID, "a1");
}

// An XOAUTH2 account reads no password; its token source goes to the SMTP
// layer, which refuses when there is none.
TEST(EngineSmtp, XOAuth2PassesTheTokenSource) {
  HeldSmtp smtp;
  smtp.release.Open();
  for (bool withToken : {false, true}) {
    SCOPED_TRACE(withToken ? "token source" : "no token source");
    EngineRig rig;
    if (withToken) rig.opts.Tokens = {{"oauth", std::make_shared<FixedToken>()}};
    auto a = Account("oauth");
    a.Auth = model::AuthXOAuth2;
    a.SMTP.Host = "127.0.0.1";
    a.SMTP.Port = smtp.Port();
    a.SMTP.Security = model::SecurityNone;
    a.SMTP.Username = "oauth-user";
    ASSERT_TRUE(rig.config->Upsert(a));  // no password stored anywhere
    auto r = rig.engine().sendMail(Context(), a, a.Email, {"x@example.test"}, "Subject: x\r\n\r\nx\r\n");
    if (!withToken) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Code(r.error()), "unsupported") << Msg(r.error());
      EXPECT_EQ(model::AsMailError(r.error())->AccountID, "oauth");
      EXPECT_EQ(rig.keyring->gets(), 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->find("held and queued"), std::string::npos) << *r;
    EXPECT_EQ(rig.keyring->gets(), 0);
    const std::string want =
        "AUTH XOAUTH2 " + Base64Encode(std::string("user=oauth-user\x01") + "auth=Bearer tok-123\x01\x01");
    auto lines = smtp.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << Joined(lines);
  }
}

}  // namespace
}  // namespace orvesta::engine
