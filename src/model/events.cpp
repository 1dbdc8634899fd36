/*
 * Turns an event payload into JSON and keeps emitted events in memory, with one mutex guarding the
 * list in each method that reads or changes it.
 */
#include "model/events.h"

namespace orvesta::model {

Json PayloadJSON(const Payload& payload) {
  // Json(p) picks the to_json of the record the variant holds, so each alternative needs one.
  return std::visit([](const auto& p) { return Json(p); }, payload);
}

std::string RecordingEmitter::Event::JSON() const { return Dump(PayloadJSON(payload)); }

void RecordingEmitter::Emit(std::string_view name, const Payload& payload) {
  std::lock_guard lk(mu_);
  events_.push_back(Event{std::string(name), payload});
}

std::vector<RecordingEmitter::Event> RecordingEmitter::Events() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so a caller can walk it while other threads keep emitting.
  return events_;
}

std::vector<std::string> RecordingEmitter::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::Named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void RecordingEmitter::Clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

}  // namespace orvesta::model
