// The window's menus and their keys: the actions and the menu bar.
#include <utility>

#include "shell/impl.h"

namespace orvesta::shell {

// Registers each entry of the table as an application action, binds the window's keys, then builds
// a menu bar whose items refer to those actions by name with the "app." prefix. A name must
// therefore match in the table, the accelerator and the menu item.
void App::Impl::BuildMenus() {
  struct Act {
    const char* name;
    void (*fn)(App::Impl*);
  };
  // Static because the signal handlers keep pointers to its elements long after this method has
  // returned.
  static const Act acts[] = {
      {"new-message", [](App::Impl* s) { s->EmitFromMenu("ui:new-message"); }},
      {"undo", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_UNDO); }},
      {"redo", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_REDO); }},
      {"cut", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all",
       [](App::Impl* s) { webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {"minimize", [](App::Impl* s) { gtk_window_iconify(GTK_WINDOW(s->window)); }},
      {"zoom",
       [](App::Impl* s) {
         // Zoom is a toggle: a maximized window goes back to its former size.
         if (gtk_window_is_maximized(GTK_WINDOW(s->window))) {
           gtk_window_unmaximize(GTK_WINDOW(s->window));
         } else {
           gtk_window_maximize(GTK_WINDOW(s->window));
         }
       }},
      {"close", [](App::Impl* s) { s->CloseWindow(); }},
  };
  using Holder = std::pair<const Act*, App::Impl*>;
  for (const Act& a : acts) {
    GSimpleAction* action = g_simple_action_new(a.name, nullptr);
    // Gives the plain C callback both the table entry and the window's state; the closure owns it.
    auto* holder = new Holder(&a, this);
    auto onActivate = +[](GSimpleAction*, GVariant*, gpointer p) {
      auto* h = static_cast<Holder*>(p);
      // The actions belong to the application, not to the window, so one may be activated while
      // there is no window to act on.
      if (h->second->window) h->first->fn(h->second);
    };
    // The destroy notify frees the holder together with the closure, so it lives as long as the
    // handler can be called.
    g_signal_connect_data(action, "activate", G_CALLBACK(onActivate), holder,
                          [](gpointer p, GClosure*) { delete static_cast<Holder*>(p); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
    // The action map holds its own reference, so the one from creation is dropped.
    g_object_unref(action);
  }

  auto accel = [this](const char* action, const char* key) {
    // GTK expects a null-terminated list of keys; this one holds a single key.
    const char* accels[] = {key, nullptr};
    gtk_application_set_accels_for_action(gapp, action, accels);
  };
  accel("app.new-message", "<Primary>n");
  accel("app.minimize", "<Primary>m");
  accel("app.close", "<Primary>w");

  GMenu* bar = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "New Message", "app.new-message");
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));

  // The editing keys stay the web view's own (so text fields behave as
  // everywhere); the menu shows them and runs the same commands.
  GMenu* edit = g_menu_new();
  GMenu* undo = g_menu_new();
  // Adds an item whose key is only displayed: the "accel" attribute is a label here, and no
  // accelerator is registered for these actions with the application.
  auto item = [](GMenu* m, const char* label, const char* action, const char* shownAccel) {
    GMenuItem* it = g_menu_item_new(label, action);
    if (shownAccel) g_menu_item_set_attribute(it, "accel", "s", shownAccel);
    g_menu_append_item(m, it);
    g_object_unref(it);
  };
  item(undo, "Undo", "app.undo", "<Primary>z");
  item(undo, "Redo", "app.redo", "<Primary><Shift>z");
  GMenu* clip = g_menu_new();
  item(clip, "Cut", "app.cut", "<Primary>x");
  item(clip, "Copy", "app.copy", "<Primary>c");
  item(clip, "Paste", "app.paste", "<Primary>v");
  item(clip, "Select All", "app.select-all", "<Primary>a");
  // The two groups are sections without a title, which GTK sets apart with a separator.
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(undo));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clip));
  g_menu_append_submenu(bar, "Edit", G_MENU_MODEL(edit));

  GMenu* win = g_menu_new();
  g_menu_append(win, "Minimise", "app.minimize");
  g_menu_append(win, "Zoom", "app.zoom");
  g_menu_append(win, "Close", "app.close");
  g_menu_append_submenu(bar, "Window", G_MENU_MODEL(win));

  gtk_application_set_menubar(gapp, G_MENU_MODEL(bar));
  // The parent menus and the application hold their own references, so dropping these leaves the
  // whole menu owned by the application.
  for (GMenu* m : {bar, file, edit, undo, clip, win}) g_object_unref(m);
}

void App::Impl::EmitFromMenu(const char* name) {
  // An empty emitter would throw when called, so a choice made before one is set does nothing.
  if (emitter) emitter(name);
}

}  // namespace orvesta::shell
