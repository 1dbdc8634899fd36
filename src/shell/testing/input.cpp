/*
 * Turns a test's click, move or key press into XTest requests sent over GDK's own X connection.
 * The view and widget functions share one path: one callable picks the widget, another gives the
 * point, and MoveTo converts it to screen coordinates before ClickAt adds the button. Xlib and GTK
 * work runs in closures through OnMainThread, which blocks the calling thread, so the captured
 * locals stay valid. A true result means the requests were sent, not that the page has handled
 * them.
 */
#include "input.h"

#include <cctype>
#include <functional>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "testpage.h"

namespace orvesta::shell::testing {
namespace {

// Null when the default display is not X11, for example under Wayland; callers then fail before
// any Xlib call.
Display* XDisplay() {
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d) ? GDK_DISPLAY_XDISPLAY(d) : nullptr;
}

// Moves the pointer to (x, y) of `pick()`'s widget.
bool MoveTo(const std::function<GtkWidget*()>& pick, const std::function<std::pair<double, double>(GtkWidget*)>& at) {
  bool ok = false;
  // Xlib and GDK belong to the main thread.
  OnMainThread([&] {
    Display* xd = XDisplay();
    GtkWidget* view = pick();
    if (!xd || !view || !gtk_widget_get_mapped(view)) return;
    auto [x, y] = at(view);
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(view));
    int ox = 0, oy = 0, vx = 0, vy = 0;
    gdk_window_get_origin(top, &ox, &oy);
    if (!gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), static_cast<int>(x),
                                          static_cast<int>(y), &vx, &vy)) {
      return;
    }
    // With the toplevel's origin at (100, 50) and the translated point at (20, 30), the pointer
    // goes to (120, 80).
    XTestFakeMotionEvent(xd, -1, ox + vx, oy + vy, CurrentTime);
    // Waits until the server has processed the motion; a flush would only send it.
    XSync(xd, False);
    ok = true;
  });
  return ok;
}

// Moves the pointer to (x, y) of `pick()`'s widget, then clicks.
bool ClickAt(const std::function<GtkWidget*()>& pick, const std::function<std::pair<double, double>(GtkWidget*)>& at) {
  if (!MoveTo(pick, at)) return false;
  // The pointer's arrival is handled before the press, as a hand moves
  // before it clicks: the page sees the pointer enter and move first.
  OnMainThread([] {});
  OnMainThread([&] {
    Display* xd = XDisplay();
    XTestFakeButtonEvent(xd, 1, True, CurrentTime);
    // The last argument is a delay in milliseconds, so the release follows the press by 30 ms.
    XTestFakeButtonEvent(xd, 1, False, 30);
    XFlush(xd);
  });
  return true;
}

}  // namespace

bool ClickInView(App& app, double x, double y) {
  return ClickAt([&] { return GTK_WIDGET(app.View()); }, [&](GtkWidget*) { return std::pair{x, y}; });
}

bool MoveInView(App& app, double x, double y) {
  return MoveTo([&] { return GTK_WIDGET(app.View()); }, [&](GtkWidget*) { return std::pair{x, y}; });
}

bool ClickWidget(GtkWidget* widget) {
  return ClickAt([&] { return widget; }, [](GtkWidget* w) {
    return std::pair{gtk_widget_get_allocated_width(w) / 2.0, gtk_widget_get_allocated_height(w) / 2.0};
  });
}

bool PressKey(const std::string& keysym) {
  bool ok = false;
  OnMainThread([&] {
    Display* xd = XDisplay();
    if (!xd) return;
    KeySym sym = XStringToKeysym(keysym.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xd, sym);
    if (!code) return;
    XTestFakeKeyEvent(xd, code, True, CurrentTime);
    XTestFakeKeyEvent(xd, code, False, 30);
    XFlush(xd);
    ok = true;
  });
  return ok;
}

bool PressChord(const std::vector<std::string>& keysyms) {
  bool ok = false;
  OnMainThread([&] {
    Display* xd = XDisplay();
    if (!xd) return;
    std::vector<KeyCode> codes;
    for (const auto& k : keysyms) {
      KeySym sym = XStringToKeysym(k.c_str());
      KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xd, sym);
      // All names are resolved before the first press, so an unknown one late in the list cannot
      // leave an earlier key held down.
      if (!code) return;
      codes.push_back(code);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(xd, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(xd, *it, False, 30);
    XFlush(xd);
    ok = true;
  });
  return ok;
}

bool TypeText(const std::string& text) {
  for (char ch : text) {
    std::string sym = ch == ' ' ? "space" : std::string(1, ch);
    // What was typed before a refused character stays typed: "ab-c" enters a and b, then returns
    // false.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != ' ') return false;
    bool upper = std::isupper(static_cast<unsigned char>(ch));
    // A capital shares its key with the small letter, so the keycode alone would type the small
    // one.
    if (!(upper ? PressChord({"Shift_L", sym}) : PressKey(sym))) return false;
  }
  return true;
}

}  // namespace orvesta::shell::testing
