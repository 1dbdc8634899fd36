#include "mime/build.h"

#include <time.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/addr_spec.h"
#include "base/ascii.h"
#include "base/text.h"
#include "mime/msgid.h"
#include "mime/rfc2047.h"
#include "mime/rfc2231.h"
#include "mime/text_html.h"
#include "model/errors.h"

namespace orvesta::mime {
namespace {

constexpr size_t kFoldAt = 76;      // preferred line length
constexpr size_t kHardLimit = 998;  // longest line RFC 5322 allows
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// ---- header text ----

// The longest run without a blank that a header value may hold and still
// fold at blanks only: what is left of a line of 998 characters after a
// field name. Quoted strings, encoded words and message ids are written
// so that they never need the hard break below, which would change them
// (a space inserted between a backslash and its quote ends a quoted
// display name early and lets the rest of it read as more addresses).
constexpr size_t kLongestRun = kHardLimit - 78;

bool NeedsHardBreak(std::string_view text) {
  size_t run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    if (run > kLongestRun) return true;
  }
  return false;
}

// One field, folded: CR LF goes before the last blank that keeps the line
// within 76 characters, else within 998; a longer run without blanks is
// broken after 998 characters with CR LF and a space.
void WriteField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  size_t used = name.size() + 2;  // characters already on the current line
  while (!value.empty()) {
    const size_t room = kFoldAt > used ? kFoldAt - used : 0;
    if (value.size() <= room) {
      out += value;
      break;
    }
    // The blank at index 0 of a continuation line is the fold itself.
    auto last_blank = [&](size_t limit) -> size_t {
      for (size_t i = std::min(limit, value.size() - 1); i >= 1; --i) {
        if (value[i] == ' ' || value[i] == '\t') return i;
      }
      return 0;
    };
    size_t at = last_blank(room);
    if (at == 0) at = last_blank(kHardLimit > used ? kHardLimit - used : 0);
    if (at != 0) {
      out += value.substr(0, at);
      out += "\r\n";
      value.remove_prefix(at);
      used = 0;
      continue;
    }
    const size_t cut = kHardLimit > used ? kHardLimit - used : 1;
    if (value.size() <= cut) {
      out += value;
      break;
    }
    out += value.substr(0, cut);
    out += "\r\n ";
    value.remove_prefix(cut);
    used = 1;
  }
  out += "\r\n";
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Room for the first encoded word of a value that starts after `lead`
// characters of its line, so that the line stays within 76.
size_t FirstWordRoom(size_t lead) { return kFoldAt > lead ? kFoldAt - lead : 0; }

// One mailbox of an address list. A display name is a quoted string (its
// quotes and backslashes escaped, so it can never end early and add an
// address) or encoded words, the first of them at most `first` long.
std::string FormatAddress(const model::Address& a, size_t first) {
  std::string addr;
  const size_t at = a.Addr.rfind('@');
  std::string_view local = at == std::string::npos ? std::string_view(a.Addr) : std::string_view(a.Addr).substr(0, at);
  addr = "<";
  addr += orvesta::IsDotAtom(local) ? std::string(local) : QuoteString(local);
  if (at != std::string::npos) addr += a.Addr.substr(at);
  addr += ">";
  if (a.Name.empty()) return addr;
  bool printable = true;
  for (char c : a.Name) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b >= 0x21 && b <= 0x7e) && b != ' ' && b != '\t') printable = false;
  }
  if (printable) {
    std::string quoted = QuoteString(a.Name);
    if (!NeedsHardBreak(quoted)) return quoted + " " + addr;
  }
  const char enc = a.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos ? 'b' : 'q';
  return EncodeWords(a.Name, enc, first) + " " + addr;
}

// The list for the field `field`: the first entry starts on the field's
// line, every later one after a blank that can fold.
std::string FormatAddressList(std::string_view field, const std::vector<model::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ", ";
    out += FormatAddress(a, out.empty() ? FirstWordRoom(field.size() + 2) : 75);
  }
  return out;
}

