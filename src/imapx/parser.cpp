/*
 * Turns the bytes of a server's response into a typed Response. FrameResponse finds where the
 * first response in a buffer ends, stepping over literals, and ParseResponse then reads those
 * bytes. Literals are kept apart from the text: P walks the text with a single cursor and takes
 * the next literal whenever it meets a "{n}" header, so both must stay in step. Syntax errors are
 * thrown inside P and become an error result in ParseResponse. Limits bounds lines, literals,
 * whole responses, nesting and body parts.
 */
#include "imapx/parser.h"

#include <algorithm>
#include <cstring>

#include "imapx/errors.h"
#include "imapx/mutf7.h"

namespace orvesta::imapx {

// Gives an empty string without a mailbox, and the mailbox alone without a host. In an envelope a
// NIL host marks the start of an address group, so its result is the group's name.
std::string Address::Addr() const {
  if (!mailbox || mailbox->empty()) return {};
  if (!host) return *mailbox;
  return *mailbox + "@" + *host;
}

// Compares exactly. FetchItems stores section names in upper case, so callers must ask in upper
// case; the first match wins. The pointer is good only as long as `sections` is not changed.
const BodySection* FetchData::Section(std::string_view name) const {
  for (const auto& s : sections) {
    if (s.section == name) return &s;
  }
  return nullptr;
}

// Reads the line from its end: optional LF and CR, '}', an optional '+', digits, '{'. Both "{12}"
// and "{12+}" before the line end give 12; "{}" gives nothing.
std::optional<uint64_t> TrailingLiteral(std::string_view line) {
  size_t n = line.size();
  if (n && line[n - 1] == '\n') n--;
  if (n && line[n - 1] == '\r') n--;
  if (n < 3 || line[n - 1] != '}') return std::nullopt;
  size_t i = n - 1;
  if (i && line[i - 1] == '+') i--;
  size_t end = i;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') i--;
  // 19 digits are at most 9999999999999999999, which fits 64 bits, so the sum below cannot
  // overflow.
  if (i == end || i == 0 || line[i - 1] != '{' || end - i > 19) return std::nullopt;
  uint64_t v = 0;
  for (size_t k = i; k < end; k++) v = v * 10 + static_cast<uint64_t>(line[k] - '0');
  return v;
}

// Returns the length of the first response, 0 when more bytes are needed, or an error when a cap
// is passed. For "* 1 FETCH (BODY[] {3}\r\nabc)\r\n" the first line ends at 23, the literal moves
// the position to 26, and the line after it ends at 29, the result. A call restarts from the
// beginning of `data`, so callers must keep the bytes until a response is complete.
Result<size_t> FrameResponse(std::string_view data, const Limits& lim) {
  size_t pos = 0;
  for (;;) {
    const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
    if (!lf) {
      // The cap also holds for a line whose end has not arrived, or an endless line would be
      // buffered without limit.
      if (data.size() - pos > lim.max_line) return Fail(NewProtocolErr("line too long"));
      return 0;
    }
    size_t end = static_cast<const char*>(lf) - data.data() + 1;
    if (end - pos > lim.max_line) return Fail(NewProtocolErr("line too long"));
    auto lit = TrailingLiteral(data.substr(pos, end - pos));
    if (!lit) return end;
    // Both caps are checked on the announced size, before waiting for the literal's bytes. Text
    // after the last literal is not counted here; P::Parse checks the full size again.
    if (*lit > lim.max_literal) return Fail(NewProtocolErr("literal too large"));
    if (end + *lit > lim.max_response) return Fail(NewProtocolErr("response too large"));
    if (data.size() - end < *lit) return 0;
    pos = end + static_cast<size_t>(*lit);
  }
}

namespace {

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The second argument must already be upper case. Only ASCII letters are folded, whatever the
// locale.
inline bool EqFold(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Upper(a[i]) != upper[i]) return false;
  }
  return true;
}

std::string UpperStr(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = Upper(c);
  return o;
}

std::string LowerStr(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return o;
}

// Characters that end an atom: SP ( ) { " \ ] % * and controls. `]` is
// allowed in astrings, `\` and `*` at a flag's start.
struct CharTable {
  bool atom[256];
  constexpr CharTable() : atom() {
    for (int c = 0; c < 256; c++) {
      // '[' counts as an atom character here, so FetchItems has to stop at it by itself when it
      // reads an item name. Bytes from 0x7F up are not atom characters.
      atom[c] = c > 0x20 && c < 0x7F && c != '(' && c != ')' && c != '{' && c != '"' && c != '\\' &&
                c != ']' && c != '%' && c != '*';
    }
  }
};
constexpr CharTable kChars;

// Carries no data; the message is in P::err when this is thrown.
struct ParseFail {};

