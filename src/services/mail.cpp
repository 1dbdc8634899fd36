// MailService: saving and opening attachments (through attachments.cpp);
// the methods that are one engine call are generated (forwards.cpp).
#include "engine/engine.h"
#include "services/attachments.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {

#define ORVESTA_ENGINE()          \
  auto e = eng();                 \
  if (!e) return Fail(e.error()); \
  engine::Engine& en = **e

Result<std::string> MailService_SaveAttachment(const Context& ctx, const model::PartRef& ref) {
  ORVESTA_ENGINE();
  auto part = en.Part(ctx, ref);
  if (!part) return Fail(part.error());
  return saveAttachment(ctx, ref, *part);
}

Status MailService_OpenAttachment(const Context& ctx, const model::PartRef& ref) {
  ORVESTA_ENGINE();
  auto part = en.Part(ctx, ref);
  if (!part) return Fail(part.error());
  return openAttachment(ctx, ref, *part);
}

#undef ORVESTA_ENGINE

}  // namespace orvesta::services
