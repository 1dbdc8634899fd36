// The logo resolver: answers from memory or the store at once, looks
// unknown organisations up in the background (one lookup per domain, at
// most MaxConcurrent at a time) and remembers every result, found or not.

#include <cstdlib>

#include "base/stack.h"
#include "base/text.h"
#include "logos/internal.h"

namespace orvesta::logos {
namespace {

// Tested before a new entry goes in. Reaching it drops all settled entries at once and keeps
// pending ones, so the limit is soft: the map can outgrow it while many lookups wait.
constexpr size_t kMemLimit = 4096;
constexpr int64_t kFoundMs = 604800LL * 1000;
constexpr int64_t kMissMs = 86400LL * 1000;
constexpr int64_t kTransientMs = 600LL * 1000;

class storeCache final : public Cache {
 public:
  explicit storeCache(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
  Result<std::optional<store::SenderLogoRow>> GetSenderLogo(const Context& ctx, std::string_view domain) override {
    return st_->GetSenderLogo(ctx, domain);
  }
  Status PutSenderLogo(const Context& ctx, const store::SenderLogoRow& row) override {
    return st_->PutSenderLogo(ctx, row);
  }

 private:
  std::shared_ptr<store::Store> st_;
};

}  // namespace

std::shared_ptr<Cache> StoreCache(std::shared_ptr<store::Store> st) {
  if (!st) return nullptr;
  return std::make_shared<storeCache>(std::move(st));
}

// A row lacking source, content type or data yields the domain alone, which is how a remembered
// miss reads back as an answer.
model::SenderLogo logoOf(const store::SenderLogoRow& row) {
  model::SenderLogo l;
  l.Domain = row.Domain;
  if (!row.Source.empty() && !row.ContentType.empty() && !row.Data.empty()) {
    l.DataURL = "data:" + row.ContentType + ";base64," + Base64Encode(row.Data);
    l.Source = row.Source;
  }
  return l;
}

std::shared_ptr<Resolver> Resolver::New(Options opts) {
  return std::shared_ptr<Resolver>(new Resolver(std::move(opts)));
}

Resolver::Resolver(Options opts) : opts_(std::move(opts)) {
  log_ = opts_.Logger ? opts_.Logger : DiscardLogger();
  now_ = opts_.Now ? opts_.Now : SystemClock();
  max_concurrent_ = opts_.MaxConcurrent < 1 ? 4 : opts_.MaxConcurrent;
  deps_ = std::make_shared<LookupDeps>();
  deps_->log = log_;
  deps_->txt = opts_.LookupTXT ? opts_.LookupTXT : CaresLookupTXT();
  std::shared_ptr<Transport> transport = opts_.Transport;
  if (!transport) {
    TransportOptions to;
    to.LookupIP = opts_.LookupIP;
    to.CAFile = opts_.CAFile;
    transport = NewGuardedTransport(std::move(to));
  }
  deps_->client = std::make_shared<HTTPClient>(std::move(transport));
  // Parent of each lookup's context, so one cancel_ in Close ends those still running.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Resolver::~Resolver() { Close(); }

model::SenderLogo Resolver::Resolve(const Context& ctx, std::string_view sender, Callback cb) {
  auto mail = DomainOf(sender);
  if (!mail) return {};
  std::string org = OrganisationalDomain(*mail);
  if (org.empty()) org = *mail;
  model::SenderLogo domainOnly;
  domainOnly.Domain = org;
  if (!opts_.Enabled || !opts_.Cache) return domainOnly;

  {
    std::lock_guard lk(mu_);
    if (closed_) return domainOnly;
    auto it = mem_.find(org);
    if (it != mem_.end()) {
      // The second caller gets the domain alone and its callback is dropped; the first caller's is
      // the one that runs.
      if (it->second.pending) return domainOnly;
      if (it->second.expires > now_->Wall()) return it->second.logo;
    }
    if (mem_.size() >= kMemLimit) {
      std::erase_if(mem_, [](const auto& kv) { return !kv.second.pending; });
    }
    // The pending mark goes in before mu_ is released for the store read, so a concurrent call for
    // the same organisation stops at the check above instead of starting a second lookup.
    memEntry& e = mem_[org];
    e = memEntry{};
    e.pending = true;
  }

  auto row = opts_.Cache->GetSenderLogo(ctx, org);
  if (!row) {
    log_->Debug("logos: cache read failed", {A("domain", org), A("err", row.error())});
  } else if (*row) {
    return remember(**row);
  }

  std::unique_lock lk(mu_);
  // Close may have run while the store was read without the lock. Queuing now would leave a job no
  // worker takes, so the pending mark is removed instead.
  if (closed_) {
    auto it = mem_.find(org);
    if (it != mem_.end() && it->second.pending) mem_.erase(it);
    return domainOnly;
  }
  queue_.push_back(job{*mail, org, std::move(cb)});
  cv_.notify_one();
  // A new task only when the idle ones cannot take every waiting lookup.
  if (queue_.size() <= static_cast<size_t>(idle_workers_) || static_cast<int>(workers_.size()) >= max_concurrent_) {
    // A woken worker counts as idle until it regains the lock, so the queue length matters: one
    // idle worker and two queued jobs give 2 > 1, and a further worker starts if the maximum
    // allows.
    return domainOnly;
  }
  try {
    workers_.emplace_back([this] { worker(); });
  } catch (const std::system_error& e) {
    // No thread could be started: the lookup waits for a running worker,
    // or, without one, is given up so that a later call can try again.
    log_->Debug("logos: cannot start a lookup task", {A("domain", org), A("err", e.what())});
    if (workers_.empty()) {
      queue_.pop_back();
      auto it = mem_.find(org);
      if (it != mem_.end() && it->second.pending) mem_.erase(it);
    }
  }
  return domainOnly;
}

void Resolver::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Checked only once the queue is empty, so after Close the workers still clear the pending
      // marks of waiting jobs before they end.
      if (closed_) return;
      ++idle_workers_;
      cv_.wait(lk, [this] { return closed_ || !queue_.empty(); });
      --idle_workers_;
      continue;
    }
    job j = std::move(queue_.front());
    queue_.pop_front();
    if (closed_) {
      // Closing: a lookup still waiting for a slot gives up.
      auto it = mem_.find(j.org_domain);
      if (it != mem_.end() && it->second.pending) mem_.erase(it);
      continue;
    }
    // run and unpend take mu_ themselves, and callers must be able to queue jobs during a slow
    // lookup.
    lk.unlock();
    try {
      run(j);
    } catch (const std::exception& e) {
      log_->Error("logos: panic", {A("domain", j.org_domain), A("panic", e.what()), A("stack", StackText())});
      unpend(j.org_domain);
    } catch (...) {
      log_->Error("logos: panic", {A("domain", j.org_domain), A("panic", "unknown exception"), A("stack", StackText())});
      unpend(j.org_domain);
    }
    lk.lock();
  }
}

