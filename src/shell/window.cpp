// The window around the view, and when it is shown: once the page has
// committed, or after a bound when the page is slow.
#include "base/log.h"
#include "shell/impl.h"
#include "shell/page_recovery.h"

namespace orvesta::shell {

void App::Impl::BuildWindow() {
  if (!view) BuildView();
  window = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GdkGeometry geo{};
  geo.min_width = o.minWidth;
  geo.min_height = o.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), recovery->Wrap(GTK_WIDGET(view)));
  g_object_unref(view);  // the window holds it now
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<App::Impl*>(self)->HoldClose();
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* d = static_cast<App::Impl*>(self);
                     // The view and its content manager may live on for a
                     // moment (pending operations); they must not call us.
                     g_signal_handlers_disconnect_by_data(d->view, d);
                     g_signal_handlers_disconnect_by_data(d->ucm, d);
                     d->CancelShowTimer();
                     d->window = nullptr;
                     d->view = nullptr;
                   }),
                   this);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* d = static_cast<App::Impl*>(self);
                     if (!d->mapLogged) d->log->Info("shell: window mapped", {A("ms", MsSinceProcessStart())});
                     d->mapLogged = true;
                     return FALSE;
                   }),
                   this);
  BuildMenus();
  gtk_widget_show_all(GTK_WIDGET(view));
  if (committed) {
    ShowWindow("page committed");
    return;
  }
  showTimer = g_timeout_add(kShowAnywayMs, +[](gpointer self) -> gboolean {
    auto* d = static_cast<App::Impl*>(self);
    d->showTimer = 0;
    d->ShowWindow("page slow to commit");
    return G_SOURCE_REMOVE;
  }, this);
}

void App::Impl::CancelShowTimer() {
  if (showTimer) g_source_remove(showTimer);
  showTimer = 0;
}

void App::Impl::ShowWindow(const char* why) {
  if (shown || !window) return;
  shown = true;
  CancelShowTimer();
  log->Info("shell: showing the window", {A("why", why), A("ms", MsSinceProcessStart())});
  gtk_widget_show(window);
}

}  // namespace orvesta::shell
