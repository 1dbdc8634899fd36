// orvesta-host end to end: the program runs on a configuration directory
// written beforehand (accounts.json, the password in the encrypted secrets
// file) against the Dovecot and SMTP test servers, and the test speaks JSON
// lines to it. Steps whose engine operations still answer "not built yet"
// are skipped with that reason.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/accounts.h"
#include "fixtures/mail_servers.h"
#include "gtest/gtest.h"
#include "model/json.h"
#include "secrets/secrets.h"
#include "testutil/build_paths.h"
#include "testutil/eventually.h"
#include "testutil/files.h"
#include "testutil/tcp_proxy.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the environment of the test.
extern char** environ;

namespace orvesta::host {
namespace {

using model::Json;
using namespace std::chrono_literals;
namespace fx = orvesta::fixtures;
using Clock = std::chrono::steady_clock;

// A keychain that takes nothing, so passwords go to the encrypted file.
class NoKeyring final : public secrets::Keyring {
 public:
  Status Set(const std::string&, const std::string&, std::string_view) override { return Fail(NewErr("no keychain")); }
  Result<std::string> Get(const std::string&, const std::string&) override { return Fail(NewErr("no keychain")); }
  Status Delete(const std::string&, const std::string&) override { return Fail(NewErr("no keychain")); }
};

// orvesta-host as a child process with its input and output on pipes.
class HostProcess {
 public:
  // Starts the child with two pipes as its standard input and output; its standard error stays
  // that of the test. The reader thread is started last, in the body, when out_ is set and the
  // members declared after reader_ are already built.
  explicit HostProcess(const std::string& dir) {
    int in[2], out[2];
    // O_CLOEXEC closes these descriptors in the child, while the copies made by dup2 on 0 and 1
    // stay open. Otherwise the child would hold a writing end of its own input and would not see
    // it end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Owns the argument strings. args only points into them, so this vector must not change or go
    // away before the spawn.
    std::vector<std::string> argv{buildpaths::kHostProgram, dir};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    // After this the parent drops its copies of the child's ends. If it kept the writing end of
    // the output, read() would wait on after the child had gone.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot run orvesta-host");
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read(); });
  }
  // Ends the child in steps: the end of input asks it to stop, and SIGKILL follows if it is still
  // there after 30 seconds. The reader is joined only then, because it runs until the output ends,
  // and out_ is closed last because the reader uses it.
  ~HostProcess() {
    closeInput();
    if (!exited_) waitExit(30s);
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      waitExit(10s);
    }
    reader_.join();
    ::close(out_);
  }

  // Writes one request; returns its id.
  int send(const std::string& method, const Json& args = Json::array()) {
    // Covers both the count and the write, so ids start at 1 and go out in rising order.
    std::lock_guard lk(mu_);
    const int id = ++next_;
    writeLine(Json{{"id", id}, {"method", method}, {"args", args}});
    return id;
  }
  void writeLine(const Json& j) {
    std::string s = model::Dump(j) + "\n";
    // A pipe may take only part of a long line, so the loop goes on from the first byte not yet
    // written.
    for (std::string_view v = s; !v.empty();) {
      const ssize_t n = ::write(in_, v.data(), v.size());
      if (n <= 0) return;
      v.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The answer line of the request; a null Json after the limit.
  Json await(int id, Duration limit = 60s) {
    Json found;
    // Events carry no id, so that is tested first. An answer that came before this call is found
    // too, since waitLine begins at the first line received.
    waitLine([&](const Json& l) {
      if (l.contains("id") && l["id"] == id) {
        found = l;
        return true;
      }
      return false;
    }, limit);
    return found;
  }
  Json call(const std::string& method, const Json& args = Json::array(), Duration limit = 60s) {
    return await(send(method, args), limit);
  }
  // Waits until a line meets `pred`; true when one did.
  bool waitLine(const std::function<bool(const Json&)>& pred, Duration limit = 60s) {
    // The lock is held while pred runs, so pred must not call send, lines or position, which take
    // the same mutex. Lines stay in lines_ after a match, so a later wait can match the same one
    // again.
    std::unique_lock lk(mu_);
    size_t seen = 0;
    bool matched = false;
    cv_.wait_for(lk, limit, [&] {
      // seen outlives a single wake-up, so each line is tested once per call. New lines are looked
      // at before eof_, so a match in the last output still counts, and a child that has ended
      // does not use up the whole limit.
      for (; seen < lines_.size() && !matched; ++seen) matched = pred(lines_[seen]);
      return matched || eof_;
    });
    return matched;
  }
  bool waitEvent(const std::string& name, const std::function<bool(const Json&)>& pred, Duration limit = 60s) {
    // Answers have no event name and compare as an empty one, so pred is given the data of the
    // named event only. It runs under the lock, as in waitLine.
    return waitLine([&](const Json& l) { return l.value("event", "") == name && pred(l["data"]); }, limit);
  }
  std::vector<Json> lines() {
    std::lock_guard lk(mu_);
    // A copy, so the caller can walk it while the reader goes on adding lines.
    return lines_;
  }
  // Position of the answer of `id` among the lines, or -1.
  long position(int id) {
    // Lines are only ever appended, so the index also fits a copy from lines() taken after the
    // answer came.
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].contains("id") && lines_[i]["id"] == id) return static_cast<long>(i);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    // Marks the input as closed, so the destructor does not close the descriptor again after a
    // test has done so.
    in_ = -1;
  }
  // Waits for the process to end; its exit code or -1.
  int waitExit(Duration limit) {
    // waitpid has no time limit of its own, so it is asked without blocking every 20 ms until the
    // limit passes.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The process can be collected only once. The destructor looks at this flag and then
        // neither waits for the pid again nor signals it.
        exited_ = true;
        // A death by signal is told apart from an exit code as shells do it: SIGKILL, number 9,
        // gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  // Runs on the reader thread until the output ends. It turns each complete line into JSON, stores
  // it and wakes the waiting test.
  void read() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or end inside one; what follows the last line end stays
      // in buf for the next read.
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = model::ParseJSON(std::string_view(buf).substr(0, nl));
        EXPECT_TRUE(j) << "not a JSON line: " << buf.substr(0, nl);
        {
          std::lock_guard lk(mu_);
          // A line that does not parse fails the test above and is left out, so the waiting code
          // sees parsed lines only.
          if (j) lines_.push_back(*j);
        }
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    // LineWriter ends each line with a line end, so bytes left over here mean that the last line
    // was cut off.
    EXPECT_TRUE(buf.empty()) << "output ends inside a line";
    std::lock_guard lk(mu_);
    // Set under the lock, so a waiter cannot miss it between testing its condition and going to
    // sleep.
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  bool eof_ = false;
  int next_ = 0;
};

