// The engine's operations by name, with their arguments and results in the
// model's JSON: what the headless host (and the browser tests of the
// interface) call. A call names a method of the engine and gives its
// arguments, without the context, as a JSON array in the method's order:
//
//   Dispatch(eng, ctx, "List", [{"accountId":"a1","folderId":3,"limit":100}])
//   Dispatch(eng, ctx, "MarkRead", [[{"accountId":"a1","folderId":3,"uid":7}], true])
//
// Results: a record or a list of records as the model writes it, null for
// an operation without a value, a number for a count, base64 text for raw
// bytes, {"contentType",…,"data":base64} for a decoded part and
// {"backend":…,"error":MailError|null} for MigrateSecrets. Every failure is
// a MailError ("invalidInput" for an unknown method or arguments that do not
// decode: a missing or extra argument, a value of the wrong type).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "model/json.h"

namespace orvesta::host {

// Runs the method on the engine under `ctx`. `args` is an array (null is
// taken as no arguments).
Result<model::Json> Dispatch(engine::Engine& eng, const Context& ctx, std::string_view method,
                             const model::Json& args);

// The method names Dispatch knows, sorted.
std::vector<std::string> Methods();

// The MailError JSON of any error: the MailError in its chain, else the
// error classified as the engine classifies errors.
model::Json ErrorJSON(const Error& err);

}  // namespace orvesta::host
