// The JSON-lines framing of the headless host. One request a line on the
// input:
//   {"id":1,"method":"List","args":[{"accountId":"a1","folderId":3}]}
// one answer a line on the output, carrying the request's id:
//   {"id":1,"result":{...}}   or   {"id":1,"error":{"code":"notFound",...}}
// and every event of the engine as it happens:
//   {"event":"mail:flags-changed","data":{...}}
// Every line goes out whole under one lock, in the order it was written, and
// an answer is written after the events its call emitted (those are written
// on the calling thread before the call returns).
//
// Each request runs on a thread of its own, so a slow call does not hold
// the others back; answers may come out of order. The host itself answers
// two methods: "Cancel" [id] cancels the context of the running request with
// that id (null result; nothing happens when none runs), and "Stop" ends the
// serving loop (the program answers it once the engine has stopped).
//
// A line that is not a request (bad JSON, too long, nested too deep, no
// method, an id that is neither a number nor a string) gets an
// "invalidInput" answer, with a null id when it carries none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "model/json.h"
#include "syncer/syncer.h"

namespace orvesta::host {

// Writes whole lines to one output, one at a time.
class LineWriter {
 public:
  // Gets each line with its line end.
  using Sink = std::function<void(std::string_view line)>;
  explicit LineWriter(Sink sink) : sink_(std::move(sink)) {}
  void Write(const model::Json& j);

 private:
  std::mutex mu_;
  Sink sink_;
};

// The engine's events as {"event":name,"data":payload} lines.
class LineEmitter final : public model::Emitter {
 public:
  explicit LineEmitter(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  void Emit(std::string_view name, const model::Payload& payload) override;

 private:
  std::shared_ptr<LineWriter> out_;
};

struct HostOptions {
  size_t maxLine = size_t{64} << 20;  // bytes of one request line
  int maxDepth = 64;                  // nesting of arrays and objects
  size_t maxRunning = 64;             // requests running at once; more wait
};

class Host {
 public:
  // Runs one method; the error is turned into MailError JSON.
  using Handler = std::function<Result<model::Json>(const Context&, std::string_view method, const model::Json& args)>;

  Host(Handler handler, std::shared_ptr<LineWriter> out, HostOptions opts = {});
  // Cancels and waits for the running requests.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Handles one line (without its line end). True for a "Stop" request,
  // whose id is then in `stopID`.
  bool HandleLine(std::string_view line, model::Json* stopID = nullptr);
  // Answers a line longer than maxLine (its text is never parsed).
  void TooLong();

  enum class End { Eof, Stop, Signal };
  // Reads lines from `in` until its end, a "Stop" request, or until `wake`
  // (-1: none) becomes readable. The partial line at the end of input is
  // handled as a line. A read error ends as at the end of input.
  End Serve(int in, int wake, model::Json* stopID = nullptr);

  // Cancels every running request.
  void CancelAll();
  // Waits until no request runs.
  void Wait();
  // Writes the answer of a request.
  void Answer(const model::Json& id, const Result<model::Json>& r);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  struct Running {
    model::Json id;
    CancelFunc cancel;
  };
  void start(model::Json id, std::string method, model::Json args);
  void reapLocked(std::unique_lock<std::mutex>& lk);
  void cancel(const model::Json& id);

  Handler handler_;
  std::shared_ptr<LineWriter> out_;
  HostOptions opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Worker> workers_;
  size_t running_ = 0;
  uint64_t seq_ = 0;
  std::map<uint64_t, Running> live_;
};

}  // namespace orvesta::host
