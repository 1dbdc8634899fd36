/*
 * Tests the store's message reads: paged folder lists, the unified inbox, lookups by uid and local
 * search. A test creates folders, puts rows into them, sometimes alters columns with raw SQL, then
 * compares the keys or uids a read returns, in order, with a literal list. One group of tests also
 * measures cost, by reading SQLite's own counters and query plans from the connection that served
 * the read. Those tests run the read first and inspect afterwards, because a statement's plan can
 * be found only once the statement has been prepared on that connection.
 */
#include <algorithm>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "model/errors.h"
#include "store/message_testutil.h"

namespace orvesta::store {
namespace {

using testing::MessageTest;

// Follows NextCursor the way a client would, so page boundaries are exercised along with the order
// of rows. An error is recorded with EXPECT and ends the loop, since gtest's ASSERT macros can't
// be used in a function that returns a value; the caller then gets the keys gathered so far.
class ListsTest : public MessageTest {
 protected:
  // Pages through the request to the end; every key in order.
  std::vector<std::string> pageAll(model::ListRequest req, const std::vector<std::string>& accounts,
                                   size_t* pages = nullptr) {
    std::vector<std::string> keys;
    size_t n = 0;
    for (;;) {
      auto page = store->List(bg, req, accounts);
      EXPECT_TRUE(page) << page.error().Message();
      if (!page) break;
      n++;
      for (const auto& m : page->Items) keys.push_back(m.Key);
      // An empty cursor marks the last page. The page bound ends the loop if a cursor never runs
      // out, so such a fault shows up as a wrong key count and not as a hang.
      if (page->NextCursor.empty() || n > 1000) break;
      req.Cursor = page->NextCursor;
    }
    if (pages) *pages = n;
    return keys;
  }
};

// Shared dates are the hard case for a cursor: a page often ends in the middle of a date, so the
// cursor must also carry folder and uid to resume at the right row. Resuming by date alone would
// repeat or skip the rest of that date.
TEST_F(ListsTest, PagingSharedDatesReturnsEachOnceInOrder) {
  int64_t a = folder("a", "INBOX", model::RoleInbox);
  int64_t b = folder("b", "INBOX", model::RoleInbox);
  // 250 messages over two inboxes, ten per internal date.
  std::vector<SummaryRow> ra, rb;
  for (uint32_t i = 1; i <= 125; i++) {
    // Integer division groups the rows: uids 10 to 19 get date 1001, and 120 to 125 get 1012. Both
    // folders use the same dates and uids, so in the unified list only the folder id separates
    // such a pair.
    ra.push_back(row(i, 1000 + i / 10));
    rb.push_back(row(i, 1000 + i / 10));
  }
  put(a, ra);
  put(b, rb);

  // One folder: 125 rows, limits of 7.
  size_t pages = 0;
  auto keys = pageAll({.FolderID = a, .Limit = 7}, {}, &pages);
  ASSERT_EQ(keys.size(), 125u);
  // 17 pages of 7 hold 119 rows, and the 18th holds the remaining 6.
  EXPECT_EQ(pages, 18u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 125u);
  // Within a date, UIDs descend.
  EXPECT_EQ(keys[0], (model::MessageRef{"a", a, 125}.Key()));
  EXPECT_EQ(keys[1], (model::MessageRef{"a", a, 124}.Key()));
  EXPECT_EQ(keys[124], (model::MessageRef{"a", a, 1}.Key()));

  // The unified inbox: 250 rows, folders interleaved by date, then folder, then UID.
  keys = pageAll({.Limit = 9}, {"a", "b"});
  ASSERT_EQ(keys.size(), 250u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 250u);
  // 200 is the largest page List gives, so this holds the newest 200 of the 250 rows in a single
  // read. It is the reference for the walk in pages of 9 above.
  auto all = store->List(bg, {.Limit = 200}, {"a", "b"});
  ASSERT_TRUE(all);
  for (size_t i = 1; i < all->Items.size(); i++) {
    const auto& p = all->Items[i - 1];
    const auto& q = all->Items[i];
    // The tuple is the sort key, compared field by field. A strict descent from each row to the
    // next also rules out duplicates.
    auto kp = std::tuple(p.InternalDate, p.FolderID, p.UID), kq = std::tuple(q.InternalDate, q.FolderID, q.UID);
    EXPECT_GT(kp, kq) << i;
  }
  EXPECT_EQ(keys[0], all->Items[0].Key);
  // Row 199 is the second row of the 23rd small page (22 * 9 = 198), so agreement here shows that
  // 22 cursor hops lost and repeated nothing.
  EXPECT_EQ(keys[199], all->Items[199].Key);
}

// How much work SQLite did for a read: the virtual-machine steps of the
// statements that ran on the reader connection, and the query plans of the
// statements that read the messages table. The store reuses the idle reader
// that was returned last, so a single-threaded test measures the very
// connection the read used.
class WorkTest : public ListsTest {
 protected:
  template <class F>
  int64_t stepsOf(F&& read) {
    // The last argument of 1 sets each counter back to zero, so work done by earlier reads on the
    // same cached statements isn't counted. A statement first prepared during the read starts from
    // zero anyway.
    each([](sqlite3_stmt* st) { sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1); });
    // Runs between the two walks and not inside one: within the callback the reader is in use, and
    // the read would not find it idle.
    read();
    int64_t steps = 0;
    each([&](sqlite3_stmt* st) { steps += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 0); });
    return steps;
  }
  // The plan lines of every cached statement that counts message rows.
  // The query plans of the prepared statements whose text holds every one
  // of `words`.
  std::string countPlans(std::vector<std::string> words = {"COUNT(*)", "messages"}) {
    std::string out;
    (void)store->withReader(bg, "test", [&](Conn& c) -> Status {
      // The texts are copied out before a query runs, because preparing the EXPLAIN statements
      // adds to the very list that sqlite3_next_stmt walks.
      std::vector<std::string> sqls;
      for (sqlite3_stmt* st = sqlite3_next_stmt(c.Raw(), nullptr); st; st = sqlite3_next_stmt(c.Raw(), st)) {
        std::string sql = sqlite3_sql(st);
        if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return sql.find(w) != std::string::npos; }))
          sqls.push_back(sql);
      }
      for (const auto& sql : sqls) {
        // The copied text still has its parameters, left unbound here; EXPLAIN QUERY PLAN reports
        // the plan without running the statement. Column 3 is the readable detail, such as "SEARCH
        // m USING ...". When no statement matches, the result is empty, so callers check for that
        // before asserting that some text is absent.
        auto q = c.Query("EXPLAIN QUERY PLAN " + sql);
        if (!q) return Fail(q.error());
        (void)q->ForEach([&](const Stmt& r) { out += r.Text(3) + "\n"; });
      }
      return {};
    });
    return out;
  }

 private:
  template <class F>
  void each(F&& f) {
    (void)store->withReader(bg, "test", [&](Conn& c) -> Status {
      // The step to the next statement starts from st after f has run, so f must not finalize the
      // statement it is given.
      for (sqlite3_stmt* st = sqlite3_next_stmt(c.Raw(), nullptr); st; st = sqlite3_next_stmt(c.Raw(), st)) f(st);
      return {};
    });
  }
};

