// Crash test of the outbox: a child process (this test program run again)
// sends one message through the SMTP test server and is killed with
// SIGKILL at a phase boundary or at a random point of the SMTP DATA (cut
// by a proxy between the child and the server). The next child settles the
// killed send at its start, as the engine does, before it sends its own.
// Over all runs: no message reaches the server twice, every message whose
// row was delivered ("appending", or gone after "done") gets its Sent copy
// and no draft, every other one becomes exactly one draft reported
// "interrupted" and is never sent again, and a last clean start leaves the
// outbox empty.
//
// ORVESTA_CRASH_KILLS sets the number of kills (default 20).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "compose/send_world.h"

// Spawn copies this process's environment from here and adds the child's variables.
extern char** environ;

namespace orvesta::compose {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Decides which of the two tests does its work: ComposeCrashChild.Run skips when it is unset, the
// parent test skips when it is set.
constexpr char kChildVar[] = "ORVESTA_COMPOSE_CRASH_CHILD";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One line to the parent, written whole.
void Say(const std::string& line) {
  // The "@@ " prefix tells these lines from the test framework's own output on the same stdout;
  // ReadLines drops lines without it. Writing straight to the descriptor leaves nothing in a
  // buffer that SIGKILL would lose.
  const std::string out = "@@ " + line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// Called inside a callback of the composer, this freezes the calling thread at that exact step
// until the parent has read "ready" and kills the process. The loop is needed because pause
// returns after a handled signal.
[[noreturn]] void Hold() {
  Say("ready");
  for (;;) pause();
}

// Adds whole lines until the text has at least 200,000 bytes. The parent draws cut offsets up to
// 190,000, so a cut falls before the end of the message data.
std::string Body() {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "Line " + std::to_string(i) + " of the long message.\n";
  return text;
}

// ---- The child ----

// Runs only as the child: recovery, then (when asked) one send, held at
// the kill point named by the parent.
TEST(ComposeCrashChild, Run) {
  if (Env(kChildVar).empty()) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string point = Env("CRASH_POINT");
  auto opened = store::Store::Open(Env("CRASH_DB"));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto st = *opened;

  model::AccountConfig acct = TestAccount("a1");
  acct.Email = "me@example.com";
  // The port is the proxy's, so each SMTP connection of the child passes through KillProxy on its
  // way to the server.
  acct.SMTP = {"127.0.0.1", std::stoi(Env("CRASH_SMTP_PORT")), model::SecurityNone, Env("CRASH_USER")};

  // Kill points belong to this run's send, not to the recovery before it.
  std::atomic<bool> sending{false};
  Deps d;
  d.Store = st;
  d.Account = Accounts({acct});
  // The event is printed before the hold, so the parent sees the phase at which the child stopped.
  // An empty CRASH_POINT is used for the kills that the proxy does during the message data.
  d.Emit = [&](const model::SendProgress& p) {
    Say("event " + model::ToJSON(p));
    if (sending && p.Phase == point) Hold();
  };
  QueueInto(d, st);
  d.EnqueueAppend = [&](const Context& ctx, std::string_view account_id, std::string_view kind,
                        const model::Bytes& raw, const store::OpPayload& payload) -> Status {
    // Recovery queues Sent copies through this function too; `sending` is still false then, so
    // those pass without a hold.
    const bool copy = sending && kind == model::OpAppendSent;
    if (copy && point == "copy-before") Hold();
    auto id = st->EnqueueAppendOp(ctx, account_id, kind, raw, payload);
    if (!id) return Fail(id.error());
    // Here the copy is durably queued while the outbox row still exists. The next start therefore
    // queues the copy a second time, which the parent's checks allow for this point alone.
    if (copy && point == "copy-after") Hold();
    return {};
  };
  d.SendMail = SmtpSender(Env("CRASH_PASSWORD"));
  // Declared after the store and the flag that its callbacks hold by reference, so it is destroyed
  // first and joins its tasks while both still exist.
  auto composer = Composer::New(d);

  auto recovered = composer->Recover(Context());
  Say(std::string("recovered ") + (recovered ? "ok" : recovered.error().Message()));
  if (const std::string id = Env("CRASH_REQUEST"); !id.empty()) {
    // Set before Send, since a kill point may be reached before Send returns. The "handle" line is
    // then never printed, and the parent takes the ids from the outbox row.
    sending = true;
    model::ComposeRequest req;
    req.RequestID = id;
    req.AccountID = "a1";
    req.Mode = "reply";
    req.InReplyTo = model::MessageRef{"a1", std::stoll(Env("CRASH_INBOX")), 1};
    req.To = {{"Bob", "bob@example.org"}};
    req.Bcc = {{"", "hidden@example.net"}};
    req.Subject = "Crash " + id;
    req.Text = Body();
    auto handle = composer->Send(Context(), req);
    ASSERT_TRUE(handle) << handle.error().Message();
    Say("handle " + model::ToJSON(*handle));
    // Keeps the process alive while the send task runs; in a run with a kill point or an armed
    // proxy, the kill is expected during this wait at the latest.
    composer->Wait();
  }
  Say("finished");
  (void)st->Close();
}

// ---- The parent ----

// Forwards one SMTP connection at a time to the server; when armed, it
// kills the child inside the message data (after `offset` bytes of it) or
// just after the server accepted the data, before the reply reaches the
// child.
class KillProxy {
 public:
  enum class Mode { off, midData, afterData };

  explicit KillProxy(int upstream) : upstream_(upstream) {
    // Close-on-exec keeps the proxy's sockets out of the children. An inherited copy would hold a
    // connection open after the proxy closed its own.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~KillProxy() {
    // The flag goes first, then the shutdown wakes the poll in loop. The socket is closed only
    // after the join, so the thread can't poll a closed descriptor.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  void Arm(Mode mode, size_t offset, pid_t pid) {
    mode_ = mode;
    offset_ = offset;
    pid_ = pid;
  }
  // Whether the last armed kill happened.
  bool Fired() const { return fired_; }
  void Reset() {
    mode_ = Mode::off;
    fired_ = false;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 200 ms limit makes the loop look at stop_ again even when no connection arrives.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void kill() {
    // Set before the signal, so once the parent has reaped the killed child, Fired already answers
    // true.
    fired_ = true;
    ::kill(pid_.load(), SIGKILL);
  }

  // Relays bytes both ways between the child and the server while following the SMTP dialogue just
  // closely enough to know when the message data begins and ends. It returns when either side
  // closes, the proxy stops or a kill was done; loop then closes the child's side.
  void serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      return;
    }
    bool in_data = false, data_ended = false;
    size_t data_bytes = 0;
    std::string tail;  // the last bytes of the client's data, to see its end
    char buf[16384];
    for (;;) {
      // A timeout leaves both revents at 0, so the pass relays nothing and the loop comes round to
      // test stop_ again.
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) break;
      if (stop_) break;
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        const std::string_view got(buf, static_cast<size_t>(n));
        // The first bytes from the server after the end of the data are its reply to the message.
        // They are dropped, not relayed, so the child's row can't advance although the server has
        // answered.
        if (data_ended && mode_ == Mode::afterData) {
          kill();  // the server has the message; the child never hears it
          break;
        }
        // Reply 354 invites the data. It may open a read or follow an earlier reply within the
        // same read, so both places are checked.
        if (!in_data && (got.starts_with("354") || got.find("\n354") != std::string_view::npos)) in_data = true;
        if (!sendAll(client, got)) break;
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        std::string_view got(buf, static_cast<size_t>(n));
        // Only the bytes up to the offset go on. With offset 100,000, 98,304 bytes passed and a
        // read of 16,384, the sum 114,688 exceeds the offset, so 1,696 bytes are forwarded and the
        // child is killed. The server never gets the end of the data.
        if (in_data && !data_ended && mode_ == Mode::midData && data_bytes + got.size() > offset_) {
          (void)sendAll(server, got.substr(0, offset_ - data_bytes));
          kill();
          break;
        }
        if (in_data && !data_ended) {
          data_bytes += got.size();
          tail.append(got);
          // Five bytes are the length of the end mark, so keeping that many finds it even when it
          // is split over two reads, such as "\r\n." and then "\r\n".
          if (tail.size() > 5) tail.erase(0, tail.size() - 5);
          if (tail.ends_with("\r\n.\r\n")) data_ended = true;
        }
        if (!sendAll(server, got)) break;
      }
    }
    ::close(server);
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // The child may have just been killed; MSG_NOSIGNAL turns a write to a closed connection
      // into an error instead of a SIGPIPE that would end the parent. A partial send is continued
      // by the loop.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  // The fields from here on are atomic because the test's thread sets them while the proxy's
  // thread reads them. That thread starts in the constructor's body, when all of them are
  // initialised.
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::off};
  std::atomic<size_t> offset_{0};
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> fired_{false};
};

