// The real window showing the embedded interface, wired to the services and
// the engine as the program wires them, on the test mail servers: text
// typed into a compose sheet through the X server is saved as a draft when
// the window closes before any autosave, whichever way it is closed.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fixtures/mail_servers.h"
#include "input.h"
#include "mime/parse.h"
#include "services/services.h"
#include "shell/shell.h"
#include "store/store.h"
#include "testpage.h"
#include "window_testing.h"

namespace orvesta::app_testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = orvesta::shell::testing;

// The texts of the account's queued draft uploads in the store at `path`.
std::vector<std::string> QueuedDrafts(const std::string& path, const std::string& account) {
  std::vector<std::string> out;
  auto st = store::Store::Open(path);
  if (!st) {
    ADD_FAILURE() << "store: " << st.error().Message();
    return out;
  }
  auto ops = (*st)->NextOps(Context(), account, 1000);
  EXPECT_TRUE(ops) << ops.error().Message();
  // A failed read has already been reported by the EXPECT; the empty list then lets the store be
  // closed as usual.
  for (const auto& op : ops ? *ops : std::vector<store::Op>{}) {
    if (op.Kind != "appendDraft") continue;
    auto raw = (*st)->OpBlob(Context(), op.BlobID);
    // A blob that can't be read becomes a failed parse, so its operation is left out of the result
    // and doesn't end the loop.
    auto parsed = raw ? mime::Parse(*raw) : Result<mime::Parsed>(Fail(NewErr("no blob")));
    if (parsed) out.push_back(parsed->Text);
  }
  (void)(*st)->Close();
  return out;
}

enum class CloseBy { Menu, CtrlW, Sigterm };

class QuitWindow : public ::testing::TestWithParam<CloseBy> {};

TEST_P(QuitWindow, TextTypedSinceTheLastAutosaveIsSavedAsADraft) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  fixtures::Login login = fixtures::NewUser("winquit");
  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");
  const auto& log = wired.log;
  const std::string& config = wired.config;

  // The page names a method by number in the "id" of its call body, so the hook below compares
  // numbers.
  const uint32_t saveDraft = MethodId("ComposeService.SaveDraft");
  // Guards saves, which the window's call hook raises and the test body reads.
  std::mutex callsMu;
  int saves = 0;
  std::string saved;
  shell::App app(WindowOptions(log, AccountInput(login, "Writer"), &saved, [&](std::string_view body) {
    if (json::parse(body, nullptr, false).value("id", 0u) == saveDraft) {
      std::lock_guard lk(callsMu);
      saves++;
    }
  }));
  services::SetShell(std::make_shared<QuietShell>(app));
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 20s); };

  std::mt19937 rng(std::random_device{}());
  // Five digits, 10000 to 99999 (a remainder of 1234 gives 11234), tell this run's text from any
  // other.
  const std::string typed = "typed before closing " + std::to_string(10000 + rng() % 90000);
  // An ASSERT that fails in this lambda leaves only the lambda; the test goes on after
  // RunWithBody, where the shell is cleared.
  Status st = t::RunWithBody(app, [&] {
    ASSERT_THAT(saved, ::testing::HasSubstr("\"result\"")) << saved;
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!document.querySelector('.new-message');") == "true"; }, 60s))
        << "the interface did not start";
    ASSERT_EQ(TypeIntoNewSheet(app, typed), "");
    // Keys sent through the X server arrive one by one, so the close must wait until the field
    // holds the whole text. EvalInPage gives its result as JSON, hence the comparison with the
    // quoted form of typed.
    ASSERT_TRUE(t::WaitUntil(
        [&] { return js("return document.querySelector('.compose-body').value;") == json(typed).dump(); }, 20s))
        << js("return document.querySelector('.compose-body').value;");
    {
      std::lock_guard lk(callsMu);
      // With a save already made, a draft found at the end would prove nothing about closing.
      ASSERT_EQ(saves, 0) << "an autosave came first";
    }
    switch (GetParam()) {
      case CloseBy::Menu:
        // GTK may be used only from the main thread, so the action is handed over to it.
        t::OnMainThread([] {
          g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "close", nullptr);
        });
        break;
      case CloseBy::CtrlW:
        ASSERT_TRUE(t::PressChord({"Control_L", "w"}));
        break;
      case CloseBy::Sigterm:
        // The signal goes to the test's own process, whose default action would end it: this case
        // also needs the running window to handle SIGTERM.
        kill(getpid(), SIGTERM);
        break;
    }
    // Closed by that, not by the harness's own quit that follows the body.
    ASSERT_TRUE(t::WaitUntil([&] { return log->Has("shell: closing; the page finishes"); }, 20s))
        << "the window was not asked to close";
  });
  // The services hold a shell built on app, a local of this test, so it is taken back before app
  // is destroyed.
  services::SetShell(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The draft alone isn't enough: the page must have finished by itself, with neither a failed
  // save nor a timeout logged.
  EXPECT_TRUE(log->Has("shell: the page finished"));
  EXPECT_FALSE(log->Has("shell: not saved before closing"));
  EXPECT_FALSE(log->Has("shell: the page did not finish in time"));

  // Queued for the server, or already there.
  const std::string account = json::parse(saved)["result"]["id"];
  auto queued = QueuedDrafts(config + "/cache.db", account);
  // An empty queue can mean that the upload has already run, so the text is then looked for in the
  // server's Drafts mailbox. If anything is queued, it must be exactly one draft holding the text,
  // so a second copy fails the test.
  if (queued.empty()) {
    EXPECT_THAT(fixtures::Mailctl({"doveadm", "fetch", "-u", login.user, "text", "mailbox", "Drafts", "all"}),
                ::testing::HasSubstr(typed));
  } else {
    EXPECT_THAT(queued, ::testing::ElementsAre(::testing::HasSubstr(typed)));
  }
}

INSTANTIATE_TEST_SUITE_P(Closing, QuitWindow, ::testing::Values(CloseBy::Menu, CloseBy::CtrlW, CloseBy::Sigterm),
                         [](const ::testing::TestParamInfo<CloseBy>& p) {
                           // These become the ends of the test names, as in
                           // Closing/QuitWindow.TextTypedSinceTheLastAutosaveIsSavedAsADraft/CtrlW;
                           // GoogleTest needs them unique and without spaces. A new CloseBy value
                           // needs its own case here, or it would share the name Sigterm.
                           switch (p.param) {
                             case CloseBy::Menu:
                               return std::string("WindowClose");
                             case CloseBy::CtrlW:
                               return std::string("CtrlW");
                             default:
                               return std::string("Sigterm");
                           }
                         });

}  // namespace
}  // namespace orvesta::app_testing
