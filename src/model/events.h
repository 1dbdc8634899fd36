// Events as the layers pass them: the event names, the payload variant
// (one record per event, both made from model/events.def), the Emitter
// interface through which the synchroniser and the engine publish and the
// services deliver, and a recording emitter for tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/json.h"
#include "model/records.h"

namespace orvesta::model {

// The event names: EvAccountStatus = "mail:account-status", ...
#define ORVESTA_EVENT(constant, name, payload) inline constexpr char constant[] = name;
#include "model/events.def"

namespace detail {
template <class First, class... Rest>
struct payloadVariant {
  using type = std::variant<Rest...>;
};
}  // namespace detail

// One event payload: the record of one row of the table.
#define ORVESTA_EVENT(constant, name, payload) , payload
using Payload = detail::payloadVariant<void
#include "model/events.def"
                                       >::type;

// The payload's JSON as the model writes it.
Json PayloadJSON(const Payload& payload);

// Where events go. Emit is called on the thread doing the work, in the order
// the work produces the events; one emitter may be called from several
// threads at once (the sync and fetch connections of a session).
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, const Payload& payload) = 0;
};

// Keeps every event in order, for tests (thread-safe).
class RecordingEmitter final : public Emitter {
 public:
  struct Event {
    std::string name;
    Payload payload;
    // The payload's compact JSON text.
    std::string JSON() const;
  };

  void Emit(std::string_view name, const Payload& payload) override;

  std::vector<Event> Events() const;
  // The names in order.
  std::vector<std::string> Names() const;
  // The events of that name, in order.
  std::vector<Event> Named(std::string_view name) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace orvesta::model
