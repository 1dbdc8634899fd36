// Test helpers of the message files: folders to write into and summary rows
// to write.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/testutil.h"

namespace orvesta::store::testing {

class MessageTest : public StoreTest {
 protected:
  // Creates (or finds) the folder and gives its id.
  int64_t folder(const std::string& account, const std::string& name, model::FolderRole role = "") {
    std::vector<FolderInput> list;
    auto have = store->Folders(bg, account);
    EXPECT_TRUE(have);
    for (const auto& f : *have) list.push_back({f.Name, "/", f.Role, true, ""});
    list.push_back({name, "/", role, true, ""});
    auto r = store->UpsertFolders(bg, account, list);
    EXPECT_TRUE(r) << r.error().Message();
    auto f = store->FolderByName(bg, account, name);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? f->ID : 0;
  }

  static SummaryRow row(uint32_t uid, int64_t internal_date = 0) {
    SummaryRow r;
    r.UID = uid;
    r.InternalDate = internal_date ? internal_date : int64_t{uid} * 1000;
    r.Subject = "subject " + std::to_string(uid);
    r.From = {"Sender", "sender@example.com"};
    return r;
  }

  // Writes rows, failing the test on error.
  std::vector<model::MessageSummary> put(int64_t folder_id, const std::vector<SummaryRow>& rows, bool sparse = false) {
    auto r = store->UpsertSummaries(bg, folder_id, rows, sparse);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<model::MessageSummary>{};
  }

  static std::string codeOf(const Error& e) {
    auto me = model::AsMailError(e);
    return me ? std::string(me->Code) : "";
  }
  static std::string msgOf(const Error& e) { return e ? e.Message() : ""; }
};

}  // namespace orvesta::store::testing