// Each read is held to a step budget that grows with the rows returned, not with the size of the
// folder. The filtered cases are the strictest: with three matches a limit of 50 never fills, so a
// read that filtered while walking the list would go through all 3,000 rows.
TEST_F(WorkTest, FirstPagesAndKeyLookupsDoNotWalkTheWholeFolder) {
  constexpr uint32_t kRows = 3000;
  int64_t a = folder("a", "INBOX", model::RoleInbox);
  int64_t b = folder("b", "INBOX", model::RoleInbox);
  std::vector<SummaryRow> rows;
  for (uint32_t i = 1; i <= kRows; i++) {
    SummaryRow r = row(i);
    // Uids 7, 1007 and 2007 stay unread, and the next line flags 9, 1009 and 2009. They are spread
    // out so that no single stretch of the folder holds them all.
    r.Seen = i % 1000 != 7;     // three unread
    r.Flagged = i % 1000 == 9;  // three flagged
    rows.push_back(r);
  }
  put(a, rows);
  put(b, rows);
  struct Case {
    const char* name;
    std::function<size_t()> read;
    size_t want;
  };
  auto list = [&](model::ListRequest req, std::vector<std::string> accounts) {
    // Captures by value because the request and accounts are parameters of the outer lambda, gone
    // by the time the case runs.
    return [=, this] {
      auto p = store->List(bg, req, accounts);
      EXPECT_TRUE(p) << p.error().Message();
      return p ? p->Items.size() : 0;
    };
  };
  std::vector<uint32_t> some;
  // Uids 97, 194 and so on up to 1940, scattered so that one short range scan can't cover them.
  for (uint32_t i = 1; i <= 20; i++) some.push_back(i * 97);
  const Case cases[] = {
      {"unified first page", list({.Limit = 50}, {"a", "b"}), 50},
      {"folder first page", list({.FolderID = a, .Limit = 50}, {}), 50},
      {"unread first page", list({.FolderID = a, .Limit = 50, .UnreadOnly = true}, {}), 3},
      {"flagged first page", list({.FolderID = a, .Limit = 50, .FlaggedOnly = true}, {}), 3},
      {"unified unread first page", list({.Limit = 50, .UnreadOnly = true}, {"a", "b"}), 6},
      {"summaries of 20 uids", [&] { return store->Summaries(bg, a, some)->size(); }, 20},
      {"visible summaries of 20 uids", [&] { return store->VisibleSummaries(bg, a, some)->size(); }, 20},
  };
  for (const auto& c : cases) {
    size_t got = 0;
    int64_t steps = stepsOf([&] { got = c.read(); });
    EXPECT_EQ(got, c.want) << c.name;
    // A page or a key lookup costs a few dozen steps per row it returns (a
    // unified page reads a page from each inbox); a walk over the folder
    // costs several steps for each of its 3,000 rows.
    EXPECT_LT(steps, 120 * int64_t(got + 2) + 500) << c.name;
  }
}

