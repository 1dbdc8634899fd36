/*
 * Exercises how message bodies are stored, read back and evicted, and how the preview text is
 * made. The store tests first put summary rows, because PutBody refuses a message without a row,
 * then write bodies and check the outcome through GetBody, the summaries and direct SQL counts. A
 * settable clock drives fetch times and age limits. The Snippet tests need no store and compare
 * the preview with fixed strings or with RE2 itself.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/text.h"
#include "model/errors.h"
#include "store/message_testutil.h"

namespace orvesta::store {
namespace {

using testing::MessageTest;

// Gives the store tests one folder of account "acc"; its id goes into the refs and must exist
// before a summary row is put.
class BodiesTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    inbox = folder("acc", "INBOX", model::RoleInbox);
  }
  int64_t inbox = 0;
};

TEST_F(BodiesTest, GetBodyAbsentAndOtherAccount) {
  SummaryRow r = row(1);
  r.Cc = {{"C", "c@example.com"}};
  r.InReplyTo = "<p@x>";
  // Given out of order on purpose: a sort by text puts "10" before "2", so the check on the first
  // part below passes only if the numeric sort ran.
  r.Attachments = {{"10", "b.pdf", "", "", "attachment", "", 1}, {"2", "a.pdf", "", "", "attachment", "", 1}};
  put(inbox, {r});
  // A message without a body, a uid without a row and an unknown folder all give an empty
  // optional, not an error: GetBody looks in bodies first and returns before it reads the message
  // row.
  for (auto ref : {model::MessageRef{"acc", inbox, 1}, model::MessageRef{"acc", inbox, 5},
                   model::MessageRef{"x", 999, 1}}) {
    auto b = store->GetBody(bg, ref);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_FALSE(*b);
  }
  // Attachments, Cc and InReplyTo stay unset, so PutBody leaves the values the summary row wrote,
  // and the checks below find those.
  Body b;
  b.Text = "text";
  b.HTML = "<p>html</p>";
  b.Raw = "raw source";
  b.Warnings = {"bad charset"};
  b.ListUnsubscribe = "<mailto:u@x>";
  b.Inline["img"] = {"image/png", "PNG"};
  clock->SetWall(5000);
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b));
  auto got = store->GetBody(bg, {"acc", inbox, 1});
  ASSERT_TRUE(got && *got);
  const Body& g = **got;
  EXPECT_EQ(g.Text, "text");
  EXPECT_EQ(g.HTML, "<p>html</p>");
  EXPECT_EQ(g.Raw, std::optional<std::string>("raw source"));
  EXPECT_EQ(g.Warnings, b.Warnings);
  EXPECT_EQ(g.ListUnsubscribe, b.ListUnsubscribe);
  EXPECT_EQ(g.FetchedAt, 5000);  // 0 means the store's clock
  EXPECT_EQ(g.Cc, r.Cc);         // from the message row
  EXPECT_EQ(g.InReplyTo, "<p@x>");
  ASSERT_TRUE(g.Attachments);
  ASSERT_EQ(g.Attachments->size(), 2u);
  EXPECT_EQ((*g.Attachments)[0].Part, "2");
  EXPECT_EQ(g.Inline.at("img"), (model::InlinePart{"image/png", "PNG"}));

  // The body lookup goes by folder and uid only, so it finds a body here; the account mismatch
  // surfaces when the message row is read, which makes this an error rather than an empty result.
  auto other = store->GetBody(bg, {"other", inbox, 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "message not found");

  auto s = store->Summary(bg, {"acc", inbox, 1});
  EXPECT_TRUE(s->BodyCached);
  // The plain text is not blank, so the preview comes from it and the HTML is ignored.
  EXPECT_EQ(s->Snippet, "text");
}

TEST_F(BodiesTest, PutBodyErrors) {
  put(inbox, {row(1)});
  // A null body is rejected before any transaction starts, with the field named in the error.
  auto nil = store->PutBody(bg, {"acc", inbox, 1}, nullptr);
  ASSERT_FALSE(nil);
  auto me = model::AsMailError(nil.error());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Code, model::CodeInvalidInput);
  EXPECT_EQ(me->Message, "nil body");
  EXPECT_EQ(me->Field, "body");
  Body b;
  // Uid 2 has no row, while uid 1 exists but belongs to another account; both fail the same lookup
  // and give the same message.
  for (auto ref : {model::MessageRef{"acc", inbox, 2}, model::MessageRef{"other", inbox, 1}}) {
    auto s = store->PutBody(bg, ref, &b);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "message not found");
  }
  // The lookup precedes the insert in the transaction, so a refused write leaves no body row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies"), 0);
}

TEST_F(BodiesTest, AbsentVersusEmptyLists) {
  SummaryRow r = row(1);
  r.Cc = {{"", "cc@example.com"}};
  r.Attachments = {{"2", "a.pdf", "", "", "attachment", "", 1}};
  put(inbox, {r});
  struct Case {
    const char* name;
    std::optional<std::vector<model::PartInfo>> atts;
    std::vector<model::Address> cc;
    // want_rows counts the stored attachment rows, want_mark is the message's has_attachments
    // value. They differ in the third case: an inline part with a content id is stored but does
    // not set the mark.
    int64_t want_rows, want_mark;
    std::string want_cc;
  } cases[] = {
      {"no list leaves rows and mark", std::nullopt, {}, 1, 1, "cc@example.com"},
      {"empty list clears them", std::vector<model::PartInfo>{}, {}, 0, 0, "cc@example.com"},
      {"a list replaces them", std::vector<model::PartInfo>{{"3", "", "", "<c>", "inline", "", 1}}, {{"", "n@x"}}, 1, 0,
       "n@x"},
  };
  // The cases run in order on one message, each starting from what the last one left. An empty Cc
  // keeps the stored address, so it changes only in the third case.
  for (const auto& c : cases) {
    Body b;
    b.Attachments = c.atts;
    b.Cc = c.cc;
    ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b)) << c.name;
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM attachments"), c.want_rows) << c.name;
    EXPECT_EQ(QueryInt("SELECT has_attachments FROM messages"), c.want_mark) << c.name;
    auto row = store->SummaryRow(bg, {"acc", inbox, 1});
    ASSERT_TRUE(row);
    ASSERT_EQ(row->Cc.size(), 1u) << c.name;
    EXPECT_EQ(row->Cc[0].Addr, c.want_cc) << c.name;
  }
}

TEST_F(BodiesTest, InlinePartsOfTheLastBodyOnly) {
  put(inbox, {row(1)});
  Body b;
  b.Inline["a"] = {"image/png", "A"};
  // Stored with the fallback type application/octet-stream, since its own type is empty.
  b.Inline["b"] = {"", "B"};
  // This entry has no content id and the next one no data; PutBody skips both, so two of the four
  // parts are stored.
  b.Inline[""] = {"image/png", "X"};
  b.Inline["nodata"] = {"image/png", ""};
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM parts"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM parts WHERE content_id = 'b' AND content_type = 'application/octet-stream'"),
            1);
  // A second body updates the same bodies row and first deletes the old parts, so "a" and "b" must
  // be gone although this body does not mention them.
  Body second;
  second.Inline["c"] = {"image/gif", "C"};
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &second));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies"), 1);
  auto got = store->GetBody(bg, {"acc", inbox, 1});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Inline.size(), 1u);
  EXPECT_EQ((*got)->Inline.count("c"), 1u);
  EXPECT_FALSE((*got)->Raw);
}

TEST_F(BodiesTest, SortParts) {
  std::vector<model::PartInfo> parts;
  // Segments compare as numbers only when both are decimal, so "1.2" precedes "1.10", while "1.10"
  // against "1.a" compares as text. A path that is a prefix of another comes first, as "1" before
  // "1.1".
  for (const char* p : {"10", "1.10", "2", "1.2", "1", "1.1", "a", "1.b", "1.a"}) parts.push_back({.Part = p});
  sortParts(parts);
  std::vector<std::string> got;
  for (const auto& p : parts) got.push_back(p.Part);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "1.1", "1.2", "1.10", "1.a", "1.b", "2", "10", "a"}));
}

TEST_F(BodiesTest, EvictRawCopiesAgeAndRank) {
  std::vector<SummaryRow> rows;
  for (uint32_t i = 1; i <= 5; i++) rows.push_back(row(i));
  put(inbox, rows);
  const int64_t day = 86400000;
  clock->SetWall(100 * day);
  // Each body gets an attachment row and an inline part, so the checks can tell what eviction
  // deletes from what it keeps. A failed ASSERT inside the lambda leaves only the lambda, not the
  // test.
  auto putAt = [&](uint32_t uid, int64_t fetched, std::optional<std::string> raw) {
    Body b;
    b.Text = "t";
    b.FetchedAt = fetched;
    b.Raw = std::move(raw);
    b.Attachments = std::vector<model::PartInfo>{{"2", "a.pdf", "", "", "attachment", "", 1}};
    b.Inline["c"] = {"image/png", "D"};
    ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, uid}, &b));
  };
  putAt(1, 99 * day, std::string(2097152, 'x'));  // exactly 2 MiB: stays
  putAt(2, 99 * day, std::string(2097153, 'x'));  // above: dropped
  putAt(3, 10 * day, std::nullopt);               // old fetch of a new-ish message
  putAt(4, 99 * day, std::nullopt);
  putAt(5, 99 * day, std::nullopt);

  // Zero turns off both the rank and the age limit, so only the oversized raw copy is dropped; it
  // counts as one although its body stays.
  auto n = store->EvictBodies(bg, 0, 0);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies WHERE raw IS NOT NULL"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies"), 5);

  // Keep the three newest (5, 4, 3) and nothing fetched before day 70: 3 by
  // age, 1 and 2 by rank.
  n = store->EvictBodies(bg, 3, 30 * day);
  ASSERT_TRUE(n);
  // Three bodies and no raw copy: the oversized one went in the first call, and the one of exactly
  // the limit is not above it.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies WHERE uid IN (4, 5)"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM parts"), 2);
  // The evicted messages keep preview, attachment rows and mark.
  auto s = store->Summary(bg, {"acc", inbox, 1});
  EXPECT_FALSE(s->BodyCached);
  EXPECT_TRUE(s->HasAttachments);
  EXPECT_EQ(s->Snippet, "t");
  EXPECT_EQ(store->Attachments(bg, {"acc", inbox, 1})->size(), 1u);
  auto gone = store->GetBody(bg, {"acc", inbox, 1});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(BodiesTest, EvictKeepsRecentFetchOfOldMessage) {
  const int64_t day = 86400000;
  clock->SetWall(100 * day);
  put(inbox, {row(1, 1)});  // a very old message
  Body b;
  b.FetchedAt = 99 * day;
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b));
  // Age is measured from the fetch, not from the message's date: the cut-off is day 70 and the
  // fetch was on day 99. The message is also first in its folder, well within 2000.
  auto n = store->EvictBodies(bg, 2000, 30 * day);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(QueryInt("SELECT body_cached FROM messages"), 1);
}

TEST_F(BodiesTest, AHugeOrNegativeAgeLimitDoesNotOverflow) {
  clock->SetWall(1000);
  put(inbox, {row(1)});
  Body b;
  b.FetchedAt = 500;
  ASSERT_TRUE(store->PutBody(bg, {"acc", inbox, 1}, &b));
  // Limits of zero or less switch the age rule off. With INT64_MAX the cut-off is 1000 minus that
  // value, which still fits and lies far below the fetch time of 500.
  for (int64_t age : {INT64_MIN, int64_t{-1}, INT64_MAX}) {
    auto n = store->EvictBodies(bg, 0, age);
    ASSERT_TRUE(n) << age << ": " << n.error().Message();
    EXPECT_EQ(*n, 0) << age;
  }
  // Now the subtraction leaves the int64 range, so the cut-off becomes INT64_MIN and no fetch time
  // can be below it.
  clock->SetWall(-1000);  // a clock before 1970: now - max age would overflow
  auto n = store->EvictBodies(bg, 0, INT64_MAX);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM bodies"), 1);
}

// Reads of one message while another thread rewrites, evicts and deletes it
// in turn: every read returns one stored state, never the text of one body
// with the parts of another, and never "message not found" for a message
// whose body it found.
TEST_F(BodiesTest, AReadNeverMixesTwoStoredStates) {
  // The environment variable sets the number of write rounds; text that atoi cannot read gives 0.
  const int rounds = std::getenv("ORVESTA_STORE_RACE_ROUNDS") ? std::atoi(std::getenv("ORVESTA_STORE_RACE_ROUNDS")) : 150;
  clock->SetWall(1000000);
  put(inbox, {row(1)});
  // The name goes into the text, the attachment's file name and the inline part's id, so a read
  // that mixes two bodies shows up as names that disagree.
  auto body = [](const std::string& name) {
    Body b;
    b.Text = name;
    b.FetchedAt = 1;  // old enough for every eviction below
    b.Attachments = std::vector<model::PartInfo>{{"2", name + ".pdf", "", "", "attachment", "", 1}};
    b.Inline[name + "@cid"] = {"image/png", name};
    return b;
  };
  const Body alpha = body("alpha"), beta = body("beta");
  const model::MessageRef ref{"acc", inbox, 1};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex mu;
  std::vector<std::string> faults;
  // The reader thread records its findings here under mu instead of asserting, and at most five
  // are kept.
  auto fault = [&](std::string f) {
    std::lock_guard lk(mu);
    if (faults.size() < 5) faults.push_back(std::move(f));
  };
  std::thread reader([&] {
    while (!done.load()) {
      auto b = store->GetBody(bg, ref);
      // Any error is a fault, not found included: if the message were deleted between the body and
      // row reads, GetBody would fail here, which its single read transaction prevents.
      if (!b) {
        fault("get body: " + b.error().Message());
      } else if (*b) {
        const Body& got = **b;
        bool whole = got.Attachments && got.Attachments->size() == 1 &&
                     (*got.Attachments)[0].Filename == got.Text + ".pdf" && got.Inline.size() == 1 &&
                     got.Inline.count(got.Text + "@cid") == 1;
        if (!whole) fault("body \"" + got.Text + "\" with other parts");
      }
      auto r = store->SummaryRow(bg, ref);
      if (r) {
        // The preview of a stored body is its name, so the row must carry the matching file.
        // Eviction keeps both, and a freshly put row has neither, hence the empty pair.
        std::string want = r->Snippet.empty() ? "" : r->Snippet + ".pdf";
        std::string have = r->Attachments.empty() ? "" : r->Attachments[0].Filename;
        if (r->Attachments.size() > 1 || have != want) fault("row \"" + r->Snippet + "\" with " + have);
      } else if (codeOf(r.error()) != model::CodeNotFound) {
        fault("summary row: " + r.error().Message());
      }
      reads++;
    }
  });
  // Even rounds write beta and odd ones alpha. Eviction follows in rounds 3, 8, 13 and so on,
  // deletion in rounds 5, 12, 19 and so on.
  for (int i = 0; i < rounds; i++) {
    ASSERT_TRUE(store->PutBody(bg, ref, i % 2 ? &alpha : &beta));
    if (i % 5 == 3) {
      // The cut-off is 1000000 - 1000 = 999000, far above the fetch time of 1.
      ASSERT_TRUE(store->EvictBodies(bg, 0, 1000));
    }
    if (i % 7 == 5) {
      ASSERT_TRUE(store->DeleteUIDs(bg, inbox, {1}));
      // The row must be back before the next round, or PutBody would answer not found.
      put(inbox, {row(1)});
    }
  }
  while (reads.load() < 50) std::this_thread::yield();
  // The join has to come before faults is read, because the check below does not take mu. The
  // message with faults.front() is evaluated only when the check fails, so an empty list is never
  // dereferenced.
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

TEST(SnippetTest, Table) {
  struct Case {
    const char* name;
    std::string text, html;
    // The limit counts code points before the ellipsis, and 0 means no cut. With 7, "abcdef ghij"
    // is cut to "abcdef " and trimmed again before the ellipsis is added.
    int max;
    std::string want;
  } cases[] = {
      {"plain", "  Hello\n\n  world\t!  ", "<b>x</b>", 0, "Hello world !"},
      {"only quoted lines", "> one\n  >two", "", 200, ""},
      {"quoted lines dropped", "Reply\n> quoted\nend", "", 200, "Reply end"},
      {"html when text blank", " \n ", "<style>p{color:red}</style><p>Hi&nbsp;&amp;lt; there</p>", 200,
       "Hi &lt; there"},
      {"script with content", "", "a<SCRIPT type=x>var x = 1;</script>b", 0, "a b"},
      {"other entities stay", "", "&copy; &quot;q&quot; &#39;s&#39;", 0, "&copy; \"q\" 's'"},
      {"cut with ellipsis", "abcdef ghij", "", 7, "abcdef\u2026"},
      {"cut counts code points", "\u00e9\u00e9\u00e9\u00e9", "", 2, "\u00e9\u00e9\u2026"},
      {"within the maximum", "abc", "", 3, "abc"},
  };
  // Entities are decoded in one pass, so "&amp;lt;" yields "&lt;" and not "<".
  for (const auto& c : cases) EXPECT_EQ(Snippet(c.text, c.html, c.max), c.want) << c.name;
}

TEST(SnippetTest, HugeUnclosedScriptCompletes) {
  // Without a closing tag the opener is removed as a single tag and the script's text stays. There
  // a "<" runs to the next ">", so "< b) { x = '<div class=y>" is one match.
  std::string html = "<p>Start</p><script>";
  while (html.size() < 5 * 1024 * 1024) html += "if (a < b) { x = '<div class=y>'; } ";
  auto t0 = std::chrono::steady_clock::now();
  std::string s = Snippet("", html, 200);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Snippet of a 5 MiB unclosed script: %.1f ms\n", ms);
  EXPECT_EQ(s.substr(0, 5), "Start");
  // 200 code points plus the ellipsis.
  EXPECT_LE(RuneCount(s), 201u);
}


// The tag removal matches RE2::GlobalReplace with the tag pattern on every
// arrangement of these pieces (up to four of them).
TEST(SnippetTest, TagsRemovedLikeThePattern) {
  // The closing tag need not fit the opener: "<script a=1>x</Style>" is one match. The s flag lets
  // an element span lines.
  const RE2 pattern("(?is)<(script|style)[^>]*>.*?</(script|style)>|<[^>]+>");
  // Near misses are included: "<>" is no tag by itself, as the pattern wants a character between
  // the brackets, and "</scrip>" is a single tag that closes nothing.
  const std::vector<std::string> pieces = {"<",  ">",        "<>",     "x",          "<b>",       "<script a=1>",
                                           "<STYLE", "</script>", "</Style>", "</scrip>", "\n", "<sCript>"};
  std::vector<std::string> inputs = {""};
  for (int depth = 0; depth < 4; depth++) {
    std::vector<std::string> next;
    for (const auto& in : inputs)
      for (const auto& p : pieces) next.push_back(in + p);
    inputs.insert(inputs.end(), next.begin(), next.end());
    // Drops the accumulated list, since next already holds every string of one to three pieces:
    // 169 * 12 = 2028 with repeats. The last round adds 2028 * 12 = 24336, giving 26364 inputs.
    if (depth == 2) inputs = next;
  }
  size_t checked = 0;
  for (const auto& html : inputs) {
    std::string want = html;
    RE2::GlobalReplace(&want, pattern, " ");
    // Compare through Snippet without entities, quotes or a cut: collapse
    // white space the same way on both sides.
    std::string w;
    size_t start = 0;
    for (;;) {
      size_t nl = want.find('\n', start);
      std::string line = want.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Snippet drops lines that start with ">" once the tags are gone, and a ">" piece after a
      // newline makes such lines, so the expected text must lose them too.
      if (TrimSpace(line).substr(0, 1) != ">") w += line + " ";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    RE2::GlobalReplace(&w, RE2("\\s+"), " ");
    // The added newline cannot change a match, because each match ends in ">". The limit 0 leaves
    // the result uncut.
    std::string got = Snippet("", html + "\n", 0);
    EXPECT_EQ(got, std::string(TrimSpace(w))) << html;
    // Stops at the first difference, so one mistake does not report thousands of inputs.
    if (got != std::string(TrimSpace(w))) break;
    checked++;
  }
  // Fails if the loop ended early or the input list came out nearly empty.
  EXPECT_GT(checked, 1000u);
}

TEST(SnippetTest, ManyUnclosedScriptsComplete) {
  // No closing tag exists anywhere in this text. After the first opener, each "<<y <script>" is
  // one match up to the next ">", so the preview reads "Start x x x" and so on. The time is
  // printed, not checked.
  std::string html = "<p>Start</p>";
  while (html.size() < 5 * 1024 * 1024) html += "<script>x<<y ";
  auto t0 = std::chrono::steady_clock::now();
  std::string s = Snippet("", html, 200);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("Snippet of 5 MiB of unclosed script tags: %.1f ms\n", ms);
  EXPECT_EQ(s.substr(0, 5), "Start");
}

}  // namespace
}  // namespace orvesta::store
