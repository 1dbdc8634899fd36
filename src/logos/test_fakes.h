// Test doubles of the resolver's network: a scripted transport and TXT
// lookup that record what they were asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "logos/internal.h"

namespace orvesta::logos::testing_fakes {

// Requests may run on other threads while a test scripts answers and reads the log, so mu_ guards
// the maps, the log and held_, while block_ and active_ are atomics used without it.
class FakeTransport final : public Transport {
 public:
  // What a URL answers; an unknown URL answers 404.
  void Set(const std::string& url, Response r) {
    std::lock_guard lk(mu_);
    answers_[url] = std::move(r);
  }
  void SetError(const std::string& url, Error e) {
    std::lock_guard lk(mu_);
    errors_[url] = std::move(e);
  }
  // Goes through Set, which takes mu_ itself; locking here too would deadlock, as the mutex is not
  // recursive.
  void Ok(const std::string& url, std::string body) {
    Response r;
    r.Status = 200;
    r.Body = std::move(body);
    Set(url, std::move(r));
  }
  void Redirect(const std::string& url, std::string location, int status = 302) {
    Response r;
    r.Status = status;
    r.Location = std::move(location);
    Set(url, std::move(r));
  }
  // Every request waits until its context ends.
  void BlockUntilDone(bool on) { block_ = on; }
  // Requests wait from Hold until Release (or until their context ends).
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    heldCv_.notify_all();
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    {
      std::lock_guard lk(mu_);
      // Logged before any waiting, so a test can see a request that is still blocked or held.
      requests_.push_back(req);
    }
    ++active_;
    struct Leave {
      std::atomic<int>& a;
      ~Leave() { --a; }
    } leave{active_};
    if (block_) {
      ctx.Wait();
      return Fail(ctx.Err());
    }
    // The loop below waits in 10 ms slices because only Release signals heldCv_; the end of the
    // context has to be polled.
    std::unique_lock lk(mu_);
    while (held_ && !ctx.Done()) heldCv_.wait_for(lk, std::chrono::milliseconds(10));
    if (ctx.Done()) return Fail(ctx.Err());
    // An error set for a URL wins over an answer set for it, whichever came first.
    if (auto it = errors_.find(req.URL); it != errors_.end()) return Fail(it->second);
    Response r;
    r.Status = 404;
    if (auto it = answers_.find(req.URL); it != answers_.end()) r = it->second;
    // Keeps one byte past the cap so that the caller can tell a body was too long: with MaxBody
    // 10, a 50-byte body comes back as 11 bytes and a 10-byte one whole.
    if (r.Body.size() > req.MaxBody + 1) r.Body.resize(req.MaxBody + 1);
    return r;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.URL);
    return out;
  }
  int Active() const { return active_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Response> answers_;
  std::map<std::string, Error> errors_;
  std::vector<Request> requests_;
  std::atomic<bool> block_{false};
  bool held_ = false;
  std::condition_variable heldCv_;
  std::atomic<int> active_{0};
};

// TXT records by name; an unknown name is "not found".
class FakeTXT {
 public:
  void Set(const std::string& name, std::vector<std::string> recs) {
    std::lock_guard lk(mu_);
    recs_[name] = std::move(recs);
  }
  void SetError(const std::string& name, Error e) {
    std::lock_guard lk(mu_);
    errs_[name] = std::move(e);
  }
  LookupTXTFunc Func() {
    // The lambda holds a pointer to this fake, which must outlive the returned function.
    return [this](const Context&, const std::string& name) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu_);
      asked_.push_back(name);
      if (auto it = errs_.find(name); it != errs_.end()) return Fail(it->second);
      // A name set with an empty list succeeds with no records, unlike an unknown name, which
      // fails below.
      if (auto it = recs_.find(name); it != recs_.end()) return it->second;
      return Fail(Error(std::make_shared<DNSError>(name, "no such host", true)));
    };
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> recs_;
  std::map<std::string, Error> errs_;
  std::vector<std::string> asked_;
};

inline const std::string kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0h1v1z"/></svg>)";
// The PNG signature followed by plain text: enough for a check of the first bytes, but not a
// picture that decodes.
inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

}  // namespace orvesta::logos::testing_fakes
