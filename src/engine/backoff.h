// The reconnect back-off, the comparison that decides whether an account
// status changed, and the text of the wait until the next attempt.
#pragma once

#include <functional>

#include "base/context.h"
#include "model/records.h"

namespace orvesta::engine {

// The reconnect delay after the n-th failed attempt in a row (counted from
// 0; a negative n counts as 0): 2 s doubled per attempt, at most 5 minutes,
// times a random factor in [0.8, 1.2).
Duration defaultBackoff(int n);

// The back-off function a session uses (defaultBackoff unless replaced).
using BackoffFunc = std::function<Duration(int)>;

// True when every field is equal, the capability lists element by element.
bool statusEqual(const model::AccountStatus& a, const model::AccountStatus& b);

// The gate's message while the next attempt is `left` away: "offline,
// retrying in 1m4s" (the time rounded to whole seconds, halves up), or
// "offline, retrying shortly" when that rounds to under a second.
std::string retryText(Duration left);

}  // namespace orvesta::engine
