// Hostile messages, and two long ordinary ones, in the real window (frontend/bench/hostile-bench.sh has
// the same in Chromium): the window wired as the program wires it, on the
// test mail servers, each message opened by a real click on its row through
// the X server. For each it prints the time from the click to the frame's
// first height report (its body laid out; for a text body, the first frame
// after the text is in the page), the longest the page's main thread was
// held (a heartbeat in the page), the requests the message made (to a canary
// server its images name) and how much the window's web processes grew.
// Remote content is allowed (the default site configuration), so the
// blocked-images message of the Chromium benchmark is left out. Figures
// only; run with frontend/bench/hostile-bench.sh --window.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/mail_servers.h"
#include "image_server.h"
#include "input.h"
#include "services/services.h"
#include "shell/shell.h"
#include "testpage.h"
#include "window_testing.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = orvesta::shell::testing;
namespace at = orvesta::app_testing;
namespace fixtures = orvesta::fixtures;

namespace {

// The requests answered so far, and how many distinct request lines.
struct Answered {
  size_t all;
  size_t distinct;
};
// Called before and after each message, so the caller works with differences. The set folds
// repeated request lines together: three requests of which two are the same give 3 and 2. An
// address already asked for by an earlier message adds to the first difference but not to the
// second.
Answered AnsweredBy(at::ImageServer& images) {
  const std::vector<std::string> got = images.Requests();
  return {got.size(), std::set<std::string>(got.begin(), got.end()).size()};
}

// Resident memory (MB) of this process's descendants whose name starts with
// "WebKit" (the web and network processes).
double WebProcessMemory() {
  // One pass over /proc fills three tables keyed by process id, and the tree is walked only
  // afterwards, because a child can be listed before its parent.
  std::map<int, int> parent;
  std::map<int, std::string> name;
  std::map<int, double> rss;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    // Entries that are not processes, such as "self" or "meminfo", turn into 0 here and are
    // skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process can end between the directory read and this open. The stream then yields no lines,
    // the process gets no entry in `name`, and the sum below passes it over.
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("Name:", 0) == 0) name[pid] = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
      // The kernel gives this figure in kB, so 204800 becomes 200 MB. A process without the line
      // counts as 0 through the map's default value.
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atof(line.c_str() + 6) / 1024;
    }
  }
  closedir(d);
  const int self = getpid();
  double total = 0;
  for (const auto& [pid, n] : name) {
    if (n.rfind("WebKit", 0) != 0) continue;
    // Climbs from the parent upwards, since a web process need not be a direct child of this one.
    // A parent that was not recorded reads as 0 and ends the climb. The limit of eight steps also
    // ends it if entries read at different moments happen to form a loop.
    for (int p = parent[pid], hops = 0; p > 1 && hops < 8; p = parent[p], hops++) {
      if (p == self) {
        total += rss[pid];
        break;
      }
    }
  }
  return total;
}

