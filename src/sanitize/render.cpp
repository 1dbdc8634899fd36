// Render: a message's HTML made safe to show, with its cid: images
// embedded from the inline parts and remote content blocked or allowed;
// inlineCID embeds the images alone.
#include <algorithm>
#include <string>

#include "base/ascii.h"
#include "base/text.h"
#include "sanitize/entities.h"
#include "sanitize/policy.h"
#include "sanitize/sanitize.h"
#include "sanitize/tokenizer.h"

namespace orvesta::sanitize {
namespace {

// type "/" subtype, both tokens.
bool IsMediaType(std::string_view t) {
  size_t slash = t.find('/');
  return slash != std::string_view::npos && IsToken(t.substr(0, slash)) &&
         IsToken(t.substr(slash + 1));
}

size_t CountOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

}  // namespace

std::string normCID(std::string_view cid) {
  std::string_view s = TrimSpace(cid);
  auto trim_char = [](char c) { return c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && trim_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim_char(s.back())) s.remove_suffix(1);
  return ToLower(s);
}

std::optional<std::string> cidRef(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.size() < 4 || !HasPrefixFold(v, "cid:")) return std::nullopt;
  return normCID(v.substr(4));
}

std::optional<std::string> dataURI(std::string_view content_type, std::string_view data) {
  // The media type without parameters; a type that is not type/subtype
  // cannot be written as one and gives no URL.
  std::string t = ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (t == "image/jpg" || t == "image/pjpeg") t = "image/jpeg";
  if (t == "image/svg") t = "image/svg+xml";
  if (!t.starts_with("image/") || data.empty() || !IsMediaType(t)) return std::nullopt;
  return "data:" + t + ";base64," + Base64Encode(data);
}

std::map<std::string, std::string> cidIndex(const InlineParts& inline_parts) {
  std::map<std::string, std::string> index;
  for (const auto& [cid, part] : inline_parts) {
    if (auto url = dataURI(part.ContentType, part.Data)) index[normCID(cid)] = std::move(*url);
  }
  return index;
}

namespace {

// Each reference embeds its own copy of the part, so a small message that
// names a large part many times would make a huge page. The first few
// references of every part are embedded; further ones only while their
// copies stay within a fixed allowance (enough for a spacer or an icon used
// all over a newsletter). The rest are refused: their src keeps the cid:
// reference, which the display policy removes.
constexpr int kEmbedEach = 3;
constexpr size_t kRepeatAllowance = size_t{1} << 20;

// The HTML with inline images embedded, or nothing when it is unchanged.
// `refused` counts the references left out by the bound above.
std::optional<std::string> embedInline(std::string_view html, const InlineParts& inline_parts,
                                       int& refused) {
  refused = 0;
  if (inline_parts.empty() || !ContainsFold(html, "cid:")) return std::nullopt;
  auto index = cidIndex(inline_parts);
  std::map<std::string_view, int> uses;
  size_t repeated = 0;
  std::string out;
  out.reserve(html.size());
  size_t written = 0;
  Tokenizer tz(html);
  Token tok;
  while (tz.Next(tok)) {
    if (tok.type != TokenType::kStartTag) continue;
    bool changed = false;
    for (Attribute& a : tok.attrs) {
      if (a.name != "src") continue;
      auto ref = cidRef(a.value);
      if (!ref) continue;
      auto it = index.find(*ref);
      if (it == index.end()) continue;
      if (++uses[it->first] > kEmbedEach) {
        if (repeated + it->second.size() > kRepeatAllowance) {
          refused++;
          continue;
        }
        repeated += it->second.size();
      }
      a.value = it->second;
      changed = true;
    }
    if (!changed) continue;
    out.append(html.substr(written, tok.raw_begin - written));
    out.push_back('<');
    out.append(tok.data);
    for (const Attribute& a : tok.attrs) {
      out.push_back(' ');
      out.append(a.name);
      out.append("=\"");
      EscapeHTMLTo(out, a.value);
      out.push_back('"');
    }
    out.append(tok.self_closing ? "/>" : ">");
    written = tok.raw_end;
  }
  if (written == 0) return std::nullopt;
  out.append(html.substr(written));
  return out;
}

}  // namespace

std::string inlineCID(std::string_view html, const InlineParts& inline_parts) {
  int refused;
  auto changed = embedInline(html, inline_parts, refused);
  return changed ? std::move(*changed) : std::string(html);
}

Rendered Render(std::string_view html, const InlineParts& inline_parts, bool allow_remote) {
  Rendered r;
  if (html.empty()) return r;
  int refused;
  std::optional<std::string> embedded = embedInline(html, inline_parts, refused);
  std::string_view with_images = embedded ? std::string_view(*embedded) : html;
  Policy::Bounds bounds;
  r.html = styleBlock(with_images, allow_remote, &bounds.remote_left);
  (allow_remote ? remotePolicy() : blockingPolicy()).SanitizeTo(r.html, with_images, bounds);
  const int shortened = bounds.shortened;
  const int images_dropped = bounds.images_dropped;
  const int remote_left = bounds.remote_left;
  if (bounds.cut) r.warnings.emplace_back(kCutNote);
  if (shortened > 0) {
    r.warnings.push_back(shortened == 1 ? "1 attribute value was longer than " + std::to_string(kMaxAttrValue) +
                                              " bytes; its end was dropped"
                                        : std::to_string(shortened) + " attribute values were longer than " +
                                              std::to_string(kMaxAttrValue) + " bytes; their ends were dropped");
  }
  if (images_dropped > 0) {
    const int silent = bounds.images_silent;
    std::string said = "The message has more than " + std::to_string(kMaxImages) + " images; " +
                       std::to_string(images_dropped - silent) + " of them are shown as their text";
    if (silent > 0) said += ", " + std::to_string(silent) + " more are left out";
    r.warnings.push_back(std::move(said));
  }
  if (allow_remote && remote_left < 0) {
    r.warnings.push_back("The message names more than " + std::to_string(kMaxRemote) +
                         " remote images and backgrounds; the rest were not loaded");
  }
  // Inline references refused for size count as blocked images too (with
  // remote content allowed the number stays 0), up to the images a message
  // shows.
  if (!allow_remote) {
    r.blocked = std::min(static_cast<int>(CountOf(r.html, "src=\"blocked:")) + refused, kMaxImages);
  }
  return r;
}

std::string unescape(std::string_view s) { return UnescapeHTML(s); }

}  // namespace orvesta::sanitize
