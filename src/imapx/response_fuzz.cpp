// Fuzzes the response reader: the input is a stream of server bytes, split
// into responses as the client frames them and parsed with small caps.
// Parsed number sets are counted and expanded under a cap, mailbox names
// are run through modified UTF-7 both ways.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "imapx/mutf7.h"
#include "imapx/numset.h"
#include "imapx/parser.h"

using namespace orvesta::imapx;

namespace {

void Walk(const BodyStructure& b, int depth) {
  if (depth > 100) __builtin_trap();
  for (const auto& c : b.children) Walk(c, depth + 1);
  if (b.message) Walk(*b.message, depth + 1);
}

void Touch(const NumSet& s) {
  auto n = s.Count();
  auto e = s.Expand(1000);
  if (e && (!n || e->size() != *n)) __builtin_trap();
  (void)s.Split(64);
  auto again = NumSet::Parse(s.String());
  if (!s.Empty() && (!again || again->String() != s.String())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Limits lim;
  lim.max_line = 8192;
  lim.max_literal = 16384;
  lim.max_response = 32768;
  lim.max_depth = 16;
  lim.max_parts = 200;

  size_t pos = 0;
  while (pos < in.size()) {
    auto n = FrameResponse(in.substr(pos), lim);
    if (!n || *n == 0) break;
    auto r = ParseResponse(in.substr(pos, *n), lim);
    pos += *n;
    if (!r) continue;
    if (auto* f = std::get_if<FetchData>(&*r)) {
      if (f->body_structure) Walk(*f->body_structure, 0);
    } else if (auto* s = std::get_if<StatusResponse>(&*r)) {
      if (s->code) {
        Touch(s->code->src);
        Touch(s->code->dst);
      }
    } else if (auto* e = std::get_if<ESearchData>(&*r)) {
      if (e->all) Touch(*e->all);
    } else if (auto* v = std::get_if<VanishedData>(&*r)) {
      Touch(v->uids);
    } else if (auto* l = std::get_if<ListData>(&*r)) {
      if (orvesta::ValidUTF8(l->name) && DecodeMailboxName(EncodeMailboxName(l->name)) != l->name) {
        __builtin_trap();
      }
    }
  }
  if (auto set = NumSet::Parse(in)) Touch(*set);
  if (orvesta::ValidUTF8(in) && DecodeMailboxName(EncodeMailboxName(in)) != in) __builtin_trap();
  (void)DecodeMailboxName(in);
  return 0;
}
