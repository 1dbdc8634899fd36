// The application's lifecycle: registering as the only instance, building
// the window, running until it closes and quitting; and running work on the
// window's thread.
#include <glib-unix.h>

#include <condition_variable>
#include <mutex>

#include "shell/impl.h"
#include "shell/page_recovery.h"

namespace orvesta::shell {

namespace {

// Carries a std::function through GLib's untyped callback pointer.
struct Closure {
  std::function<void()> fn;
};
// Removing the source makes it run once; continuing would repeat fn on each loop turn.
gboolean RunClosure(gpointer p) {
  static_cast<Closure*>(p)->fn();
  return G_SOURCE_REMOVE;
}
// GLib calls this when it drops the source, so the closure is freed even if it never ran.
void FreeClosure(gpointer p) { delete static_cast<Closure*>(p); }

}  // namespace

// Tests ownership of the default context, which a thread has while it runs the main loop, not
// which thread started the program.
bool OnMainThread() { return g_main_context_is_owner(g_main_context_default()); }

void RunOnMain(std::function<void()> fn) {
  // On the thread that owns the context GLib runs fn before this returns; otherwise it is queued.
  // A caller must therefore not hold a lock that fn takes, which is why ScheduleFlush releases
  // evMu first.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunClosure, new Closure{std::move(fn)}, FreeClosure);
}

// From another thread this waits until the main loop has run fn, so the loop must be running and
// the caller must hold nothing that the main thread is waiting for.
void RunOnMainSync(const std::function<void()>& fn) {
  if (OnMainThread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Capturing locals by reference works because this frame does not return before done is set.
  RunOnMain([&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    // Notified under the lock: otherwise the waiter could see done, return and destroy cv before
    // this call is made.
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

App::Impl::Impl(Options opts) : o(std::move(opts)) {
  log = o.log ? o.log : DiscardLogger();
  std::tie(runCtx, runCancel) = WithCancel(Context::Background());
  // A child of runCtx: stopping the run cancels the page's calls too, while a page unload cancels
  // only this one.
  std::tie(loadCtx, loadCancel) = WithCancel(runCtx);
  pool = std::make_unique<Pool>(o.workers, o.maxQueuedCalls);
  recovery = std::make_unique<PageRecovery>(*this);
}

App::Impl::~Impl() = default;

App::App(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {
  auto* d = impl_.get();
  GApplicationFlags flags = d->o.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  d->gapp = gtk_application_new(d->o.appId.c_str(), flags);
  if (!d->o.description.empty()) {
    g_application_set_option_context_summary(G_APPLICATION(d->gapp), d->o.description.c_str());
  }
  static std::once_flag named;
  // GLib accepts the application name once per process, so a later App keeps the first title.
  std::call_once(named, [&] { g_set_application_name(d->o.title.c_str()); });
  g_signal_connect_swapped(d->gapp, "activate", G_CALLBACK(+[](App::Impl* self) { self->Activate(); }), d);
  // SIGTERM and SIGINT close the window as the user does. Caught from here
  // on; they act once the window runs.
  auto onSignal = +[](gpointer p) -> gboolean {
    static_cast<App*>(p)->Quit();
    // Keeps the source installed, so a repeated signal still works and the stored id stays valid
    // for the destructor.
    return G_SOURCE_CONTINUE;
  };
  d->signalSources[0] = g_unix_signal_add(SIGTERM, onSignal, this);
  d->signalSources[1] = g_unix_signal_add(SIGINT, onSignal, this);
}

App::~App() {
  auto* d = impl_.get();
  for (guint id : d->signalSources) {
    if (id) g_source_remove(id);
  }
  if (d->askTimer) g_source_remove(d->askTimer);
  if (d->askCancel) {
    g_cancellable_cancel(d->askCancel);
    g_object_unref(d->askCancel);
  }
  // Expires the weak pointers held by closures still queued for the main loop; they check them
  // before touching Impl, which is about to go.
  d->life.reset();
  d->StopCalls();
  d->DropHeldMessages();
  if (d->window) {
    gtk_widget_destroy(d->window);
  } else if (d->view) {
    // Loaded but never shown.
    g_signal_handlers_disconnect_by_data(d->view, d);
    g_signal_handlers_disconnect_by_data(d->ucm, d);
    gtk_widget_destroy(GTK_WIDGET(d->view));
    g_object_unref(d->view);
  }
  if (d->web) g_object_unref(d->web);
  if (d->gapp) {
    g_signal_handlers_disconnect_by_data(d->gapp, d);
    g_object_unref(d->gapp);
  }
}

Result<bool> App::Register() {
  auto* d = impl_.get();
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(d->gapp), nullptr, &err)) {
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return Fail(Errf("register {}: {}", d->o.appId, msg));
  }
  d->registered = true;
  if (!g_application_get_is_remote(G_APPLICATION(d->gapp))) {
    // The first instance: whether the sandbox works here is asked now, so
    // that the answer is ready when the web process starts.
    d->sandboxProbe = std::async(std::launch::async, ProbeSandbox);
  }
  if (g_application_get_is_remote(G_APPLICATION(d->gapp))) {
    // The running instance shows its window; this one ends.
    g_application_activate(G_APPLICATION(d->gapp));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(d->gapp));
    // The activation is only queued on the bus; without the flush this process could exit before
    // it is sent.
    if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return true;
  }
  return false;
}

void App::Impl::Activate() {
  ++activations;
  // The start is still counted. If one arrives this early, the program's own activation becomes
  // number 2 and shows the window without waiting for the page.
  if (!window) return;  // a start that arrived before the window exists
  // The program's own start shows the window when its page has committed.
  if (activations == 1 && !shown) return;
  if (activations > 1) log->Info("shell: another start handed over; showing the window");
  shown = true;
  CancelShowTimer();
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void App::Present() { impl_->Activate(); }

Status App::Run() {
  auto* d = impl_.get();
  if (d->ran) return Fail(NewErr("shell: Run called twice"));
  d->ran = true;
  if (!d->registered) {
    auto r = Register();
    if (!r) return Fail(r.error());
    // True means another instance took over, so ending here is a success.
    if (*r) return {};
  }
  d->emitter = [this](const char* name) { Emit(name, "null"); };
  // Built before the start-up hook, so the page loads meanwhile; its calls are held until
  // OpenCalls below.
  d->BuildWindow();

  if (d->o.startup) {
    Status st = d->o.startup(d->runCtx);
    if (!st) {
      // Sets quitting first, then answers the held messages with a refusal before the window goes.
      // The shutdown hook does not run on this path.
      d->StopCalls();
      d->DropHeldMessages();
      if (d->window) gtk_widget_destroy(d->window);
      return st;
    }
  }
  d->OpenCalls();

  int rc = g_application_run(G_APPLICATION(d->gapp), 0, nullptr);

  // Calls are cancelled and new ones refused before the shutdown hook runs.
  d->StopCalls();
  if (d->window) gtk_widget_destroy(d->window);
  if (d->o.shutdown) d->o.shutdown();
  if (rc != 0) return Fail(Errf("shell: the application ended with status {}", rc));
  return {};
}

void App::LoadPage() {
  auto* d = impl_.get();
  if (d->ran || d->view) return;
  d->BuildView();
}

void App::Quit() {
  auto* d = impl_.get();
  // The closure may run after the App is destroyed, so it checks this before using d.
  std::weak_ptr<int> alive = d->life;
  RunOnMain([d, alive] {
    if (alive.expired()) return;
    if (d->window) {
      d->CloseWindow();
    } else {
      // With no window to close, the application is told to quit directly.
      g_application_quit(G_APPLICATION(d->gapp));
    }
  });
}

GtkWidget* App::Window() const { return impl_->window; }
WebKitWebView* App::View() const { return impl_->view; }
bool App::Sandboxed() const { return impl_->sandboxed; }
bool App::ShowsStoppedMessage() const { return impl_->recovery->Stopped(); }
GtkWidget* App::TryAgainButton() const { return impl_->recovery->TryAgainButton(); }

}  // namespace orvesta::shell
