// Test helpers of the store: a temporary directory with a real database
// file, removed when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/store.h"

namespace orvesta::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvesta-store-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A store on a fresh file with a fake clock.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeClock>();
    auto s = Store::Open(dir.file("cache.db"), OpenOptions{clock});
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
  }
  void TearDown() override {
    if (store) (void)store->Close();
  }

  // Runs raw statements in one transaction (rows that other store parts
  // would write).
  template <class... A>
  void Exec(const std::string& sql, const A&... args) {
    auto s = store->withTx(Context::Background(), "test", [&](Conn& c) -> Status {
      auto r = c.Exec(sql, args...);
      if (!r) return Fail(r.error());
      return {};
    });
    ASSERT_TRUE(s) << sql << ": " << s.error().Message();
  }

  template <class... A>
  int64_t QueryInt(const std::string& sql, const A&... args) {
    int64_t v = -1;
    auto s = store->withReader(Context::Background(), "test", [&](Conn& c) -> Status {
      auto row = c.QueryRow(sql, args...);
      if (!row) return Fail(row.error());
      if (*row) v = (*row)->Int64(0);
      return {};
    });
    EXPECT_TRUE(s) << sql << ": " << s.error().Message();
    return v;
  }

  Context bg;
  TempDir dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Store> store;
};

}  // namespace orvesta::store::testing
