#include "engine/engine.h"
#include "model/errors.h"

namespace orvesta::engine {

namespace {
Error notBuilt() { return model::NewError(model::CodeInternal, "not built yet"); }
}  // namespace

std::vector<model::Account> Engine::Accounts() { return {}; }
Result<model::Account> Engine::Account(const std::string&) { return Fail(notBuilt()); }
std::vector<model::AccountStatus> Engine::Statuses() { return {}; }
Result<model::Account> Engine::SaveAccount(const Context&, const model::AccountInput&) { return Fail(notBuilt()); }
Status Engine::DeleteAccount(const Context&, const std::string&) { return Fail(notBuilt()); }
Status Engine::SetEnabled(const Context&, const std::string&, bool) { return Fail(notBuilt()); }
Status Engine::Reconnect(const std::string&) { return Fail(notBuilt()); }
std::pair<model::SecretBackend, Error> Engine::MigrateSecrets(const std::string&) { return {"", notBuilt()}; }
Result<model::TestResult> Engine::TestConnection(const Context& ctx, const model::AccountInput& input) {
  return engine::TestConnection(ctx, accountDeps(), input);
}
model::DeviceAuthInfo Engine::DeviceAuthInfo() { return delAuth_.DeviceAuthInfo(accountDeps()); }
Result<model::DeleteAuth> Engine::AuthorizeDelete(const Context& ctx, const std::string& accountID,
                                                  const std::string& password) {
  return delAuth_.AuthorizeDelete(accountDeps(), ctx, accountID, password);
}
Status Engine::ConsumeDeleteToken(const std::string& accountID, const std::string& token) {
  return delAuth_.ConsumeDeleteToken(accountDeps(), accountID, token);
}
void Engine::restartSession(const model::AccountConfig&) {}
void Engine::stopSession(const std::string&) {}

}  // namespace orvesta::engine