void Resolver::run(const job& j) {
  LookupResult res;
  {
    auto [lctx, lcancel] = WithTimeout(ctx_, std::chrono::seconds(30));
    ScopedCancel release(lcancel);
    res = lookup(*deps_, lctx, j.mail_domain, j.org_domain);
  }
  // Tests the resolver's context, not the 30-second one: a lookup that timed out is still recorded
  // as a result, while one cancelled by Close leaves neither a row nor a callback.
  if (ctx_.Err()) {
    unpend(j.org_domain);
    return;
  }
  int64_t life = !res.row.Source.empty() ? kFoundMs : res.definitive ? kMissMs : kTransientMs;
  int64_t now = now_->Wall();
  res.row.FetchedAt = now;
  res.row.ExpiresAt = now + life;
  {
    // Built on Background so that a Close arriving now does not cut the write short; Close then
    // waits for it.
    auto [wctx, wcancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    ScopedCancel release(wcancel);
    if (auto s = opts_.Cache->PutSenderLogo(wctx, res.row); !s) {
      log_->Debug("logos: cache write failed", {A("domain", j.org_domain), A("err", s.error())});
    }
  }
  model::SenderLogo logo = remember(res.row);
  log_->Debug("logos: resolved", {A("domain", j.org_domain), A("source", res.row.Source),
                                  A("bytes", res.row.Data.size()), A("definitive", res.definitive)});
  // Runs on the worker thread without mu_ held, so it may call Resolve but not Close, which would
  // join its own thread.
  if (j.cb) j.cb(logo);
}

model::SenderLogo Resolver::remember(const store::SenderLogoRow& row) {
  model::SenderLogo logo = logoOf(row);
  std::lock_guard lk(mu_);
  memEntry& e = mem_[row.Domain];
  e.pending = false;
  e.logo = logo;
  e.expires = row.ExpiresAt;
  return logo;
}

// Leaves settled entries alone: if a callback throws after remember, the result stays usable.
void Resolver::unpend(const std::string& domain) {
  std::lock_guard lk(mu_);
  auto it = mem_.find(domain);
  if (it != mem_.end() && it->second.pending) mem_.erase(it);
}

void Resolver::Close() {
  std::lock_guard serial(close_mu_);
  std::vector<std::thread> workers;
  {
    // closed_ and the swap share one lock, so Resolve cannot add a thread afterwards. Joining
    // happens outside mu_, which finishing workers still need.
    std::lock_guard lk(mu_);
    closed_ = true;
    workers.swap(workers_);
  }
  cancel_();
  cv_.notify_all();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

}  // namespace orvesta::logos
