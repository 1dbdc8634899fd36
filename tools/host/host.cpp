/*
 * Turns request lines from a file descriptor into handler calls and writes answers and events
 * through a shared writer. Serve cuts the input into lines, HandleLine checks one and start hands
 * it to a worker thread, which writes its own answer. mu_ guards the worker list, the running
 * count and the cancel functions; output has a separate lock in LineWriter. Workers use the Host
 * itself, so the destructor has to cancel and join them before the members go away.
 */
#include "host/host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/dispatch.h"
#include "model/errors.h"

namespace orvesta::host {
namespace {

using model::Json;

// Whether arrays and objects nest deeper than `limit` anywhere in the text
// (brackets inside strings do not count). Linear in the text.
bool tooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // Passes over the one character after a backslash, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, [[1]] passes and [[[ fails at its third bracket. Unbalanced brackets
      // are left for the parser to refuse.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> invalid(std::string message) { return Fail(model::NewError(model::CodeInvalidInput, std::move(message))); }

}  // namespace

void LineWriter::Write(const Json& j) {
  std::string line = model::Dump(j);
  line += '\n';
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

void LineEmitter::Emit(std::string_view name, const model::Payload& payload) {
  Json line = Json::object();
  line["event"] = name;
  line["data"] = model::PayloadJSON(payload);
  out_->Write(line);
}

Host::Host(Handler handler, std::shared_ptr<LineWriter> out, HostOptions opts)
    : handler_(std::move(handler)), out_(std::move(out)), opts_(opts) {}

Host::~Host() {
  CancelAll();
  Wait();
}

void Host::Answer(const Json& id, const Result<Json>& r) {
  Json line = Json::object();
  line["id"] = id;
  if (r) {
    line["result"] = *r;
  } else {
    line["error"] = ErrorJSON(r.error());
  }
  out_->Write(line);
}

void Host::TooLong() { Answer(nullptr, invalid("request line too long")); }

bool Host::HandleLine(std::string_view line, Json* stopID) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return false;
  if (line.size() > opts_.maxLine) {
    TooLong();
    return false;
  }
  // Checked before parsing, so the parser is not given nesting beyond maxDepth.
  if (tooDeep(line, opts_.maxDepth)) {
    Answer(nullptr, invalid("request nested too deeply"));
    return false;
  }
  auto parsed = model::ParseJSON(line);
  if (!parsed) {
    Answer(nullptr, invalid("request is not JSON: " + parsed.error().Message()));
    return false;
  }
  Json& req = *parsed;
  if (!req.is_object()) {
    Answer(nullptr, invalid("request must be an object"));
    return false;
  }
  Json id = nullptr;
  if (auto it = req.find("id"); it != req.end()) {
    // An explicit null id is refused here, while a request with no id at all goes on and is
    // answered with a null one.
    if (!it->is_number() && !it->is_string()) {
      Answer(nullptr, invalid("id must be a number or a string"));
      return false;
    }
    id = *it;
  }
  auto m = req.find("method");
  if (m == req.end() || !m->is_string()) {
    Answer(id, invalid("method is required"));
    return false;
  }
  std::string method = m->get<std::string>();
  Json args = nullptr;
  if (auto a = req.find("args"); a != req.end()) args = std::move(*a);
  if (!args.is_null() && !args.is_array()) {
    Answer(id, invalid("args must be an array"));
    return false;
  }
  if (method == "Stop") {
    if (stopID) *stopID = id;
    return true;
  }
  if (method == "Cancel") {
    if (args.size() != 1 || (!args[0].is_number() && !args[0].is_string())) {
      Answer(id, invalid("Cancel takes the id of a request"));
      return false;
    }
    cancel(args[0]);
    Answer(id, Json(nullptr));
    return false;
  }
  start(std::move(id), std::move(method), std::move(args));
  return false;
}

void Host::start(Json id, std::string method, Json args) {
  std::unique_lock lk(mu_);
  // Blocks the caller while maxRunning requests run, so Serve reads no further lines until one
  // ends.
  cv_.wait(lk, [&] { return running_ < opts_.maxRunning; });
  reapLocked(lk);
  auto [ctx, cancelFn] = WithCancel(Context());
  // The map needs a key of its own, since a client may reuse an id while an earlier request with
  // it still runs.
  const uint64_t seq = ++seq_;
  live_[seq] = Running{id, cancelFn};
  ++running_;
  workers_.emplace_back();
  // List nodes keep their address when others are added or spliced away, so the worker can hold
  // this pointer.
  Worker* w = &workers_.back();
  // mu_ is still held, so the worker cannot set done before its thread member is assigned.
  w->thread = std::thread([this, w, seq, ctx, id = std::move(id), method = std::move(method),
                           args = std::move(args)] {
    Result<Json> r = handler_(ctx, method, args);
    Answer(id, r);
    // Comes after the answer, so a request stops counting as running only once its answer is
    // written.
    std::lock_guard g(mu_);
    live_.erase(seq);
    --running_;
    w->done = true;
    cv_.notify_all();
  });
}

// Joins the workers that have ended, outside the lock.
void Host::reapLocked(std::unique_lock<std::mutex>& lk) {
  std::list<Worker> done;
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Taken before the splice moves the node into the other list, where stepping on from it would
    // leave workers_.
    auto next = std::next(it);
    if (it->done) done.splice(done.end(), workers_, it);
    it = next;
  }
  if (done.empty()) return;
  lk.unlock();
  for (auto& w : done) w.thread.join();
  lk.lock();
}

void Host::cancel(const Json& id) {
  // The functions are copied under the lock and called after it, so none runs while mu_ is held.
  // Running requests that share the id are all cancelled.
  std::vector<CancelFunc> fns;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, r] : live_) {
      if (r.id == id) fns.push_back(r.cancel);
    }
  }
  for (auto& f : fns) f();
}

void Host::CancelAll() {
  std::vector<CancelFunc> fns;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, r] : live_) fns.push_back(r.cancel);
  }
  for (auto& f : fns) f();
}

void Host::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
  // The threads still have to be joined; the swap takes them out so that this happens without the
  // lock.
  std::list<Worker> all;
  all.swap(workers_);
  lk.unlock();
  for (auto& w : all) w.thread.join();
}

Host::End Host::Serve(int in, int wake, Json* stopID) {
  std::string buf;
  bool discarding = false;  // inside a line that was too long
  std::vector<char> chunk(size_t{1} << 16);
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return End::Eof;
    }
    // Tested before the input, so a wake-up wins over request bytes still unread.
    if (wake >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) return End::Signal;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!discarding && HandleLine(buf, stopID)) return End::Stop;
      return End::Eof;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (!discarding) {
        // Counts the bytes kept plus the new piece: at a maxLine of 10, 8 kept and 3 new are too
        // many. The rest up to the line end is then dropped, with a single answer for the whole
        // line.
        if (buf.size() + part.size() > opts_.maxLine) {
          buf.clear();
          buf.shrink_to_fit();
          discarding = true;
          TooLong();
        } else {
          buf.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (discarding) {
        discarding = false;
        continue;
      }
      std::string line;
      line.swap(buf);
      if (HandleLine(line, stopID)) return End::Stop;
    }
  }
}

}  // namespace orvesta::host
