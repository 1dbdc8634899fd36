// The bound methods as C++: the implementation of every row of
// methods.def (AccountService_List, MailService_Open, ...), the method ids
// and the table that the dispatch serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "model/json.h"
#include "model/records.h"

namespace orvesta::services {

using Refs = std::vector<model::MessageRef>;
using Strings = std::vector<std::string>;
using FolderIDs = std::vector<int64_t>;

template <class R>
struct RetOf {
  using type = Result<R>;
};
template <>
struct RetOf<void> {
  using type = Status;
};
template <class R>
using Ret = typename RetOf<R>::type;

enum class Wired { Engine, Site, ShellApp, Nothing };
enum class Stamp { Arg0, Arg1, None };

inline constexpr char kMethodPrefix[] = "orvesta/internal/services.";

// The id of a bound method: the hash of the prefix, the service, "." and
// the method.
constexpr uint32_t MethodID(std::string_view service, std::string_view method) {
  return Fnv1a32(method, Fnv1a32(".", Fnv1a32(service, Fnv1a32(kMethodPrefix))));
}
static_assert(MethodID("MailService", "Open") == 2608202966u);

struct MethodInfo {
  uint32_t id;
  std::string_view service;
  std::string_view method;
  Wired wired;
  Stamp stamp;
  size_t args;
};
// Every bound method, in table order.
const std::vector<MethodInfo>& Methods();
// The account id that the method's Stamp takes from these call arguments,
// which its errors get when they carry none; empty for none, for an
// unknown id and for arguments that do not decode.
std::string CallStamp(uint32_t id, const model::Json& args);

#define ARG(type, name) const type&
#define ORVESTA_METHOD(service, method, wired, stamp, result, ...) \
  Ret<result> service##_##method(const Context& ctx __VA_OPT__(, ) __VA_ARGS__);
#include "services/methods.def"
#undef ARG

}  // namespace orvesta::services