// "value; a=1; b=2" with the parameters in name order; non-ASCII values as
// encoded words, values that are not tokens quoted.
std::string FormatParams(std::string_view value, std::vector<std::pair<std::string, std::string>> params) {
  std::sort(params.begin(), params.end());
  std::string out(value);
  for (auto& [name, v] : params) {
    // The parameter starts a line when it folds: " name=\"" comes first.
    std::string text = NeedsEncoding(v) || NeedsHardBreak(QuoteString(v))
                           ? EncodeWords(v, 'q', FirstWordRoom(name.size() + 3))
                           : v;
    out += "; " + name + "=";
    out += IsToken(text) ? text : QuoteString(text);
  }
  return out;
}

// ---- bodies ----

// Quoted-printable: lines of at most 76 characters with soft breaks; CR LF
// and LF are line breaks (written CR LF); a blank before a line break is
// encoded; a lone CR is encoded.
void WriteQuotedPrintable(std::string& out, std::string_view s) {
  constexpr size_t kMax = 76;
  std::string line;
  auto flush = [&](bool hard) {
    if (hard && !line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      const auto b = static_cast<unsigned char>(line.back());
      line.pop_back();
      if (line.size() + 3 > kMax - 1) {
        out += line;
        out += "=\r\n";
        line.clear();
      }
      line += '=';
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
    out += line;
    line.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n' || (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      if (b == '\r') ++i;
      flush(true);
      out += "\r\n";
      continue;
    }
    const bool literal = (b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t';
    const size_t need = literal ? 1 : 3;
    if (line.size() + need > kMax - 1) {
      out += line;
      out += "=\r\n";
      line.clear();
    }
    if (literal) {
      line += static_cast<char>(b);
    } else {
      line += '=';
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
  }
  flush(true);
}

// Streaming base64 in lines of 76 characters separated by CR LF. Output
// is staged in a small buffer and appended in blocks.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  ~Base64Writer() { Flush(); }
  void Write(std::string_view data) {
    size_t i = 0;
    while (carry_len_ > 0 && carry_len_ < 3 && i < data.size()) carry_[carry_len_++] = static_cast<unsigned char>(data[i++]);
    if (carry_len_ == 3) {
      Group(carry_[0], carry_[1], carry_[2]);
      carry_len_ = 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (; i + 3 <= data.size(); i += 3) Group(p[i], p[i + 1], p[i + 2]);
    while (i < data.size()) carry_[carry_len_++] = p[i++];
  }
  void Finish() {
    if (carry_len_ > 0) {
      const unsigned a = carry_[0], b = carry_len_ > 1 ? carry_[1] : 0;
      Room();
      char* q = buf_ + len_;
      q[0] = kB64[a >> 2];
      q[1] = kB64[((a & 3) << 4) | (b >> 4)];
      q[2] = carry_len_ > 1 ? kB64[(b & 15) << 2] : '=';
      q[3] = '=';
      len_ += 4;
      col_ += 4;
      carry_len_ = 0;
    }
    Flush();
  }

 private:
  void Room() {
    if (len_ + 6 > sizeof buf_) Flush();
    if (col_ == 76) {
      buf_[len_++] = '\r';
      buf_[len_++] = '\n';
      col_ = 0;
    }
  }
  void Group(unsigned a, unsigned b, unsigned c) {
    Room();
    char* q = buf_ + len_;
    q[0] = kB64[a >> 2];
    q[1] = kB64[((a & 3) << 4) | (b >> 4)];
    q[2] = kB64[((b & 15) << 2) | (c >> 6)];
    q[3] = kB64[c & 63];
    len_ += 4;
    col_ += 4;
  }
  void Flush() {
    out_.append(buf_, len_);
    len_ = 0;
  }
  std::string& out_;
  char buf_[8192];
  size_t len_ = 0;
  unsigned char carry_[3] = {0, 0, 0};
  size_t carry_len_ = 0;
  size_t col_ = 0;
};

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
    v /= 36;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

Result<std::string> Boundary(const BuildSource& src) {
  auto r = TRY(src.Random(30));
  if (r.size() != 30) return Fail(NewErr("short read from the random source"));
  return HexEncode(r);
}

Error Internal(std::string_view prefix, const Error& cause) {
  return model::Wrap(cause, model::CodeInternal, std::string(prefix) + cause.Message());
}

void PartHeader(std::string& out, std::string_view encoding, std::string_view disposition,
                std::string_view content_type) {
  WriteField(out, "Content-Transfer-Encoding", encoding);
  WriteField(out, "Content-Disposition", disposition);
  WriteField(out, "Content-Type", content_type);
  out += "\r\n";
}

Result<std::string> ReadAll(AttachmentReader& r, size_t limit) {
  std::string data;
  char buf[64 * 1024];
  while (data.size() < limit) {
    auto n = TRY(r.Read(buf, std::min(sizeof buf, limit - data.size())));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

DateTime SystemNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  const time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  return DateTime{true, static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
                  static_cast<int32_t>(tm.tm_gmtoff)};
}

class BytesReader final : public AttachmentReader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, data_->size() - pos_);
    std::copy_n(data_->data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  Status Close() override { return {}; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

}  // namespace

AttachmentOpener OpenBytes(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  return [shared]() -> Result<std::unique_ptr<AttachmentReader>> { return std::make_unique<BytesReader>(shared); };
}

const BuildSource& SystemBuildSource() {
  static const BuildSource src{[](size_t n) -> Result<std::string> { return RandomBytes(n); }, SystemNow};
  return src;
}

std::vector<model::Address> toMailAddrs(const std::vector<model::Address>& list) {
  std::vector<model::Address> out;
  for (const auto& a : list) {
    std::string_view addr = TrimSpace(a.Addr);
    if (addr.empty()) continue;
    out.push_back(model::Address{std::string(TrimSpace(a.Name)), std::string(addr)});
  }
  return out;
}

std::string textCharset(std::string_view content, std::string_view declared) {
  const bool high = std::any_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (high && ValidUTF8(content)) return "utf-8";
  std::string d = AsciiLower(declared);
  if (d == "utf-8" || d == "us-ascii") return d;
  return "";
}

std::string crlf(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF writes it
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string FormatRFC5322Date(const DateTime& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  const int64_t wd = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  const int32_t off = t.offset_seconds;
  const int32_t abs_off = off < 0 ? -off : off;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kWeekdayAbbrevs[wd], d, kMonthAbbrevs[m - 1], y,
                     secs / 3600, secs / 60 % 60, secs % 60, off < 0 ? '-' : '+', abs_off / 3600,
                     abs_off / 60 % 60);
}

Result<BuiltMessage> Build(const BuildInput& in) { return Build(in, SystemBuildSource()); }

Result<BuiltMessage> Build(const BuildInput& in, const BuildSource& src) {
  // 1. Checks.
  if (TrimSpace(in.From.Addr).empty()) return Fail(model::Invalid("from", "sender address is required"));
  const std::pair<const char*, const std::vector<model::Address>*> lists[] = {
      {"to", &in.To}, {"cc", &in.Cc}, {"bcc", &in.Bcc}};
  if (HasLineBreak(in.From.Name) || HasLineBreak(in.From.Addr)) {
    return Fail(model::Invalid("from", "address contains a line break"));
  }
  for (const auto& [field, list] : lists) {
    for (const auto& a : *list) {
      if (HasLineBreak(a.Name) || HasLineBreak(a.Addr)) return Fail(model::Invalid(field, "address contains a line break"));
    }
  }
  if (HasLineBreak(in.Subject)) return Fail(model::Invalid("subject", "subject contains a line break"));
  bool id_break = HasLineBreak(in.InReplyTo) || HasLineBreak(in.MessageID);
  for (const auto& r : in.References) id_break = id_break || HasLineBreak(r);
  if (id_break) return Fail(model::Invalid("references", "message id contains a line break"));
  if (HasLineBreak(in.UserAgent)) return Fail(model::Invalid("userAgent", "user agent contains a line break"));
  for (const auto& a : in.Attachments) {
    if (HasLineBreak(a.Filename) || HasLineBreak(a.ContentType)) {
      return Fail(model::Invalid("attachments", "attachment name contains a line break"));
    }
  }

  // 2. Header fields, in the order they are set; written in reverse.
  std::vector<std::pair<const char*, std::string>> fields;
  const DateTime date = in.Date.IsZero() ? src.Now() : in.Date;
  fields.emplace_back("Date", FormatRFC5322Date(date));
  fields.emplace_back("From", FormatAddressList("From", toMailAddrs({in.From})));
  if (auto to = toMailAddrs(in.To); !to.empty()) fields.emplace_back("To", FormatAddressList("To", to));
  if (auto cc = toMailAddrs(in.Cc); !cc.empty()) fields.emplace_back("Cc", FormatAddressList("Cc", cc));
  if (in.IncludeBcc) {
    if (auto bcc = toMailAddrs(in.Bcc); !bcc.empty()) fields.emplace_back("Bcc", FormatAddressList("Bcc", bcc));
  }
  fields.emplace_back("Subject", NeedsEncoding(in.Subject) || NeedsHardBreak(in.Subject)
                                     ? EncodeWords(in.Subject, 'q', FirstWordRoom(sizeof "Subject: " - 1))
                                     : in.Subject);

  std::string message_id(TrimAngles(in.MessageID));
  if (message_id.empty()) {
    auto rnd = src.Random(8);
    if (!rnd) return Fail(Internal("generate Message-ID: ", rnd.error()));
    if (rnd->size() != 8) return Fail(Internal("generate Message-ID: ", NewErr("short read from the random source")));
    uint64_t r = 0;
    for (char c : *rnd) r = (r << 8) | static_cast<unsigned char>(c);
    const DateTime now = src.Now();
    const uint64_t nanos = static_cast<uint64_t>(now.unix_seconds) * 1000000000u + static_cast<uint64_t>(now.nanos);
    const std::string& from = in.From.Addr;
    const size_t at = from.rfind('@');
    std::string host = at == std::string::npos ? "" : std::string(TrimSpace(std::string_view(from).substr(at + 1)));
    if (host.empty()) host = "localhost";
    auto parsed = ParseMsgID("<" + Base36(nanos) + "." + Base36(r) + "@" + host + ">");
    if (!parsed) return Fail(Internal("read Message-ID: ", parsed.error()));
    message_id = *parsed;
  }
  fields.emplace_back("Message-Id", "<" + message_id + ">");
  // Trimmed like the other ids, so " <p@x> " is written "<p@x>".
  if (std::string_view irt = TrimAngles(in.InReplyTo); !irt.empty()) {
    fields.emplace_back("In-Reply-To", "<" + std::string(irt) + ">");
  }
  {
    std::set<std::string> seen;
    std::string refs;
    for (const auto& raw : in.References) {
      std::string id(TrimAngles(raw));
      if (id.empty() || !seen.insert(id).second) continue;
      if (!refs.empty()) refs += ' ';
      refs += "<" + id + ">";
    }
    if (!refs.empty()) fields.emplace_back("References", std::move(refs));
  }
  fields.emplace_back("User-Agent", in.UserAgent.empty() ? std::string("Orvesta") : in.UserAgent);

  // 3. Mime-Version and the multipart/mixed Content-Type.
  auto mixed = Boundary(src);
  if (!mixed) return Fail(Internal("create message: ", mixed.error()));
  fields.emplace_back("Mime-Version", "1.0");
  fields.emplace_back("Content-Type", "multipart/mixed; boundary=" + *mixed);

  std::string out;
  out.reserve(in.Text.size() * 3 + in.HTML.size() * 2 + 4096);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) WriteField(out, it->first, it->second);
  out += "\r\n";

  // 4. The alternative part with the text and HTML parts.
  auto alt = Boundary(src);
  if (!alt) return Fail(Internal("create alternative: ", alt.error()));
  out += "--" + *mixed + "\r\n";
  WriteField(out, "Content-Type", "multipart/alternative; boundary=" + *alt);
  out += "\r\n";
  out += "--" + *alt + "\r\n";
  PartHeader(out, "quoted-printable", "inline", "text/plain; charset=utf-8");
  WriteQuotedPrintable(out, crlf(in.Text));
  out += "\r\n--" + *alt + "\r\n";
  PartHeader(out, "quoted-printable", "inline", "text/html; charset=utf-8");
  WriteQuotedPrintable(out, crlf(in.HTML.empty() ? TextToHTML(in.Text) : in.HTML));
  out += "\r\n--" + *alt + "--\r\n";

  // 5. Attachments.
  int64_t written = 0;
  int n = 0;
  for (const auto& a : in.Attachments) {
    ++n;
    if (!a.Open) return Fail(model::Invalid("attachments", fmt::format("attachment {} has no reader", n)));
    std::string name(TrimSpace(a.Filename));
    if (name.empty()) name = fmt::format("attachment-{}", n);

    std::string media = "application/octet-stream";
    std::string declared;
    if (auto mt = ParseMediaType(TrimSpace(a.ContentType)); mt && mt->value.find('/') != std::string::npos) {
      media = mt->value;
      if (auto cs = mt->params.find("charset"); cs != mt->params.end()) declared = std::string(TrimSpace(cs->second));
    }

    auto opened = a.Open();
    if (!opened) {
      return Fail(model::Wrap(opened.error(), model::CodeNotFound,
                              "open attachment " + name + ": " + opened.error().Message()));
    }
    if (*opened == nullptr) return Fail(model::NewError(model::CodeNotFound, "open attachment " + name + ": no stream"));
    AttachmentReader& reader = **opened;
    auto read_failed = [&](const Error& e) {
      (void)reader.Close();
      return Fail(model::Wrap(e, model::CodeInternal, "read attachment " + name + ": " + e.Message()));
    };
    // At most one byte beyond the allowance is ever read.
    const size_t limit = static_cast<size_t>(kMaxAttachmentBytes + 1 - written);

    std::vector<std::pair<std::string, std::string>> params{{"name", name}};
    std::string content;
    const bool text = media.starts_with("text/");
    if (text) {
      auto all = ReadAll(reader, limit);
      if (!all) return read_failed(all.error());
      content = std::move(*all);
      if (std::string cs = textCharset(content, declared); !cs.empty()) params.emplace_back("charset", cs);
    }

    out += "\r\n--" + *mixed + "\r\n";
    PartHeader(out, "base64", FormatParams("attachment", {{"filename", name}}), FormatParams(media, params));
    Base64Writer b64(out);
    size_t copied = 0;
    if (text) {
      b64.Write(content);
      copied = content.size();
    } else {
      char buf[57 * 1024];
      while (copied < limit) {
        auto got = reader.Read(buf, std::min(sizeof buf, limit - copied));
        if (!got) return read_failed(got.error());
        if (*got == 0) break;
        b64.Write(std::string_view(buf, *got));
        copied += *got;
      }
    }
    b64.Finish();
    (void)reader.Close();
    written += static_cast<int64_t>(copied);
    if (written > kMaxAttachmentBytes) {
      return Fail(model::Errorf(model::CodeTooLarge, "attachments exceed {} MiB", kMaxAttachmentBytes >> 20));
    }
  }

  // 6. The closing delimiter.
  out += "\r\n--" + *mixed + "--\r\n";
  return BuiltMessage{std::move(out), std::move(message_id)};
}

}  // namespace orvesta::mime
