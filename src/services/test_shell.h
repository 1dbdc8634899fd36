// A window stand-in for the services' tests: queued dialog answers,
// recorded opens and events.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "services/services.h"

namespace orvesta::services::testing {

// Tests fill the queues or dialogError first, then read what was recorded. Only the methods lock,
// so a test that touches the fields while calls run on other threads must hold mu itself.
class FakeShell final : public Shell {
 public:
  Result<std::string> SaveFileDialog(const Context&, const SaveDialogOptions& o) override {
    std::lock_guard lk(mu);
    // Recorded before the checks below, so a failed or cancelled dialog leaves its name too.
    suggested.push_back(o.suggestedName);
    if (dialogError) return Fail(dialogError);
    if (savePaths.empty()) return Fail(DialogCancelled());
    std::string p = savePaths.front();
    savePaths.pop_front();
    return p;
  }
  Result<std::vector<std::string>> OpenFileDialog(const Context&, const OpenDialogOptions&) override {
    std::lock_guard lk(mu);
    // While dialogError is set the queue is not consumed; clearing it makes the waiting answers
    // available again.
    if (dialogError) return Fail(dialogError);
    if (openPaths.empty()) return Fail(DialogCancelled());
    // One entry answers one dialog: {{"a","b"},{"c"}} gives a and b, then c, then a cancellation.
    auto p = openPaths.front();
    openPaths.pop_front();
    return p;
  }
  Status OpenPath(const std::string& path) override {
    std::lock_guard lk(mu);
    opened.push_back(path);
    return {};
  }
  Status OpenURI(const std::string& uri) override {
    std::lock_guard lk(mu);
    uris.push_back(uri);
    return {};
  }
  void Emit(std::string_view name, const model::Json& data) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(name), data);
  }

  std::mutex mu;
  std::deque<std::string> savePaths;  // empty: the dialog is cancelled
  std::deque<std::vector<std::string>> openPaths;
  Error dialogError;  // set: both dialogs fail with it
  std::vector<std::string> suggested, opened, uris;
  std::vector<std::pair<std::string, model::Json>> events;
};

}  // namespace orvesta::services::testing