// Recursive descent over one response. A read method expects the cursor at the first byte of its
// value and leaves it just behind. One object serves one Parse call, since the cursor, the
// counters and the literals are used up by it.
class P {
 public:
  // Keeps references to the literals and limits and a view of the text, so `raw` and `l` must
  // outlive this object.
  P(RawResponse& raw, const Limits& l) : s_(raw.text), lits_(raw.literals), lim_(l) {}

  std::string err;

  [[noreturn]] void Fail(const char* what) {
    // The position counts bytes of the text without literals, so after a literal it is smaller
    // than the offset on the wire.
    err = std::string(what) + " at byte " + std::to_string(pos_);
    throw ParseFail{};
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Gives NUL at the end, so tests for a given character simply fail there. Loops that run until
  // ')' need their own end check, because NUL differs from ')' too.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }

  void Expect(char c) {
    if (Peek() != c) Fail(c == ' ' ? "expected a space" : c == ')' ? "expected ')'" : "unexpected character");
    pos_++;
  }
  bool Accept(char c) {
    if (Peek() == c) {
      pos_++;
      return true;
    }
    return false;
  }
  void Sp() { Expect(' '); }
  // Lenient: extra spaces between tokens are skipped.
  void SkipSp() {
    while (Peek() == ' ') pos_++;
  }

  void ExpectLineEnd() {
    // A bare LF is accepted as a line end as well.
    Accept('\r');
    if (!Accept('\n')) Fail("expected the end of the line");
  }

  // An atom of the characters allowed; `extra` admits ']' (astring), '\\'
  // and '*' (flags), '[' ']' '.' '<' '>' for fetch item names.
  std::string_view Atom(bool bracket_ok = false, bool flag = false) {
    size_t st = pos_;
    if (flag && (Peek() == '\\')) pos_++;
    // Takes "\*" as a whole, the form in PERMANENTFLAGS that says new flags may be created. A '*'
    // counts only after the backslash.
    if (flag && Peek() == '*' && pos_ > st) {
      pos_++;
      return s_.substr(st, pos_ - st);
    }
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (kChars.atom[c] || (bracket_ok && c == ']')) {
        pos_++;
      } else {
        break;
      }
    }
    // An atom is at least one character long, so a loop that reads atoms moves forward or fails.
    if (pos_ == st) Fail("expected an atom");
    return s_.substr(st, pos_ - st);
  }

