// The dispatch of bound calls: the table of methods.def, expanded here into
// one entry per method that checks the wiring, decodes the arguments in
// order, calls the implementation and converts its error.
#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/stack.h"
#include "model/errors.h"
#include "model/json.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {
namespace {

using model::Json;

// Depends on the template parameter so that the static_assert using it fires only when that branch
// is instantiated, not whenever the template is parsed.
template <class>
inline constexpr bool kNamesNoAccount = false;

// The account id an argument names: an id itself, an account input's id,
// a record's account id, the first reference of a list. A method whose
// stamp names an argument of another type does not compile.
template <class T>
std::string stampOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Refs>) {
    return v.empty() ? std::string() : v.front().AccountID;
  } else if constexpr (std::is_base_of_v<model::AccountConfig, T>) {
    return v.ID;
  } else if constexpr (requires { v.AccountID; }) {
    return v.AccountID;
  } else {
    static_assert(kNamesNoAccount<T>, "the stamped argument names no account");
    return {};
  }
}

// The position is fixed at compile time; a stamp other than Arg0 or Arg1 gives an empty account
// id.
template <Stamp S, class... A>
std::string stampFor(const std::tuple<A...>& vals) {
  if constexpr (S == Stamp::Arg0) {
    return stampOf(std::get<0>(vals));
  } else if constexpr (S == Stamp::Arg1) {
    return stampOf(std::get<1>(vals));
  } else {
    return {};
  }
}

// Decodes the arguments in order; the decoder tells what did not fit.
template <class... A>
void decodeArgs(const Json& args, std::tuple<A...>& vals, model::JsonDecoder& d) {
  // The comma fold runs left to right, which gives the decoding its order, and labels each
  // argument by position, such as "args[0]". It indexes without a bounds check, so callers must
  // first make sure that args holds as many elements as the tuple.
  [&]<size_t... I>(std::index_sequence<I...>) {
    (model::Decode(args[I], std::get<I>(vals), d, fmt::format("args[{}]", I)), ...);
  }(std::index_sequence_for<A...>{});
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
  // Reached only by a value outside the enumerators, which counts as not wired.
  return false;
}

using Handler = std::function<Result<Json>(const Context&, const Json& args)>;
using Stamper = std::function<std::string(const Json& args)>;

// One row of the table: what describes the method, what runs it, and what finds the account its
// arguments name without running it.
struct Entry {
  MethodInfo info;
  Handler run;
  Stamper stamp;
};

// R and A are spelled out by the table row rather than deduced, so a row that disagrees with its
// function's signature does not compile.
template <Stamp S, class R, class... A>
Entry makeEntry(std::string_view service, std::string_view method, Wired w,
                Ret<R> (*fn)(const Context&, const A&...)) {
  MethodInfo info{MethodID(service, method), service, method, w, S, sizeof...(A)};
  // The wiring is checked before the arguments, so an unwired call answers "not wired" even when
  // its arguments are wrong too.
  Handler run = [info, fn](const Context& ctx, const Json& args) -> Result<Json> {
    if (!wired(info.wired)) return Fail(notWired());
    constexpr size_t n = sizeof...(A);
    if (args.size() != n) {
      return Fail(model::Invalid("args", fmt::format("{}.{} takes {} argument{}, not {}", info.service, info.method,
                                                     n, n == 1 ? "" : "s", args.size())));
    }
    std::tuple<A...> vals{};
    model::JsonDecoder d;
    decodeArgs(args, vals, d);
    if (!d.Ok()) {
      return Fail(model::Invalid("args", fmt::format("{}.{}: {}", info.service, info.method, d.Problem())));
    }
    auto r = std::apply([&](const A&... a) { return fn(ctx, a...); }, vals);
    if (!r) {
      // The not-wired error passes through unchanged so that callers can still recognise it; other
      // errors become mail errors carrying the account named by the arguments.
      if (isNotWired(r.error())) return Fail(r.error());
      return Fail(toMailError(r.error(), stampFor<S>(vals)));
    }
    // A method without a result answers JSON null, so a successful reply still has a value to
    // carry.
    if constexpr (std::is_void_v<R>) {
      return Json(nullptr);
    } else {
      return resultJSON(*r);
    }
  };
  // Decodes the arguments again for itself. A wrong count or an argument that does not fit gives
  // an empty id here, as reporting the problem is left to run.
  Stamper stamp = [](const Json& args) -> std::string {
    if (!args.is_array() || args.size() != sizeof...(A)) return {};
    std::tuple<A...> vals{};
    model::JsonDecoder d;
    decodeArgs(args, vals, d);
    if (!d.Ok()) return {};
    return stampFor<S>(vals);
  };
  return Entry{info, std::move(run), std::move(stamp)};
}