// A folder read takes its cached count from the kept counts and reads no
// message row; counting the rows reads the narrow index only.
TEST_F(WorkTest, TheCachedCountReadsAnIndexOnly) {
  int64_t a = folder("a", "INBOX", model::RoleInbox);
  put(a, {row(1), row(2)});
  auto f = store->Folder(bg, a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cached, 2);
  // Must follow the Folder call, which leaves its statement on the reader. The check for an empty
  // result comes first, since a search for "messages" in an empty plan would prove nothing.
  std::string folder_plans = countPlans({"folder_counts", "FROM folders"});
  EXPECT_FALSE(folder_plans.empty());
  EXPECT_EQ(folder_plans.find("messages"), std::string::npos) << folder_plans;
  ASSERT_TRUE(store->Counts(bg, a));
  std::string plans = countPlans();
  int counted = 0;
  std::istringstream lines(plans);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the plan lines that look up message rows, under the alias or the full table name. The
    // trailing space stops other names that begin with m from matching. A covering index answers
    // from the index alone, without touching the table.
    if (!line.starts_with("SEARCH m ") && !line.starts_with("SEARCH messages ")) continue;
    counted++;
    EXPECT_NE(line.find("USING COVERING INDEX "), std::string::npos) << line;
  }
  EXPECT_GE(counted, 1) << plans;
}

