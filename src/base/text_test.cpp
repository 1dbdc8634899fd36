/*
 * Pins the text helpers to literal results, then checks the loggers in the last test. Most tests
 * run a table of inputs and expected outputs through one helper; the rest call helpers directly,
 * some in pairs that must undo or continue each other. Non-ASCII text is written as escaped UTF-8
 * bytes, so the expectations hold byte for byte. The tests share no state and can run in any
 * order.
 */
#include "base/text.h"

#include <set>

#include <gtest/gtest.h>

#include "base/log.h"

namespace orvesta {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  // Inputs are std::string because one holds a NUL byte: built with the explicit length 3, it
  // keeps all three bytes, where a bare literal would end at the NUL.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x98\xBA", "\"caf\xC3\xA9 \xE2\x98\xBA\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The largest unit that fits leads, and smaller ones follow even when zero, so two minutes is
// "2m0s" and not "2m". Below one second a single unit carries the fraction: 1100ns is 1.1µs.
TEST(Text, FormatDuration) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {64s, "1m4s"},
      {2min, "2m0s"},
      {3h + 25min + 45s + 500ms, "3h25m45.5s"},
      {-5s, "-5s"},
      {120s, "2m0s"},
      {25min, "25m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(Text, TrimSpaceAndFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \xC2\xA0\xE3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83x\xE2\x80\xA8"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx") << "zero-width space is not white space";
  // The invalid byte is not white space, so trimming from the end removes the space and stops
  // there, leaving the byte untouched.
  EXPECT_EQ(TrimSpace("x\xFF "), "x\xFF");
  EXPECT_EQ(Fields("  \\Seen \t $Forwarded\n"), (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  EXPECT_TRUE(Fields(" \n").empty());
}

TEST(Text, Case) {
  EXPECT_EQ(ToLower("HeLLo \xC3\x89T\xC3\x89 \xCE\xA3"), "hello \xC3\xA9t\xC3\xA9 \xCF\x83");
  // The one invalid byte grows into the three bytes of U+FFFD, so the output can be longer than
  // the input.
  EXPECT_EQ(ToLower("A\xFFZ"), "a\xEF\xBF\xBDz");
  // The literal is split before "e" because a hex escape takes every hex digit that follows;
  // unsplit, it would read as \x9Fe.
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E") << "no length-changing mappings";
  EXPECT_EQ(AsciiLower("\xC3\x89X"), "\xC3\x89x");
  EXPECT_EQ(AsciiUpper("auth=pl\xC3\xA4in"), "AUTH=PL\xC3\xA4IN");
  EXPECT_TRUE(EqualFold("\\SEEN", "\\seen"));
  EXPECT_TRUE(EqualFold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(HasPrefixFold("X-Mailer: y", "x-mailer:"));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(ValidUTF8("plain \xE2\x82\xAC"));
  EXPECT_FALSE(ValidUTF8("\xC0\x80"));        // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));        // truncated
  EXPECT_FALSE(ValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  // Two adjacent invalid bytes give one replacement, and so does the cut-off two-byte sequence at
  // the end.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("a\xFF" "b", "?"), "a?b");
  EXPECT_EQ(RuneCount("\xE2\x82\xAC" "a\xFF"), 3u);
  std::string s;
  AppendRune(s, 0x1F600);
  size_t pos = 0;
  EXPECT_EQ(DecodeRune(s, pos), 0x1F600u);
  EXPECT_EQ(pos, 4u);
}

// Joins n copies of s; zero copies give an empty string.
std::string Rep(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Text, LimitClinging) {
  const std::string acute = "\xCC\x81";         // U+0301
  const std::string tone = "\xF0\x9F\x8F\xBB";  // U+1F3FB
  const std::string tag = "\xF3\xA0\x81\xA1";   // U+E0061
  const std::string zwj = "\xE2\x80\x8D";
  // Only the second regional indicator of each flag clings, and the next flag starts a new count,
  // so 200 flags in a row stay whole.
  const std::string fr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // the flag of France
  // Four emoji joined by three U+200D: six characters cling to the first, far below the limit.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
  const std::string kiss =  // U+1F469 U+1F3FB ZWJ U+2764 U+FE0F ZWJ U+1F48B ZWJ U+1F468 U+1F3FC
      "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBB\xE2\x80\x8D\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x92\x8B"
      "\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBC";
  const std::string england =  // U+1F3F4, the tags "gbeng", U+E007F
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7"
      "\xF3\xA0\x81\xBF";
  // A joiner and the character after it both count, so "joined letters" keeps 15 pairs, which is
  // 30. After 20 marks only 5 pairs fit. A run with nothing before it keeps 31, because its first
  // character serves as the base. In "prepended" the digit clings to the mark before it and goes
  // with the rest of the run, while the space starts afresh.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      // Hostile runs keep thirty after their base; the rest of the run goes.
      {"marks", "a" + Rep(acute, 131072), "a" + Rep(acute, 30)},
      {"31 marks", "Re: a" + Rep(acute, 31) + " b", "Re: a" + Rep(acute, 30) + " b"},
      {"runs apart", "a" + Rep(acute, 40) + "b" + Rep(acute, 40), "a" + Rep(acute, 30) + "b" + Rep(acute, 30)},
      {"marks alone", Rep(acute, 100), Rep(acute, 31)},
      {"skin tones", Rep(tone, 65536), Rep(tone, 31)},
      {"tags", "\xF0\x9F\x8F\xB4" + Rep(tag, 100) + "!", "\xF0\x9F\x8F\xB4" + Rep(tag, 30) + "!"},
      {"joined letters", Rep("a" + zwj, 1000) + " ok", "a" + Rep(zwj + "a", 15) + " ok"},
      {"joiners", "x" + Rep(zwj, 50), "x" + Rep(zwj, 30)},
      {"marks then joiners", "a" + Rep(acute, 20) + Rep(zwj + "b", 20) + "c",
       "a" + Rep(acute, 20) + Rep(zwj + "b", 5) + "c"},
      {"hangul jamo", Rep("\xE1\x84\x80", 100), Rep("\xE1\x84\x80", 31)},
      {"prepended", Rep("\xD8\x80", 100) + "1 x", Rep("\xD8\x80", 31) + " x"},
      // What people write stays as it is.
      {"30 marks", "a" + Rep(acute, 30) + "z", "a" + Rep(acute, 30) + "z"},
      {"latin", "Gr\xC3\xBC\xC3\x9F" "e, Zoe\xCC\x88 na\xC3\xAF" "ve", "Gr\xC3\xBC\xC3\x9F" "e, Zoe\xCC\x88 na\xC3\xAF" "ve"},
      {"vietnamese nfd", "Vie\xCC\xA3\xCC\x82t", "Vie\xCC\xA3\xCC\x82t"},
      {"hindi", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
       "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},
      {"hangul nfd", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
      {"family", family + " " + family, family + " " + family},
      {"kiss with tones", kiss, kiss},
      {"flags", Rep(fr, 200), Rep(fr, 200)},
      {"england", england + england, england + england},
      {"after a tab", "a" + Rep(acute, 30) + "\t" + Rep(acute, 30), "a" + Rep(acute, 30) + "\t" + Rep(acute, 30)},
      {"empty", "", ""},
      // An invalid byte is kept and counts as a character of its own.
      {"invalid", "a" + Rep(acute, 40) + "\xFF" + Rep(acute, 40), "a" + Rep(acute, 30) + "\xFF" + Rep(acute, 30)},
      {"truncated", "a" + Rep(acute, 35) + "\xCC", "a" + Rep(acute, 30) + "\xCC"},
      {"latin-1", "caf\xE9 \xE9t\xE9", "caf\xE9 \xE9t\xE9"},
  };
  for (const auto& c : cases) {
    std::string got = LimitClinging(c.in);
    EXPECT_EQ(got, c.want) << c.name << ": " << RuneCount(got) << " runes, want " << RuneCount(c.want);
    // Valid output is promised only for valid input; the cases with stray bytes keep them and
    // would fail this check.
    if (ValidUTF8(c.in)) {
      EXPECT_TRUE(ValidUTF8(got)) << c.name;
    }
  }
  // Linear: a megabyte of joined letters goes in one pass.
  const std::string big = Rep("a" + zwj, 1 << 18);
  // The input is 262144 repeats of four bytes, exactly 1 MiB, and everything after the fifteenth
  // pair is dropped, the final lone joiner included.
  EXPECT_EQ(LimitClinging(big), "a" + Rep(zwj + "a", 15));
}

TEST(Text, Base64) {
  // The last row reaches the two digits in which the alphabets differ: FB FF BF splits into the
  // six-bit values 62, 63, 62, 63, giving "+/+/" or "-_-_".
  struct Case {
    std::string raw, std_text, url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std_text);
    // The result is an optional, so a refused decode never equals the raw text, not even for the
    // empty row.
    EXPECT_EQ(Base64Decode(c.std_text), c.raw);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url_text);
    EXPECT_EQ(Base64URLDecode(c.url_text), c.raw);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // Line breaks are skipped even between the two padding characters.
  EXPECT_EQ(Base64Decode("Zm9vYg=\r\n="), "foob");
  // In order: no padding, short padding, a foreign character, a single digit (six bits, less than
  // a byte), a leftover digit, data after padding, and a space, which is not skipped as CR and LF
  // are.
  for (const char* bad : {"Zg", "Zg=", "Zm9v!", "Z===", "Zm9vY", "Zg==Zg==", " Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("+/+/"));
  EXPECT_EQ(HexEncode("\x01\xAB"), "01ab");
}

TEST(Text, RandomIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUID();
    // Stops the test on a wrong length, since the checks below index up to position 19.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4');
    // The variant sets the top two bits of this digit to 10, which leaves only 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(RandomToken(16).size(), 32u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(Text, Fnv1a32) {
  // With no bytes to mix in, the offset basis 2166136261 comes back unchanged.
  EXPECT_EQ(Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(Fnv1a32("abc"), 0x1A47E90Bu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xBF9CF968u);
  // Bytes above 0x7f are hashed as unsigned.
  EXPECT_EQ(Fnv1a32("\xff"), 0x7A0B824Eu);
  // Continuing from a prefix's hash is the hash of the whole.
  EXPECT_EQ(Fnv1a32("bar", Fnv1a32("foo")), Fnv1a32("foobar"));
  // Fails the build if the hash can no longer be computed at compile time.
  static_assert(Fnv1a32("a") == 0xE40C292Cu);
}

TEST(Log, MemoryLoggerKeepsRecords) {
  MemoryLogger log(LogLevel::Info);
  log.Debug("dropped");
  log.Warn("store: busy", {A("account", "a1"), A("count", 3), A("err", NewErr("x")), A("ok", true)});
  auto recs = log.Records();
  // The debug record is below the Info threshold, so only the warning is kept; recs[0] is read
  // only once that is certain.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Attr("count"), "3");
  EXPECT_EQ(recs[0].Attr("err"), "x");
  EXPECT_EQ(recs[0].Attr("ok"), "true");
  EXPECT_TRUE(log.Has("store:"));
  DiscardLogger()->Error("nothing");

  auto mem = std::make_shared<MemoryLogger>();
  // The wrapper's records land in mem, with its own attributes ahead of those given in the call.
  auto with = WithAttrs(mem, {A("account", "a1")});
  with->Info("engine: started", {A("folder", "INBOX")});
  auto r = mem->Records().at(0);
  ASSERT_EQ(r.attrs.size(), 2u);
  EXPECT_EQ(r.attrs[0].key, "account");
  EXPECT_EQ(r.attrs[1].key, "folder");
}

}  // namespace
}  // namespace orvesta
