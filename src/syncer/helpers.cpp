// Small helpers every synchroniser operation uses: its clock and logger,
// the context's error, error codes and the account id on an error.
#include "imapx/classify.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

int64_t nowMs(const Deps& deps) {
  if (deps.Now) return deps.Now->Wall();
  return SystemClock()->Wall();
}

Logger& logOf(const Deps& deps) {
  if (deps.Log) return *deps.Log;
  static const std::shared_ptr<Logger> discard = DiscardLogger();
  return *discard;
}

Error ctxErr(const Context& ctx) {
  Error e = ctx.Err();
  if (!e) return {};
  return imapx::Classify(e);
}

bool isCode(const Error& err, std::string_view code) {
  return err.Walk([&](const std::shared_ptr<ErrorNode>& n) {
    auto me = std::dynamic_pointer_cast<model::MailError>(n);
    return me && me->Code == code;
  });
}

}  // namespace orvesta::syncer
