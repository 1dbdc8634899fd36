#include "mime/header.h"

#include <cstring>

#include "base/text.h"

namespace orvesta::mime {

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

Status ReadHeader(std::string_view data, Header& out, size_t& body) {
  out.fields.clear();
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
    if (next > kMaxHeaderBytes) return Fail(NewErr("header too large (over 1 MiB)"));
    if (line.empty()) {
      body = next;
      break;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (current == 0) return Fail(NewErr("malformed header: continuation line before the first field"));
      out.fields[current - 1].value.append(line);
      i = next;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(Errf("malformed header line: {}", Quote(line.substr(0, 60))));
    }
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) return Fail(Errf("malformed header line: {}", Quote(line.substr(0, 60))));
    for (char c : name) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F) return Fail(Errf("malformed header field name: {}", Quote(name.substr(0, 60))));
    }
    out.fields.push_back({std::string(name), std::string(line.substr(colon + 1))});
    current = out.fields.size();
    i = next;
  }
  for (auto& f : out.fields) {
    std::string_view t = TrimWSP(f.value);
    if (t.size() != f.value.size()) f.value = std::string(t);
  }
  return {};
}

}  // namespace orvesta::mime
