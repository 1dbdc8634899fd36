// The headless host's dispatch: the engine's calls that the method table
// (services/methods.def) names, generated from it, and the few the host
// adds, each decoding its JSON arguments and encoding its result.
#include "host/dispatch.h"

#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/account_deps.h"
#include "model/errors.h"
#include "services/methods.h"

namespace orvesta::host {
namespace {

using engine::Engine;
using model::Json;
using Handler = std::function<Result<Json>(Engine&, const Context&, const Json&)>;

// The JSON of each kind of result.
template <class T>
Json toJSON(const T& v) {
  return Json(v);
}
Json toJSON(const mime::DecodedPart& p) {
  Json params = Json::object();
  for (const auto& [k, v] : p.Params) params[k] = v;
  return Json{{"contentType", p.ContentType}, {"params", std::move(params)}, {"filename", p.Filename},
              {"contentId", p.ContentID},     {"disposition", p.Disposition},  {"data", Base64Encode(p.Data)},
              {"warnings", p.Warnings}};
}

template <class T>
Result<Json> wrap(Result<T> r) {
  if (!r) return Fail(r.error());
  return toJSON(*r);
}
Result<Json> wrap(Status s) {
  if (!s) return Fail(s.error());
  return Json(nullptr);
}
template <class T>
Result<Json> wrap(T v) {
  return toJSON(v);
}

// Decodes the arguments as the types A..., checking their count, and calls
// `f` with them. A value of the wrong type is refused; null gives the
// type's empty value.
template <class... A, class F>
Result<Json> call(std::string_view method, const Json& args, F&& f) {
  constexpr size_t n = sizeof...(A);
  const size_t given = args.is_null() ? 0 : args.size();
  if (given != n) {
    return Fail(model::Invalid("args", fmt::format("{} takes {} argument{}, not {}", method, n,
                                                   n == 1 ? "" : "s", given)));
  }
  std::tuple<std::decay_t<A>...> vals{};
  model::JsonDecoder d;
  std::array<std::string, n + 1> keys;
  size_t i = 0;
  std::apply(
      [&](auto&... v) {
        ((keys[i] = fmt::format("args[{}]", i), model::Decode(args[i], v, d, keys[i]), ++i), ...);
      },
      vals);
  if (!d.Ok()) return Fail(model::Invalid("args", fmt::format("{}: {}", method, d.Problem())));
  return wrap(std::apply(std::forward<F>(f), vals));
}

using services::FolderIDs;
using services::Refs;
using services::Strings;
using Str = std::string;

// A member without a result answers null.
template <class F, class... A>
auto answer(F&& call, const A&... args) {
  if constexpr (std::is_void_v<decltype(call(args...))>) {
    call(args...);
    return Status{};
  } else {
    return call(args...);
  }
}

// The engine's members that methods.def names with the same arguments
// (ORVESTA_ENGINE_CALL rows served Both or Host), each by the member's
// name: the arguments decode as the row's types and go to the member,
// after the context when it takes one.
void addEngineCalls(std::map<std::string, Handler, std::less<>>& t) {
#define ARG(type, name) type
#define ORVESTA_HOSTED(member, ...)                                                                   \
  t.emplace(#member, [](Engine& e, const Context& c, const Json& a) {                                  \
    return call<__VA_ARGS__>(#member, a, [&](const auto&... v) {                                       \
      return answer(                                                                                   \
          [&](const auto&... w) -> decltype(auto) {                                                    \
            if constexpr (requires { e.member(c, w...); }) {                                           \
              return e.member(c, w...);                                                                \
            } else {                                                                                   \
              return e.member(w...);                                                                   \
            }                                                                                          \
          },                                                                                           \
          v...);                                                                                       \
    });                                                                                                \
  });
#define ORVESTA_SERVED_Both(member, ...) ORVESTA_HOSTED(member __VA_OPT__(, ) __VA_ARGS__)
#define ORVESTA_SERVED_Host(member, ...) ORVESTA_HOSTED(member __VA_OPT__(, ) __VA_ARGS__)
#define ORVESTA_SERVED_Service(member, ...)
#define ORVESTA_ENGINE_CALL(service, method, stamp, result, member, served, ...) \
  ORVESTA_SERVED_##served(member __VA_OPT__(, ) __VA_ARGS__)
#include "services/methods.def"
#undef ARG
#undef ORVESTA_HOSTED
#undef ORVESTA_SERVED_Both
#undef ORVESTA_SERVED_Host
#undef ORVESTA_SERVED_Service
}

const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> t = [] {
    // What the host serves beyond the table: raw bytes as base64, decoded
    // parts, moving secrets, deleting without the confirmation token and
    // consuming a token.
    std::map<std::string, Handler, std::less<>> t = {
      {"RawSource",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::MessageRef>("RawSource", a, [&](const model::MessageRef& r) -> Result<Str> {
           auto raw = e.RawSource(c, r);
           if (!raw) return Fail(raw.error());
           return Base64Encode(*raw);
         });
       }},
      {"Part",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::PartRef>("Part", a, [&](const model::PartRef& r) { return e.Part(c, r); });
       }},
      {"DeleteAccount",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str>("DeleteAccount", a, [&](const Str& id) { return e.DeleteAccount(c, id); });
       }},
      {"MigrateSecrets",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str>("MigrateSecrets", a, [&](const Str& id) {
           auto [backend, err] = e.MigrateSecrets(id);
           return Json{{"backend", backend}, {"error", err ? ErrorJSON(err) : Json(nullptr)}};
         });
       }},
      {"ConsumeDeleteToken",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str, Str>("ConsumeDeleteToken", a,
                               [&](const Str& id, const Str& tok) { return e.ConsumeDeleteToken(id, tok); });
       }},
    };
    addEngineCalls(t);
    return t;
  }();
  return t;
}

}  // namespace

Result<Json> Dispatch(Engine& eng, const Context& ctx, std::string_view method, const Json& args) {
  const auto& t = table();
  auto it = t.find(method);
  if (it == t.end()) return Fail(model::Invalid("method", "unknown method"));
  if (!args.is_null() && !args.is_array()) return Fail(model::Invalid("args", "args must be an array"));
  return it->second(eng, ctx, args);
}

std::vector<std::string> Methods() {
  std::vector<std::string> names;
  for (const auto& [name, _] : table()) names.push_back(name);
  return names;
}

Json ErrorJSON(const Error& err) {
  auto me = model::AsMailError(engine::WithAccount(err, ""));
  if (!me) return Json(model::MailError(model::CodeInternal, err.Message()));
  return Json(*me);
}

}  // namespace orvesta::host