// `out` is the read end of the child's stdout; Reap closes it and collects the process.
struct Child {
  pid_t pid = 0;
  int out = -1;
};

Child Spawn(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  // Filled only once `env` is complete: these point into its strings, and growing the vector could
  // move them. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The running program's own path, so the child is this same test binary, limited by the filter
  // to the child's test.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ComposeCrashChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};

  int fds[2];
  // The child keeps only the copy made as its stdout, as duplication clears close-on-exec. The
  // parent closes its write end after the spawn, so the child's death ends the output and
  // ReadLines sees it.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  Child c;
  const int rc = posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  c.out = fds[0];
  return c;
}

// Reads the child's "@@" lines until `until` is seen (true) or the child's
// output ends (false). Every line is handed to `each`.
bool ReadLines(int fd, std::string& pending, const std::string& until,
               const std::function<void(const std::string&)>& each) {
  char buf[4096];
  for (;;) {
    // Lines already buffered are handled before the next read. An incomplete line, or text after
    // the awaited line, stays in `pending` for later.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.starts_with("@@ ")) continue;
      line.erase(0, 3);
      each(line);
      if (line == until) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120'000) <= 0) {
      ADD_FAILURE() << "the child said nothing for two minutes";
      return false;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The normal end for a child killed during the data: its output closes without the awaited
    // line.
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Returns the raw wait status, so the caller can tell a kill from an exit. A wait interrupted by a
// signal is repeated.
int Reap(Child& c) {
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(c.out);
  return status;
}

struct KilledSend {
  std::string point;
  std::string phase;  // the row's phase after the kill; "gone" when it was deleted
  std::string sendID;
  std::string messageID;
};

TEST(ComposeCrash, NoMessageIsSentTwiceWhateverKillsTheSender) {
  if (!Env(kChildVar).empty()) GTEST_SKIP();
  PrivateDirs dirs;
  const int kills = Env("ORVESTA_CRASH_KILLS").empty() ? 20 : std::stoi(Env("ORVESTA_CRASH_KILLS"));
  const auto login = fx::NewUser("crash");
  testutil::TempDir dir("orvesta-compose-crash");
  const std::string db = dir.file("cache.db");
  int64_t inbox = 0;
  {
    auto s = store::Store::Open(db);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->UpsertFolders(Context(), "a1",
                                    {{"INBOX", "/", model::RoleInbox, true, ""},
                                     {"Sent", "/", model::RoleSent, true, "\\Sent"},
                                     {"Drafts", "/", model::RoleDrafts, true, "\\Drafts"}}));
    inbox = (*s)->FolderByName(Context(), "a1", "INBOX")->ID;
    store::SummaryRow row;
    // The child's request answers this message, UID 1 of INBOX, so the original must be in the
    // store before the first send.
    row.UID = 1;
    row.MessageID = "question@example.org";
    ASSERT_TRUE((*s)->UpsertSummaries(Context(), inbox, {row}, false));
    ASSERT_TRUE((*s)->Close());
  }
  KillProxy proxy(fx::Smtp().Port("SMTP_PORT"));
  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  // Taken in turn. With 20 kills the index runs from 0 to 11 and then 0 to 7: the first eight
  // points come twice, "mid-data" three times in all and "after-data" once.
  const std::vector<std::string> points = {"queued",     "building",   "connecting", "sending",
                                           "appending",  "copy-before", "copy-after", "done",
                                           "mid-data",   "mid-data",   "mid-data",   "after-data"};

  std::vector<KilledSend> runs;
  std::vector<model::SendProgress> recovery;  // what each start reported of earlier sends
  auto childVars = [&](const std::string& point, const std::string& request) {
    return std::map<std::string, std::string>{{kChildVar, "1"},
                                              {"CRASH_DB", db},
                                              {"CRASH_POINT", point},
                                              {"CRASH_REQUEST", request},
                                              {"CRASH_INBOX", std::to_string(inbox)},
                                              {"CRASH_SMTP_PORT", std::to_string(proxy.port())},
                                              {"CRASH_USER", login.user},
                                              {"CRASH_PASSWORD", login.password}};
  };

  for (int i = 0; i < kills; ++i) {
    KilledSend run;
    run.point = points[static_cast<size_t>(i) % points.size()];
    const std::string request = "crash-" + std::to_string(i);
    SCOPED_TRACE(request + " killed at " + run.point);
    const bool in_data = run.point == "mid-data" || run.point == "after-data";
    // For a kill during the data the point is empty, so the child never holds and keeps sending
    // until the proxy kills it.
    Child child = Spawn(childVars(in_data ? "" : run.point, request));
    if (in_data) {
      proxy.Arm(run.point == "mid-data" ? KillProxy::Mode::midData : KillProxy::Mode::afterData,
                std::uniform_int_distribution<size_t>(0, 190'000)(rng), child.pid);
    }
    // Events before the "recovered" line report on sends of earlier children; later ones belong to
    // this child's own send and are not collected.
    bool recovering = true;
    std::string pending;
    // A child to be killed by the proxy is read until its output ends, as "finished" should not
    // come; `ready` is therefore asserted only for the other kill points.
    const bool ready = ReadLines(child.out, pending, in_data ? "finished" : "ready", [&](const std::string& line) {
      if (line.starts_with("recovered")) {
        EXPECT_EQ(line, "recovered ok");
        recovering = false;
      } else if (line.starts_with("event ") && recovering) {
        recovery.push_back(*model::FromJSON<model::SendProgress>(line.substr(6)));
      } else if (line.starts_with("handle ")) {
        auto h = model::FromJSON<model::SendHandle>(line.substr(7));
        run.sendID = h->SendID;
        run.messageID = h->MessageID;
      }
    });
    if (!in_data) {
      ASSERT_TRUE(ready) << "the child ended before its kill point";
      ::kill(child.pid, SIGKILL);
    }
    const int status = Reap(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    if (in_data) {
      EXPECT_TRUE(proxy.Fired());
    }
    // After Fired was read, since this clears it, and before the next child, so that a run without
    // a data kill is relayed untouched.
    proxy.Reset();

    auto s = store::Store::Open(db);
    ASSERT_TRUE(s);
    auto row = (*s)->OutboxByRequest(Context(), request);
    ASSERT_TRUE(row);
    // Read before the next child starts, because its recovery settles the row and the phase at the
    // kill would be lost.
    run.phase = *row ? (*row)->Phase : "gone";
    if (*row) {
      // The row's ids replace those of the "handle" line, which may not have been printed. With
      // neither, the assertion below stops the test, as the send couldn't be followed.
      run.sendID = (*row)->SendID;
      run.messageID = (*row)->MessageID;
    }
    ASSERT_TRUE((*s)->Close());
    ASSERT_FALSE(run.messageID.empty()) << "no trace of the send";
    runs.push_back(run);
  }

  // A last, clean start settles the last kill.
  {
    // An empty request id makes this child recover and exit without sending.
    Child child = Spawn(childVars("", ""));
    bool recovering = true;
    std::string pending;
    EXPECT_TRUE(ReadLines(child.out, pending, "finished", [&](const std::string& line) {
      if (line.starts_with("recovered")) {
        EXPECT_EQ(line, "recovered ok");
        recovering = false;
      } else if (line.starts_with("event ") && recovering) {
        recovery.push_back(*model::FromJSON<model::SendProgress>(line.substr(6)));
      }
    }));
    const int status = Reap(child);
    // Exit status 0 also means that no check inside the child failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto s = store::Store::Open(db);
  ASSERT_TRUE(s);
  auto outbox = (*s)->ListOutbox(Context());
  ASSERT_TRUE(outbox);
  EXPECT_TRUE(outbox->empty()) << outbox->size() << " rows left in the outbox";
  // The children only add to this queue and never work it off, so it holds the uploads queued over
  // all runs, and the counts below cover every send.
  auto ops = (*s)->NextOps(Context(), "a1", 10'000);
  ASSERT_TRUE(ops);
  ASSERT_TRUE((*s)->Close());

  std::map<std::string, int> sent_ops, draft_ops;
  for (const auto& op : *ops) {
    if (op.Kind == "appendSent") ++sent_ops[op.Payload.MessageID];
    if (op.Kind == "appendDraft") ++draft_ops[op.Payload.MessageID];
  }
  std::map<std::string, int> deliveries;
  for (const auto& line : fx::SmtpRecords()) {
    auto j = model::ParseJSON(line);
    // Records of other logins are left out; the user was created for this test.
    if (!j || (*j)["auth_user"] != login.user) continue;
    auto parsed = mime::Parse(Data(*j));
    if (parsed) ++deliveries[parsed->MessageID];
  }
  for (const auto& [id, n] : deliveries) EXPECT_EQ(n, 1) << id << " reached the server " << n << " times";
  const size_t reached = deliveries.size();
  auto count = [](const std::map<std::string, int>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
  };

  std::map<std::string, int> by_phase, by_point;
  int delivered_rows = 0, drafts = 0, duplicate_copy_ops = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.messageID + " killed at " + run.point + ", row " + run.phase);
    ++by_phase[run.phase];
    ++by_point[run.point];
    auto reported = std::find_if(recovery.begin(), recovery.end(),
                                 [&](const model::SendProgress& p) { return p.SendID == run.sendID; });
    // A row that is gone counts as delivered, because a row is deleted by the child only after its
    // delivery.
    const bool delivered = run.phase == "appending" || run.phase == "done" || run.phase == "gone";
    if (delivered) {
      ++delivered_rows;
      EXPECT_EQ(count(deliveries, run.messageID), 1);
      EXPECT_GE(count(sent_ops, run.messageID), 1) << "no Sent copy";
      // Killed after queuing the copy but before deleting the row: the
      // start queues it again; the upload finds the first by Message-ID.
      EXPECT_LE(count(sent_ops, run.messageID), run.point == "copy-after" ? 2 : 1);
      // Counts only the extra copies: two queued uploads for one message add 1.
      duplicate_copy_ops += count(sent_ops, run.messageID) - 1;
      EXPECT_EQ(count(draft_ops, run.messageID), 0);
      // A deleted row leaves recovery nothing to report, so only rows still present need a "done"
      // record.
      if (run.phase != "gone") {
        ASSERT_NE(reported, recovery.end());
        EXPECT_EQ(reported->Phase, "done");
      }
    } else {
      ++drafts;
      // Zero or one: a cut inside the data leaves the server without the message, while a kill
      // after the data may leave it there although the row becomes a draft. The rule is that it
      // isn't sent again.
      EXPECT_LE(count(deliveries, run.messageID), 1);
      EXPECT_EQ(count(sent_ops, run.messageID), 0);
      EXPECT_EQ(count(draft_ops, run.messageID), 1) << "not exactly one draft";
      ASSERT_NE(reported, recovery.end());
      EXPECT_EQ(reported->Phase, "failed");
      EXPECT_EQ(reported->Message, "interrupted");
      EXPECT_EQ(reported->Code, "cancelled");
    }
  }
  std::ostringstream figures;
  figures << kills << " kills; row phase at the kill:";
  for (const auto& [phase, n] : by_phase) figures << " " << phase << "=" << n;
  figures << "; kill points:";
  for (const auto& [point, n] : by_point) figures << " " << point << "=" << n;
  figures << "; delivered rows " << delivered_rows << ", drafts " << drafts << ", messages that reached the server "
          << reached << ", Sent copies queued twice " << duplicate_copy_ops;
  std::cout << figures.str() << std::endl;
  RecordProperty("figures", figures.str());
}

}  // namespace
}  // namespace orvesta::compose
