// The real window showing the embedded interface, wired as the program wires
// it, on the test mail servers: in a compose sheet, a click out of a
// half-typed address (neither Tab nor Enter pressed) puts the focus where the
// click lands, and what is typed next goes there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <random>
#include <string>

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

// The address typed into To, key by key ('@' and '.' are not plain letters).
bool TypeAddress(const std::string& local, const std::string& domain, const std::string& tld) {
  return t::TypeText(local) && t::PressChord({"Shift_L", "2"}) && t::TypeText(domain) && t::PressKey("period") &&
         t::TypeText(tld);
}

TEST(ComposeWindow, AClickOutOfAHalfTypedAddressPutsTheFocusWhereItLands) {
  gtk_init(nullptr, nullptr);
  const std::string session = Env("ORVESTA_SESSION_DIR");
  ASSERT_FALSE(session.empty()) << "run through testing/in-session";
  fixtures::Login login = fixtures::NewUser("wincomp");
  const Wired wired = WireServices(session);
  ASSERT_EQ(wired.error, "");

  std::string saved;
  shell::App app(WindowOptions(wired.log, AccountInput(login, "Writer"), &saved, nullptr));
  services::SetShell(std::make_shared<QuietShell>(app));
  auto js = [&](const std::string& body) { return t::EvalInPage(app, body, 20s); };

  std::mt19937 rng(std::random_device{}());
  const std::string n = std::to_string(10000 + rng() % 90000);
  // Where the click lands: the subject, then (in a second sheet) the body.
  struct Target {
    const char* name;
    const char* selector;  // of the sheet's control clicked
  } targets[] = {{"subject", ".compose-sheet .compose-subject"},
                 {"body", ".compose-sheet .compose-body"}};

  Status st = t::RunWithBody(app, [&] {
    ASSERT_NE(saved.find("\"result\""), std::string::npos) << saved;
    ASSERT_TRUE(t::WaitUntil([&] { return js("return !!document.querySelector('.new-message');") == "true"; }, 60s))
        << "the interface did not start";
    for (const auto& target : targets) {
      SCOPED_TRACE(target.name);
      js("document.querySelector('.new-message').click(); return 1;");
      ASSERT_TRUE(t::WaitUntil(
          [&] {
            return js("var s = document.querySelector('.compose-sheet select'); return !!s && s.value !== '';") ==
                   "true";
          },
          30s))
          << "no sheet with an account";
      FocusPage(app);
      ASSERT_EQ(js("var i = document.querySelector('.compose-sheet .chip-input'); i.focus();"
                   "return document.activeElement === i;"),
                "true");
      ASSERT_TRUE(TypeAddress("bob" + n, "example", "com"));
      ASSERT_TRUE(t::WaitUntil(
          [&] { return js("return document.querySelector('.compose-sheet .chip-input').value;") ==
                       json("bob" + n + "@example.com").dump(); },
          20s));
      const std::string sel = json(target.selector).dump();
      json at = json::parse(js("var e = document.querySelector(" + sel +
                               "); var r = e.getBoundingClientRect();"
                               "return JSON.stringify({x: r.left + r.width / 2, y: r.top + Math.min(r.height / 2, 12)});"),
                            nullptr, false);
      ASSERT_TRUE(at.is_string()) << at.dump();
      at = json::parse(at.get<std::string>(), nullptr, false);
      ASSERT_TRUE(t::ClickInView(app, at["x"].get<double>(), at["y"].get<double>()));
      // The address became a chip, and the control clicked holds the focus.
      ASSERT_TRUE(t::WaitUntil(
          [&] { return js("return document.querySelectorAll('.compose-sheet .chip').length;") == "1"; }, 20s))
          << "the address did not become a chip";
      ASSERT_TRUE(t::WaitUntil(
          [&] { return js("return document.activeElement === document.querySelector(" + sel + ");") == "true"; },
          20s))
          << "the focus is on " << js("var a = document.activeElement; return a ? a.outerHTML.slice(0, 120) : '';");
      const std::string words = "typed after the click " + n;
      ASSERT_TRUE(t::TypeText(words));
      EXPECT_TRUE(t::WaitUntil(
          [&] { return js("return document.querySelector(" + sel + ").value;") == json(words).dump(); }, 20s))
          << js("return document.querySelector(" + sel + ").value;");
      // Closed without a trace, for the next round.
      js("var b = Array.from(document.querySelectorAll('.compose-sheet button'))"
         ".find(function (b) { return b.getAttribute('aria-label') === 'Discard draft'; }); b.click(); return 1;");
      ASSERT_TRUE(t::WaitUntil(
          [&] {
            js("var d = Array.from(document.querySelectorAll('[role=alertdialog] button'))"
               ".find(function (b) { return b.textContent === 'Discard'; }); if (d) d.click(); return 1;");
            return js("return !document.querySelector('.compose-sheet');") == "true";
          },
          20s))
          << "the sheet did not close";
    }
  });
  services::SetShell(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace orvesta::app_testing
