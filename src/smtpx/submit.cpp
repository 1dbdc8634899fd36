// One submission: the envelope checked, a connection dialled and logged
// in, the size checked against the server's limit, MAIL, RCPT and DATA.
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/scope.h"
#include "model/errors.h"
#include "smtpx/smtpx.h"

namespace orvesta::smtpx {

std::string humanSize(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KiB", static_cast<double>(n) / 1024.0);
}

Result<std::string> Send(const Context& ctx, const model::ServerConfig& server, const Submission& sub,
                         const Options& opts) {
  if (sub.To.empty()) return Fail(model::Invalid("to", "no recipients"));
  // A line break, space, angle bracket or control character in an address
  // would let it add parameters or commands; refuse it before anything is
  // sent (the client checks again at MAIL and RCPT).
  bool utf8 = !IsASCII(sub.From);
  Status envelope = CheckEnvelopeAddress(sub.From);
  for (const auto& rcpt : sub.To) {
    if (envelope) envelope = CheckEnvelopeAddress(rcpt);
    utf8 = utf8 || !IsASCII(rcpt);
  }
  if (!envelope) return Fail(Classify(envelope.error()));

  auto dialed = TRY(Dial(ctx, server, opts));
  Client& client = *dialed;
  Watcher watch = closeOnDone(ctx, client);
  auto finish = Defer([&] {
    watch.Stop();
    client.Close();
  });

  if (auto st = Auth(ctx, &client, sub.Auth, sub.Username, sub.Password, sub.Tokens.get()); !st) {
    return Fail(st.error());
  }

  const auto length = static_cast<int64_t>(sub.Data.size());
  const int64_t limit = client.MaxSize();
  if (limit > 0 && length > limit) {
    return Fail(model::Errorf(model::CodeTooLarge, "the message ({}) exceeds the server limit of {}",
                              humanSize(length), humanSize(limit)));
  }

  if (auto st = client.Mail(ctx, sub.From, length, utf8); !st) return Fail(classifyCtx(ctx, st.error()));
  for (const auto& rcpt : sub.To) {
    if (auto st = client.Rcpt(ctx, rcpt); !st) return Fail(rcptError(ctx, rcpt, st.error()));
  }
  auto accepted = client.Data(ctx, sub.Data);
  if (!accepted) return Fail(classifyCtx(ctx, accepted.error()));

  // The message is delivered; QUIT is a courtesy that must not hold the
  // result up, and its outcome does not matter.
  client.SetCommandTimeout(opts.quit_timeout);
  (void)client.Quit(ctx);
  return std::move(*accepted);
}

}  // namespace orvesta::smtpx
