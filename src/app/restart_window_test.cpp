// The real window showing the embedded interface, wired to the services and
// the engine as the program wires them, on the test mail servers, while its
// web process is killed from outside (SIGKILL): the page comes back with
// the open compose sheet's text typed through the X server, the folder and
// the message that were shown; and when every new web process is killed
// for a while the window stays, shows its native message, starts the
// interface again from its button, and still closes on SIGTERM.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fixtures/mail_servers.h"
#include "input.h"
#include "services/services.h"
#include "shell/shell.h"
#include "testpage.h"
#include "window_testing.h"

namespace orvesta::app_testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = orvesta::shell::testing;
using Clock = std::chrono::steady_clock;

// This process's web processes (below it, through the sandbox's
// processes): every process whose name is WebKit's web process.
std::vector<pid_t> WebProcesses() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // Read with plain calls: the process may be gone meanwhile.
    std::string stat(512, '\0');
    int fd = open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = read(fd, stat.data(), stat.size());
    close(fd);
    if (got <= 0) continue;
    stat.resize(static_cast<size_t>(got));
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all[std::atoi(name.c_str())] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (const auto& [pid, v] : all) {
    if (!v.second.starts_with("WebKitWebProces")) continue;
    for (pid_t p = v.first; p > 1 && all.contains(p); p = all[p].first) {
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

int KillWebProcesses() {
  int n = 0;
  for (pid_t pid : WebProcesses()) n += kill(pid, SIGKILL) == 0;
  return n;
}

// Kills the web processes that have been seen for `age` at least, noting
// the new ones in `seen`. A sandboxed web process first sends its process
// id to the window over a socket, within milliseconds of its start, and
// WebKit ends the whole program (g_error in readPIDFromPeer) when it dies
// before that, which the window cannot catch; the killer, standing for
// crashes, the memory limit or the user, lets that first moment pass.
int KillWebProcessesOlderThan(std::map<pid_t, Clock::time_point>& seen, std::chrono::milliseconds age) {
  int n = 0;
  const auto now = Clock::now();
  for (pid_t pid : WebProcesses()) {
    auto [it, fresh] = seen.try_emplace(pid, now);
    if (!fresh && now - it->second >= age) n += kill(pid, SIGKILL) == 0;
  }
  return n;
}

long long MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The first log record with this message logged after `from` records; its
// attribute `key`, or empty.
std::string AttrOfFirst(const std::shared_ptr<MemoryLogger>& log, std::string_view msg, size_t from,
                        const std::string& key) {
  auto records = log->Records();
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].msg == msg) return records[i].Attr(key);
  }
  return "";
}

bool ShowsStopped(shell::App& app) {
  bool shown = false;
  t::OnMainThread([&] { shown = app.ShowsStoppedMessage(); });
  return shown;
}

// Kills every web process 1.5 s after it is first seen, for 15 s and on
// until the window has stopped restarting (a slow machine starts fewer in that time),
// at most for three minutes.
struct KillRun {
  int kills = 0;
  bool stopped = false;
  long long stoppedAfterMs = -1;
};
KillRun KillUntilStopped(shell::App& app) {
  KillRun run;
  const auto start = Clock::now();
  std::map<pid_t, Clock::time_point> seen;
  while (Clock::now() - start < 180s) {
    run.kills += KillWebProcessesOlderThan(seen, 1500ms);
    if (!run.stopped && ShowsStopped(app)) {
      run.stopped = true;
      run.stoppedAfterMs = MsBetween(start, Clock::now());
    }
    if (run.stopped && Clock::now() - start >= 15s) break;
    std::this_thread::sleep_for(10ms);
  }
  return run;
}

std::string Eml(const std::string& subject) {
  return "From: Sender Person <sender@example.com>\r\n"
         "To: me@example.com\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
         "Message-ID: <restart-window." + std::to_string(getpid()) + "@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\nA message in a folder of its own.\r\n";
}