  uint64_t Number64() {
    size_t st = pos_;
    uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (pos_ - st >= 20) Fail("number too long");
      uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a further
      // digit 5 still fits and gives the largest 64-bit number, while a 6 fails.
      if (v > (UINT64_MAX - d) / 10) Fail("number too large");
      v = v * 10 + d;
      pos_++;
    }
    if (pos_ == st) Fail("expected a number");
    return v;
  }
  uint32_t Number() {
    uint64_t v = Number64();
    if (v > 0xFFFFFFFFull) Fail("number too large");
    return static_cast<uint32_t>(v);
  }
  bool PeekDigit() const { return Peek() >= '0' && Peek() <= '9'; }

  // quoted / literal
  std::string String() {
    if (Peek() == '"') return Quoted();
    if (Peek() == '{') return Literal();
    Fail("expected a string");
  }
  // Copies whole stretches between escapes instead of single characters. In "a\"b" the stretch 'a'
  // is added, then the quote after the backslash as it is, and a new stretch starts at 'b'.
  std::string Quoted() {
    Expect('"');
    std::string out;
    size_t st = pos_;
    for (;;) {
      if (pos_ >= s_.size()) Fail("unterminated quoted string");
      char c = s_[pos_];
      if (c == '"') {
        out.append(s_.data() + st, pos_ - st);
        pos_++;
        return out;
      }
      if (c == '\\') {
        out.append(s_.data() + st, pos_ - st);
        pos_++;
        if (pos_ >= s_.size()) Fail("unterminated quoted string");
        out += s_[pos_++];
        st = pos_;
        continue;
      }
      // Without this a missing closing quote would take in the lines that follow.
      if (c == '\r' || c == '\n') Fail("line end inside a quoted string");
      pos_++;
    }
  }
  // Reads only the "{n}" header and its line end from the text; the content comes from the list of
  // literals, in order of appearance.
  std::string Literal() {
    Expect('{');
    uint64_t n = Number64();
    Accept('+');
    Expect('}');
    ExpectLineEnd();
    if (n > lim_.max_literal) Fail("literal too large");
    // The sizes differ when the wire ended early, since ParseResponse keeps just the bytes it has.
    if (next_lit_ >= lits_.size() || lits_[next_lit_].size() != n) Fail("literal runs past the response");
    // Moved, not copied, as literals may be large. This empties the entry in the caller's
    // RawResponse, so that object cannot be parsed again.
    return std::move(lits_[next_lit_++]);
  }
  bool AcceptNil() {
    if (pos_ + 3 <= s_.size() && Upper(s_[pos_]) == 'N' && Upper(s_[pos_ + 1]) == 'I' &&
        Upper(s_[pos_ + 2]) == 'L') {
      char after = pos_ + 3 < s_.size() ? s_[pos_ + 3] : ' ';
      // NIL must end here: "NILS" is an atom and leaves the cursor where it was.
      if (!kChars.atom[static_cast<unsigned char>(after)]) {
        pos_ += 3;
        return true;
      }
    }
    return false;
  }
  // NIL gives nullopt, which stays distinct from an empty string "".
  std::optional<std::string> NString() {
    if (AcceptNil()) return std::nullopt;
    return String();
  }
  // NString, with a bare atom accepted too (lenient servers).
  std::optional<std::string> NStringLenient() {
    if (Peek() == '"' || Peek() == '{') return String();
    if (AcceptNil()) return std::nullopt;
    return std::string(Atom(true));
  }
  std::string AString() {
    if (Peek() == '"' || Peek() == '{') return String();
    return std::string(Atom(true));
  }

  void Enter() {
    Expect('(');
    // Bounds the recursion of SkipValue and Body, and with it the stack. Enter and Leave must come
    // in pairs; a failure in between leaves depth_ raised.
    if (++depth_ > lim_.max_depth) Fail("nesting too deep");
  }
  void Leave() {
    SkipSp();
    Expect(')');
    depth_--;
  }

  // Skips any value: atom, number, string, NIL, list (depth capped).
  void SkipValue() {
    char c = Peek();
    if (c == '(') {
      Enter();
      SkipSp();
      while (Peek() != ')') {
        if (AtEnd()) Fail("unterminated list");
        SkipValue();
        SkipSp();
      }
      Leave();
    } else if (c == '"' || c == '{') {
      // The value is thrown away, but reading it also takes its literal from the list and keeps
      // later literals matched to their headers.
      String();
    } else if (c == '[') {
      // bracketed atoms inside extension data
      pos_++;
      while (!AtEnd() && Peek() != ']' && Peek() != '\r' && Peek() != '\n') pos_++;
      Expect(']');
    } else {
      Atom(true, true);
    }
  }

  std::vector<std::string> FlagList() {
    std::vector<std::string> out;
    Enter();
    SkipSp();
    while (Peek() != ')') {
      if (AtLineEnd()) Fail("unterminated flag list");
      out.emplace_back(Atom(false, true));
      SkipSp();
    }
    Leave();
    return out;
  }

  std::string RestOfLine() {
    size_t st = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') pos_++;
    return std::string(s_.substr(st, pos_ - st));
  }

  // A NumSet in the protocol's text form.
  NumSet Set() {
    size_t st = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == ':' || s_[pos_] == ',' ||
                                s_[pos_] == '*')) {
      pos_++;
    }
    // The loop above only gathers characters that may occur in a set; Parse judges the form and
    // also refuses an empty one.
    auto set = NumSet::Parse(s_.substr(st, pos_ - st));
    if (!set) Fail("malformed number set");
    return std::move(*set);
  }

  // ---- response text and codes ----
  void RespText(std::optional<RespCode>& code, std::string& text) {
    SkipSp();
    if (Peek() == '[') {
      pos_++;
      RespCode rc;
      rc.name = UpperStr(Atom());
      size_t arg_start = pos_;
      // The end of the code is found before its argument is read, so the text after it is reached
      // whether or not the argument makes sense.
      size_t close = s_.find(']', pos_);
      size_t eol = s_.find_first_of("\r\n", pos_);
      if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol)) {
        Fail("unterminated response code");
      }
      if (Peek() == ' ') arg_start++;
      rc.arg = std::string(s_.substr(arg_start, close - arg_start));
      if (Peek() == ' ') {
        pos_++;
        size_t save = pos_;
        int save_depth = depth_;
        // A malformed argument must not cost the whole response: the status and text still count.
        // The code then keeps its raw `arg`, with `parsed` false.
        try {
          CodeArg(rc);
          rc.parsed = true;
        } catch (const ParseFail&) {
          rc.parsed = false;
          err.clear();
        }
        pos_ = save;
        // A failure inside a flag list skips its Leave, so the depth is put back by hand.
        depth_ = save_depth;
      } else {
        rc.parsed = true;
      }
      pos_ = close + 1;
      code = std::move(rc);
      SkipSp();
    }
    text = RestOfLine();
  }

  // Fills the fields that belong to the code's name. An unknown name reads nothing and still
  // counts as parsed, with its argument in `arg`. A failure halfway can leave some fields set,
  // such as uid_validity and src of a COPYUID with a bad second set, so look at `parsed` first.
  void CodeArg(RespCode& rc) {
    const std::string& n = rc.name;
    if (n == "CAPABILITY") {
      while (Peek() != ']') {
        rc.list.emplace_back(Atom());
        SkipSp();
      }
    } else if (n == "PERMANENTFLAGS" || n == "BADCHARSET") {
      rc.list = FlagList();
    } else if (n == "UIDVALIDITY" || n == "UIDNEXT" || n == "UNSEEN" || n == "HIGHESTMODSEQ" ||
               n == "NOMODSEQ") {
      if (n != "NOMODSEQ") rc.number = Number64();
    } else if (n == "COPYUID") {
      rc.uid_validity = Number();
      Sp();
      rc.src = Set();
      Sp();
      rc.dst = Set();
    } else if (n == "APPENDUID") {
      rc.uid_validity = Number();
      Sp();
      rc.dst = Set();
    }
  }

  // ---- envelope and body structure ----
  std::vector<Address> AddrList() {
    std::vector<Address> out;
    // A NIL list and an empty one both give an empty vector.
    if (AcceptNil()) return out;
    Enter();
    SkipSp();
    // Addresses may stand back to back or have spaces between them.
    while (Peek() == '(') {
      Enter();
      Address a;
      SkipSp();
      a.name = NStringLenient();
      SkipSp();
      a.adl = NStringLenient();
      SkipSp();
      a.mailbox = NStringLenient();
      SkipSp();
      a.host = NStringLenient();
      Leave();
      out.push_back(std::move(a));
      SkipSp();
    }
    Leave();
    return out;
  }

  // The ten fields have no names on the wire, so the order of these reads is what gives them
  // meaning. Spaces are skipped, not required.
  Envelope Env() {
    Envelope e;
    Enter();
    e.date = NStringLenient();
    SkipSp();
    e.subject = NStringLenient();
    SkipSp();
    e.from = AddrList();
    SkipSp();
    e.sender = AddrList();
    SkipSp();
    e.reply_to = AddrList();
    SkipSp();
    e.to = AddrList();
    SkipSp();
    e.cc = AddrList();
    SkipSp();
    e.bcc = AddrList();
    SkipSp();
    e.in_reply_to = NStringLenient();
    SkipSp();
    e.message_id = NStringLenient();
    Leave();
    return e;
  }

  std::vector<Param> Params() {
    std::vector<Param> out;
    if (AcceptNil()) return out;
    Enter();
    SkipSp();
    while (Peek() != ')') {
      if (AtEnd()) Fail("unterminated parameter list");
      Param p;
      // Names are folded to lower case for lookup; values keep their case, and a NIL value becomes
      // an empty string. Repeated names are kept in order.
      p.name = LowerStr(AString());
      SkipSp();
      auto v = NStringLenient();
      p.value = v ? std::move(*v) : std::string();
      out.push_back(std::move(p));
      SkipSp();
    }
    Leave();
    return out;
  }

  std::optional<Disposition> Dsp() {
    if (AcceptNil()) return std::nullopt;
    if (Peek() != '(') {
      // Some servers send a bare string here.
      auto v = NStringLenient();
      if (!v) return std::nullopt;
      return Disposition{std::move(*v), {}};
    }
    Enter();
    Disposition d;
    auto v = NStringLenient();
    d.value = v ? std::move(*v) : std::string();
    SkipSp();
    // The parameters may be left out: both ("inline" NIL) and ("inline") are read.
    if (Peek() != ')') d.params = Params();
    Leave();
    return d;
  }

  // Takes one string or a list of them; NIL entries are dropped.
  std::vector<std::string> Lang() {
    std::vector<std::string> out;
    if (Peek() == '(') {
      Enter();
      SkipSp();
      while (Peek() != ')') {
        if (AtEnd()) Fail("unterminated language list");
        auto v = NStringLenient();
        if (v) out.push_back(std::move(*v));
        SkipSp();
      }
      Leave();
    } else {
      auto v = NStringLenient();
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  // The extension fields after md5 (single) or params (multipart).
  void BodyExtTail(BodyStructure& b) {
    // Servers may stop after any of these fields. Each check returns with the cursor at or before
    // the closing parenthesis, which Body's Leave then reads.
    if (Peek() != ' ') return;
    SkipSp();
    if (Peek() == ')') return;
    b.disposition = Dsp();
    if (Peek() != ' ') return;
    SkipSp();
    if (Peek() == ')') return;
    b.language = Lang();
    if (Peek() != ' ') return;
    SkipSp();
    if (Peek() == ')') return;
    b.location = NStringLenient();
    // Values after the location are extensions without a field here; they are skipped so that the
    // closing parenthesis is found.
    while (Peek() == ' ') {
      SkipSp();
      if (Peek() == ')') return;
      SkipValue();
    }
  }

  // Fills `b` in place and calls itself for child parts and for an enclosed message.
  void Body(BodyStructure& b) {
    // The counter spans the whole response and includes containers: a multipart with two texts
    // counts as 3.
    if (++parts_ > lim_.max_parts) Fail("body structure has too many parts");
    Enter();
    SkipSp();
    // A second '(' right after the first means a multipart, since a single part starts with its
    // type as a string.
    if (Peek() == '(') {
      b.multipart = true;
      b.type = "MULTIPART";
      while (Peek() == '(') {
        b.children.emplace_back();
        // The reference stays valid during the call, because the nested call adds to the child's
        // own list, not to this one.
        Body(b.children.back());
        SkipSp();
      }
      auto st = NStringLenient();
      b.subtype = st ? std::move(*st) : std::string();
      if (Peek() == ' ') {
        SkipSp();
        if (Peek() != ')') {
          b.params = Params();
          BodyExtTail(b);
        }
      }
      Leave();
      return;
    }
    auto t = NStringLenient();
    b.type = t ? std::move(*t) : std::string();
    SkipSp();
    auto st = NStringLenient();
    b.subtype = st ? std::move(*st) : std::string();
    SkipSp();
    b.params = Params();
    SkipSp();
    b.id = NStringLenient();
    SkipSp();
    b.description = NStringLenient();
    SkipSp();
    auto enc = NStringLenient();
    b.encoding = enc ? std::move(*enc) : std::string();
    SkipSp();
    // A size that is not a number, such as NIL, is read and dropped, and `size` keeps its default.
    if (PeekDigit()) {
      b.size = Number64();
    } else {
      NStringLenient();
    }
    bool is_msg = EqFold(b.type, "MESSAGE") && (EqFold(b.subtype, "RFC822") || EqFold(b.subtype, "GLOBAL"));
    if (is_msg && Peek() == ' ') {
      // The position is saved before the space. If no envelope follows, going back to it lets the
      // extension check further down see that space and read the md5 field.
      size_t save = pos_;
      SkipSp();
      if (Peek() == '(') {
        b.envelope = std::make_unique<Envelope>(Env());
        SkipSp();
        b.message = std::make_unique<BodyStructure>();
        Body(*b.message);
        SkipSp();
        if (PeekDigit()) b.lines = Number64();
      } else {
        pos_ = save;
      }
    } else if (EqFold(b.type, "TEXT") && Peek() == ' ') {
      // As above: the line count is optional, and without digits the space is given back for the
      // extension fields.
      size_t save = pos_;
      SkipSp();
      if (PeekDigit()) {
        b.lines = Number64();
      } else {
        pos_ = save;
      }
    }
    // body-ext-1part: md5 then the common tail
    if (Peek() == ' ') {
      SkipSp();
      if (Peek() != ')') {
        b.md5 = NStringLenient();
        BodyExtTail(b);
      }
    }
    Leave();
  }

  // Returns false for a malformed date instead of failing the parse, and writes `out` only on
  // success. "17-Jul-2024 02:44:25 +0200" gives day 19921, local second 1721184265 and, less 7200
  // for the zone, 1721177065.
  static bool DateTimeValue(std::string_view t, DateTime& out) {
    // "dd-Mon-yyyy hh:mm:ss +zzzz", day possibly space-padded
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    static const char* kMon[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    size_t i = 0;
    // Reads one to `maxd` digits and moves `i` behind them; the callers then test and step over
    // the separator in the same expression.
    auto num = [&](size_t maxd, int& v) {
      size_t st = i;
      v = 0;
      while (i < t.size() && i - st < maxd && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
      return i > st;
    };
    int d, y, hh, mm, ss, tz;
    if (!num(2, d) || i >= t.size() || t[i++] != '-') return false;
    // Makes sure that the three letters of the month and the '-' after them can be read.
    if (i + 4 > t.size()) return false;
    int mon = -1;
    for (int k = 0; k < 12; k++) {
      if (Upper(t[i]) == kMon[k][0] && Upper(t[i + 1]) == kMon[k][1] && Upper(t[i + 2]) == kMon[k][2]) mon = k + 1;
    }
    if (mon < 0 || t[i + 3] != '-') return false;
    i += 4;
    if (!num(4, y) || i >= t.size() || t[i++] != ' ') return false;
    if (!num(2, hh) || i >= t.size() || t[i++] != ':') return false;
    if (!num(2, mm) || i >= t.size() || t[i++] != ':') return false;
    if (!num(2, ss) || i >= t.size() || t[i++] != ' ') return false;
    if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
    int sign = t[i++] == '-' ? -1 : 1;
    if (!num(4, tz) || i != t.size()) return false;
    // Second 60 is allowed for leap seconds.
    if (d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) return false;
    // days from civil (Howard Hinnant)
    int yy = y - (mon <= 2);
    int era = (yy >= 0 ? yy : yy - 399) / 400;
    int yoe = yy - era * 400;
    int doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    // The zone is hhmm, not a number of minutes: 0530 is 5 * 60 + 30 = 330.
    int offset = sign * ((tz / 100) * 60 + tz % 100);
    out.unix_seconds = days * 86400 + hh * 3600 + mm * 60 + ss - static_cast<int64_t>(offset) * 60;
    out.offset_seconds = offset * 60;
    out.valid = true;
    return true;
  }

  // Reads name and value pairs in whatever order the server sends them. A repeated single item
  // overwrites the earlier one, while sections are appended. Unknown items are skipped by the
  // shape of their value.
  void FetchItems(FetchData& f) {
    Enter();
    SkipSp();
    while (Peek() != ')') {
      if (AtEnd()) Fail("unterminated FETCH data");
      size_t st = pos_;
      while (pos_ < s_.size() && kChars.atom[static_cast<unsigned char>(s_[pos_])] && s_[pos_] != '[') pos_++;
      std::string_view name = s_.substr(st, pos_ - st);
      if (name.empty()) Fail("expected a FETCH item");
      if (Peek() == '[') {
        // BODY[...]<n>, BINARY[...]<n>
        size_t close = s_.find(']', pos_);
        size_t eol = s_.find_first_of("\r\n", pos_);
        if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol)) {
          Fail("unterminated section");
        }
        BodySection sec;
        // Takes everything up to ']' as the name, a header field list with its spaces and
        // parentheses included, in upper case for FetchData::Section.
        sec.section = UpperStr(s_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        // "<n>" is the offset at which a partial fetch starts.
        if (Accept('<')) {
          sec.origin = Number();
          Expect('>');
        }
        Sp();
        if (EqFold(name, "BODY") || EqFold(name, "BINARY")) {
          sec.data = NString();
          f.sections.push_back(std::move(sec));
        } else {
          // Other bracketed items, such as BINARY.SIZE[1] with a plain number, have no field here.
          SkipValue();
        }
      } else {
        Sp();
        SkipSp();
        if (EqFold(name, "UID")) {
          f.uid = Number();
        } else if (EqFold(name, "FLAGS")) {
          f.flags = FlagList();
        } else if (EqFold(name, "ENVELOPE")) {
          f.envelope = Env();
        } else if (EqFold(name, "INTERNALDATE")) {
          auto t = NStringLenient();
          DateTime dt;
          // A date that cannot be read leaves internal_date unset, and the rest of the message
          // data is kept.
          if (t && DateTimeValue(*t, dt)) f.internal_date = dt;
        } else if (EqFold(name, "RFC822.SIZE")) {
          f.size = Number64();
        } else if (EqFold(name, "BODYSTRUCTURE") || EqFold(name, "BODY")) {
          auto b = std::make_shared<BodyStructure>();
          Body(*b);
          f.body_structure = std::move(b);
        } else if (EqFold(name, "MODSEQ")) {
          Enter();
          SkipSp();
          f.modseq = Number64();
          Leave();
        } else if (EqFold(name, "RFC822") || EqFold(name, "RFC822.HEADER") || EqFold(name, "RFC822.TEXT")) {
          BodySection sec;
          // The older item names are stored under the matching section names, so a lookup of
          // "HEADER" finds RFC822.HEADER and BODY[HEADER] alike.
          sec.section = EqFold(name, "RFC822") ? "" : EqFold(name, "RFC822.HEADER") ? "HEADER" : "TEXT";
          sec.data = NString();
          f.sections.push_back(std::move(sec));
        } else {
          SkipValue();
        }
      }
      SkipSp();
    }
    Leave();
  }

  NamespaceDesc NsDesc() {
    Enter();
    NamespaceDesc d;
    SkipSp();
    auto p = NStringLenient();
    d.prefix = p ? std::move(*p) : std::string();
    SkipSp();
    auto dl = NStringLenient();
    // The first byte is the delimiter; with NIL or an empty string the field keeps its default.
    if (dl && !dl->empty()) d.delim = (*dl)[0];
    while (Peek() == ' ') {
      SkipSp();
      if (Peek() == ')') break;
      SkipValue();  // namespace response extensions
    }
    Leave();
    return d;
  }
  std::vector<NamespaceDesc> NsList() {
    std::vector<NamespaceDesc> out;
    if (AcceptNil()) return out;
    Enter();
    SkipSp();
    while (Peek() == '(') {
      out.push_back(NsDesc());
      SkipSp();
    }
    Leave();
    return out;
  }

  // INBOX is the same mailbox in any case, so it gets one spelling. A name that is not valid
  // modified UTF-7 is kept as received, so the mailbox does not vanish from a listing.
  static std::string MailboxName(const std::string& raw) {
    if (EqFold(raw, "INBOX")) return "INBOX";
    auto d = DecodeMailboxName(raw);
    return d ? std::move(*d) : raw;
  }

  // A number first means message data or a count, with the keyword behind it; otherwise the
  // keyword comes first and chooses the branch.
  Response Untagged() {
    if (PeekDigit()) {
      uint32_t n = Number();
      Sp();
      std::string_view kw = Atom();
      if (EqFold(kw, "EXISTS")) return ExistsData{n};
      if (EqFold(kw, "RECENT")) return RecentData{n};
      if (EqFold(kw, "EXPUNGE")) return ExpungeData{n};
      if (EqFold(kw, "FETCH")) {
        FetchData f;
        f.seq = n;
        Sp();
        FetchItems(f);
        return f;
      }
      return OtherData{UpperStr(kw), std::string(s_.substr(0, s_.find_first_of("\r\n")))};
    }
    std::string_view kw = Atom();
    std::string name = UpperStr(kw);
    auto status = [&](RespStatus st) {
      StatusResponse r;
      r.status = st;
      RespText(r.code, r.text);
      return r;
    };
    if (name == "OK") return status(RespStatus::Ok);
    if (name == "NO") return status(RespStatus::No);
    if (name == "BAD") return status(RespStatus::Bad);
    if (name == "BYE") return status(RespStatus::Bye);
    if (name == "PREAUTH") return status(RespStatus::PreAuth);
    if (name == "CAPABILITY" || name == "ENABLED") {
      std::vector<std::string> caps;
      while (Accept(' ')) {
        // Tolerates a space before the line end, where reading an atom would fail.
        if (AtLineEnd()) break;
        caps.emplace_back(Atom(true));
      }
      if (name == "ENABLED") return EnabledData{std::move(caps)};
      return CapabilityData{std::move(caps)};
    }
    if (name == "FLAGS") {
      Sp();
      return FlagsData{FlagList()};
    }
    if (name == "LIST" || name == "LSUB") {
      ListData l;
      l.lsub = name == "LSUB";
      Sp();
      l.attrs = FlagList();
      Sp();
      auto d = NString();
      if (d && !d->empty()) l.delim = (*d)[0];
      Sp();
      // The name as sent is kept beside the decoded one, since decoding can change its spelling.
      l.raw_name = AString();
      l.name = MailboxName(l.raw_name);
      SkipSp();
      if (Peek() == '(') SkipValue();  // LIST-EXTENDED data (CHILDINFO, OLDNAME)
      return l;
    }
    if (name == "STATUS") {
      StatusData st;
      Sp();
      st.mailbox = MailboxName(AString());
      SkipSp();
      Enter();
      SkipSp();
      while (Peek() != ')') {
        if (AtLineEnd()) Fail("unterminated STATUS data");
        std::string item = UpperStr(Atom());
        Sp();
        uint64_t v = Number64();
        // Called just for the 32-bit items, so HIGHESTMODSEQ and SIZE may be larger. The value of
        // an unknown item is read and dropped.
        auto u32 = [&] {
          if (v > 0xFFFFFFFFull) Fail("number too large");
          return static_cast<uint32_t>(v);
        };
        if (item == "MESSAGES") st.messages = u32();
        else if (item == "UIDNEXT") st.uid_next = u32();
        else if (item == "UIDVALIDITY") st.uid_validity = u32();
        else if (item == "UNSEEN") st.unseen = u32();
        else if (item == "RECENT") st.recent = u32();
        else if (item == "HIGHESTMODSEQ") st.highest_modseq = v;
        else if (item == "SIZE") st.size = v;
        SkipSp();
      }
      Leave();
      return st;
    }
    if (name == "NAMESPACE") {
      NamespaceData ns;
      Sp();
      ns.personal = NsList();
      SkipSp();
      ns.other = NsList();
      SkipSp();
      ns.shared = NsList();
      return ns;
    }
    if (name == "SEARCH" || name == "SORT") {
      SearchData sd;
      // No numbers at all is a valid answer and gives an empty list. A "(MODSEQ n)" group may
      // stand among the numbers.
      while (Accept(' ')) {
        if (AtLineEnd()) break;
        if (Peek() == '(') {
          Enter();
          SkipSp();
          if (EqFold(Atom(), "MODSEQ")) {
            Sp();
            sd.modseq = Number64();
          }
          Leave();
          continue;
        }
        uint32_t n = Number();
        // 0 is not a valid message number or UID and is left out.
        if (n) sd.nums.push_back(n);
      }
      return sd;
    }
    if (name == "ESEARCH") {
      ESearchData es;
      SkipSp();
      if (Peek() == '(') {
        Enter();
        SkipSp();
        while (Peek() != ')') {
          if (AtLineEnd()) Fail("unterminated ESEARCH correlator");
          std::string_view k = Atom();
          SkipSp();
          std::string v = AString();
          // The tag names the command that this result answers; other keys are read past.
          if (EqFold(k, "TAG")) es.tag = std::move(v);
          SkipSp();
        }
        Leave();
      }
      SkipSp();
      while (!AtLineEnd()) {
        std::string k = UpperStr(Atom());
        // UID is a bare marker without a value, so it is handled before the space that the other
        // items require.
        if (k == "UID") {
          es.uid = true;
          SkipSp();
          continue;
        }
        Sp();
        if (k == "ALL") es.all = Set();
        else if (k == "COUNT") es.count = Number();
        else if (k == "MIN") es.min = Number();
        else if (k == "MAX") es.max = Number();
        else if (k == "MODSEQ") es.modseq = Number64();
        else SkipValue();
        SkipSp();
      }
      return es;
    }
    if (name == "VANISHED") {
      VanishedData v;
      Sp();
      if (Peek() == '(') {
        Enter();
        // EARLIER marks messages that were removed before this session noticed, as opposed to
        // removals happening now.
        v.earlier = EqFold(Atom(), "EARLIER");
        Leave();
        Sp();
      }
      v.uids = Set();
      return v;
    }
    OtherData o;
    o.name = std::move(name);
    o.line = std::string(s_.substr(0, s_.find_first_of("\r\n")));
    // Unknown data may hold literals: skip to the end of the response.
    pos_ = s_.size();
    // Marks the literals as used too, or the count check in Parse would reject the response.
    next_lit_ = lits_.size();
    return o;
  }

  // The first character decides: '+' is a continuation request, '*' untagged data, and anything
  // else the tag of a finished command.
  Response Top() {
    if (Accept('+')) {
      Accept(' ');
      return Continuation{RestOfLine()};
    }
    if (Accept('*')) {
      Sp();
      SkipSp();
      Response r = Untagged();
      return r;
    }
    // tagged
    size_t st = pos_;
    while (pos_ < s_.size() && kChars.atom[static_cast<unsigned char>(s_[pos_])]) pos_++;
    if (pos_ == st) Fail("expected a tag");
    StatusResponse r;
    r.tag = std::string(s_.substr(st, pos_ - st));
    Sp();
    std::string kw = UpperStr(Atom());
    if (kw == "OK") r.status = RespStatus::Ok;
    else if (kw == "NO") r.status = RespStatus::No;
    else if (kw == "BAD") r.status = RespStatus::Bad;
    else Fail("expected OK, NO or BAD after the tag");
    RespText(r.code, r.text);
    return r;
  }

  // `total` includes the literals, which s_ does not hold. After Top has read the data, the text
  // must end with this line and no literal may be left over.
  Response Parse(size_t total) {
    if (total > lim_.max_response) Fail("response too large");
    Response r = Top();
    // Whatever follows (a server's trailing garbage after the data) up to
    // the line end is tolerated; the response must end there.
    if (pos_ < s_.size()) {
      while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') pos_++;
      ExpectLineEnd();
      if (pos_ != s_.size()) Fail("bytes after the end of the response");
    }
    // A literal left over stood in a part that was not read as a string, so the text and its
    // literals no longer match.
    if (next_lit_ != lits_.size()) Fail("literal outside a string");
    return r;
  }

 private:
  std::string_view s_;
  std::vector<std::string>& lits_;
  const Limits& lim_;
  size_t pos_ = 0;
  // Index of the next unused literal; it must move on for skipped values as well.
  size_t next_lit_ = 0;
  int depth_ = 0;
  size_t parts_ = 0;
};

}  // namespace

// Text and literals together, which equals the number of bytes on the wire.
size_t RawResponse::Size() const {
  size_t n = text.size();
  for (const auto& l : literals) n += l.size();
  return n;
}

Result<Response> ParseResponse(std::string_view wire, const Limits& limits) {
  // Split the literals off, as the client reads them.
  RawResponse raw;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t lf = wire.find('\n', pos);
    size_t end = lf == std::string_view::npos ? wire.size() : lf + 1;
    std::string_view line = wire.substr(pos, end - pos);
    raw.text.append(line);
    pos = end;
    auto lit = TrailingLiteral(line);
    if (!lit) continue;
    if (*lit > limits.max_literal) return Fail(NewProtocolErr("literal too large"));
    // Clipped to the bytes present; P::Literal notices the difference in size and fails.
    size_t n = static_cast<size_t>(std::min<uint64_t>(*lit, wire.size() - pos));
    // Copies the bytes, so the result does not depend on `wire` after the return.
    raw.literals.emplace_back(wire.substr(pos, n));
    pos += n;
  }
  return ParseResponse(raw, limits);
}

// Uses up `raw`: literals are moved into the result. Both a syntax error and a failed allocation
// come back as a protocol error, and what was built up to then is discarded.
Result<Response> ParseResponse(RawResponse& raw, const Limits& limits) {
  P p(raw, limits);
  try {
    return p.Parse(raw.Size());
  } catch (const ParseFail&) {
    return Fail(NewProtocolErr(p.err));
  } catch (const std::bad_alloc&) {
    return Fail(NewProtocolErr("out of memory"));
  }
}

}  // namespace orvesta::imapx
