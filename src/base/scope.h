// Scope guards: run a function when a scope ends, however it ends (a
// return, an error path, an exception), so clean-up sits next to the set-up
// it undoes.
#pragma once

#include <utility>

namespace orvesta {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(ScopeGuard&& o) noexcept : f_(std::move(o.f_)), active_(o.active_) { o.active_ = false; }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  // The function will not run.
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <class F>
[[nodiscard]] ScopeGuard<F> Defer(F f) {
  return ScopeGuard<F>(std::move(f));
}

}  // namespace orvesta
