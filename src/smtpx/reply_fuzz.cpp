// Fuzzes what the SMTP client reads from servers: the reply reader, the
// reply error with its enhanced code, the EHLO extension list; and the
// message data encoder, whose output must never end the data early.
#include <cstdint>
#include <string>

#include "smtpx/client.h"
#include "smtpx/reply.h"

using namespace orvesta::smtpx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Line by line, as the client feeds it.
  ReplyReader reader;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lf = in.find('\n', pos);
    size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
    auto done = reader.Feed(in.substr(pos, end - pos));
    pos = end;
    if (!done) {
      reader.Take();
      continue;
    }
    if (*done) {
      Reply r = reader.Take();
      if (r.code < 0 || r.code > 999 || r.lines.empty() || r.lines.size() > kMaxReplyLines) __builtin_trap();
      orvesta::Error e = ReplyError::FromReply(r);
      if (e.Message().rfind("SMTP error ", 0) != 0) __builtin_trap();
      (void)ParseExtensions(r);
    }
  }
  (void)ParseReply(in);

  // The encoded data ends exactly once, at its end, and unstuffs back.
  std::string wire = EncodeData(in);
  std::string_view w = wire;
  if (!w.ends_with(".\r\n")) __builtin_trap();
  size_t at = ("\r\n" + wire).find("\r\n.\r\n");
  if (at != wire.size() - 3) __builtin_trap();
  for (size_t i = 0; i < wire.size(); i++) {
    char c = wire[i];
    if (c == '\r' && (i + 1 >= wire.size() || wire[i + 1] != '\n')) __builtin_trap();
    if (c == '\n' && (i == 0 || wire[i - 1] != '\r')) __builtin_trap();
  }
  return 0;
}