// The process id and the running counter keep each Message-ID distinct, within a run and between
// runs on the same mailbox. The body goes in as it is, with no transfer encoding, so a text of
// several megabytes on one line stays one line.
std::string Eml(const std::string& subject, const std::string& type, const std::string& body) {
  static int n = 0;
  return "From: Sender Person <sender@example.com>\r\nTo: me@example.com\r\nSubject: " + subject +
         "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <hostile." + std::to_string(getpid()) + "." +
         std::to_string(++n) + "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "; charset=utf-8\r\n\r\n" + body + "\r\n";
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Makes exactly `bytes` bytes by repeating the 77-byte phrase once more than the division gives
// and cutting the rest: for 200 that is 200 / 77 + 1 = 3 copies, 231 bytes, cut to 200. The cut
// may fall inside a word.
std::string Words(size_t bytes) {
  const std::string w = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor ";
  std::string out = Repeat(w, bytes / w.size() + 1);
  out.resize(bytes);
  return out;
}

// Long ordinary mail, which is to show whole (the same as the Chromium
// bench's): a shop's newsletter of layout tables in tables, two products a
// row, and a mailing list's digest.
std::string Newsletter(const std::string& url, int rows) {
  // One product cell. The number goes into the image's path, so each product asks the canary
  // server for an address of its own and shows up in the distinct count.
  auto col = [&](int i) {
    const std::string n = std::to_string(i);
    return "<td class=\"col\" width=\"50%\" valign=\"top\" style=\"padding:8px\"><table width=\"100%\" cellpadding=\"0\" "
           "cellspacing=\"0\"><tr><td><a href=\"https://click.example/p?" + n + "\"><img src=\"" + url + "/n/" + n +
           ".jpg\" width=\"280\" alt=\"Product " + n + "\" style=\"display:block\"></a></td></tr><tr><td style=\"padding:6px "
           "0\"><h3 style=\"margin:0;font-size:16px\"><a href=\"https://click.example/p?" + n + "\" style=\"color:#111\">Product "
           "name " + n + "</a></h3></td></tr><tr><td><p style=\"margin:0\">A short description of the product, <strong>now 20% "
           "off</strong>.</p><span style=\"color:#c00\">&euro;49.99</span> <s>&euro;59.99</s></td></tr><tr><td><table "
           "cellpadding=\"0\" cellspacing=\"0\"><tr><td bgcolor=\"#1a73e8\" style=\"padding:8px 16px\"><a "
           "href=\"https://click.example/b?" + n + "\" style=\"color:#fff\">Shop now</a></td></tr></table></td></tr></table></td>";
  };
  std::string h =
      "<html><head><style>td{font-family:Arial}@media (max-width:600px){.col{display:block!important}}</style></head>"
      "<body style=\"margin:0\"><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\"><table "
      "width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#fff\"><tr><td><table width=\"100%\"><tr>" +
      Repeat("<td><a href=\"https://shop.example/c\" style=\"color:#333\">Category</a></td>", 6) + "</tr></table></td></tr>";
  for (int i = 0; i < rows; i++) {
    // Row i holds products 2i and 2i + 1, so 100 rows give products 0 to 199.
    h += "<tr><td><table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>" + col(2 * i) + col(2 * i + 1) +
         "</tr></table></td></tr>";
    // A divider follows rows 4, 9, 14 and so on, one after every fifth row.
    if (i % 5 == 4) h += "<tr><td style=\"padding:20px\"><div style=\"height:1px;background:#ddd\">&nbsp;</div></td></tr>";
  }
  return h + "<tr><td style=\"font-size:12px\"><p>You receive this because you subscribed.</p><p>" +
         Repeat("<a href=\"https://shop.example/x\">Link</a> | ", 8) +
         "</p><p>Shop Ltd<br>1 Street<br>City</p></td></tr></table></td></tr></table></body></html>";
}

// Builds a list of topics whose links point to the named anchors further down, so both loops must
// number the messages alike. `lines` sets the length of each message's own text; the quoted part
// is always six lines.
std::string Digest(int messages, int lines) {
  std::string h = "<html><body><h2>Today's topics</h2><ol>";
  for (int i = 0; i < messages; i++) {
    h += "<li><a href=\"#m" + std::to_string(i) + "\">Re: a topic of discussion " + std::to_string(i) + "</a> (Some Person)</li>";
  }
  h += "</ol><hr>";
  for (int i = 0; i < messages; i++) {
    const std::string n = std::to_string(i);
    // Only the last digit of the minute varies, and the remainder keeps it to one digit: message
    // 27 is dated 10:07.
    h += "<div><a name=\"m" + n + "\"></a><h3>Message: " + n + "</h3><table><tr><td><b>Date:</b></td><td>Mon, 14 Dec 2026 10:0" +
         std::to_string(i % 10) + "</td></tr><tr><td><b>From:</b></td><td><a href=\"mailto:p@example.org\">Some Person</a></td>"
         "</tr><tr><td><b>Subject:</b></td><td>Re: a topic " + n + "</td></tr></table><p>" +
         Repeat("This is a line of a message in the digest, with some words in it.<br>", lines) + "</p><blockquote>" +
         Repeat("&gt; a quoted line from the message before<br>", 6) +
         "</blockquote><p>-- <br>Some Person<br><a href=\"https://example.org/\">https://example.org/</a></p></div><hr>";
  }
  return h + "<p>A-list mailing list<br><a href=\"https://lists.example.org/a-list\">https://lists.example.org/a-list</a></p></body></html>";
}

struct Hostile {
  // Serves as the key to find the message's row in the list, so it must be unique among the
  // messages. It must also begin with the eight characters "Hostile ", which the report cuts off.
  std::string subject;
  // Chooses the content type of the mail. A text body has no frame that reports a height, so the
  // page script recognises it by its opening words instead.
  bool text;
  std::string body;
};

// The heartbeat and the watch for the shown body, armed before the click:
// `window.__hostile` keeps the click's time, the body's, and the longest gap.
const char kArm[] = R"JS(
  var w = { down: -1, shown: -1, beat: performance.now(), held: 0 };
  window.__hostile = w;
  var beat = function () { var now = performance.now(); w.held = Math.max(w.held, now - w.beat); w.beat = now; setTimeout(beat, 4); };
  setTimeout(beat, 4);
  window.addEventListener("mousedown", function (e) { if (w.down < 0) { w.down = performance.now(); w.held = 0; w.beat = w.down; } }, { capture: true, once: true });
  window.addEventListener("message", function (e) {
    var f = document.querySelector("iframe.html-body");
    if (w.down < 0 || w.shown >= 0 || !f || e.source !== f.contentWindow || !e.data || e.data.type !== "height") return;
    w.shown = performance.now();
  });
  var mo = new MutationObserver(function () {
    var t = document.querySelector(".reader-text");
    if (w.down < 0 || w.shown >= 0 || !t || !(t.textContent || "").startsWith("start lorem")) return;
    mo.disconnect();
    requestAnimationFrame(function () { var ch = new MessageChannel(); ch.port1.onmessage = function () { w.shown = performance.now(); }; ch.port2.postMessage(null); });
  });
  mo.observe(document.body, { subtree: true, childList: true, characterData: true });
  var r = ROW; if (!r) return null; r.scrollIntoView({ block: "nearest" });
  var b = r.getBoundingClientRect(); return { x: b.left + Math.min(b.width / 2, 160), y: b.top + b.height / 2 };
)JS";

}  // namespace

