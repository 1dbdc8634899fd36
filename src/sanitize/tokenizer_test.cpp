/*
 * These tests feed short literal strings to the tokenizer and entity functions and compare tokens,
 * byte spans and decoded text. Most tokenizer cases collect tokens through one helper that drains
 * the input. The raw-text case instead sets the state by hand before its first read.
 */
#include "sanitize/tokenizer.h"

#include <gtest/gtest.h>

#include "sanitize/entities.h"

namespace orvesta::sanitize {
namespace {

std::vector<Token> All(std::string_view in) {
  Tokenizer tz(in);
  std::vector<Token> out;
  Token t;
  while (tz.Next(t)) out.push_back(t);
  return out;
}

TEST(Tokenizer, RawSpansCoverTheInput) {
  const std::string in = "a<P Class=x>b&amp;\r\nc</p><!--d--><!DOCTYPE html><br/>e";
  auto toks = All(in);
  // The CR LF and the reference shrink in data, but the spans still count input bytes, so the
  // joined pieces match.
  ASSERT_EQ(toks.size(), 8u);
  std::string joined;
  for (const auto& t : toks) joined += in.substr(t.raw_begin, t.raw_end - t.raw_begin);
  EXPECT_EQ(joined, in);
  EXPECT_EQ(toks[1].data, "p");
  EXPECT_EQ(toks[1].attrs[0].name, "class");
  EXPECT_EQ(toks[2].data, "b&\nc");
  EXPECT_TRUE(toks[6].self_closing);
}

TEST(Tokenizer, UnfinishedTagIsLeftUnread) {
  const std::string in = "text<img src=\"x";
  auto toks = All(in);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].data, "text");
  // The unclosed tag yields no token, and the text ends at offset 4, where its "<" stands.
  EXPECT_EQ(toks[0].raw_end, 4u);
}

TEST(Tokenizer, DuplicateAttributesFirstWins) {
  auto toks = All("<p a=1 A=2 b a=3>");
  ASSERT_EQ(toks.size(), 1u);
  ASSERT_EQ(toks[0].attrs.size(), 2u);
  EXPECT_EQ(toks[0].attrs[0].value, "1");
  EXPECT_EQ(toks[0].attrs[1].name, "b");
}

// Many attributes: duplicates are found by a set, and a tag keeps at most
// kMaxAttributes of them.
TEST(Tokenizer, ManyAttributes) {
  std::string html = "<p";
  for (int i = 0; i < 40; i++) html += " a" + std::to_string(i) + "=" + std::to_string(i);
  for (int i = 0; i < 40; i++) html += " A" + std::to_string(i) + "=x";
  for (size_t i = 40; i < 3000; i++) html += " a" + std::to_string(i);
  html += " style=late>t";
  auto toks = All(html);
  ASSERT_EQ(toks.size(), 2u);
  ASSERT_EQ(toks[0].attrs.size(), Tokenizer::kMaxAttributes);
  for (int i = 0; i < 40; i++) EXPECT_EQ(toks[0].attrs[i].value, std::to_string(i));
  // The upper-case repeats take no slots: a0 to a39 fill 40, then a40 to a999 fill the other 960.
  EXPECT_EQ(toks[0].attrs.back().name, "a999");
  EXPECT_EQ(toks[0].Attr("style"), nullptr);
  EXPECT_EQ(toks[1].data, "t");
}

TEST(Tokenizer, SetStateForRawText) {
  Tokenizer tz("<b>x</b></xmp>y", false);
  // With xmp as the last start tag, </b> doesn't match and stays text.
  tz.SetState(Tokenizer::State::kRAWTEXT, "xmp");
  Token t;
  ASSERT_TRUE(tz.Next(t));
  EXPECT_EQ(t.type, TokenType::kText);
  EXPECT_EQ(t.data, "<b>x</b>");
  ASSERT_TRUE(tz.Next(t));
  EXPECT_EQ(t.type, TokenType::kEndTag);
  EXPECT_EQ(t.data, "xmp");
}

TEST(Entities, Table) {
  EXPECT_EQ(LongestNamedRef("notin;x")->value, "\xE2\x88\x89");
  EXPECT_EQ(LongestNamedRef("notit;")->name, "not");
  // The 32 characters include the semicolon.
  EXPECT_EQ(LongestNamedRef("CounterClockwiseContourIntegral;")->name.size(), 32u);
  EXPECT_EQ(LongestNamedRef("xyz;"), nullptr);
  EXPECT_EQ(UnescapeHTML("&amp;&lt&#x80;&#0;&zz;&"), "&<\xE2\x82\xAC\xEF\xBF\xBD&zz;&");
  std::string out;
  size_t pos = 0;
  EXPECT_FALSE(DecodeCharRef("not=1", pos, true, out));
  // This reuses pos and out, so the refused call must leave both unchanged.
  EXPECT_TRUE(DecodeCharRef("not=1", pos, false, out));
  EXPECT_EQ(out, "\xC2\xAC");
}

}  // namespace
}  // namespace orvesta::sanitize
