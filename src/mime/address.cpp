#include "mime/address.h"

#include "base/addr_spec.h"
#include "base/text.h"
#include "mime/rfc2047.h"

namespace orvesta::mime {

namespace {

constexpr int kMaxCommentDepth = 256;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 5322 atext, ASCII only; the callers add the bytes of UTF-8.
bool IsAtext(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x80 && orvesta::IsAtext(b);
}
bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  size_t Pos() const { return pos_; }
  void Reset(size_t p) { pos_ = p; }
  bool Consume(char c) {
    if (!Empty() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void SkipSpace() {
    while (!Empty() && IsWS(s_[pos_])) ++pos_;
  }

  // Skips white space and comments. False on a comment that does not
  // close. The text of the last comment met is kept for display names.
  bool SkipCFWS() {
    SkipSpace();
    while (!Empty() && Peek() == '(') {
      if (!ReadComment(lastComment_)) return false;
      hadComment_ = true;
      SkipSpace();
    }
    return true;
  }

  bool ReadComment(std::string& out) {
    out.clear();
    int depth = 0;
    while (!Empty()) {
      char c = s_[pos_++];
      if (c == '\\' && !Empty()) {
        out += s_[pos_++];
        continue;
      }
      if (c == '(') {
        if (++depth > kMaxCommentDepth) return false;
        if (depth > 1) out += c;
        continue;
      }
      if (c == ')') {
        if (--depth == 0) return true;
        out += c;
        continue;
      }
      out += c;
    }
    return false;
  }

  // atext run; `dot` allows dots between atoms (dot-atom), `permissive`
  // allows them anywhere (obs-phrase, obs-local-part).
  Result<std::string> Atom(bool dot, bool permissive) {
    size_t start = pos_;
    while (!Empty()) {
      char c = Peek();
      if (IsAtext(c) || IsHigh(c) || (dot && c == '.')) {
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return Fail(NewErr("invalid string"));
    if (!ValidUTF8(atom)) return Fail(NewErr("invalid UTF-8 in address"));
    if (dot && !permissive) {
      if (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)
        return Fail(NewErr("malformed dot-atom"));
    }
    return std::string(atom);
  }

  Result<std::string> QuotedString() {
    if (!Consume('"')) return Fail(NewErr("expected quoted string"));
    std::string out;
    while (true) {
      if (Empty()) return Fail(NewErr("unclosed quoted string"));
      char c = s_[pos_++];
      if (c == '"') break;
      if (c == '\\') {
        if (Empty()) return Fail(NewErr("unclosed quoted string"));
        out += s_[pos_++];
        continue;
      }
      if (c == '\r' || c == '\n') continue;  // folding inside the string
      out += c;
    }
    if (!ValidUTF8(out)) return Fail(NewErr("invalid UTF-8 in quoted string"));
    return out;
  }

  // addr-spec: local-part "@" domain, with optional white space or
  // comments around the "@".
  Result<std::string> AddrSpec(bool allowCFWS) {
    std::string local;
    if (!Empty() && Peek() == '"') {
      auto q = QuotedString();
      if (!q) return q;
      local = std::move(*q);
    } else {
      auto a = Atom(true, false);
      if (!a) return a;
      local = std::move(*a);
    }
    if (allowCFWS && !SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (!Consume('@')) return Fail(NewErr("missing @ in addr-spec"));
    if (allowCFWS && !SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (Empty()) return Fail(NewErr("no domain in addr-spec"));
    std::string domain;
    if (Peek() == '[') {
      size_t start = pos_++;
      while (!Empty() && Peek() != ']') {
        char c = Peek();
        if (c == '[' || c == '\\' || IsWS(c)) return Fail(NewErr("invalid domain literal"));
        ++pos_;
      }
      if (!Consume(']')) return Fail(NewErr("unclosed domain literal"));
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      auto a = Atom(true, false);
      if (!a) return Fail(NewErr("invalid domain in addr-spec"));
      domain = std::move(*a);
    }
    return local + "@" + domain;
  }

  // display-name: words (atoms, dots allowed as in obs-phrase, and
  // quoted strings) separated by white space or comments. Encoded-word
  // atoms are decoded; adjacent encoded words join without a space.
  Result<std::string> Phrase() {
    std::string out;
    bool any = false;
    bool prevEncoded = false;
    while (true) {
      if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
      if (Empty()) break;
      std::string word;
      bool encoded = false;
      if (Peek() == '"') {
        auto q = TRY(QuotedString());
        word = std::move(q);
        if (word.find("=?") != std::string::npos) {
          // Many mailers quote encoded words; read them as such.
          auto d = TRY(DecodeHeaderText(word));
          word = std::move(d);
        }
      } else if (IsAtext(Peek()) || IsHigh(Peek()) || Peek() == '.') {
        auto a = TRY(Atom(true, true));
        word = std::move(a);
        if (IsEncodedWord(word)) {
          auto d = TRY(DecodeHeaderText(word));
          word = std::move(d);
          encoded = true;
        }
      } else {
        break;
      }
      if (any && !(prevEncoded && encoded)) out += ' ';
      out += word;
      any = true;
      prevEncoded = encoded;
    }
    if (!any) return Fail(NewErr("empty phrase"));
    return out;
  }

  // A comment used as a display name: white space collapsed, encoded
  // words decoded.
  static std::string CommentName(std::string_view comment) {
    std::string joined;
    for (const auto& f : Fields(comment)) {
      if (!joined.empty()) joined += ' ';
      joined += f;
    }
    return DecodeWordsOrRaw(joined);
  }

  // address = mailbox / group. Members of a group are appended to `out`.
  Status Address(bool allowGroup, std::vector<Mailbox>& out) {
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (Empty()) return Fail(NewErr("no address"));
    size_t start = pos_;
    // addr-spec is the narrower form: try it first.
    if (auto spec = AddrSpec(true)) {
      hadComment_ = false;
      if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
      std::string name = hadComment_ ? CommentName(lastComment_) : std::string();
      out.push_back({std::move(name), std::move(*spec)});
      return {};
    }
    Reset(start);
    std::string name;
    if (Peek() != '<') {
      auto p = TRY(Phrase());
      name = std::move(p);
    }
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (allowGroup && Consume(':')) return GroupList(out);
    if (!Consume('<')) {
      bool atext = true;
      for (char c : name) {
        if (!IsAtext(c) && c != '.' && !IsHigh(c)) {
          atext = false;
          break;
        }
      }
      if (atext) return Fail(NewErr("missing @ or angle-addr"));
      return Fail(NewErr("no angle-addr"));
    }
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    // obs-route: "@a,@b:" before the address.
    if (!Empty() && Peek() == '@') {
      size_t colon = s_.find(':', pos_);
      size_t close = s_.find('>', pos_);
      if (colon == std::string_view::npos || (close != std::string_view::npos && close < colon))
        return Fail(NewErr("malformed route in angle-addr"));
      pos_ = colon + 1;
    }
    auto spec = TRY(AddrSpec(true));
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (!Consume('>')) return Fail(NewErr("unclosed angle-addr"));
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    out.push_back({std::move(name), std::move(spec)});
    return {};
  }

  Status GroupList(std::vector<Mailbox>& out) {
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (Consume(';')) {
      if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
      return {};
    }
    while (true) {
      if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
      if (Consume(',')) continue;  // obs-group-list: empty entries
      if (auto st = Address(false, out); !st) return st;
      if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
      if (Consume(';')) break;
      if (!Consume(',')) return Fail(NewErr("expected comma in group"));
    }
    if (!SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    return {};
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string lastComment_;
  bool hadComment_ = false;
};

bool BareAddrChar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
    case '<': case '>': case ',': case ';': case '"': case '\'':
      return false;
    default:
      return true;
  }
}

// The first run of bare-address characters that holds an "@" with at
// least one character of the run on each side.
bool FindBareAddress(std::string_view s, size_t& start, size_t& len) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !BareAddrChar(s[i])) ++i;
    size_t runStart = i;
    while (i < s.size() && BareAddrChar(s[i])) ++i;
    std::string_view run = s.substr(runStart, i - runStart);
    if (run.size() >= 3) {
      for (size_t k = 1; k + 1 < run.size(); ++k) {
        if (run[k] == '@') {
          start = runStart;
          len = run.size();
          return true;
        }
      }
    }
  }
  return false;
}

std::string_view TrimNameChars(std::string_view s) {
  auto strip = [](char c) { return c == '"' || c == '<' || c == '>' || c == ' '; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return s.substr(t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data()));
}

// The text with every byte inside a quoted string or a comment (and the
// escapes there) replaced by a space; the quotes and parentheses stay. A
// quoted string or comment that does not close runs to the end.
std::string MaskQuotedAndComments(std::string_view s) {
  std::string out(s);
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quoted || depth > 0) {
      if (c == '\\' && i + 1 < out.size()) {
        out[i] = out[i + 1] = ' ';
        ++i;
        continue;
      }
      if (quoted && c == '"') {
        quoted = false;
        continue;
      }
      if (!quoted && c == '(') {
        ++depth;
        continue;
      }
      if (!quoted && c == ')') {
        --depth;
        continue;
      }
      out[i] = ' ';
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(') depth = 1;
  }
  return out;
}

// The display name of a lenient entry: one quoted string is unquoted, one
// comment gives its text (as a comment beside a bare address does), other
// text is trimmed of blanks, quotes and angle brackets; encoded words are
// decoded in every case.
std::string LenientName(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && (s.back() == '<' || s.back() == ' ')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')' &&
      MaskQuotedAndComments(s).find_first_not_of(' ', 1) == s.size() - 1) {
    return Parser::CommentName(s.substr(1, s.size() - 2));
  }
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string unquoted;
    bool whole = true;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\' && i + 2 < s.size()) {
        unquoted += s[++i];
      } else if (s[i] == '"') {
        whole = false;  // two quoted strings or more: trim instead
        break;
      } else {
        unquoted += s[i];
      }
    }
    if (whole) return DecodeWordsOrRaw(unquoted);
  }
  return DecodeWordsOrRaw(TrimNameChars(s));
}

}  // namespace

