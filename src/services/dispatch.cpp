// The dispatch of bound calls: the table of methods.def, expanded here into
// one entry per method that checks the wiring, decodes the arguments in
// order, calls the implementation and converts its error.
#include <array>
#include <functional>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "model/errors.h"
#include "model/json.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {
namespace {

using model::Json;

// The account id an argument names.
std::string stampOf(const std::string& id) { return id; }
std::string stampOf(const Refs& refs) { return refs.empty() ? std::string() : refs.front().AccountID; }
template <class T>
  requires requires(const T& t) { t.AccountID; }
std::string stampOf(const T& v) {
  return v.AccountID;
}
template <class T>
std::string stampOf(const T&) {
  return {};
}

template <class T>
Json resultJSON(const T& v) {
  return Json(v);
}

bool wired(Wired w) {
  switch (w) {
    case Wired::Engine:
      return eng().has_value();
    case Wired::Site:
      return site().has_value();
    case Wired::ShellApp:
      return shell() != nullptr;
    case Wired::Nothing:
      return true;
  }
  return false;
}

using Handler = std::function<Result<Json>(const Context&, const Json& args)>;

struct Entry {
  MethodInfo info;
  Handler run;
};

template <class R, class... A>
Entry makeEntry(std::string_view service, std::string_view method, Wired w, Stamp s,
                Ret<R> (*fn)(const Context&, const A&...)) {
  MethodInfo info{MethodID(service, method), service, method, w, s, sizeof...(A)};
  Handler run = [info, fn](const Context& ctx, const Json& args) -> Result<Json> {
    if (!wired(info.wired)) return Fail(notWired());
    constexpr size_t n = sizeof...(A);
    if (args.size() != n) {
      return Fail(model::Invalid("args", fmt::format("{}.{} takes {} argument{}, not {}", info.service, info.method,
                                                     n, n == 1 ? "" : "s", args.size())));
    }
    std::tuple<A...> vals{};
    model::JsonDecoder d;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (model::Decode(args[I], std::get<I>(vals), d, fmt::format("args[{}]", I)), ...);
    }(std::index_sequence_for<A...>{});
    if (!d.Ok()) {
      return Fail(model::Invalid("args", fmt::format("{}.{}: {}", info.service, info.method, d.Problem())));
    }
    auto stamp = [&]() -> std::string {
      if constexpr (n >= 1) {
        if (info.stamp == Stamp::Arg0) return stampOf(std::get<0>(vals));
      }
      if constexpr (n >= 2) {
        if (info.stamp == Stamp::Arg1) return stampOf(std::get<1>(vals));
      }
      return {};
    };
    auto r = std::apply([&](const A&... a) { return fn(ctx, a...); }, vals);
    if (!r) {
      if (isNotWired(r.error())) return Fail(r.error());
      return Fail(toMailError(r.error(), stamp()));
    }
    if constexpr (std::is_void_v<R>) {
      return Json(nullptr);
    } else {
      return resultJSON(*r);
    }
  };
  return Entry{info, std::move(run)};
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
#define ARG(type, name) type
#define ORVESTA_METHOD(service, method, w, s, result, ...)                                    \
  v.push_back(makeEntry<result __VA_OPT__(, ) __VA_ARGS__>(#service, #method, Wired::w, Stamp::s, \
                                                            &service##_##method));
#include "services/methods.def"
#undef ARG
    return v;
  }();
  return all;
}

const std::map<uint32_t, const Entry*>& byID() {
  static const std::map<uint32_t, const Entry*> m = [] {
    std::map<uint32_t, const Entry*> out;
    for (const Entry& e : entries()) out.emplace(e.info.id, &e);
    return out;
  }();
  return m;
}

std::string failure(const Error& err) {
  Json reply = Json::object();
  auto me = MarshalError(err);
  reply["error"] = me ? *me : Json(nullptr);
  reply["message"] = err.Message();
  return model::Dump(reply);
}

}  // namespace

uint32_t MethodID(std::string_view service, std::string_view method) {
  std::string text = kMethodPrefix;
  text.append(service);
  text.push_back('.');
  text.append(method);
  return Fnv1a32(text);
}

const std::vector<MethodInfo>& Methods() {
  static const std::vector<MethodInfo> infos = [] {
    std::vector<MethodInfo> v;
    for (const Entry& e : entries()) v.push_back(e.info);
    return v;
  }();
  return infos;
}

std::string Call(const Context& ctx, std::string_view body) {
  auto parsed = model::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return failure(model::Invalid("body", "a call is a JSON object"));
  const Json& call = *parsed;
  auto id = call.find("id");
  uint32_t methodID = 0;
  model::JsonDecoder d;
  if (id == call.end() || !id->is_number_integer()) {
    return failure(model::Invalid("id", "a call needs a numeric method id"));
  }
  model::Decode(*id, methodID, d, "id");
  if (!d.Ok()) return failure(model::Invalid("id", "a call needs a numeric method id"));
  auto it = byID().find(methodID);
  if (it == byID().end()) return failure(model::Errorf(model::CodeInvalidInput, "unknown method id {}", methodID));
  Json args = Json::array();
  if (auto a = call.find("args"); a != call.end() && !a->is_null()) {
    if (!a->is_array()) return failure(model::Invalid("args", "args must be an array"));
    args = *a;
  }
  Result<Json> r;
  try {
    r = it->second->run(ctx, args);
  } catch (const std::exception& e) {
    logger()->Error("services: panic", {A("method", std::string(it->second->info.method)), A("err", e.what())});
    r = Fail(model::NewError(model::CodeInternal, "internal error"));
  }
  if (!r) return failure(r.error());
  Json reply = Json::object();
  reply["result"] = std::move(*r);
  return model::Dump(reply);
}

}  // namespace orvesta::services
