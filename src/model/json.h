// JSON of the shared records and of MailError (nlohmann ordered_json).
//
// Writing: keys in field order, embedded records at the outer level, keys
// that are "left out when empty" only then left out, lists always written
// (an empty list as []), bytes as standard base64, times and ids as numbers.
// Always turn a JSON value into text with Dump or ToJSON: they replace
// invalid UTF-8 (mail text may hold it) instead of throwing.
//
//   std::string text = model::ToJSON(folder);
//   model::Json j = summary;              // to_json through ADL
//
// Reading is lenient and never throws: unknown keys are ignored, a missing
// key or null keeps the field's default, a value of the wrong type keeps the
// default too and is reported. FromJSON reports the first problem (a syntax
// error, a wrong top-level type or a wrong-typed field) as its error while
// still filling `out` with everything that decoded, so a caller that wants
// what it can get ignores the error, and one that wants a clean file checks
// it. `j.get<T>()` of a record decodes the same way and never throws either;
// for lists use FromJSON or Decode (nlohmann's own get<std::vector<T>>()
// throws on a non-array).
//
//   ComposeRequest req;
//   (void)model::FromJSON(stored, req);   // keep what decoded
//   auto accounts = model::FromJSON<std::vector<model::AccountConfig>>(text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/errors.h"
#include "model/records.h"
#include "model/refs.h"

namespace orvesta::model {

using Json = nlohmann::ordered_json;

// The text of a JSON value; invalid UTF-8 in strings becomes U+FFFD. An
// indent of -1 gives the compact form; files use 2.
std::string Dump(const Json& j, int indent = -1);

// Parses text without throwing; a syntax error gives an error beginning
// "json: ".
Result<Json> ParseJSON(std::string_view text);

// Collects the first problem met while decoding a value leniently.
class JsonDecoder {
 public:
  bool Ok() const { return problem_.empty(); }
  const std::string& Problem() const { return problem_; }
  // Records `key` as holding the wrong kind of value (the first call wins).
  void WrongType(std::string_view key, std::string_view want, const Json& got);
  void Bad(std::string_view key, std::string_view what);

 private:
  std::string problem_;
};

// Lenient decoding of the field types. A null keeps the value as it is.
void Decode(const Json& j, std::string& out, JsonDecoder& d, std::string_view key = {});
void Decode(const Json& j, bool& out, JsonDecoder& d, std::string_view key = {});
void Decode(const Json& j, int64_t& out, JsonDecoder& d, std::string_view key = {});
void Decode(const Json& j, uint32_t& out, JsonDecoder& d, std::string_view key = {});
void Decode(const Json& j, int32_t& out, JsonDecoder& d, std::string_view key = {});

// A list: null gives an empty list; anything but an array is a problem and
// leaves the list as it is.
template <class T>
void Decode(const Json& j, std::vector<T>& out, JsonDecoder& d, std::string_view key = {}) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) {
    d.WrongType(key, "array", j);
    return;
  }
  std::vector<T> items;
  items.reserve(j.size());
  for (const Json& e : j) {
    T item{};
    Decode(e, item, d, key);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// An optional record: null gives an absent one; anything but an object is a
// problem and leaves it as it is.
template <class T>
void Decode(const Json& j, std::optional<T>& out, JsonDecoder& d, std::string_view key = {}) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!j.is_object()) {
    d.WrongType(key, "object", j);
    return;
  }
  T value{};
  Decode(j, value, d, key);
  out = std::move(value);
}

// Helpers for other components' own records decoded the same way:
//   if (!DecodeObject(j, d)) return;   // false for null or a non-object
//   DecodeField(j, "flags", out.Flags, d);
bool DecodeObject(const Json& j, JsonDecoder& d, std::string_view key = {});
template <class T>
void DecodeField(const Json& obj, const char* key, T& out, JsonDecoder& d) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  Decode(*it, out, d, key);
}

#define ORVESTA_MODEL_JSON(T)                                                       \
  void to_json(Json& j, const T& v);                                                \
  void Decode(const Json& j, T& out, JsonDecoder& d, std::string_view key = {});    \
  inline void from_json(const Json& j, T& out) {                                    \
    JsonDecoder d;                                                                  \
    Decode(j, out, d);                                                              \
  }

ORVESTA_MODEL_JSON(MailError)
ORVESTA_MODEL_JSON(MessageRef)
ORVESTA_MODEL_JSON(PartRef)
ORVESTA_MODEL_JSON(ServerConfig)
ORVESTA_MODEL_JSON(FolderRoles)
ORVESTA_MODEL_JSON(AccountConfig)
ORVESTA_MODEL_JSON(AccountInput)
ORVESTA_MODEL_JSON(AccountStatus)
ORVESTA_MODEL_JSON(Account)
ORVESTA_MODEL_JSON(PresetInfo)
ORVESTA_MODEL_JSON(SiteConfig)
ORVESTA_MODEL_JSON(Folder)
ORVESTA_MODEL_JSON(Address)
ORVESTA_MODEL_JSON(MessageSummary)
ORVESTA_MODEL_JSON(Attachment)
ORVESTA_MODEL_JSON(MessageDetail)
ORVESTA_MODEL_JSON(PartInfo)
ORVESTA_MODEL_JSON(InlinePart)
ORVESTA_MODEL_JSON(FlagChange)
ORVESTA_MODEL_JSON(ListRequest)
ORVESTA_MODEL_JSON(ListPage)
ORVESTA_MODEL_JSON(SearchRequest)
ORVESTA_MODEL_JSON(SearchResult)
ORVESTA_MODEL_JSON(ComposeAttachment)
ORVESTA_MODEL_JSON(ComposeRequest)
ORVESTA_MODEL_JSON(SendHandle)
ORVESTA_MODEL_JSON(FoldersChanged)
ORVESTA_MODEL_JSON(FolderCounts)
ORVESTA_MODEL_JSON(MessagesUpserted)
ORVESTA_MODEL_JSON(MessagesRemoved)
ORVESTA_MODEL_JSON(FlagsChanged)
ORVESTA_MODEL_JSON(NewMail)
ORVESTA_MODEL_JSON(SyncProgress)
ORVESTA_MODEL_JSON(OpsProgress)
ORVESTA_MODEL_JSON(ActionFailed)
ORVESTA_MODEL_JSON(SendProgress)
ORVESTA_MODEL_JSON(ComposeState)
ORVESTA_MODEL_JSON(SenderLogo)
ORVESTA_MODEL_JSON(TestStep)
ORVESTA_MODEL_JSON(TestResult)
ORVESTA_MODEL_JSON(DeleteAuth)
ORVESTA_MODEL_JSON(DeviceAuthInfo)
ORVESTA_MODEL_JSON(PlatformInfo)

#undef ORVESTA_MODEL_JSON

// The compact (or indented) JSON text of a record or a list of records.
template <class T>
std::string ToJSON(const T& value, int indent = -1) {
  Json j = value;
  return Dump(j, indent);
}

// Decodes `text` into `out` leniently (see the top of this file). Returns
// the first problem; `out` keeps everything that decoded either way.
template <class T>
Status FromJSON(std::string_view text, T& out) {
  auto parsed = TRY(ParseJSON(text));
  JsonDecoder d;
  Decode(parsed, out, d);
  if (!d.Ok()) return Fail(NewErr("json: " + d.Problem()));
  return {};
}

// Decodes `text` into a new T; fails on any problem.
template <class T>
Result<T> FromJSON(std::string_view text) {
  T out{};
  TRY(FromJSON(text, out));
  return out;
}

}  // namespace orvesta::model
