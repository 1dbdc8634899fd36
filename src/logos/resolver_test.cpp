/*
 * Runs the resolver against a real store file, a fake clock and fake DNS and HTTP, so that
 * lifetimes and request counts can be checked exactly. Lookups finish on worker threads: a test
 * calls Resolve, waits in Calls for the callback, and then reads the stored row or the recorded
 * requests. That order works because the row is written before the callback runs. Where no
 * callback is due, some tests close the resolver first, which joins its workers, or poll the log
 * or the number of active requests.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/text.h"
#include "logos/internal.h"
#include "logos/test_fakes.h"
#include "testutil/files.h"

namespace orvesta::logos {
namespace {

using testing_fakes::FakeTransport;
using testing_fakes::FakeTXT;
using testing_fakes::kPNG;
using testing_fakes::kSVG;

// Collects callbacks.
class Calls {
 public:
  // The closure keeps a bare pointer to this object and is called from worker threads, so Calls
  // must outlive the resolver's workers.
  Resolver::Callback Fn() {
    return [this](const model::SenderLogo& l) {
      std::lock_guard lk(mu_);
      got_.push_back(l);
      cv_.notify_all();
    };
  }
  // Waits (bounded by the lookup's own limits) for n callbacks.
  std::vector<model::SenderLogo> Wait(size_t n) {
    std::unique_lock lk(mu_);
    // Sixty seconds exceed the 30 for a lookup plus 10 for the write. On timeout the shorter list
    // comes back, so callers check its size or contents.
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }
  // Does not wait; the number is final only once Close has joined the workers.
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::SenderLogo> got_;
};

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir.file("cache.db"), {clock});
    ASSERT_TRUE(st) << st.error().Message();
    db = *st;
  }
  // Closing comes first because workers use the store and calls, and calls is destroyed before r.
  void TearDown() override {
    if (r) r->Close();
    if (db) (void)db->Close();
  }
  // Replacing r also closes the previous resolver once nothing else holds it; max 0 selects the
  // default of four.
  std::shared_ptr<Resolver> Make(bool enabled = true, int max = 0) {
    Options o;
    o.Cache = StoreCache(db);
    o.Enabled = enabled;
    o.Logger = log;
    o.Now = clock;
    o.LookupTXT = txt.Func();
    o.Transport = transport;
    o.MaxConcurrent = max;
    r = Resolver::New(std::move(o));
    return r;
  }
  std::optional<store::SenderLogoRow> Row(const std::string& domain) {
    auto row = db->GetSenderLogo(Context::Background(), domain);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  testutil::TempDir dir{"logos"};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<store::Store> db;
  std::shared_ptr<MemoryLogger> log = std::make_shared<MemoryLogger>();
  FakeTXT txt;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<Resolver> r;
  Calls calls;
};

TEST_F(ResolverTest, LooksUpOnceStoresAndCallsBack) {
  // Only brand.co.uk has a record, so the sender at mail.brand.co.uk reaches it through the
  // organisation's domain, which has three labels here, not two.
  txt.Set("default._bimi.brand.co.uk", {"v=BIMI1; l=https://cdn.test/b.svg"});
  transport->Ok("https://cdn.test/b.svg", kSVG);
  Make();
  // The lookup is still on its way when the second address is asked for.
  transport->Hold();
  model::SenderLogo first = r->Resolve(Context::Background(), "News <news@mail.brand.co.uk>", calls.Fn());
  model::SenderLogo second = r->Resolve(Context::Background(), "other@brand.co.uk", calls.Fn());
  transport->Release();
  EXPECT_EQ(first, (model::SenderLogo{"brand.co.uk", "", ""}));
  EXPECT_EQ(second, (model::SenderLogo{"brand.co.uk", "", ""}));

  auto got = calls.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  std::string url = "data:image/svg+xml;base64," + Base64Encode(kSVG);
  EXPECT_EQ(got[0], (model::SenderLogo{"brand.co.uk", url, "bimi"}));
  r->Close();
  EXPECT_EQ(calls.Count(), 1u);  // the second call started nothing
  // The mail domain was asked first, then the organisation.
  EXPECT_EQ(txt.Asked(), (std::vector<std::string>{"default._bimi.mail.brand.co.uk", "default._bimi.brand.co.uk"}));

  auto row = Row("brand.co.uk");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Source, "bimi");
  EXPECT_EQ(row->FetchedAt, clock->Wall());
  EXPECT_EQ(row->ExpiresAt, clock->Wall() + 604800000);

  // A fresh resolver answers from the store without a lookup.
  Make();
  // The stored logo is the return value and no callback follows; the one request counted is the
  // first resolver's.
  EXPECT_EQ(r->Resolve(Context::Background(), "x@brand.co.uk", calls.Fn()), got[0]);
  EXPECT_EQ(transport->Requests().size(), 1u);
}

TEST_F(ResolverTest, MissesAreCachedForADayOrTenMinutes) {
  Make();
  // 404 everywhere: definitive.
  r->Resolve(Context::Background(), "a@nothing.test", calls.Fn());
  auto got = calls.Wait(1);
  EXPECT_EQ(got[0], (model::SenderLogo{"nothing.test", "", ""}));
  auto row = Row("nothing.test");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Source, "");
  EXPECT_EQ(row->Data, "");
  EXPECT_EQ(row->ExpiresAt - row->FetchedAt, 86400000);

  // A server error: transient.
  Response down;
  down.Status = 500;
  for (const char* u : {"https://flaky.test/apple-touch-icon.png", "https://www.flaky.test/apple-touch-icon.png",
                        "https://flaky.test/favicon.ico", "https://www.flaky.test/favicon.ico"}) {
    transport->Set(u, down);
  }
  r->Resolve(Context::Background(), "a@flaky.test", calls.Fn());
  calls.Wait(2);
  row = Row("flaky.test");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ExpiresAt - row->FetchedAt, 600000);

  size_t requests = transport->Requests().size();
  // Nine minutes is short of both lifetimes, so memory answers for both domains.
  clock->Advance(std::chrono::minutes(9));
  EXPECT_EQ(r->Resolve(Context::Background(), "b@flaky.test", calls.Fn()).Domain, "flaky.test");
  EXPECT_EQ(r->Resolve(Context::Background(), "b@nothing.test", calls.Fn()).Domain, "nothing.test");
  EXPECT_EQ(transport->Requests().size(), requests);

  // After ten minutes the transient miss is looked up again; the
  // definitive one still holds.
  clock->Advance(std::chrono::minutes(2));
  transport->Ok("https://flaky.test/apple-touch-icon.png", kPNG);
  // Eleven minutes have passed: over ten for flaky.test, far under a day for nothing.test.
  r->Resolve(Context::Background(), "b@flaky.test", calls.Fn());
  got = calls.Wait(3);
  EXPECT_EQ(got[2].Source, "icon");
  EXPECT_EQ(got[2].DataURL, "data:image/png;base64," + Base64Encode(kPNG));
  r->Resolve(Context::Background(), "c@nothing.test", calls.Fn());
  r->Close();
  EXPECT_EQ(calls.Count(), 3u);
}

TEST_F(ResolverTest, DisabledOrWithoutCacheLooksNothingUp) {
  Make(false);
  EXPECT_EQ(r->Resolve(Context::Background(), "a@brand.test", calls.Fn()), (model::SenderLogo{"brand.test", "", ""}));
  r->Close();
  // Logger, Now and Cache stay unset: the constructor fills in the first two, and a null Cache
  // turns lookups off.
  Options o;
  o.Enabled = true;
  o.Transport = transport;
  o.LookupTXT = txt.Func();
  auto bare = Resolver::New(std::move(o));
  EXPECT_EQ(bare->Resolve(Context::Background(), "a@brand.test", calls.Fn()).Domain, "brand.test");
  bare->Close();
  EXPECT_TRUE(txt.Asked().empty());
  EXPECT_TRUE(transport->Requests().empty());
  EXPECT_FALSE(Row("brand.test"));
  EXPECT_EQ(calls.Count(), 0u);

  Make();
  // Neither address yields a usable mail domain, so even Domain comes back empty.
  EXPECT_EQ(r->Resolve(Context::Background(), "no-at-sign", calls.Fn()), model::SenderLogo{});
  EXPECT_EQ(r->Resolve(Context::Background(), "a@localhost", calls.Fn()), model::SenderLogo{});
}

TEST_F(ResolverTest, CloseEndsRunningAndWaitingLookups) {
  // Requests hang until their context is cancelled, which keeps the four slots occupied.
  transport->BlockUntilDone(true);
  Make(true, 4);
  for (int i = 0; i < 7; ++i) {
    r->Resolve(Context::Background(), "a@org" + std::to_string(i) + ".test", calls.Fn());
  }
  // Four lookups reach the network; three wait for a slot.
  for (int i = 0; i < 6000 && transport->Active() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(transport->Active(), 4);
  // Gives a fifth lookup time to appear before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(transport->Active(), 4);
  r->Close();
  EXPECT_EQ(transport->Active(), 0);
  EXPECT_EQ(calls.Count(), 0u);
  // Cancelled lookups must not be stored as misses, or each domain would go without a logo until
  // the row expired.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(Row("org" + std::to_string(i) + ".test"));
  EXPECT_EQ(transport->Requests().size(), 4u);
  // After Close every answer is the domain alone and nothing starts.
  EXPECT_EQ(r->Resolve(Context::Background(), "a@org1.test", calls.Fn()).Domain, "org1.test");
  EXPECT_EQ(transport->Requests().size(), 4u);
}

TEST_F(ResolverTest, MemoryIsBoundedAtFourThousandEntries) {
  // Settled negative rows in the store, so the calls below do not start lookups.
  for (int i = 0; i <= 4096; ++i) {
    store::SenderLogoRow row;
    row.Domain = "d" + std::to_string(i) + ".test";
    row.ExpiresAt = clock->Wall() + 3600000;
    ASSERT_TRUE(db->PutSenderLogo(Context::Background(), row));
  }
  Make();
  // Each call copies a row into memory. The limit is tested before insertion, so the last one sees
  // 4,095 entries and nothing is dropped.
  for (int i = 0; i < 4096; ++i) r->Resolve(Context::Background(), "a@d" + std::to_string(i) + ".test", nullptr);
  // Still remembered: the store row is gone but memory answers.
  ASSERT_TRUE(db->EvictSenderLogos(Context::Background()));
  clock->Advance(std::chrono::hours(2));
  // Two hours on, the one-hour rows have expired and are removed: d0 to d4096, 4,097 in all.
  ASSERT_EQ(*db->EvictSenderLogos(Context::Background()), 4097);
  // Back to the starting time, or the remembered entries would count as expired too.
  clock->SetWall(clock->Wall() - 2 * 3600000);
  r->Resolve(Context::Background(), "a@d0.test", calls.Fn());
  EXPECT_EQ(transport->Requests().size(), 0u);
  // The 4,097th domain empties the memory first: d0 is then unknown again.
  r->Resolve(Context::Background(), "a@d4096.test", calls.Fn());
  calls.Wait(1);
  size_t before = transport->Requests().size();
  r->Resolve(Context::Background(), "a@d0.test", calls.Fn());
  calls.Wait(2);
  // d0 is in neither memory nor the store, so only a fresh lookup can answer and its requests
  // show.
  EXPECT_GT(transport->Requests().size(), before);
}

// A cache whose every read and write fails.
class BrokenCache final : public Cache {
 public:
  // An error, not an empty result, so that Resolve takes its logging branch and still goes on to a
  // lookup.
  Result<std::optional<store::SenderLogoRow>> GetSenderLogo(const Context&, std::string_view) override {
    return Fail(NewErr("store: get sender logo: disk I/O error"));
  }
  Status PutSenderLogo(const Context&, const store::SenderLogoRow&) override {
    return Fail(NewErr("store: put sender logo: disk I/O error"));
  }
};

TEST_F(ResolverTest, StoreFailuresAreLoggedAndTheResultUsedAllTheSame) {
  transport->Ok("https://brand.test/apple-touch-icon.png", kPNG);
  Options o;
  o.Cache = std::make_shared<BrokenCache>();
  o.Enabled = true;
  o.Logger = log;
  o.Now = clock;
  o.LookupTXT = txt.Func();
  o.Transport = transport;
  r = Resolver::New(std::move(o));
  EXPECT_EQ(r->Resolve(Context::Background(), "a@brand.test", calls.Fn()).Source, "");
  auto got = calls.Wait(1);
  EXPECT_EQ(got[0].Source, "icon");
  // Resolve logs the read failure before queuing the job and the worker logs the write failure
  // before the callback, so both are present after Wait.
  EXPECT_TRUE(log->Has("logos: cache read failed"));
  EXPECT_TRUE(log->Has("logos: cache write failed"));
  // Remembered in memory: the next call answers at once.
  EXPECT_EQ(r->Resolve(Context::Background(), "b@brand.test", calls.Fn()), got[0]);
}

TEST_F(ResolverTest, ALookupFailureIsCaughtAndTheDomainFreed) {
  Options o;
  o.Cache = StoreCache(db);
  o.Enabled = true;
  o.Logger = log;
  o.Now = clock;
  // The exception passes through run into worker's catch, which logs it and clears the pending
  // mark.
  o.LookupTXT = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    throw std::runtime_error("boom");
  };
  o.Transport = transport;
  r = Resolver::New(std::move(o));
  r->Resolve(Context::Background(), "a@boom.test", calls.Fn());
  // A failed lookup runs no callback, so the log is polled instead, for up to 6000 times 10 ms, or
  // sixty seconds.
  for (int i = 0; i < 6000 && !log->Has("logos: panic"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(log->Has("logos: panic"));
  for (const auto& rec : log->Records()) {
    if (rec.msg == "logos: panic") {
      EXPECT_EQ(rec.Attr("domain"), "boom.test");
      EXPECT_EQ(rec.Attr("panic"), "boom");
      EXPECT_FALSE(rec.Attr("stack").empty());
    }
  }
  r->Close();
  EXPECT_EQ(calls.Count(), 0u);
}

}  // namespace
}  // namespace orvesta::logos
