// Restarting the page after its web process ended, and the message shown in
// its place when it keeps ending (see page_recovery.h).
#include "shell/page_recovery.h"

#include <fmt/format.h>

#include "base/log.h"
#include "shell/impl.h"

namespace orvesta::shell {
namespace {

// The result is a string literal, so callers may keep the pointer. A reason outside the switch
// gives "unknown".
const char* ReasonText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      // WebKit reports a process killed from outside (SIGKILL) as crashed too.
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended by the program";
  }
  return "unknown";
}

long long MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// What the timer holds: the recovery, and whether the window still lives.
struct Held {
  // A bare pointer, to be used only after `alive` has been found unexpired.
  PageRecovery* self;
  std::weak_ptr<int> alive;
};

}  // namespace

PageRecovery::PageRecovery(App::Impl& app) : d_(app) {}

// A pending timer would otherwise call back into a destroyed object.
PageRecovery::~PageRecovery() { CancelTimer(); }

// Zero means that no timer is pending, so calling this repeatedly is harmless.
void PageRecovery::CancelTimer() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

// Builds both children of the stack at once, so that showing the message later takes only a switch
// of the visible child and a new text in detail_. Call it before the page can end; until then the
// widget pointers are null, which Stop and TryAgain check for.
GtkWidget* PageRecovery::Wrap(GtkWidget* view) {
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), view, "page");

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(box, "orvesta-stopped");
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(box, 420, -1);

  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-warning-symbolic", GTK_ICON_SIZE_DIALOG);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size='x-large' weight='bold'>The interface stopped</span>");
  detail_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(detail_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(detail_), 56);
  gtk_label_set_justify(GTK_LABEL(detail_), GTK_JUSTIFY_CENTER);
  button_ = gtk_button_new_with_mnemonic("_Try Again");
  gtk_widget_set_name(button_, "orvesta-try-again");
  gtk_widget_set_halign(button_, GTK_ALIGN_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(button_), "suggested-action");
  // Swapped, so the handler receives this object as its first argument instead of the button.
  g_signal_connect_swapped(button_, "clicked", G_CALLBACK(+[](PageRecovery* self) { self->TryAgain(); }), this);

  gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), detail_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button_, FALSE, FALSE, 6);
  if (!d_.o.logPath.empty()) {
    GtkWidget* logLine = gtk_label_new(nullptr);
    // The path goes into markup, where a '&' or '<' in a directory name would make the whole label
    // invalid.
    char* path = g_markup_escape_text(d_.o.logPath.c_str(), -1);
    std::string markup = std::string("<small>What happened is in the log file:\n<tt>") + path + "</tt></small>";
    g_free(path);
    gtk_label_set_markup(GTK_LABEL(logLine), markup.c_str());
    gtk_label_set_selectable(GTK_LABEL(logLine), TRUE);
    gtk_label_set_justify(GTK_LABEL(logLine), GTK_JUSTIFY_CENTER);
    gtk_box_pack_start(GTK_BOX(box), logLine, FALSE, FALSE, 0);
  }
  gtk_stack_add_named(GTK_STACK(stack_), box, "stopped");
  gtk_widget_show_all(stack_);
  // Chosen after show_all, since a stack does not switch to a child that is still hidden.
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
  return stack_;
}

