// What the program asks of the window's file dialogs, and the answer of a
// dialog the user cancelled. The window (shell) opens them; the services
// ask for them; both use these types.
#pragma once

#include <string>

#include "base/error.h"

namespace orvesta {

struct SaveDialogOptions {
  std::string title;
  std::string suggestedName;
  bool canCreateFolders = true;
};

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool canCreateFolders = true;
};

// The error of a dialog the user cancelled: a sentinel, tested with
// err.Is(DialogCancelled()), so that no other error with the same text
// reads as a cancellation.
inline const Error& DialogCancelled() {
  static const Error e = NewSentinel("cancelled by user");
  return e;
}

}  // namespace orvesta
