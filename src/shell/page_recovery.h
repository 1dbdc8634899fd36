// What the window does when the web process of its page ends (a crash, a
// kill from outside, the memory limit): it restarts the page after a pause
// that grows with each end (0.5 s, 2 s, 5 s), at most three times within a
// minute. Past that it stops restarting and shows, in place of the page and
// without any web process, a native message that the interface stopped,
// with the log file's path and a button to try again. The program itself
// never ends because its page did. Not part of the API.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace orvesta::shell {

class PageRecovery {
 public:
  // The pauses before each restart within kSpan; one end more stops.
  static constexpr std::array<std::chrono::milliseconds, 3> kPauses = {
      std::chrono::milliseconds(500), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
  static constexpr std::chrono::seconds kSpan{60};

  explicit PageRecovery(App::Impl& app);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  // What the window holds: the view and, shown in its place once the page
  // stopped, the message (built here; the view is added to it).
  GtkWidget* Wrap(GtkWidget* view);

  // The view's web process ended.
  void OnEnded(WebKitWebProcessTerminationReason reason);
  // A page load committed: after an end, the page is back.
  void OnCommitted();

  // Whether no web process shows the page now: between an end and the
  // restart that follows, and while the message shows.
  bool PageDown() const { return down_; }
  bool Stopped() const { return stopped_; }
  // The message's button (for tests); null until the window is built.
  GtkWidget* TryAgainButton() const { return button_; }

 private:
  void Restart(const char* why);
  void Stop();
  void TryAgain();
  void CancelTimer();

  App::Impl& d_;
  std::deque<std::chrono::steady_clock::time_point> ends_;  // within kSpan
  std::chrono::steady_clock::time_point lastEnd_;
  std::string lastReason_;
  bool down_ = false;
  bool stopped_ = false;
  bool restarted_ = false;  // a restart's load is under way
  guint timer_ = 0;
  GtkWidget* stack_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* detail_ = nullptr;
};

}  // namespace orvesta::shell