// Mails all the messages first, then wires the services and opens the window, and measures one
// message after another inside the window's run. It returns 2 without a session directory and 1
// when the wiring or the run fails. A message that is not shown in time is a result, not a
// failure.
int main() {
  gtk_init(nullptr, nullptr);
  const std::string session = at::Env("ORVESTA_SESSION_DIR");
  if (session.empty()) {
    std::cerr << "run through src/shell/testing/in-session\n";
    return 2;
  }
  // Seconds to wait for one message to show. A value that is not a number reads as 0, and then the
  // polling loop below never runs.
  const int limit_s = std::getenv("BENCH_HOSTILE_LIMIT_S") ? std::atoi(std::getenv("BENCH_HOSTILE_LIMIT_S")) : 90;
  at::ImageServer canary;  // counts the remote requests each message makes
  std::vector<Hostile> all;
  all.push_back({"Hostile 100,000 nested divs", false, Repeat("<div>", 100000) + "deep" + Repeat("</div>", 100000)});
  {
    std::string table = "<table>";
    for (int r = 0; r < 2000; r++) table += "<tr>" + Repeat("<td>" + std::to_string(r) + "</td>", 100) + "</tr>";
    all.push_back({"Hostile a table of 200,000 cells", false, table + "</table>"});
  }
  {
    const std::string para = "<p class=\"x\">" + Words(200) + "<b>bold</b> <a href=\"https://example.org/\">link</a></p>";
    // One copy more than the division gives, so the body never falls short of 10 MB.
    all.push_back({"Hostile 10 MB of HTML", false, Repeat(para, (10u << 20) / para.size() + 1)});
  }
  // The opening "start lorem" is what the script in the page waits for in the reader's text;
  // changing it here alone would leave this message without a shown time.
  all.push_back({"Hostile 5 MB of text on one line", true, "start " + Words(5u << 20) + " end"});
  all.push_back({"Hostile long newsletter of 200 products", false, Newsletter(canary.URL(), 100)});
  all.push_back({"Hostile mailing-list digest of 150 messages", false, Digest(150, 30)});
  // Last: before its bound a window may not answer again.
  {
    std::string imgs = "<p>images</p>";
    for (int i = 0; i < 50000; i++) imgs += "<img src=\"" + canary.URL() + "/a/" + std::to_string(i) + ".png\" alt=\"i" + std::to_string(i) + "\">";
    all.push_back({"Hostile 50,000 remote images, allowed", false, imgs});
  }

  fixtures::Login login = fixtures::NewUser("winhostile");
  for (const auto& m : all) {
    const std::string eml = session + "/message.eml";
    // The stream is a temporary, closed at the end of this statement, so the whole message is on
    // disk before the next line hands the path over. The same file is overwritten for each
    // message.
    std::ofstream(eml) << Eml(m.subject, m.text ? "text/plain" : "text/html", m.body);
    fixtures::Mailctl({"append", login.user, "INBOX", eml});
  }

  const at::Wired wired = at::WireServices(session);
  if (!wired.error.empty()) {
    std::cerr << wired.error << "\n";
    return 1;
  }
  std::string saved;
  orvesta::shell::App app(at::WindowOptions(wired.log, at::AccountInput(login, "Bench"), &saved));
  orvesta::services::SetShell(std::make_shared<at::QuietShell>(app));
  auto js = [&](const std::string& body, std::chrono::milliseconds timeout = 20s) { return t::EvalInPage(app, body, timeout); };
  std::vector<std::string> rows;
  std::ifstream load("/proc/loadavg");
  std::string la;
  std::getline(load, la);
  // The nested searches find the third space, which keeps the three averages: "0.10 0.20 0.30
  // 1/200 4321" prints as "0.10 0.20 0.30".
  std::cout << "window: hostile messages in the real window; load average " << la.substr(0, la.find(' ', la.find(' ', la.find(' ') + 1) + 1)) << std::endl;

  orvesta::Status st = t::RunWithBody(app, [&] {
    // Waits for the row of the last message appended, as a sign that the list has been filled.
    if (!t::WaitUntil([&] { return js("return !!" + at::MessageRow(all.back().subject) + ";") == "true"; }, 120s)) {
      std::cout << "window: the messages never showed in the list" << std::endl;
      return;
    }
    at::FocusPage(app);
    for (const auto& m : all) {
      // Away from the message before (a folder shows nothing of it).
      std::this_thread::sleep_for(2s);
      const double base = WebProcessMemory();
      std::atomic<double> peak = base;
      std::atomic<bool> sampling = true;
      // Sampled on a thread of its own because the calls into the page below block this one, and
      // memory may peak and fall again before they return.
      std::thread sampler([&] {
        while (sampling) {
          double now = WebProcessMemory();
          if (now > peak) peak = now;
          std::this_thread::sleep_for(250ms);
        }
      });
      const Answered before = AnsweredBy(canary);
      std::string arm = kArm;
      // Puts the expression that finds this message's row in place of the placeholder. If there is
      // no such row the script answers null, no click is made, and the message is reported as not
      // shown.
      arm.replace(arm.find("ROW"), 3, at::MessageRow(m.subject));
      json box = json::parse(js(arm), nullptr, false);
      double shown = -1, held = -1;
      if (box.is_object() && t::ClickInView(app, box["x"].get<double>(), box["y"].get<double>())) {
        // Serves only for the time limit and as a fallback for the held time. The reported time to
        // show is the difference of two readings of the page's own clock, so the delay of the
        // polling does not enter it.
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(limit_s)) {
          // Parsing without exceptions turns an answer that is not JSON into a value that is no
          // object, so a page too busy to answer just means another round.
          json w = json::parse(js("var w = window.__hostile; return {down: w.down, shown: w.shown, held: w.held};", 5s),
                               nullptr, false);
          if (w.is_object() && w["shown"].get<double>() >= 0 && w["down"].get<double>() >= 0) {
            shown = w["shown"].get<double>() - w["down"].get<double>();
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
        // Leaves time for work that follows the first layout, such as loading images, to enter the
        // held time, the requests and the memory peak.
        if (shown >= 0) std::this_thread::sleep_for(3s);
        // The longest gap is reset at the mouse press, so it leaves out anything before the click.
        // If the page gives no number even now, the whole time since the click stands in for it.
        json w = json::parse(js("return window.__hostile.held;", std::chrono::seconds(limit_s)), nullptr, false);
        held = w.is_number() ? w.get<double>()
                             : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
      // The thread uses locals of this round, so it must be stopped and joined before they go out
      // of scope and before the peak is read.
      sampling = false;
      sampler.join();
      const Answered after = AnsweredBy(canary);
      char row[512];
      // Seconds are cut to four characters, so 1234.5 ms prints as "1.23 s". For a message that
      // never showed, "> " marks the held time as a lower bound.
      std::snprintf(row, sizeof row, "| %s | %s | %s%.2f s | %zu (%zu addresses) | %.0f MB |", m.subject.substr(8).c_str(),
                    shown < 0 ? ("not within " + std::to_string(limit_s) + " s").c_str()
                              : (std::to_string(shown / 1000).substr(0, 4) + " s").c_str(),
                    shown < 0 ? "> " : "", held / 1000, after.all - before.all, after.distinct - before.distinct,
                    peak.load() - base);
      // Printed at once as well as in the table at the end, so the figures so far remain if a
      // later message stops the run.
      std::cout << "window: " << row << std::endl;
      rows.push_back(row);
      if (shown < 0) break;  // the window is not answering: the rest would measure that
    }
  });
  std::cout << "window: | message | shown after (laid out) | page's main thread held | requests | web processes' growth |"
            << std::endl;
  for (const auto& r : rows) std::cout << "window: " << r << std::endl;
  std::ifstream after("/proc/loadavg");
  std::getline(after, la);
  std::cout << "window: load average after the runs " << la << std::endl;
  // The installed shell was built on `app`, a local of this function, so it is taken out before
  // `app` is destroyed.
  orvesta::services::SetShell(nullptr);
  return st.has_value() ? 0 : 1;
}