bool notBuilt(const Json& answer) {
  // Goes by the message text, so rewording it in the engine would turn these skips into failures.
  return answer.contains("error") && answer["error"].value("message", "") == "not built yet";
}
// A macro because GTEST_SKIP returns from the function it stands in: within a helper it would
// leave only the helper, and the test would run on.
#define SKIP_IF_NOT_BUILT(answer, what)                                            \
  if (notBuilt(answer)) {                                                          \
    GTEST_SKIP() << what << " is still a placeholder in the engine (not built yet)"; \
  }

// The result of an answer, failing the test on an error.
Json resultOf(const Json& answer) {
  // EXPECT notes the failure and goes on, so the caller then works with a null value instead of a
  // result.
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  return answer.contains("result") ? answer["result"] : Json();
}

// A configuration directory with one account of a fresh login, written
// before the host starts.
struct Config {
  testutil::TempDir dir{"orvesta-host-e2e"};
  fx::Login login;
  model::AccountConfig acct;

  // The two ports let a test put a proxy between the host and a server; left out, they are those
  // of the test servers. Everything is on disk when the constructor returns, so the host may be
  // started right after it.
  explicit Config(const std::string& prefix, std::optional<uint16_t> imapPort = {},
                  std::optional<uint16_t> smtpPort = {}, int64_t window = 0)
      : login(fx::NewUser(prefix)) {
    auto cfg = config::Load(dir.path());
    EXPECT_TRUE(cfg);
    auto secrets = secrets::Store::New(dir.path(), {.keyring = std::make_shared<NoKeyring>(), .log = DiscardLogger()});
    acct.ID = "acct-" + login.user;
    acct.Email = login.user + "@example.test";
    acct.Enabled = true;
    acct.Auth = model::AuthPassword;
    acct.InitialWindow = window;
    acct.IMAP.Host = fx::Dovecot().Get("IMAP_HOST");
    acct.IMAP.Port = imapPort.value_or(fx::Dovecot().Port("IMAP_PORT"));
    acct.IMAP.Security = model::SecurityNone;
    acct.IMAP.Username = login.user;
    acct.SMTP.Host = fx::Smtp().Get("SMTP_HOST");
    acct.SMTP.Port = smtpPort.value_or(fx::Smtp().Port("SMTP_PORT"));
    acct.SMTP.Security = model::SecurityNone;
    acct.SMTP.Username = login.user;
    // The password is stored before the account, because the account has to record which backend
    // took it.
    auto backend = secrets->Put(acct.ID, "imap", login.password);
    EXPECT_TRUE(backend);
    if (backend) acct.SecretBackend = *backend;
    // Shows that the refusing keychain was passed over, so the host can read the password without
    // one.
    EXPECT_EQ(acct.SecretBackend, "file");
    EXPECT_TRUE((*cfg)->Upsert(acct));
  }
};