Result<std::vector<Mailbox>> ParseAddressList(std::string_view text) {
  Parser p(text);
  std::vector<Mailbox> out;
  while (true) {
    p.SkipSpace();
    if (p.Consume(',')) continue;  // obs-addr-list: empty entries
    TRY(p.Address(true, out));
    if (!p.SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
    if (p.Empty()) break;
    if (p.Peek() != ',') return Fail(NewErr("expected comma"));
    while (p.Consume(',')) p.SkipSpace();
    if (p.Empty()) break;
  }
  return out;
}

Result<Mailbox> ParseAddress(std::string_view text) {
  Parser p(text);
  std::vector<Mailbox> out;
  TRY(p.Address(false, out));
  if (!p.SkipCFWS()) return Fail(NewErr("misformatted parenthetical comment"));
  if (!p.Empty() || out.size() != 1) return Fail(NewErr("expected single address"));
  return std::move(out.front());
}

std::vector<Mailbox> LenientAddressList(std::string_view text) {
  std::vector<Mailbox> out;
  const std::string masked = MaskQuotedAndComments(text);
  size_t i = 0;
  while (i <= text.size()) {
    size_t comma = masked.find(',', i);
    if (comma == std::string::npos) comma = text.size();
    const size_t lead = i;
    std::string_view piece = text.substr(i, comma - i);
    i = comma + 1;
    // The same piece with its quoted strings and comments blanked out.
    std::string_view outside = std::string_view(masked).substr(lead, piece.size());
    const size_t trimmedFront = piece.size() - TrimLeft(piece).size();
    piece = TrimSpace(piece);
    outside = outside.substr(trimmedFront, piece.size());
    if (piece.empty()) continue;
    // Without an "@" the piece cannot be an address; skip the parser.
    if (piece.find('@') != std::string_view::npos) {
      if (auto m = ParseAddress(piece)) {
        out.push_back(std::move(*m));
        continue;
      }
    }
    // An address is only taken from outside quoted strings and comments,
    // never out of a display name.
    size_t start = 0, len = 0;
    if (FindBareAddress(outside, start, len)) {
      out.push_back({LenientName(piece.substr(0, start)), std::string(piece.substr(start, len))});
    } else {
      out.push_back({LenientName(piece), std::string()});
    }
  }
  return out;
}

}  // namespace orvesta::mime
