/*
 * Converts the model's records to JSON and back, driven by the field descriptions in
 * model/fields.h. Writing goes from to_json through WriteFields and PutField to Value, which calls
 * to_json again for nested records. Reading goes from Decode through ReadFields and GetField. A
 * JsonDecoder passed along the whole read keeps the first problem while decoding goes on, so after
 * a failure the target may be partly filled.
 */
#include "model/json.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "model/fields.h"

namespace orvesta::model {

std::string Dump(const Json& j, int indent) {
  // Non-ASCII text is written as UTF-8, and invalid UTF-8 becomes the replacement character; the
  // library's default handler would throw.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJSON(std::string_view text) {
  // With exceptions turned off, bad input gives a discarded value, which the next line turns into
  // an error.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(NewErr("json: syntax error"));
  return j;
}

namespace {

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
    // The library has three number types (signed, unsigned, floating point), all reported under
    // one name.
    default:
      return "number";
  }
}

// ---- reading ----

bool Object(const Json& j, JsonDecoder& d, std::string_view key) { return DecodeObject(j, d, key); }

template <class T>
void Get(const Json& j, const char* key, T& out, JsonDecoder& d) {
  DecodeField(j, key, out, d);
}

// A missing key or null leaves out as it was, and so does bad input: the target is assigned only
// after the whole text has been decoded.
void GetBytes(const Json& j, const char* key, Bytes& out, JsonDecoder& d) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) {
    d.WrongType(key, "base64 string", *it);
    return;
  }
  auto decoded = Base64Decode(it->get_ref<const std::string&>());
  if (!decoded) {
    d.Bad(key, "invalid base64");
    return;
  }
  out = std::move(*decoded);
}

// An integral JSON number within [lo, hi], or nothing.
template <class I>
std::optional<I> Integral(const Json& j) {
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // Must come before the signed test, which is true for unsigned values as well. Reading one above
  // the int64 range as signed would turn it negative.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<I>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(lo)) return std::nullopt;
    // The v > 0 test matters: cast to uint64_t, -5 becomes a huge number and would be refused as
    // above hi.
    if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<I>(v);
  }
  if (j.is_number_float()) {
    double v = j.get<double>();
    // Accepts 3.0 and refuses 3.5. Infinity equals its own truncation, so it needs the separate
    // finite test.
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
    // The bounds as doubles: hi + 1 is a power of two, exactly representable.
    if (v < static_cast<double>(lo) || v >= static_cast<double>(hi) + 1.0) return std::nullopt;
    return static_cast<I>(v);
  }
  return std::nullopt;
}

}  // namespace

void JsonDecoder::WrongType(std::string_view key, std::string_view want, const Json& got) {
  // The first problem wins; later ones are dropped. A string under "port" where a number is wanted
  // gives: "port": want integer, got string. With an empty key the text starts with value instead.
  if (!problem_.empty()) return;
  std::string k = key.empty() ? std::string("value") : fmt::format("\"{}\"", key);
  problem_ = fmt::format("{}: want {}, got {}", k, want, KindName(got));
}

void JsonDecoder::Bad(std::string_view key, std::string_view what) {
  if (!problem_.empty()) return;
  std::string k = key.empty() ? std::string("value") : fmt::format("\"{}\"", key);
  problem_ = fmt::format("{}: {}", k, what);
}

bool DecodeObject(const Json& j, JsonDecoder& d, std::string_view key) {
  if (j.is_object()) return true;
  // Null counts as not given: no problem is recorded, and false tells the caller to leave its
  // target alone.
  if (!j.is_null()) d.WrongType(key, "object", j);
  return false;
}

void Decode(const Json& j, std::string& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_string()) return d.WrongType(key, "string", j);
  out = j.get_ref<const std::string&>();
}

void Decode(const Json& j, bool& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return d.WrongType(key, "boolean", j);
  out = j.get<bool>();
}

void Decode(const Json& j, int64_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<int64_t>(j);
  // Reached for numbers that are fractional or out of range; out keeps its earlier value.
  if (!v) return d.Bad(key, "not a 64-bit integer");
  out = *v;
}

void Decode(const Json& j, uint32_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<uint32_t>(j);
  if (!v) return d.Bad(key, "not an unsigned 32-bit integer");
  out = *v;
}

void Decode(const Json& j, int32_t& out, JsonDecoder& d, std::string_view key) {
  if (j.is_null()) return;
  if (!j.is_number()) return d.WrongType(key, "integer", j);
  auto v = Integral<int32_t>(j);
  if (!v) return d.Bad(key, "not a 32-bit integer");
  out = *v;
}

// ---- The records, through their field descriptions (model/fields.h) ----

namespace {

// Decides by type whether WhenEmpty drops a value. The requires tests ask what the type offers, so
// strings and lists share the empty() branch.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a record is never left out
  }
}

template <class T>
Json Value(const T& v) {
  return Json(v);
}
// A list is always an array, so an empty one is written as [], never left
// out or null.
template <class T>
Json Value(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& e : v) a.push_back(Json(e));
  return a;
}
// Needs a value to be present. PutField returns early for an absent optional only under WhenEmpty,
// so an optional member that can be absent needs that rule in its description.
template <class T>
Json Value(const std::optional<T>& v) {
  return Json(*v);
}