TEST(RestartWindow, AKilledWebProcessGivesBackTheSheetTheFolderAndTheMessage) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  fixtures::Login login = fixtures::NewUser("winrestart");
  const std::string subject = "Kept across a restart";
  fixtures::Mailctl({"create", login.user, "Projects"});
  const std::string eml = session + "/restart.eml";
  std::ofstream(eml) << Eml(subject);
  fixtures::Mailctl({"append", login.user, "Projects", eml});

  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;
  std::string saved;
  shell::App app(WindowOptions(log, AccountInput(login, "Writer"), &saved));
  services::SetShell(std::make_shared<QuietShell>(app));
  auto js = [&](const std::string& body, std::chrono::milliseconds timeout = 5s) {
    return t::EvalInPage(app, body, timeout);
  };
  const uint32_t kept = MethodId("AccountService.KeptForRestart");
  auto keptSheets = [&] {
    auto r = json::parse(services::Call(Context(), json{{"id", kept}, {"args", {"compose.sheets"}}}.dump()), nullptr,
                         false);
    return r.is_object() && r["result"].is_string() ? r["result"].get<std::string>() : std::string();
  };

  std::mt19937 rng(std::random_device{}());
  const std::string typed = "typed before the crash " + std::to_string(10000 + rng() % 90000);
  const std::string folderRow =
      "Array.from(document.querySelectorAll('nav.sidebar .folder-row')).find(function (r) {"
      " var n = r.querySelector('.folder-name'); return !!n && n.textContent === 'Projects'; })";
  const std::string messageRow = MessageRow(subject);
  const std::string readerShows = ReaderShows(subject);

  Status st = t::RunWithBody(app, [&] {
    ASSERT_THAT(saved, ::testing::HasSubstr("\"result\"")) << saved;
    // Where the sidebar shows the accounts, the account's row opens its folders.
    ASSERT_TRUE(t::WaitUntil(
        [&] {
          return js("if (!document.querySelector('nav.sidebar .folder-tree')) {"
                    "  var a = document.querySelector('nav.sidebar .account-row'); if (a) a.click(); }"
                    "var r = " + folderRow + "; if (r) r.click(); return !!r;") == "true";
        },
        60s))
        << "no folder Projects";
    ASSERT_TRUE(t::WaitUntil([&] { return js("var r = " + messageRow + "; if (r) r.click(); return !!r;") == "true"; }, 60s))
        << "the message is not listed";
    ASSERT_TRUE(t::WaitUntil([&] { return js(readerShows) == "true"; }, 30s)) << "the message is not shown";

    ASSERT_EQ(TypeIntoNewSheet(app, typed), "");
    const auto typedAt = Clock::now();
    ASSERT_TRUE(t::WaitUntil(
        [&] { return js("return document.querySelector('.compose-body').value;") == json(typed).dump(); }, 20s));
    // The copy the program holds has the whole text (it is written about a
    // second after the last key).
    ASSERT_TRUE(t::WaitUntil([&] { return keptSheets().find(typed) != std::string::npos; }, 20s)) << keptSheets();
    const auto copiedAt = Clock::now();

    const size_t mark = log->Records().size();
    ASSERT_GE(KillWebProcesses(), 1) << "no web process found";
    const auto killedAt = Clock::now();
    ASSERT_TRUE(t::WaitUntil([&] { return log->Has("shell: the page is back"); }, 60s)) << "the page did not come back";
    ASSERT_TRUE(t::WaitUntil(
        [&] { return js("var b = document.querySelector('.compose-body'); return b ? b.value : null;") ==
                     json(typed).dump(); },
        60s))
        << js("var b = document.querySelector('.compose-body'); return b ? b.value : null;");
    const auto sheetBackAt = Clock::now();
    EXPECT_EQ(js("return Array.from(document.querySelectorAll('.toast')).some(function (t) {"
                 " return t.textContent.indexOf('The interface restarted') >= 0; });"),
              "true");
    EXPECT_EQ(js("var s = document.querySelector('.compose-sheet select'); return !!s && s.value !== '';"), "true");
    ASSERT_TRUE(t::WaitUntil([&] { return js(readerShows) == "true"; }, 30s)) << "the message is not shown again";
    EXPECT_EQ(js("var r = " + folderRow + "; return !!r && r.classList.contains('selected');"), "true");
    const auto viewBackAt = Clock::now();

    EXPECT_EQ(AttrOfFirst(log, "shell: web process ended", mark, "reason"), "crashed");
    std::cout << "the copy held the text " << MsBetween(typedAt, copiedAt) << " ms after the last key; the page"
              << " committed again " << AttrOfFirst(log, "shell: the page is back", mark, "ms_since_it_ended")
              << " ms after the end; the sheet was back with its text " << MsBetween(killedAt, sheetBackAt)
              << " ms after the kill, the folder and message " << MsBetween(killedAt, viewBackAt) << " ms after it\n";
  });
  services::SetShell(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

TEST(RestartWindow, KillingEveryNewWebProcessStopsTheRestartsUntilTheUserTriesAgain) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  fixtures::Login login = fixtures::NewUser("winstop");
  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;
  std::string saved;
  shell::Options o = WindowOptions(log, AccountInput(login, "Stopper"), &saved);
  o.logPath = session + "/orvesta.log";
  shell::App app(std::move(o));
  services::SetShell(std::make_shared<QuietShell>(app));
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 5s); };
  auto stopped = [&] { return ShowsStopped(app); };

  Status st = t::RunWithBody(app, [&] {
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!document.querySelector('.new-message');") == "true"; }, 60s))
        << "the interface did not start";
    const KillRun run = KillUntilStopped(app);
    ASSERT_TRUE(run.stopped) << "the window never stopped restarting";
    ASSERT_GE(run.kills, 4);
    std::cout << run.kills << " web processes killed; the window stopped restarting " << run.stoppedAfterMs
              << " ms after the first kill\n";
    for (const auto& r : log->Records()) {
      if (!r.msg.starts_with("shell: web process ended") && !r.msg.starts_with("shell: restarting") &&
          !r.msg.starts_with("shell: the page is back") && !r.msg.starts_with("shell: the interface stopped")) {
        continue;
      }
      std::cout << "  " << r.msg;
      for (const char* k : {"reason", "attempt", "pause_ms", "ends_within_a_minute", "ms_since_it_ended"}) {
        if (!r.Attr(k).empty()) std::cout << " " << k << "=" << r.Attr(k);
      }
      std::cout << "\n";
    }
    // Still there, showing the message rather than a page, and starting nothing.
    ASSERT_TRUE(stopped());
    EXPECT_TRUE(WebProcesses().empty());
    EXPECT_TRUE(log->Has("shell: the interface stopped; not restarting it again"));
    EXPECT_EQ(AttrOfFirst(log, "shell: the interface stopped; not restarting it again", 0, "log"),
              session + "/orvesta.log");
    bool onScreen = false;
    t::OnMainThread([&] {
      GtkWidget* b = app.TryAgainButton();
      onScreen = b && gtk_widget_get_mapped(b) && gtk_widget_is_drawable(b) && gtk_widget_get_visible(b);
    });
    ASSERT_TRUE(onScreen) << "the button is not on screen";

    const size_t mark = log->Records().size();
    const auto clickedAt = Clock::now();
    t::OnMainThread([&] { gtk_window_present(GTK_WINDOW(app.Window())); });
    ASSERT_TRUE(t::ClickWidget(app.TryAgainButton()));
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!document.querySelector('.new-message');") == "true"; }, 60s))
        << "the interface did not come back";
    EXPECT_FALSE(stopped());
    std::cout << "the interface was back " << MsBetween(clickedAt, Clock::now()) << " ms after the click (committed "
              << AttrOfFirst(log, "shell: the page is back", mark, "ms_since_it_ended") << " ms after the last end)\n";

    kill(getpid(), SIGTERM);
    ASSERT_TRUE(t::WaitUntil([&] { return log->Has("shell: closing; the page finishes"); }, 20s))
        << "the window was not asked to close";
  });
  services::SetShell(nullptr);
  // What the program's main turns into exit status 0.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

// Closing while the message shows quits at once: there is no page to ask.
TEST(RestartWindow, SigtermWhileTheMessageShowsQuits) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  fixtures::Login login = fixtures::NewUser("winstopterm");
  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;
  std::string saved;
  shell::App app(WindowOptions(log, AccountInput(login, "Stopper"), &saved));
  services::SetShell(std::make_shared<QuietShell>(app));
  Status st = t::RunWithBody(app, [&] {
    ASSERT_TRUE(t::WaitUntil([&] { return t::EvalInPage(app, "return !!document.querySelector('.new-message');", 5s) ==
                                          "true"; },
                             60s))
        << "the interface did not start";
    const KillRun run = KillUntilStopped(app);
    ASSERT_TRUE(run.stopped) << "the window never stopped restarting";
    const size_t mark = log->Records().size();
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(t::WaitUntil([&] { return log->Has("shell: closing; no page to ask"); }, 20s))
        << "the window was not asked to close";
    auto records = log->Records();
    for (size_t i = mark; i < records.size(); ++i) {
      EXPECT_NE(records[i].msg, "shell: closing; the page finishes its work first");
    }
  });
  services::SetShell(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace orvesta::app_testing
