// The services' shared runtime and their error rules (internal to
// src/services and its tests).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "model/events.h"
#include "model/json.h"
#include "services/services.h"
#include "siteconfig/siteconfig.h"

namespace orvesta::engine {
class Engine;
}
namespace orvesta::store {
class Store;
}

namespace orvesta::services {

// What the services read. One immutable record behind one process-wide
// pointer; the setters replace the record, readers take a copy of the
// pointer, so a call never sees a half-made runtime.
struct Runtime {
  std::shared_ptr<engine::Engine> Engine;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<Logger> Log;
  std::optional<siteconfig::Config> Site;
};

// Engine, store and log (the process default logger when null); a site
// configuration already set stays.
void Use(std::shared_ptr<engine::Engine> eng, std::shared_ptr<store::Store> st, std::shared_ptr<Logger> log);
// The site configuration; makes the record when there is none yet.
void UseSite(siteconfig::Config site);
// Drops the runtime (tests; the program never unwires).
void Unwire();

std::shared_ptr<const Runtime> runtime();
// The engine, or the "not wired" error.
Result<std::shared_ptr<engine::Engine>> eng();
// The site configuration, or none.
std::optional<siteconfig::Config> site();
// The runtime's log, else the process default logger.
std::shared_ptr<Logger> logger();
// The shell, or null.
std::shared_ptr<Shell> shell();

// "internal" "not wired", not retryable, no account id.
Error notWired();
bool isNotWired(const Error& err);

// The error every method returns: the MailError of the chain (a copy when
// the account id has to be written into it, so records shared between
// calls never change), else a cancellation as "cancelled", an expired
// deadline as "network" "timed out", anything else as "internal" with its
// text; an account id is written into a record that has none.
Error toMailError(const Error& err, const std::string& accountID);
// The MailError JSON of the chain, or none (the transport then reports the
// error's text alone).
std::optional<model::Json> MarshalError(const Error& err);

// The engine's event sink: every event goes to the shell as its payload's
// JSON; without a shell it is dropped.
class ShellEmitter final : public model::Emitter {
 public:
  void Emit(std::string_view name, const model::Payload& payload) override;
};


}  // namespace orvesta::services
