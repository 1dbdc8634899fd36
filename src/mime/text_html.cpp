#include "mime/text_html.h"

#include "base/text.h"

namespace orvesta::mime {
namespace {

bool IsBlank(std::string_view line) { return TrimSpace(line).empty(); }

// Characters that end a web address: white space and the characters that
// cannot stand in one unescaped.
bool EndsURL(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '<':
    case '>':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Length of the scheme at `pos` ("http://" or "https://"), or 0.
size_t SchemeAt(std::string_view s, size_t pos) {
  std::string_view rest = s.substr(pos);
  if (rest.starts_with("http://")) return 7;
  if (rest.starts_with("https://")) return 8;
  return 0;
}

void Paragraph(std::string& out, const std::vector<std::string_view>& lines, size_t& i) {
  out += "<p>";
  bool first = true;
  while (i < lines.size() && !IsBlank(lines[i]) && !isQuoteLine(lines[i])) {
    if (!first) out += "<br>";
    out += linkify(escapeHTML(lines[i]));
    first = false;
    ++i;
  }
  out += "</p>\n";
}

// The lines of the quote block that starts at `i`, unquoted; `i` moves past it.
std::vector<std::string_view> GatherQuote(const std::vector<std::string_view>& lines, size_t& i) {
  std::vector<std::string_view> inner;
  while (i < lines.size()) {
    if (isQuoteLine(lines[i])) {
      inner.push_back(unquote(lines[i]));
    } else if (IsBlank(lines[i]) && i + 1 < lines.size() && isQuoteLine(lines[i + 1])) {
      inner.emplace_back();
    } else {
      break;
    }
    ++i;
  }
  return inner;
}

}  // namespace

bool isQuoteLine(std::string_view line) { return !line.empty() && line.front() == '>'; }

std::string_view unquote(std::string_view line) {
  if (line.starts_with('>')) line.remove_prefix(1);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string linkify(std::string_view line) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t scheme = SchemeAt(line, pos);
    if (scheme == 0 || pos + scheme >= line.size() || EndsURL(line[pos + scheme])) {
      ++pos;
      continue;
    }
    size_t end = pos + scheme;
    while (end < line.size() && !EndsURL(line[end])) ++end;

    std::string_view link = line.substr(pos, end - pos);
    // Punctuation after an address belongs to the sentence, except a ")"
    // that closes a "(" of the address itself.
    while (!link.empty() && std::string_view(".,;:!?)]}").find(link.back()) != std::string_view::npos) {
      if (link.back() == ')') {
        size_t open = 0, close = 0;
        for (char c : link) {
          open += c == '(';
          close += c == ')';
        }
        if (open >= close) break;
      }
      link.remove_suffix(1);
    }
    // An entity cut short by the trimming (or by the match) is given back whole.
    if (size_t amp = link.rfind('&'); amp != std::string_view::npos &&
                                      link.find(';', amp) == std::string_view::npos) {
      link = link.substr(0, amp);
    }

    out += line.substr(copied, pos - copied);
    out += "<a href=\"";
    out += link;
    out += "\">";
    out += link;
    out += "</a>";
    copied = pos + link.size();
    pos = end;
  }
  out += line.substr(copied);
  return out;
}

void renderBlocks(std::string& out, const std::vector<std::string_view>& lines) {
  // An explicit stack of open quote blocks, so any nesting depth renders
  // in constant stack space.
  struct Frame {
    std::vector<std::string_view> lines;
    size_t i = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{lines, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i >= f.lines.size()) {
      stack.pop_back();
      if (!stack.empty()) out += "</blockquote>\n";
      continue;
    }
    std::string_view line = f.lines[f.i];
    if (IsBlank(line)) {
      ++f.i;
    } else if (isQuoteLine(line)) {
      std::vector<std::string_view> inner = GatherQuote(f.lines, f.i);
      out += "<blockquote>";
      stack.push_back(Frame{std::move(inner), 0});  // f is not used after this
    } else {
      Paragraph(out, f.lines, f.i);
    }
  }
}

std::string TextToHTML(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest = norm;
  while (true) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  renderBlocks(out, lines);
  return out;
}

}  // namespace orvesta::mime
