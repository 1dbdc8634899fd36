// A test page and fake services for the window's tests and benchmark: the
// page (index.html, test.js) with helpers on window.t, a fixed frame script
// admitted by its hash, and a call handler with a few numbered methods.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/shell.h"

namespace orvesta::shell::testing {

// Method ids of the fake services.
enum FakeMethod : uint32_t {
  kEcho = 1,      // result: the args
  kBlock = 2,     // waits until its context is cancelled (at most 60 s)
  kEmit = 3,      // args [n, size]: emits n events "test:n" {"n":i,"pad":"..."}; result n
  kThrow = 4,     // throws
  kOpenURL = 5,   // records args[0]
};

// The exact text of the frame script the page policy admits by hash.
const std::string& FrameScript();
// script-src 'self' plus the frame script's hash; inline styles, data:
// images and fonts, http(s) images.
std::string TestPolicy();
AssetLookup TestAssets();

class FakeServices {
 public:
  CallHandler Handler();
  void SetApp(App* app) { app_ = app; }

  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> blocking{0};
  std::mutex mu;
  std::vector<std::string> bodies;  // every body received
  std::vector<std::string> opened;  // OpenURL arguments
  std::chrono::steady_clock::time_point firstCallAt;

 private:
  App* app_ = nullptr;
};

// Runs `app` on this thread (the main one) and `body` on a thread of its
// own; quits the app when `body` returns. Returns what Run returned.
Status RunWithBody(App& app, const std::function<void()>& body);
// Runs `asyncBody` (the body of an async function) in the top frame of the
// app's page and returns the JSON of its value; an error text starting
// "error: " when it threw or did not answer in time. Not on the main thread.
std::string EvalInPage(App& app, const std::string& asyncBody,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Runs `fn` on the main thread and waits for it.
void OnMainThread(const std::function<void()>& fn);
// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs an App with the test page on the main thread and a test body on
// another thread; the body talks to the page through Js.
class Harness {
 public:
  explicit Harness(std::function<void(Options&)> tweak = {});
  ~Harness();

  // Runs the window; `body` on a thread of its own; quits when it returns.
  // Returns what Run returned.
  Status Run(const std::function<void()>& body);

  // Runs `asyncBody` (the body of an async function) in the page and
  // returns the JSON of its value; an error text starting "error: " when
  // it threw or did not answer in time. Test thread only.
  std::string Js(const std::string& asyncBody, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until the test page's script is up.
  bool WaitForPage(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls `pred` every 20 ms until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Runs `fn` on the main thread and waits for it.
  static void OnMain(const std::function<void()>& fn);

  App& app() { return *app_; }
  FakeServices& fake() { return fake_; }
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  int CountLog(std::string_view prefix) const;

 private:
  FakeServices fake_;
  std::unique_ptr<App> app_;
};

}  // namespace orvesta::shell::testing