// A search takes the newest rows first and stops there when they hold
// enough matches; a word that few rows hold reads each row of the folder
// once, in table order, instead of walking the list index and looking every
// row up in the table. Either way only the rows it returns are read whole.
TEST_F(WorkTest, LocalSearchWalksTheNewestRowsOrTheTableOnce) {
  int64_t a = folder("a", "INBOX", model::RoleInbox);
  int64_t b = folder("b", "INBOX", model::RoleInbox);
  std::vector<SummaryRow> rows;
  for (uint32_t i = 1; i <= 3000; i++) {
    SummaryRow r = row(i, 1000 + i / 3);
    // Only uids 7, 1007 and 2007 hold the rare word; the other 2,997 rows hold the common one.
    r.Subject = i % 1000 == 7 ? "Quokka " + std::to_string(i) : "Plain " + std::to_string(i);
    rows.push_back(r);
  }
  put(a, rows);
  put(b, rows);
  auto keys = [&](model::SearchRequest req, std::vector<std::string> accounts) {
    auto r = store->LocalSearch(bg, req, accounts);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (r)
      for (const auto& m : *r) out.push_back(m.Key);
    return out;
  };
  auto key = [](const char* acct, int64_t f, uint32_t uid) { return model::MessageRef{acct, f, uid}.Key(); };
  // Newest first across the inboxes (equal dates: the higher folder id
  // first); a limit keeps the newest.
  std::vector<std::string> rare;
  // Three matches can't fill the page, so the search has to go on to the rest of the folder. This
  // is the expensive path, and its step count is the yardstick for the common word below.
  int64_t rareSteps = stepsOf([&] { rare = keys({.FolderID = a, .Text = "quokka"}, {}); });
  EXPECT_EQ(rare, (std::vector<std::string>{key("a", a, 2007), key("a", a, 1007), key("a", a, 7)}));
  // Picks out the full-pass statement by its text, so it must run after the rare search has
  // prepared it. The plan should enter the table by its primary key and use no index and no
  // temporary sort.
  std::string plans = countPlans({"NOT INDEXED"});
  ASSERT_FALSE(plans.empty());
  EXPECT_NE(plans.find("USING PRIMARY KEY (folder_id=?)"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("INDEX"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("TEMP B-TREE"), std::string::npos) << plans;
  // Six rows match across the two inboxes. Uid 2007 has the same date in both, so b, the higher
  // folder id, comes first, and the limit drops everything after b's 1007.
  EXPECT_EQ(keys({.Text = "QUOKKA", .Limit = 3}, {"a", "b"}),
            (std::vector<std::string>{key("b", b, 2007), key("a", a, 2007), key("b", b, 1007)}));
  // A word most rows hold: the newest rows give the page.
  std::vector<std::string> common;
  int64_t commonSteps = stepsOf([&] { common = keys({.FolderID = b, .Text = "plain", .Limit = 20}, {}); });
  ASSERT_EQ(common.size(), 20u);
  EXPECT_EQ(common.front(), key("b", b, 3000));
  EXPECT_EQ(common.back(), key("b", b, 2981));
  // Compares the two searches with each other and not with a fixed number, so the check doesn't
  // depend on how many steps a row costs.
  EXPECT_LT(commonSteps * 4, rareSteps) << commonSteps << " " << rareSteps;
  // Few enough rows to be all among the newest: the first step is the answer.
  EXPECT_EQ(keys({.FolderID = a, .Text = "quokka", .Limit = 301}, {}),
            (std::vector<std::string>{key("a", a, 2007), key("a", a, 1007), key("a", a, 7)}));
}

TEST_F(ListsTest, LimitsAndLastPage) {
  int64_t f = folder("a", "INBOX", model::RoleInbox);
  std::vector<SummaryRow> rows;
  for (uint32_t i = 1; i <= 260; i++) rows.push_back(row(i));
  put(f, rows);
  struct Case {
    int64_t limit;
    // Zero and negative limits fall back to 50, and anything above 200 is cut to 200. With 260
    // rows each case leaves some behind, so each must also give a cursor.
    size_t want;
  } cases[] = {{0, 50}, {-3, 50}, {500, 200}, {200, 200}, {260, 200}, {1, 1}};
  for (const auto& c : cases) {
    auto page = store->List(bg, {.FolderID = f, .Limit = c.limit}, {});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Items.size(), c.want) << c.limit;
    EXPECT_FALSE(page->NextCursor.empty()) << c.limit;
  }
  // Exactly the limit left: one full page and no cursor.
  auto first = store->List(bg, {.FolderID = f, .Limit = 130}, {});
  ASSERT_TRUE(first);
  auto last = store->List(bg, {.FolderID = f, .Cursor = first->NextCursor, .Limit = 130}, {});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Items.size(), 130u);
  EXPECT_TRUE(last->NextCursor.empty());
  EXPECT_EQ(last->Items.back().UID, 1u);
}

