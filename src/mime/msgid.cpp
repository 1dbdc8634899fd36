/*
 * Reads message identifiers either strictly or leniently. Both strict functions run
 * IdParser::MsgID, which consumes comments and white space on both sides of an id and so leaves
 * the cursor at the end of the text or where the next id must start. The lenient function shares
 * none of this: it splits at white space, trims and cannot report an error.
 */
#include "mime/msgid.h"

#include "base/addr_spec.h"
#include "base/text.h"
#include "mime/cfws.h"

namespace orvesta::mime {

namespace {

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 5322 atext, ASCII only; the callers add the bytes of UTF-8.
bool IsAtext(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x80 && orvesta::IsAtext(b);
}

// A cursor over text it does not own, so the text must outlive the parser. After a failure the
// cursor stays where the error was found.
class IdParser {
 public:
  explicit IdParser(std::string_view s) : s_(s) {}
  bool Empty() const { return pos_ >= s_.size(); }

  bool SkipCFWS() { return mime::SkipCFWS(s_, pos_); }

  Result<std::string> MsgID() {
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (Empty() || s_[pos_] != '<') return Fail(NewErr("missing '<' in msg-id"));
    ++pos_;
    size_t start = pos_;
    // id-left
    if (!Empty() && s_[pos_] == '"') {
      ++pos_;
      while (!Empty() && s_[pos_] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. The check that follows keeps the cursor inside the text when the backslash comes
        // last.
        if (s_[pos_] == '\\') ++pos_;
        if (!Empty()) ++pos_;
      }
      if (Empty()) return Fail(NewErr("unclosed quoted string in msg-id"));
      ++pos_;
    } else if (!Atom()) {
      return Fail(NewErr("malformed id-left in msg-id"));
    }
    if (Empty() || s_[pos_] != '@') return Fail(NewErr("missing '@' in msg-id"));
    ++pos_;
    if (!Empty() && s_[pos_] == '[') {
      ++pos_;
      while (!Empty() && s_[pos_] != ']') {
        if (s_[pos_] == '[' || s_[pos_] == '\\' || IsWS(s_[pos_]))
          return Fail(NewErr("malformed id-right in msg-id"));
        ++pos_;
      }
      if (Empty()) return Fail(NewErr("unclosed domain literal in msg-id"));
      ++pos_;
    } else if (!Atom()) {
      return Fail(NewErr("malformed id-right in msg-id"));
    }
    if (Empty() || s_[pos_] != '>') return Fail(NewErr("missing '>' in msg-id"));
    // The id excludes the angle brackets but keeps the quotes of a quoted id-left and the brackets
    // of a domain literal.
    std::string id(s_.substr(start, pos_ - start));
    ++pos_;
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    return id;
  }

 private:
  bool Atom() {
    size_t start = pos_;
    while (!Empty() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    return pos_ > start;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> ParseMsgID(std::string_view text) {
  IdParser p(text);
  auto id = p.MsgID();
  if (!id) return id;
  if (!p.Empty()) return Fail(NewErr("unexpected text after msg-id"));
  return id;
}

Result<std::vector<std::string>> ParseMsgIDList(std::string_view text) {
  IdParser p(text);
  std::vector<std::string> out;
  // Leading space must go before the loop; otherwise blank text would reach MsgID and fail instead
  // of giving an empty list.
  if (!p.SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
  while (!p.Empty()) {
    // One malformed id fails the whole list, including ids already read. A comma between ids is
    // enough for that.
    auto id = TRY(p.MsgID());
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> LenientMsgIDs(std::string_view text, int want) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && IsWS(text[i])) ++i;
    size_t start = i;
    while (i < n && !IsWS(text[i])) ++i;
    std::string_view tok = text.substr(start, i - start);
    auto strip = [](char c) { return c == '<' || c == '>' || c == ','; };
    while (!tok.empty() && strip(tok.front())) tok.remove_prefix(1);
    while (!tok.empty() && strip(tok.back())) tok.remove_suffix(1);
    if (!tok.empty()) out.emplace_back(tok);
    if (want > 0 && out.size() >= static_cast<size_t>(want)) break;
  }
  // Padding guarantees that front() exists when want is 1, even for blank text. readHeader in
  // parse.cpp depends on it.
  if (want > 0) out.resize(static_cast<size_t>(want));
  return out;
}

}  // namespace orvesta::mime
