// What the window tests of the program share: the real window wired to the
// services and the engine as the program wires them, with an account on the
// test mail servers saved at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fixtures/mail_servers.h"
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

}  // namespace orvesta::app_testing