// Records the end, then either schedules one restart or gives up. With ends at 0, 10, 20 and 30 s
// the list grows to 1, 2, 3 and 4 entries: the first three give pauses of 500, 2000 and 5000 ms,
// the fourth calls Stop. Were the fourth to come at 65 s, the one at 0 s would have been dropped
// and the pause would be 5000 ms again.
void PageRecovery::OnEnded(WebKitWebProcessTerminationReason reason) {
  const auto now = std::chrono::steady_clock::now();
  down_ = true;
  // A restarted page that ended before its load committed must not be reported as back by a later
  // commit.
  restarted_ = false;
  lastEnd_ = now;
  lastReason_ = ReasonText(reason);
  while (!ends_.empty() && now - ends_.front() > kSpan) ends_.pop_front();
  // The current end is counted too, so the list is never empty below and the index into kPauses
  // starts at 0.
  ends_.push_back(now);
  const auto count = static_cast<long long>(ends_.size());
  d_.log->Error("shell: web process ended", {A("reason", lastReason_), A("ends_within_a_minute", count)});
  if (d_.quitting.load() || d_.closing != App::Impl::Closing::Open) return;  // the window goes anyway
  // While the message shows, only the button starts the page again; the end is still logged and
  // counted above.
  if (stopped_) return;
  // At most one restart is pending: a newer end replaces the timer of an earlier one.
  CancelTimer();
  if (ends_.size() > kPauses.size()) {
    Stop();
    return;
  }
  const auto pause = kPauses[ends_.size() - 1];
  d_.log->Info("shell: restarting the page after a pause",
               {A("reason", lastReason_), A("attempt", count), A("pause_ms", static_cast<long long>(pause.count()))});
  // The timer keeps a weak reference to the window's life, so a callback that comes after the
  // window is gone touches nothing. Its destroy notify frees the holder both when it has fired and
  // when CancelTimer removes it.
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()),
      [](gpointer p) -> gboolean {
        auto* h = static_cast<Held*>(p);
        if (h->alive.expired()) return G_SOURCE_REMOVE;
        // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten first; otherwise
        // CancelTimer would later try to remove a source that no longer exists.
        h->self->timer_ = 0;
        h->self->Restart("restart");
        return G_SOURCE_REMOVE;
      },
      new Held{this, d_.life}, [](gpointer p) { delete static_cast<Held*>(p); });
}

// Reached from the timer and from the button. The window's state is checked again because it may
// have begun to close during the pause.
void PageRecovery::Restart(const char* why) {
  if (d_.quitting.load() || d_.closing != App::Impl::Closing::Open || !d_.view) return;
  d_.log->Info("shell: restarting the page",
               {A("why", why), A("reason", lastReason_), A("attempt", static_cast<long long>(ends_.size()))});
  down_ = false;
  // OnCommitted looks for this flag, so that ordinary page loads are not logged as recoveries.
  restarted_ = true;
  d_.restartingPage = true;
  // A view that already has an address reloads it, which keeps the user's place. One whose process
  // ended before any load has none and gets the start path, or "/" when that is empty.
  const char* uri = webkit_web_view_get_uri(d_.view);
  if (uri && *uri) {
    webkit_web_view_reload(d_.view);
  } else {
    std::string start = std::string(kOrigin) + (d_.o.startPath.empty() ? "/" : d_.o.startPath);
    webkit_web_view_load_uri(d_.view, start.c_str());
  }
}

// Runs for each committed load, but acts only on the first one after a restart.
void PageRecovery::OnCommitted() {
  if (!restarted_) return;
  restarted_ = false;
  d_.log->Info("shell: the page is back",
               {A("reason", lastReason_), A("ms_since_it_ended", MsSince(lastEnd_)),
                A("ends_within_a_minute", static_cast<long long>(ends_.size()))});
}

// Leaves down_ set, so PageDown stays true for as long as the message shows. No timer is pending
// here, as OnEnded cancels it before calling this.
void PageRecovery::Stop() {
  stopped_ = true;
  d_.log->Error("shell: the interface stopped; not restarting it again",
                {A("reason", lastReason_), A("ends_within_a_minute", static_cast<long long>(ends_.size())),
                 A("log", d_.o.logPath)});
  if (detail_) {
    std::string text = fmt::format(
        "Its process ended {} times within a minute (last: {}), so it is not started again for now. "
        "Your mail is safe. The messages you were writing come back when it starts again; "
        "if you quit now, only what was last saved of them as drafts is kept.",
        ends_.size(), lastReason_);
    gtk_label_set_text(GTK_LABEL(detail_), text.c_str());
  }
  if (stack_) gtk_stack_set_visible_child_name(GTK_STACK(stack_), "stopped");
  // Puts the keyboard on the button, as the page that had the focus is now hidden.
  if (button_) gtk_widget_grab_focus(button_);
}

// Only acts while the message shows.
void PageRecovery::TryAgain() {
  if (!stopped_) return;
  stopped_ = false;
  // Forgetting the earlier ends gives the page its full three restarts again: the next end waits
  // 500 ms. It also makes the restart below log attempt 0.
  ends_.clear();
  d_.log->Info("shell: the user asked to start the interface again");
  if (stack_) gtk_stack_set_visible_child_name(GTK_STACK(stack_), "page");
  if (d_.view) gtk_widget_grab_focus(GTK_WIDGET(d_.view));
  Restart("the user asked");
}

}  // namespace orvesta::shell
