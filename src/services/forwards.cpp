// The service methods that are one engine call: every ORVESTA_ENGINE_CALL
// row of methods.def served Both or Service becomes a function that takes
// the engine ("not wired" without one) and calls the row's member with the
// method's arguments, after the context when the member takes one.
#include <type_traits>

#include "engine/engine.h"
#include "services/methods.h"
#include "services/runtime.h"

namespace orvesta::services {
namespace {

// A member without a result answers success.
template <class R, class F, class... A>
R answer(F&& call, const A&... args) {
  if constexpr (std::is_void_v<decltype(call(args...))>) {
    call(args...);
    return R{};
  } else {
    return call(args...);
  }
}

}  // namespace

// ARG(type, name) as a pair, spread into parameters or names (at most
// three arguments).
#define ARG(type, name) (type, name)
#define ORVESTA_PARAM(type, name) const type& name
#define ORVESTA_NAME(type, name) name
#define ORVESTA_EACH_PICK(_1, _2, _3, each, ...) each
#define ORVESTA_EACH1(m, a) m a
#define ORVESTA_EACH2(m, a, b) m a, m b
#define ORVESTA_EACH3(m, a, b, c) m a, m b, m c
#define ORVESTA_EACH(m, ...) ORVESTA_EACH_PICK(__VA_ARGS__, ORVESTA_EACH3, ORVESTA_EACH2, ORVESTA_EACH1)(m, __VA_ARGS__)

#define ORVESTA_FORWARD(service, method, result, member, ...)                                           \
  Ret<result> service##_##method(const Context& ctx __VA_OPT__(, ORVESTA_EACH(ORVESTA_PARAM, __VA_ARGS__))) { \
    auto e = eng();                                                                                     \
    if (!e) return Fail(e.error());                                                                     \
    engine::Engine& en = **e;                                                                           \
    return answer<Ret<result>>([&](const auto&... a) -> decltype(auto) {                                \
      if constexpr (requires { en.member(ctx, a...); }) {                                              \
        return en.member(ctx, a...);                                                                    \
      } else {                                                                                          \
        return en.member(a...);                                                                         \
      }                                                                                                 \
    } __VA_OPT__(, ORVESTA_EACH(ORVESTA_NAME, __VA_ARGS__)));                                           \
  }
#define ORVESTA_SERVED_Both(...) ORVESTA_FORWARD(__VA_ARGS__)
#define ORVESTA_SERVED_Service(...) ORVESTA_FORWARD(__VA_ARGS__)
#define ORVESTA_SERVED_Host(...)
#define ORVESTA_ENGINE_CALL(service, method, stamp, result, member, served, ...) \
  ORVESTA_SERVED_##served(service, method, result, member __VA_OPT__(, ) __VA_ARGS__)
#include "services/methods.def"

}  // namespace orvesta::services