// Waits for the account's folders and its inbox's first messages to show
// up as events; returns the folder list, or an empty one.
Json waitForFolders(HostProcess& h, const std::string& accountID) {
  // Events that have already come count as well. The call at the end gives the whole answer line,
  // not its result, so that the caller can first test it for an operation not built yet.
  EXPECT_TRUE(h.waitEvent("mail:folders-changed", [&](const Json& d) { return d["accountId"] == accountID; }));
  EXPECT_TRUE(h.waitEvent("mail:messages-upserted", [&](const Json& d) {
    return d["accountId"] == accountID && d["role"] == "inbox";
  }));
  return h.call("Folders", Json::array({accountID}));
}

int64_t folderID(const Json& folders, const std::string& role) {
  for (const auto& f : folders) {
    if (f["role"] == role) return f["id"].get<int64_t>();
  }
  // No folder of that role. The tests take 0 as missing and check for it before using an id.
  return 0;
}

Json ref(const std::string& account, int64_t folder, uint32_t uid) {
  // IMAP numbers messages per mailbox, so a uid names a message only together with its account and
  // folder.
  return Json{{"accountId", account}, {"folderId", folder}, {"uid", uid}};
}

// The server's flags of a message, read over a connection of its own.
std::string serverFlags(const std::string& user, const std::string& mailbox, uint32_t uid) {
  return fx::Mailctl({"doveadm", "fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)});
}
std::string serverUIDs(const std::string& user, const std::string& mailbox) {
  return fx::Mailctl({"uids", user, mailbox});
}
using testutil::Eventually;

// A message with an HTML body that loads a remote image, and an attachment.
const char kAttachment[] = "attachment bytes \x01\x02\x03 end";
// Built by hand so that it holds just what the opening test looks for: text to keep, a remote
// image to block, a script to remove and an attachment. The attachment has control bytes in it, so
// it travels as base64 and is compared byte for byte after Part.
std::string htmlMessage(const std::string& to) {
  return "From: Remote Sender <remote@example.test>\r\n"
         "To: " + to + "\r\n"
         "Subject: HTML with a picture\r\n"
         "Message-ID: <html-1@example.test>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n"
         "<p>Hello <b>there</b></p><img src=\"http://images.example.test/track.png\">"
         "<script>alert(1)</script>\r\n"
         "--b1\r\n"
         "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Encode(kAttachment) + "\r\n--b1--\r\n";
}

TEST(HostProgram, AnswersMalformedLinesAndStopsOnSigterm) {
  testutil::TempDir dir{"orvesta-host-empty"};
  HostProcess h(dir.path());
  // Valid JSON but not an object, so it passes the parser and is refused with a null id.
  h.writeLine(Json("just a string"));
  Json bad;
  // Each line tried is copied, and the search stops at the first with an error, so bad holds that
  // line afterwards.
  ASSERT_TRUE(h.waitLine([&](const Json& l) {
    bad = l;
    return l.contains("error");
  }));
  EXPECT_EQ(bad["id"], nullptr);
  EXPECT_EQ(bad["error"]["code"], "invalidInput");
  // Also shows that the host goes on serving after the refused line; the empty directory gives an
  // empty list.
  Json accounts = h.call("Accounts");
  EXPECT_EQ(resultOf(accounts), Json::array());
  h.signal(SIGTERM);
  // Zero means the host handled the signal and left by itself; dying of SIGTERM, number 15, would
  // give 143.
  EXPECT_EQ(h.waitExit(30s), 0);
}

TEST(HostEndToEnd, ConnectsListsNewestFirstAndOpensWithPartURLs) {
  Config c("hoste2e");
  // With the message appended below there are 151, more than the page of 100 asked for later.
  fx::Mailctl({"seed", c.login.user, "-n", "150"});
  testutil::TempDir tmp{"orvesta-host-eml"};
  {
    // The block closes the stream, so the whole message is in the file before it is appended to
    // the mailbox.
    std::ofstream f(tmp.file("html.eml"), std::ios::binary);
    f << htmlMessage(c.acct.Email);
  }
  fx::Mailctl({"append", c.login.user, "INBOX", tmp.file("html.eml")});

  // Declared after the configuration, so it is destroyed first and the process is gone before the
  // directory object is.
  HostProcess h(c.dir.path());
  Json folders = waitForFolders(h, c.acct.ID);
  SKIP_IF_NOT_BUILT(folders, "Folders");
  folders = resultOf(folders);
  const int64_t inbox = folderID(folders, "inbox");
  ASSERT_GT(inbox, 0) << folders.dump();
  for (const char* role : {"sent", "drafts", "trash", "junk", "archive"}) EXPECT_GT(folderID(folders, role), 0) << role;

  // A page of 100, newest first (the appended message is the newest).
  Json page;
  // The first sync may still be filling the cache, so the page is asked for again until it is full
  // and led by the new message. An operation not built yet also ends the wait, so that the skip
  // below is reached.
  ASSERT_TRUE(Eventually([&] {
    // The extra braces make an array with one object in it, since the host refuses args that are
    // not an array.
    page = h.call("List", {{{"accountId", c.acct.ID}, {"folderId", inbox}, {"limit", 100}}});
    return notBuilt(page) || (page.contains("result") && page["result"]["items"].size() == 100 &&
                              page["result"]["items"][0]["subject"] == "HTML with a picture");
  })) << page.dump().substr(0, 2000);
  SKIP_IF_NOT_BUILT(page, "List");
  const Json& items = page["result"]["items"];
  for (size_t i = 1; i < items.size(); ++i) {
    // Equal dates are allowed, as several seeded messages may share one.
    EXPECT_GE(items[i - 1]["internalDate"].get<int64_t>(), items[i]["internalDate"].get<int64_t>()) << i;
  }
  ASSERT_EQ(items[0]["subject"], "HTML with a picture");
  const uint32_t uid = items[0]["uid"].get<uint32_t>();

  // Opening gives sanitised HTML with the remote image blocked.
  Json open = h.call("Open", {ref(c.acct.ID, inbox, uid), false});
  SKIP_IF_NOT_BUILT(open, "Open");
  Json detail = resultOf(open);
  const std::string html = detail.value("html", "");
  EXPECT_NE(html.find("Hello"), std::string::npos) << html;
  EXPECT_EQ(html.find("src=\"http"), std::string::npos) << html;  // the image does not load
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_TRUE(detail.value("hasBlockedRemote", false));
  ASSERT_EQ(detail["attachments"].size(), 1u) << detail.dump();
  const Json& att = detail["attachments"][0];
  EXPECT_EQ(att["filename"], "data.bin");
  const std::string url = att["url"];
  EXPECT_EQ(url, "/api/mail/part?account=" + c.acct.ID + "&folder=" + std::to_string(inbox) +
                     "&part=" + att["part"].get<std::string>() + "&uid=" + std::to_string(uid));

  // The URL's parameters, passed to Part, give the part's bytes.
  std::map<std::string, std::string> q;
  // Takes one name and value at a time. For account=a&folder=3 the first round stores account and
  // leaves folder=3; the second finds no further ampersand and empties rest, which ends the loop.
  for (std::string_view rest = std::string_view(url).substr(url.find('?') + 1); !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view kv = rest.substr(0, amp);
    const size_t eq = kv.find('=');
    q[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  // The query holds text only, so folder and uid are turned back into numbers, as in the
  // references made by ref.
  Json partRef{{"accountId", q["account"]},
               {"folderId", std::stoll(q["folder"])},
               {"uid", std::stoul(q["uid"])},
               {"part", q["part"]}};
  Json part = h.call("Part", Json::array({partRef}));
  SKIP_IF_NOT_BUILT(part, "Part");
  Json decoded = resultOf(part);
  auto bytes = Base64Decode(decoded.value("data", ""));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(kAttachment));
  EXPECT_EQ(decoded["filename"], "data.bin");

  // The end of input stops the host, which then exits cleanly.
  h.closeInput();
  EXPECT_EQ(h.waitExit(30s), 0);
}

TEST(HostEndToEnd, ActionsShowAtOnceReachTheServerAndARefusalRollsBack) {
  Config c("hostact");
  // A new mailbox numbers its messages from 1, so the steps below can name UIDs 1 to 5 directly.
  // Each uses a message of its own, and 6 stays untouched.
  fx::Mailctl({"seed", c.login.user, "-n", "6"});
  fx::Mailctl({"seed", c.login.user, "-m", "Junk", "-n", "1"});
  // Junk opens read-only: changes there are refused by the server.
  fx::Mailctl({"doveadm", "acl", "set", "-u", c.login.user, "Junk", "user=" + c.login.user, "lookup", "read"});

  HostProcess h(c.dir.path());
  Json folders = waitForFolders(h, c.acct.ID);
  SKIP_IF_NOT_BUILT(folders, "Folders");
  folders = resultOf(folders);
  const int64_t inbox = folderID(folders, "inbox"), trash = folderID(folders, "trash"),
                archive = folderID(folders, "archive"), junk = folderID(folders, "junk"),
                sent = folderID(folders, "sent");
  ASSERT_TRUE(inbox && trash && archive && junk && sent) << folders.dump();
  // Waits until all six messages are listed, so each action finds its message in the host.
  ASSERT_TRUE(Eventually([&] {
    Json p = h.call("List", {{{"accountId", c.acct.ID}, {"folderId", inbox}}});
    return notBuilt(p) || (p.contains("result") && p["result"]["items"].size() == 6);
  }));

  // Each action emits its change before its answer and reaches the server.
  struct Step {
    std::string method;
    Json args;
    std::string event;
  };
  // Delete and Archive take a single argument, so their outer array is spelt out instead of being
  // left to braces around one value.
  const std::vector<Step> steps = {
      {"MarkRead", {Json::array({ref(c.acct.ID, inbox, 1)}), true}, "mail:flags-changed"},
      {"SetFlagged", {Json::array({ref(c.acct.ID, inbox, 2)}), true}, "mail:flags-changed"},
      {"Move", {Json::array({ref(c.acct.ID, inbox, 3)}), sent}, "mail:messages-removed"},
      {"Delete", Json::array({Json::array({ref(c.acct.ID, inbox, 4)})}), "mail:messages-removed"},
      {"Archive", Json::array({Json::array({ref(c.acct.ID, inbox, 5)})}), "mail:messages-removed"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method);
    const int id = h.send(s.method, s.args);
    Json answer = h.await(id);
    SKIP_IF_NOT_BUILT(answer, s.method);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    // Copied after the answer has come, so the answer is in it and at is a valid index. Lines keep
    // the order they were written in, so a smaller index means an earlier line.
    auto lines = h.lines();
    const long at = h.position(id);
    bool before = false;
    for (long i = 0; i < at; ++i) {
      if (lines[i].value("event", "") == s.event && lines[i]["data"]["folderId"] == inbox) before = true;
    }
    EXPECT_TRUE(before) << s.event << " before the answer";
  }
  // The answer does not wait for the server, so its state is asked for repeatedly.
  EXPECT_TRUE(Eventually([&] { return serverFlags(c.login.user, "INBOX", 1).find("\\Seen") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return serverFlags(c.login.user, "INBOX", 2).find("\\Flagged") != std::string::npos; }));
  // UIDs 3, 4 and 5 were moved, deleted and archived, which leaves 1, 2 and 6, printed one to a
  // line.
  EXPECT_TRUE(Eventually([&] { return serverUIDs(c.login.user, "INBOX") == "1\n2\n6\n"; }))
      << serverUIDs(c.login.user, "INBOX");
  EXPECT_TRUE(Eventually([&] { return !serverUIDs(c.login.user, "Sent").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !serverUIDs(c.login.user, "Trash").empty(); }));
  EXPECT_TRUE(Eventually([&] { return !serverUIDs(c.login.user, "Archive").empty(); }));

  // Flagging in the read-only Junk shows at once, is refused by the server
  // and rolled back.
  Json jpage;
  // The sync's own answer is not looked at; the loop ends when the seeded message shows up in the
  // list.
  ASSERT_TRUE(Eventually([&] {
    (void)h.call("SyncFolder", {c.acct.ID, junk});
    jpage = h.call("List", {{{"accountId", c.acct.ID}, {"folderId", junk}}});
    return jpage.contains("result") && !jpage["result"]["items"].empty();
  })) << jpage.dump();
  const uint32_t juid = jpage["result"]["items"][0]["uid"];
  const int flagID = h.send("SetFlagged", {Json::array({ref(c.acct.ID, junk, juid)}), true});
  Json flag = h.await(flagID);
  // A result, not an error, although the server will refuse the change: the answer covers the
  // local step, and the refusal comes later as an event.
  ASSERT_TRUE(flag.contains("result")) << flag.dump();
  bool shown = false;
  auto lines = h.lines();
  for (long i = 0; i < h.position(flagID); ++i) {
    const Json& l = lines[i];
    if (l.value("event", "") == "mail:flags-changed" && l["data"]["folderId"] == junk &&
        l["data"]["changes"][0]["flagged"] == true) {
      shown = true;
    }
  }
  EXPECT_TRUE(shown) << "the flag shows before the server refuses it";
  // The failure may already have arrived during the checks above; the wait starts from the first
  // line, so it is not missed.
  EXPECT_TRUE(h.waitEvent("mail:action-failed", [&](const Json& d) {
    return d["accountId"] == c.acct.ID && !d["refs"].empty() && d["refs"][0]["uid"] == juid;
  }));
  EXPECT_TRUE(Eventually([&] {
    Json p = h.call("List", {{{"accountId", c.acct.ID}, {"folderId", junk}}});
    for (const auto& it : p["result"]["items"]) {
      if (it["uid"] == juid) return !it["flagged"].get<bool>();
    }
    // A message missing from the list is not taken as rolled back; the list is asked for again.
    return false;
  }));
}

TEST(HostEndToEnd, SearchFindsServerOnlyMailAndFallsBackToTheCacheOffline) {
  testutil::TcpProxy proxy(fx::Dovecot().Get("IMAP_HOST"), fx::Dovecot().Port("IMAP_PORT"));
  // The host reaches IMAP through the proxy, which can then be shut without touching the shared
  // server. Of 120 messages, 42 and 43 are older than the newest 50 and 99 is among them, which
  // decides what each search below can find.
  Config c("hostsearch", proxy.port(), {}, 50);
  fx::Mailctl({"seed", c.login.user, "-n", "120"});  // the cache gets the newest 50

  HostProcess h(c.dir.path());
  Json folders = waitForFolders(h, c.acct.ID);
  SKIP_IF_NOT_BUILT(folders, "Folders");
  const int64_t inbox = folderID(resultOf(folders), "inbox");
  ASSERT_GT(inbox, 0);

  auto search = [&](const std::string& subject) {
    return h.call("Search", {{{"accountId", c.acct.ID}, {"folderId", inbox}, {"subject", subject}}});
  };
  Json online = search("Seed message 42");
  SKIP_IF_NOT_BUILT(online, "Search");
  Json r = resultOf(online);
  ASSERT_EQ(r["items"].size(), 1u) << r.dump();
  EXPECT_EQ(r["items"][0]["subject"], "Seed message 42");
  EXPECT_FALSE(r["offline"].get<bool>());

  // The server goes away: the cache answers, marked offline.
  proxy.setMode(testutil::TcpProxy::Mode::Refuse);
  proxy.cut();
  Json offline = resultOf(search("Seed message 99"));
  EXPECT_TRUE(offline["offline"].get<bool>()) << offline.dump();
  ASSERT_EQ(offline["items"].size(), 1u) << offline.dump();
  EXPECT_EQ(offline["items"][0]["subject"], "Seed message 99");
  // What only the server has is not found then (the message found
  // earlier may have been cached by that search).
  Json gone = resultOf(search("Seed message 43"));
  EXPECT_TRUE(gone["offline"].get<bool>());
  EXPECT_TRUE(gone["items"].empty()) << gone.dump();
}

TEST(HostEndToEnd, StopWaitsForASendInFlightWithinItsLimits) {
  // Every chunk of the SMTP conversation is held back, so the send is still
  // running when Stop comes.
  testutil::TcpProxy smtp(fx::Smtp().Get("SMTP_HOST"), fx::Smtp().Port("SMTP_PORT"));
  smtp.setDelay(400ms);
  // Only SMTP goes through the slow proxy; IMAP keeps its direct port, so the folders arrive
  // without the delay.
  Config c("hoststop", {}, smtp.port());
  HostProcess h(c.dir.path());
  ASSERT_TRUE(h.waitEvent("mail:folders-changed", [&](const Json& d) { return d["accountId"] == c.acct.ID; }));

  // The user name makes the subject unique, so the message can be told from others in the server's
  // records.
  const std::string subject = "Sent while stopping " + c.login.user;
  Json req{{"requestId", "req-" + c.login.user},
           {"accountId", c.acct.ID},
           {"mode", "new"},
           {"from", {{"name", "Me"}, {"address", c.acct.Email}}},
           {"to", Json::array({{{"name", "You"}, {"address", "someone@example.test"}}})},
           {"subject", subject},
           {"text", "hello"}};
  Json sent = h.call("Send", Json::array({req}));
  SKIP_IF_NOT_BUILT(sent, "Send");
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  // Stop must not come before the send has begun, or the test would show nothing about a send in
  // flight.
  ASSERT_TRUE(h.waitEvent("mail:send-progress", [&](const Json& d) { return d["phase"] == "connecting"; }, 30s));

  // A steady clock, so a change of the system time does not disturb the measurement.
  const auto t0 = Clock::now();
  const int stop = h.send("Stop");
  Json answer = h.await(stop, 30s);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_LT(took, 14s);
  std::cout << "Stop answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(h.waitExit(30s), 0);

  bool delivered = false;
  // Read after the process has ended, so a delivery completed during the stop is included. Records
  // that do not parse or decode are passed over, and the subject is looked for in the decoded
  // message.
  for (const auto& rec : fx::SmtpRecords()) {
    auto j = model::ParseJSON(rec);
    if (!j) continue;
    auto data = Base64Decode((*j).value("data_b64", ""));
    if (data && data->find(subject) != std::string::npos) delivered = true;
  }
  EXPECT_TRUE(delivered) << "the send in flight completed";
}

}  // namespace
}  // namespace orvesta::host
