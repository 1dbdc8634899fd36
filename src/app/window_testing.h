// What the window tests of the program share: the real window wired to the
// services and the engine as the program wires them, with an account on the
// test mail servers saved at start-up, and the steps the tests take in it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fixtures/mail_servers.h"
#include "services/services.h"
#include "shell/shell.h"

namespace orvesta::app_testing {

// The environment variable, or empty.
std::string Env(const char* name);

// The id the page's bridge calls a service method by ("AccountService.Save").
uint32_t MethodId(std::string_view serviceAndMethod);

// The account form's input for a login on the test servers, under `name`.
nlohmann::json AccountInput(const fixtures::Login& login, const std::string& name);

// The services wired on a new config folder of the session's, logging to `log`.
struct Wired {
  std::string config;
  std::shared_ptr<MemoryLogger> log;
  std::string error;  // empty when wired
};
Wired WireServices(const std::string& session);

// The window as the program wires it, with the embedded interface; the
// account is saved at start-up through the call the account form makes (its
// answer in `saved`). `onCall` sees every call body the page makes.
shell::Options WindowOptions(const std::shared_ptr<MemoryLogger>& log, nlohmann::json input, std::string* saved,
                             std::function<void(std::string_view)> onCall = {});

// The services' view of the window: dialogs, files and links are never used here.
class QuietShell final : public services::Shell {
 public:
  explicit QuietShell(shell::App& app) : app_(app) {}
  Result<std::string> SaveFileDialog(const Context&, const SaveDialogOptions&) override;
  Result<std::vector<std::string>> OpenFileDialog(const Context&, const OpenDialogOptions&) override;
  Status OpenPath(const std::string&) override { return {}; }
  Status OpenURI(const std::string&) override { return {}; }
  void Emit(std::string_view name, const model::Json& data) override;

 private:
  shell::App& app_;
};

// Brings the window forward with the focus in the page, as a window manager
// gives it to a window that opens (the tests' X server has none).
void FocusPage(shell::App& app);

// A script expression: the message list's row whose text holds `subject`.
std::string MessageRow(const std::string& subject);

// A script body: whether the reader shows the message of this subject.
std::string ReaderShows(const std::string& subject);

// Opens a new compose sheet, waits for it to take the account, focuses its
// body and types `text` there through the X server. Empty when typed, else
// what went wrong.
std::string TypeIntoNewSheet(shell::App& app, const std::string& text);

}  // namespace orvesta::app_testing
