// Fuzzes Build, ValidateAddress and TextToHTML with text from outside (the
// input is split at NUL bytes into a display name, an address, a subject,
// a body and an attachment name). A built message has CR LF line ends
// only, reads back, and carries exactly the one recipient it was given.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "mime/build.h"
#include "mime/parse.h"
#include "mime/text_html.h"
#include "mime/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvesta;
  using namespace orvesta::mime;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (size_t start = 0; f.size() < 5;) {
    size_t nul = in.find('\0', start);
    f.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  f.resize(5);
  (void)TextToHTML(in);

  auto addr = ValidateAddress(f[0], f[1], "to");
  BuildInput b;
  b.From = {"Me", "me@example.com"};
  if (addr) b.To = {*addr};
  b.Subject = f[2];
  b.Text = f[3];
  b.Attachments.push_back({f[4], f[4], OpenBytes(f[3])});
  auto built = Build(b);
  if (!built) return 0;
  const std::string& m = built->Bytes;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) __builtin_trap();
    if (m[i] == '\r' && (i + 1 == m.size() || m[i + 1] != '\n')) __builtin_trap();
  }
  auto p = Parse(m);
  if (!p) __builtin_trap();
  if (addr && ValidUTF8(addr->Name) && p->To.size() != 1) __builtin_trap();
  if (p->Attachments.size() != 1) __builtin_trap();
  return 0;
}
