// The window's figures: the first painted frame after the program started,
// the round trip of a call through the bridge, and 100 events that each
// carry 100 message summaries. Run under testing/in-session.
#include <gtk/gtk.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "testpage.h"

using namespace orvesta;
using namespace orvesta::shell;
using namespace std::chrono_literals;

// The body measures on the harness's thread and leaves its figures in locals, which main reads
// only after Run has joined that thread. They start at -1, so a step that was not reached prints
// as -1.0. The exit status is 1 when Run failed or no paint was reported.
int main(int argc, char** argv) {
  const auto start = ProcessStart();
  gtk_init(&argc, &argv);
  testing::Harness h([](Options& o) {
    // "bench" in the query makes the test page send a call after its first frames; the body takes
    // that first call as the paint.
    o.startPath = "/?bench=1";
    o.consoleToStdout = false;
  });
  double paintMs = -1, roundTripUs = -1, eventsMs = -1;
  size_t payloadBytes = 0;
  Status st = h.Run([&] {
    if (!testing::Harness::WaitFor([&] { return h.fake().calls.load() >= 1; }, 30s)) return;
    paintMs = std::chrono::duration<double, std::milli>(h.fake().firstCallAt - start).count();
    h.WaitForPage();

    // Each call waits for the one before, so this is the time of a single trip: 500 ms in all
    // gives 500 * 1000 / 2000 = 250 us.
    std::string rt = h.Js(
        "var n = 2000; var t0 = performance.now();"
        "for (var i = 0; i < n; i++) await t.call(1, [i]);"
        "return (performance.now() - t0) * 1000 / n;");
    roundTripUs = std::atof(rt.c_str());

    // One summary of a message as the list shows it, about 400 bytes.
    nlohmann::json summary = {{"accountId", "a1"}, {"folderId", 3}, {"uid", 123456},
                              {"subject", "Quarterly figures and the plan for the next meeting"},
                              {"from", {{"name", "Someone Example"}, {"email", "someone@example.org"}}},
                              {"date", "2026-01-02T15:04:05Z"}, {"seen", false}, {"flagged", false},
                              {"snippet", std::string(160, 's')}, {"hasAttachments", true}};
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) items.push_back(summary);
    const std::string payload = nlohmann::json{{"accountId", "a1"}, {"folderId", 3}, {"items", items}}.dump();
    payloadBytes = payload.size();
    // Subscribes and empties the list before the clock starts, so that the count below reaches
    // exactly 100.
    h.Js("await t.listen(); t.events.length = 0; return 1;");
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) h.app().Emit("mail:messages-upserted", payload);
    // The figure includes the polling: up to 20 ms of sleep plus the evaluation that sees the last
    // event.
    testing::Harness::WaitFor([&] { return h.Js("return t.events.length;") == "100"; }, 60s);
    eventsMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  });
  if (!st) {
    std::fprintf(stderr, "window bench: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::string loaded;
  for (const auto& r : h.log->Records()) {
    // Keeps the first load only, should the page load again.
    if (r.msg == "shell: page loaded" && loaded.empty()) loaded = r.Attr("ms");
  }
  std::printf("window: page loaded after main()      %8s ms\n", loaded.c_str());
  std::printf("window: first paint after main()      %8.1f ms (goal <= 1500 ms)\n", paintMs);
  std::printf("window: call round trip (2,000 calls)   %8.1f us\n", roundTripUs);
  std::printf("window: 100 events of 100 messages      %8.1f ms (%zu KB each)\n", eventsMs, payloadBytes / 1024);
  return paintMs < 0 ? 1 : 0;
}
