/*
 * Splits the header block at the start of a message into name and value pairs and looks values up
 * by name. ReadHeader walks the data line by line, adding a field or extending the last one, until
 * a blank line, a line that fits neither case or the end of the data. Values are trimmed and made
 * valid UTF-8 in a final pass, once their folds are joined.
 */
#include "mime/header.h"

#include <cstring>

#include "base/text.h"
#include "mime/charset.h"

namespace orvesta::mime {

// With repeated fields the first wins. The pointer refers into fields, so it dangles once they are
// cleared or reallocated.
const std::string* Header::Find(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name.size() == name.size() && strncasecmp(f.name.data(), name.data(), name.size()) == 0)
      return &f.value;
  }
  return nullptr;
}

std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

namespace {

std::string_view TrimWSP(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status ReadHeader(std::string_view data, Header& out, size_t& body, Error& damage) {
  out.fields.clear();
  damage = Error();
  // Ends the header before the line at `at`, which becomes the body.
  auto endBefore = [&](size_t at, std::string_view line, std::string_view why) {
    body = at;
    damage = Errf("{} {}", why, Quote(line.substr(0, 60)));
  };
  size_t i = 0;
  const size_t n = data.size();
  size_t current = 0;  // index + 1 of the field being continued
  while (true) {
    if (i >= n) {
      body = n;
      break;
    }
    size_t eol = data.find('\n', i);
    size_t next = eol == std::string_view::npos ? n : eol + 1;
    std::string_view line = data.substr(i, (eol == std::string_view::npos ? n : eol) - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The limit counts line breaks and is checked before the line is stored. On this return body
    // is left as the caller passed it and the values have not had the final pass.
    if (next > kMaxHeaderBytes) return Fail(NewErr("header too large (over 1 MiB)"));
    if (line.empty()) {
      body = next;
      break;
    }
    // A line of blanks alone is not empty, so it continues the field instead of ending the header.
    if (line.front() == ' ' || line.front() == '\t') {
      if (current == 0) {
        endBefore(i, line, "continuation line before the first field");
        break;
      }
      out.fields[current - 1].value.append(line);
      i = next;
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // A line without a colon gets an empty name above, so it ends here too, and colon is a real
    // position when the field is stored.
    if (name.empty()) {
      endBefore(i, line, "malformed header line");
      break;
    }
    bool printable = true;
    for (char c : name) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F) printable = false;
    }
    if (!printable) {
      endBefore(i, line, "malformed header field name in");
      break;
    }
    out.fields.push_back({std::string(name), std::string(line.substr(colon + 1))});
    current = out.fields.size();
    i = next;
  }
  for (auto& f : out.fields) {
    std::string_view t = TrimWSP(f.value);
    if (t.size() != f.value.size()) f.value = std::string(t);
    // 8-bit header text without a charset: kept when it is UTF-8, else
    // read as windows-1252, so no invalid sequence gets any further.
    f.value = UTF8OrWindows1252(std::move(f.value));
  }
  return {};
}

}  // namespace orvesta::mime
