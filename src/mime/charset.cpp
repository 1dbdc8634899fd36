#include "mime/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <memory>
#include <unordered_map>

#include "base/text.h"

namespace orvesta::mime {

namespace {

struct Charset {
  const char* name;  // canonical name reported to callers
  const char* icu;   // ICU converter name; null for the built-in paths
};

// WHATWG encoding labels, grouped by the encoding they select.
struct LabelGroup {
  Charset charset;
  std::initializer_list<const char*> labels;
};

const std::unordered_map<std::string, Charset>& LabelTable() {
  static const auto* table = [] {
    const LabelGroup groups[] = {
        {{"utf-8", nullptr},
         {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
          "x-unicode20utf8"}},
        {{"windows-1252", nullptr},
         {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
          "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
          "us-ascii", "windows-1252", "x-cp1252", "us", "csascii", "iso646-us"}},
        {{"ibm866", "ibm-866"}, {"866", "cp866", "csibm866", "ibm866"}},
        {{"iso-8859-2", "ISO-8859-2"},
         {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
          "iso_8859-2:1987", "l2", "latin2"}},
        {{"iso-8859-3", "ISO-8859-3"},
         {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
          "iso_8859-3:1988", "l3", "latin3"}},
        {{"iso-8859-4", "ISO-8859-4"},
         {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
          "iso_8859-4:1988", "l4", "latin4"}},
        {{"iso-8859-5", "ISO-8859-5"},
         {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
          "iso_8859-5", "iso_8859-5:1988"}},
        {{"iso-8859-6", "ISO-8859-6"},
         {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
          "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
          "iso_8859-6", "iso_8859-6:1987"}},
        {{"iso-8859-7", "ISO-8859-7"},
         {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7",
          "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987",
          "sun_eu_greek"}},
        {{"iso-8859-8", "ISO-8859-8"},
         {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
          "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
        {{"iso-8859-8-i", "ISO-8859-8"}, {"csiso88598i", "iso-8859-8-i", "logical"}},
        {{"iso-8859-10", "ISO-8859-10"},
         {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
        {{"iso-8859-13", "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
        {{"iso-8859-14", "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
        {{"iso-8859-15", "ISO-8859-15"},
         {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
        {{"iso-8859-16", "ISO-8859-16"}, {"iso-8859-16"}},
        {{"koi8-r", "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
        {{"koi8-u", "KOI8-U"}, {"koi8-ru", "koi8-u"}},
        {{"macintosh", "macintosh"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
        {{"windows-874", "windows-874"},
         {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
        {{"windows-1250", "windows-1250"}, {"cp1250", "windows-1250", "x-cp1250"}},
        {{"windows-1251", "windows-1251"}, {"cp1251", "windows-1251", "x-cp1251"}},
        {{"windows-1253", "windows-1253"}, {"cp1253", "windows-1253", "x-cp1253"}},
        {{"windows-1254", "windows-1254"},
         {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
          "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
        {{"windows-1255", "windows-1255"}, {"cp1255", "windows-1255", "x-cp1255"}},
        {{"windows-1256", "windows-1256"}, {"cp1256", "windows-1256", "x-cp1256"}},
        {{"windows-1257", "windows-1257"}, {"cp1257", "windows-1257", "x-cp1257"}},
        {{"windows-1258", "windows-1258"}, {"cp1258", "windows-1258", "x-cp1258"}},
        {{"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-cyrillic", "x-mac-ukrainian"}},
        {{"gbk", "GBK"},
         {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
          "iso-ir-58", "x-gbk"}},
        {{"gb18030", "gb18030"}, {"gb18030"}},
        {{"big5", "Big5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
        {{"euc-jp", "EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
        {{"iso-2022-jp", "ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"}},
        {{"shift_jis", "windows-31j"},
         {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
          "x-sjis"}},
        {{"euc-kr", "windows-949"},
         {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
          "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
        {{"utf-16be", "UTF-16BE"}, {"unicodefffe", "utf-16be"}},
        {{"utf-16le", "UTF-16LE"},
         {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16",
          "utf-16le"}},
    };
    auto* t = new std::unordered_map<std::string, Charset>();
    for (const auto& g : groups) {
      for (const char* label : g.labels) t->emplace(label, g.charset);
    }
    return t;
  }();
  return *table;
}

// windows-1252 as the WHATWG encoding defines it: 0x80-0x9F per the table,
// the five unassigned bytes as the C1 controls of the same value, the rest
// as Latin-1.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string Cp1252ToUTF8(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  size_t i = 0;
  while (i < data.size()) {
    size_t run = i;
    while (run < data.size() && static_cast<unsigned char>(data[run]) < 0x80) ++run;
    out.append(data.data() + i, run - i);
    i = run;
    if (i >= data.size()) break;
    auto b = static_cast<unsigned char>(data[i++]);
    char32_t c = b < 0xA0 ? kCp1252High[b - 0x80] : b;
    AppendRune(out, c);
  }
  return out;
}

// ICU's own substitution writes U+001A for some single-byte charsets;
// mail text reads better with U+FFFD everywhere.
void SubstituteFFFD(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar kRepl[] = {0xFFFD};
  ucnv_cbToUWriteUChars(args, kRepl, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenICU(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &err);
  if (U_FAILURE(err) || c == nullptr) {
    if (c != nullptr) ucnv_close(c);
    return nullptr;
  }
  return ConverterPtr(c);
}

std::string NormLabel(std::string_view label) {
  return AsciiLower(TrimSpace(label));
}

// Resolves a label: the table first, then ICU's alias table.
std::optional<Charset> Resolve(std::string_view label, std::string& icuName) {
  std::string norm = NormLabel(label);
  if (norm.empty()) return std::nullopt;
  const auto& table = LabelTable();
  if (auto it = table.find(norm); it != table.end()) {
    if (it->second.icu) icuName = it->second.icu;
    return it->second;
  }
  // Names ICU knows under no WHATWG label (utf-7, ibm-xxx, ...). Labels
  // with characters outside those of charset names are not tried.
  for (char c : norm) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':';
    if (!ok) return std::nullopt;
  }
  ConverterPtr cnv = OpenICU(norm.c_str());
  if (!cnv) return std::nullopt;
  icuName = norm;
  return Charset{nullptr, nullptr};
}

}  // namespace

std::optional<std::string> CanonicalCharset(std::string_view label) {
  std::string icu;
  auto cs = Resolve(label, icu);
  if (!cs) return std::nullopt;
  if (cs->name) return std::string(cs->name);
  ConverterPtr cnv = OpenICU(icu.c_str());
  UErrorCode err = U_ZERO_ERROR;
  const char* name = cnv ? ucnv_getName(cnv.get(), &err) : nullptr;
  if (name == nullptr || U_FAILURE(err)) return icu;
  return AsciiLower(name);
}

bool KnownCharset(std::string_view label) {
  std::string icu;
  return Resolve(label, icu).has_value();
}

std::string ValidUTF8OrReplace(std::string s) {
  if (ValidUTF8(s)) return s;
  return ToValidUTF8(s);
}

std::string UTF8OrWindows1252(std::string s) {
  if (ValidUTF8(s)) return s;
  return Cp1252ToUTF8(s);
}

Result<std::string> CharsetToUTF8(std::string_view label, std::string_view data) {
  std::string icu;
  auto cs = Resolve(label, icu);
  if (!cs) return Fail(Errf("unhandled charset {}", Quote(TrimSpace(label))));
  if (cs->icu == nullptr && cs->name != nullptr) {
    if (std::string_view(cs->name) == "utf-8") return ValidUTF8OrReplace(std::string(data));
    return Cp1252ToUTF8(data);
  }
  ConverterPtr cnv = OpenICU(icu.c_str());
  if (!cnv) return Fail(Errf("unhandled charset {}", Quote(TrimSpace(label))));
  UErrorCode err = U_ZERO_ERROR;
  ucnv_setToUCallBack(cnv.get(), SubstituteFFFD, nullptr, nullptr, nullptr, &err);
  if (data.empty()) return std::string();
  // ICU takes 32-bit lengths; the output may be three times the input.
  if (data.size() > (1u << 29)) return Fail(NewErr("charset conversion: input too large"));
  std::string out;
  out.resize(data.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    ucnv_resetToUnicode(cnv.get());
    int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(),
                                   static_cast<int32_t>(out.size()), data.data(),
                                   static_cast<int32_t>(data.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(n) + 16);
      continue;
    }
    if (U_FAILURE(err)) return Fail(Errf("charset {}: {}", cs->name ? cs->name : icu, u_errorName(err)));
    out.resize(static_cast<size_t>(n));
    return ValidUTF8OrReplace(std::move(out));
  }
  return Fail(Errf("charset {}: conversion overflow", cs->name ? cs->name : icu));
}

}  // namespace orvesta::mime