// Built once on first use and not changed afterwards, which keeps the pointers held by byID valid.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
// Keeps only the type of each argument, so a row's arguments expand to the template list of
// makeEntry; __VA_OPT__ drops the comma for a method that has none.
#define ARG(type, name) type
#define ORVESTA_METHOD(service, method, w, s, result, ...)                                    \
  v.push_back(makeEntry<Stamp::s, result __VA_OPT__(, ) __VA_ARGS__>(#service, #method, Wired::w, \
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
    // emplace keeps the first entry if two methods share an id.
    for (const Entry& e : entries()) out.emplace(e.info.id, &e);
    return out;
  }();
  return m;
}

std::string failure(const Error& err) {
  Json reply = Json::object();
  auto me = MarshalError(err);
  // The error is null when it has no marshalled form; the plain message is sent either way.
  reply["error"] = me ? *me : Json(nullptr);
  reply["message"] = err.Message();
  return model::Dump(reply);
}

}  // namespace

std::string CallStamp(uint32_t id, const model::Json& args) {
  auto it = byID().find(id);
  if (it == byID().end()) return {};
  return it->second->stamp(args);
}

const std::vector<MethodInfo>& Methods() {
  static const std::vector<MethodInfo> infos = [] {
    std::vector<MethodInfo> v;
    for (const Entry& e : entries()) v.push_back(e.info);
    return v;
  }();
  return infos;
}

// Answers with an object holding "result", or "error" and "message". Exceptions from the method
// are caught here too and become an internal error.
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
  // The test above lets through any integer, including negative ones; decoding into uint32_t
  // decides whether it fits, and a misfit gets the same answer.
  model::Decode(*id, methodID, d, "id");
  if (!d.Ok()) return failure(model::Invalid("id", "a call needs a numeric method id"));
  auto it = byID().find(methodID);
  if (it == byID().end()) return failure(model::Errorf(model::CodeInvalidInput, "unknown method id {}", methodID));
  // Missing or null args count as an empty list, so a method without arguments can be called by
  // its id alone.
  Json args = Json::array();
  if (auto a = call.find("args"); a != call.end() && !a->is_null()) {
    if (!a->is_array()) return failure(model::Invalid("args", "args must be an array"));
    args = *a;
  }
  const MethodInfo& info = it->second->info;
  // The exception's text goes to the log with the method's name; the caller only sees "internal
  // error".
  auto panicked = [&](std::string what) -> Result<Json> {
    // The stack is this thread's at the catch: the call's own frames are
    // unwound, the dispatch that ran it is what it shows.
    logger()->Error("panic", {A("err", std::move(what)), A("stack", StackText()),
                              A("method", fmt::format("{}.{}", info.service, info.method))});
    return Fail(model::NewError(model::CodeInternal, "internal error"));
  };
  Result<Json> r;
  try {
    r = it->second->run(ctx, args);
  } catch (const std::exception& e) {
    r = panicked(e.what());
  } catch (...) {
    r = panicked("unknown exception");
  }
  if (!r) return failure(r.error());
  Json reply = Json::object();
  reply["result"] = std::move(*r);
  return model::Dump(reply);
}

}  // namespace orvesta::services
