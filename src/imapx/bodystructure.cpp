#include "imapx/bodystructure.h"

#include <map>

#include "base/text.h"
#include "imapx/fetch.h"
#include "mime/parse.h"
#include "mime/rfc2231.h"

namespace orvesta::imapx {
namespace {

struct Leaf {
  model::PartInfo info;
  bool text = false;
  bool html = false;
};

std::string TrimID(std::string_view id) {
  std::string_view s = TrimSpace(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

// The parameters as the MIME reader decodes them from a header: RFC 2231
// continuations and charsets joined, encoded words decoded. The server
// hands them over raw, so they are written back into header form and read
// by the same code, and both readers agree on every name.
std::map<std::string, std::string> DecodedParams(const std::vector<Param>& params) {
  std::string text = "x";
  for (const auto& p : params) {
    if (!mime::IsToken(p.name)) continue;
    text += "; ";
    text += p.name;
    text += "=\"";
    for (char c : p.value) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  auto mt = mime::ParseMediaType(text);
  if (!mt) return {};
  return std::move(mt->params);
}

Leaf MakeLeaf(const BodyStructure& b, const std::vector<uint32_t>& path) {
  Leaf l;
  auto& p = l.info;
  p.Part = SectionPath(path);
  p.Filename = mime::partFilename(
      b.disposition ? DecodedParams(b.disposition->params) : std::map<std::string, std::string>{},
      DecodedParams(b.params));
  p.ContentType = ToLower(b.type + "/" + b.subtype);
  p.ContentID = TrimID(b.id.value_or(""));
  p.Disposition = b.disposition ? ToLower(b.disposition->value) : std::string();
  p.Encoding = ToLower(b.encoding);
  p.Size = static_cast<int64_t>(b.size);
  l.text = p.ContentType == "text/plain" && p.Disposition != "attachment";
  l.html = p.ContentType == "text/html" && p.Disposition != "attachment";
  return l;
}

// Depth first, parents before children; the depth is bounded by the
// parser's nesting cap, and an explicit stack keeps it off the call stack.
std::vector<Leaf> Leaves(const BodyStructure& root) {
  std::vector<Leaf> out;
  struct Item {
    const BodyStructure* b;
    std::vector<uint32_t> path;
  };
  std::vector<Item> stack{{&root, {}}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (!it.b->multipart) {
      out.push_back(MakeLeaf(*it.b, it.path));
      continue;
    }
    const auto& kids = it.b->children;
    for (size_t i = kids.size(); i-- > 0;) {
      auto path = it.path;
      path.push_back(static_cast<uint32_t>(i + 1));
      stack.push_back({&kids[i], std::move(path)});
    }
  }
  return out;
}

}  // namespace

Analysis Analyze(const BodyStructure* body) {
  Analysis a;
  if (!body) return a;
  std::vector<Leaf> leaves = Leaves(*body);
  int text = -1, html = -1;
  for (size_t i = 0; i < leaves.size(); i++) {
    if (leaves[i].text && text < 0) text = static_cast<int>(i);
    if (leaves[i].html) html = static_cast<int>(i);
  }
  if (text >= 0) a.text = leaves[static_cast<size_t>(text)].info.Part;
  if (html >= 0) a.html = leaves[static_cast<size_t>(html)].info.Part;
  for (size_t i = 0; i < leaves.size(); i++) {
    if (static_cast<int>(i) == text || static_cast<int>(i) == html) continue;
    const auto& p = leaves[i].info;
    bool inline_image = !p.ContentID.empty() && p.Disposition != "attachment" && p.ContentType.starts_with("image/");
    if (!inline_image && (p.Disposition == "attachment" || !p.Filename.empty())) a.has_attachments = true;
    a.parts.push_back(p);
  }
  return a;
}

}  // namespace orvesta::imapx