template <class Fld, class T>
void PutField(Json& j, const Fld& f, const T& v) {
  const auto& value = v.*(f.member);
  if (f.omit == Omit::WhenEmpty && IsEmpty(value)) return;
  // Chosen at compile time because Base64Encode has to compile for Bytes members only; the omit
  // rule inside is tested at run time.
  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Bytes>) {
    if (f.omit == Omit::Base64) {
      j[f.key] = Base64Encode(value);
      return;
    }
  }
  j[f.key] = Value(value);
}

template <class Fld, class T>
void GetField(const Json& j, const Fld& f, T& out, JsonDecoder& d) {
  auto& value = out.*(f.member);
  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Bytes>) {
    if (f.omit == Omit::Base64) return GetBytes(j, f.key, value, d);
  }
  Get(j, f.key, value, d);
}

template <class T>
void WriteFields(Json& j, const T& v) {
  using Base = typename Record<T>::Base;
  // The base goes first and into the same object: AccountInput writes id to createdAt, then its
  // passwords.
  if constexpr (!std::is_void_v<Base>) WriteFields<Base>(j, static_cast<const Base&>(v));
  std::apply([&](const auto&... f) { (PutField(j, f, v), ...); }, Record<T>::fields);
}

template <class T>
void ReadFields(const Json& j, T& out, JsonDecoder& d) {
  using Base = typename Record<T>::Base;
  if constexpr (!std::is_void_v<Base>) ReadFields<Base>(j, static_cast<Base&>(out), d);
  // The comma fold runs in tuple order, so the problem kept is the first one in description order,
  // base fields before the record's own.
  std::apply([&](const auto&... f) { (GetField(j, f, out, d), ...); }, Record<T>::fields);
}

}  // namespace

// Defines both directions for one record. Starting from an empty object matters when every field
// is left out: the result is {} and not null.
#define ORVESTA_MODEL_CODEC(T)                                                  \
  void to_json(Json& j, const T& v) {                                           \
    j = Json::object();                                                         \
    WriteFields(j, v);                                                          \
  }                                                                             \
  void Decode(const Json& j, T& out, JsonDecoder& d, std::string_view key) {    \
    if (!Object(j, d, key)) return;                                             \
    ReadFields(j, out, d);                                                      \
  }

// One line for each record; the macro uses Record<T>, so a type without a description does not
// compile here.
ORVESTA_MODEL_CODEC(MailError)
ORVESTA_MODEL_CODEC(MessageRef)
ORVESTA_MODEL_CODEC(PartRef)
ORVESTA_MODEL_CODEC(ServerConfig)
ORVESTA_MODEL_CODEC(FolderRoles)
ORVESTA_MODEL_CODEC(AccountConfig)
ORVESTA_MODEL_CODEC(AccountInput)
ORVESTA_MODEL_CODEC(AccountStatus)
ORVESTA_MODEL_CODEC(Account)
ORVESTA_MODEL_CODEC(PresetInfo)
ORVESTA_MODEL_CODEC(SiteConfig)
ORVESTA_MODEL_CODEC(Folder)
ORVESTA_MODEL_CODEC(Address)
ORVESTA_MODEL_CODEC(MessageSummary)
ORVESTA_MODEL_CODEC(Attachment)
ORVESTA_MODEL_CODEC(MessageDetail)
ORVESTA_MODEL_CODEC(PartInfo)
ORVESTA_MODEL_CODEC(InlinePart)
ORVESTA_MODEL_CODEC(FlagChange)
ORVESTA_MODEL_CODEC(ListRequest)
ORVESTA_MODEL_CODEC(ListPage)
ORVESTA_MODEL_CODEC(SearchRequest)
ORVESTA_MODEL_CODEC(SearchResult)
ORVESTA_MODEL_CODEC(ComposeAttachment)
ORVESTA_MODEL_CODEC(ComposeRequest)
ORVESTA_MODEL_CODEC(SendHandle)
ORVESTA_MODEL_CODEC(FoldersChanged)
ORVESTA_MODEL_CODEC(FolderCounts)
ORVESTA_MODEL_CODEC(MessagesUpserted)
ORVESTA_MODEL_CODEC(MessagesRemoved)
ORVESTA_MODEL_CODEC(FlagsChanged)
ORVESTA_MODEL_CODEC(NewMail)
ORVESTA_MODEL_CODEC(SyncProgress)
ORVESTA_MODEL_CODEC(OpsProgress)
ORVESTA_MODEL_CODEC(ActionFailed)
ORVESTA_MODEL_CODEC(SendProgress)
ORVESTA_MODEL_CODEC(ComposeState)
ORVESTA_MODEL_CODEC(SenderLogo)
ORVESTA_MODEL_CODEC(TestStep)
ORVESTA_MODEL_CODEC(TestResult)
ORVESTA_MODEL_CODEC(DeleteAuth)
ORVESTA_MODEL_CODEC(DeviceAuthInfo)
ORVESTA_MODEL_CODEC(PlatformInfo)

#undef ORVESTA_MODEL_CODEC

}  // namespace orvesta::model
