// Input as the user makes it: pointer and key events generated in the X
// server (XTest), which routes them to the window under the pointer or with
// the focus, so GTK and WebKit see them exactly as a real mouse and
// keyboard's. Call from a test thread, not the main one.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace orvesta::shell::testing {

// Moves the pointer to (x, y) in the web view's coordinates (CSS pixels of
// the page at zoom 1) and presses and releases the first button. False when
// the view is not on screen.
bool ClickInView(App& app, double x, double y);
// Moves the pointer to (x, y) in the web view's coordinates, pressing nothing.
bool MoveInView(App& app, double x, double y);
// Moves the pointer to the middle of `widget` (a native widget of the
// window, main thread's) and clicks there. False when it is not on screen.
bool ClickWidget(GtkWidget* widget);
// Presses and releases one key, named as an X keysym ("Escape", "Tab").
bool PressKey(const std::string& keysym);
// Holds each key of `keysyms` down in order, then lets them go in reverse
// ({"Control_L", "w"} is Ctrl+W).
bool PressChord(const std::vector<std::string>& keysyms);
// Types `text` key by key; letters, digits and the space only.
bool TypeText(const std::string& text);

}  // namespace orvesta::shell::testing