TEST_F(ListsTest, HiddenSparseAndFiltersAndTotals) {
  int64_t f = folder("a", "INBOX", model::RoleInbox);
  SummaryRow r1 = row(1), r2 = row(2), r3 = row(3), r4 = row(4);
  r1.Seen = true;
  r2.Flagged = true;
  put(f, {r1, r2, r3, r4});
  // The third argument stores the row as sparse. Uid 50 is then missing from the lists below,
  // although search and lookups by uid do find such rows.
  put(f, {row(50)}, true);
  // Names no folder, so it changes uid 4 wherever it exists; with one folder that is a single row.
  Exec("UPDATE messages SET hidden = 1 WHERE uid = 4");
  // The page total comes from this sync state and not from the three rows listed, and an
  // incomplete sync is what sets ServerHasMore.
  ASSERT_TRUE(store->SetFolderSync(bg, f, FolderSync{.Total = 42, .Complete = false}));

  auto uids = [](const model::ListPage& p) {
    std::vector<uint32_t> out;
    for (const auto& m : p.Items) out.push_back(m.UID);
    return out;
  };
  auto page = store->List(bg, {.AccountID = "a", .FolderID = f}, {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(uids(*page), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(page->Total, 42);
  EXPECT_TRUE(page->ServerHasMore);  // also on the last cached page
  EXPECT_TRUE(page->NextCursor.empty());
  EXPECT_EQ(uids(*store->List(bg, {.FolderID = f, .UnreadOnly = true}, {})), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(uids(*store->List(bg, {.FolderID = f, .FlaggedOnly = true}, {})), (std::vector<uint32_t>{2}));
  auto unified = store->List(bg, {}, {"a"});
  ASSERT_TRUE(unified);
  EXPECT_EQ(uids(*unified), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(unified->Total, 42);

  auto none = store->List(bg, {}, {});
  ASSERT_TRUE(none);
  // No accounts means an empty default page and not an error or the mail of all accounts.
  EXPECT_EQ(*none, model::ListPage{});
}

// Pins the code, message and field of each refusal. A folder of another account gets the same
// answer as one that doesn't exist, and a bad folder is reported ahead of a bad cursor.
TEST_F(ListsTest, RequestErrors) {
  int64_t f = folder("a", "INBOX", model::RoleInbox);
  folder("b", "INBOX", model::RoleInbox);
  // Wraps the text in valid base64, so these cases get past the decoding and fail on the number or
  // the content of the parts.
  auto enc = [](std::string_view s) { return Base64Encode(s); };
  struct Case {
    const char* name;
    model::ListRequest req;
    std::string code, msg, field;
  } cases[] = {
      {"another account's folder", {.AccountID = "b", .FolderID = f}, "notFound", "folder not found", ""},
      {"missing folder", {.FolderID = 999}, "notFound", "folder not found", ""},
      {"folder checked before the cursor", {.AccountID = "b", .FolderID = f, .Cursor = "***"}, "notFound",
       "folder not found", ""},
      {"account without folder", {.AccountID = "a"}, "invalidInput", "folder id is required", "folderId"},
      {"not base64", {.FolderID = f, .Cursor = "***"}, "invalidInput", "malformed cursor", "cursor"},
      {"two parts", {.FolderID = f, .Cursor = enc("1|2")}, "invalidInput", "malformed cursor", "cursor"},
      {"four parts", {.FolderID = f, .Cursor = enc("1|2|3|4")}, "invalidInput", "malformed cursor", "cursor"},
      {"uid above 32 bits", {.FolderID = f, .Cursor = enc("1|2|4294967296")}, "invalidInput", "malformed cursor",
       "cursor"},
      {"negative uid", {.FolderID = f, .Cursor = enc("1|2|-1")}, "invalidInput", "malformed cursor", "cursor"},
      {"not a number", {.FolderID = f, .Cursor = enc("x|2|3")}, "invalidInput", "malformed cursor", "cursor"},
  };
  for (const auto& c : cases) {
    auto page = store->List(bg, c.req, {"a", "b"});
    ASSERT_FALSE(page) << c.name;
    auto me = model::AsMailError(page.error());
    ASSERT_TRUE(me) << c.name;
    EXPECT_EQ(me->Code, c.code) << c.name;
    EXPECT_EQ(me->Message, c.msg) << c.name;
    EXPECT_EQ(me->Field, c.field) << c.name;
  }
  // The largest uid that fits 32 bits is accepted, one below the refused 4294967296. A negative
  // date is legal, while a negative uid is not.
  auto ok = store->List(bg, {.FolderID = f, .Cursor = encodeCursor(-5, 2, 4294967295u)}, {});
  EXPECT_TRUE(ok);
  auto c = decodeCursor(encodeCursor(-5, 2, 4294967295u));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->InternalDate, -5);
  EXPECT_EQ(c->UID, 4294967295u);
}

TEST_F(ListsTest, SummariesOfUIDs) {
  int64_t f = folder("a", "INBOX", model::RoleInbox);
  put(f, {row(1), row(2), row(3)});
  put(f, {row(9)}, true);
  Exec("UPDATE messages SET hidden = 1 WHERE uid = 2");
  auto uids = [](const std::vector<model::MessageSummary>& v) {
    std::vector<uint32_t> out;
    for (const auto& m : v) out.push_back(m.UID);
    return out;
  };
  // Results come newest first whatever the order asked for, and the unknown uid 77 is left out
  // without an error. Summaries keeps the hidden uid 2, VisibleSummaries drops it, and both return
  // the sparse uid 9.
  EXPECT_EQ(uids(*store->Summaries(bg, f, {1, 2, 9, 77})), (std::vector<uint32_t>{9, 2, 1}));
  EXPECT_EQ(uids(*store->VisibleSummaries(bg, f, {1, 2, 9, 77})), (std::vector<uint32_t>{9, 1}));
  EXPECT_TRUE(store->Summaries(bg, f, {})->empty());

  // Uid 1 exists in this folder, but the folder belongs to account a, so the mismatched reference
  // is treated as not found.
  auto other = store->Summary(bg, {"b", f, 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "message not found");
  auto missing = store->SummaryRow(bg, {"a", f, 77});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "message not found");
}

TEST_F(ListsTest, LocalSearch) {
  int64_t f = folder("a", "INBOX", model::RoleInbox);
  int64_t other = folder("b", "INBOX", model::RoleInbox);
  auto mk = [&](uint32_t uid, std::string subject, std::string from_name, std::string snippet) {
    SummaryRow r = row(uid);
    r.Subject = std::move(subject);
    r.From = {std::move(from_name), "x" + std::to_string(uid) + "@example.com"};
    r.Snippet = std::move(snippet);
    return r;
  };
  // The subjects come in pairs that tell literal text from wildcards: "100%" read as a pattern
  // would also match "1000", and "a_b" would also match "axb".
  put(f, {mk(1, "Save 100% now", "Shop", ""), mk(2, "Save 1000 now", "Shop", ""), mk(3, "a_b file", "Ann", ""),
          mk(4, "axb file", "Ann", ""), mk(5, "back\\slash", "Bob", "note"), mk(6, "HELLO there", "Eve", "")});
  SummaryRow cafe = mk(8, "Caf\xC3\xA9 au lait", "Zo\xC3\xAB", "aaab");
  // The date and not the uid decides the order: uid 8 stays out of the three newest rows and, with
  // this date, out of the since range too.
  cafe.InternalDate = 1;  // the oldest
  put(f, {cafe});
  put(f, {mk(100, "sparse hello", "Zed", "")}, true);
  put(f, {mk(7, "hidden hello", "Zed", "")});
  Exec("UPDATE messages SET hidden = 1 WHERE uid = 7");
  // Shares uid 1 with the first folder, so the updates by uid around it must use uids that this
  // folder doesn't have.
  put(other, {mk(1, "hello other", "Zed", "")});
  Exec("UPDATE messages SET seen = 1 WHERE uid = 6");

  auto uids = [&](model::SearchRequest req, std::vector<std::string> accounts = {}) {
    auto r = store->LocalSearch(bg, req, accounts);
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<uint32_t> out;
    if (r)
      for (const auto& m : *r) out.push_back(m.UID);
    return out;
  };
  struct Case {
    const char* name;
    model::SearchRequest req;
    std::vector<uint32_t> want;
  } cases[] = {
      {"percent is literal", {.FolderID = f, .Text = "100%"}, {1}},
      {"underscore is literal", {.FolderID = f, .Text = "a_b"}, {3}},
      {"backslash is literal", {.FolderID = f, .Text = "k\\s"}, {5}},
      {"ascii case ignored; sparse found, hidden not", {.FolderID = f, .Text = "hello"}, {100, 6}},
      {"snippet searched", {.FolderID = f, .Text = " note "}, {5}},
      {"from", {.FolderID = f, .From = "ann"}, {4, 3}},
      {"from address", {.FolderID = f, .From = "x2@"}, {2}},
      {"subject", {.FolderID = f, .Subject = "file"}, {4, 3}},
      {"blank text lists newest first", {.FolderID = f, .Text = "  \t", .Limit = 3}, {100, 6, 5}},
      {"since and before", {.FolderID = f, .Since = 2000, .Before = 4000}, {3, 2}},
      {"unread", {.FolderID = f, .Text = "hello", .UnreadOnly = true}, {100}},
      {"account without folder finds nothing", {.AccountID = "a"}, {}},
      {"other letters match only in their own case", {.FolderID = f, .Text = "CAF\xC3\x89"}, {}},
      {"ascii letters beside them still do", {.FolderID = f, .Text = "CAF\xC3\xA9 AU"}, {8}},
      {"a partial match just before the match", {.FolderID = f, .Text = "aab"}, {8}},
      {"a word longer than every text", {.FolderID = f, .Text = "Caf\xC3\xA9 au lait, froid"}, {}},
      {"the sender's name", {.FolderID = f, .From = "zo\xC3\xAB"}, {8}},
  };
  // " note " finds "note" because the search text is trimmed, and text that is blank after
  // trimming filters nothing. "aab" in "aaab" matches at the second letter, so a scan must not
  // skip past the letters of a failed partial match. An account without a folder gives an empty
  // result here, where List returns an error.
  for (const auto& c : cases) EXPECT_EQ(uids(c.req), c.want) << c.name;
  // Uid 1 is the row from account b. With no folder given, the accounts passed in set the scope,
  // and an empty list matches nothing.
  EXPECT_EQ(uids({.Text = "hello"}, {"a", "b"}), (std::vector<uint32_t>{100, 6, 1}));
  EXPECT_EQ(uids({.Text = "hello"}, {}), (std::vector<uint32_t>{}));
}

}  // namespace
}  // namespace orvesta::store
