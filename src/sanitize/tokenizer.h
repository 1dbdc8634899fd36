// An HTML5 tokenizer (the WHATWG tokenization algorithm) over UTF-8 bytes.
//
// It works on a fragment without a tree: tag and attribute names come
// lower-cased (ASCII), character references are resolved in text and
// attribute values, a duplicate attribute is dropped (the first one wins),
// a tag keeps at most kMaxAttributes attributes (later ones are read and
// dropped, so hostile input costs bounded memory), end tags carry no
// attributes, and CR LF / CR become LF in token data.
// With raw-text switching on (the default), a start tag of title or textarea
// switches to RCDATA, of style, xmp, iframe, noembed, noframes or noscript
// to RAWTEXT, of script to script data and of plaintext to PLAINTEXT, as a
// browser does in the body of a document.
//
// Every token records the byte span of the input it was read from, so a
// caller can copy tokens through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvesta::sanitize {

enum class TokenType { kText, kStartTag, kEndTag, kComment, kDoctype };

struct Attribute {
  std::string name;
  std::string value;
};

struct Token {
  TokenType type = TokenType::kText;
  // Text, the tag name, the comment's text or the doctype's name.
  std::string data;
  std::vector<Attribute> attrs;  // start tags only
  bool self_closing = false;     // start tags only
  // Doctype tokens only.
  bool has_name = false;
  bool force_quirks = false;
  std::optional<std::string> public_id;
  std::optional<std::string> system_id;
  // The input bytes [raw_begin, raw_end) this token was read from.
  size_t raw_begin = 0;
  size_t raw_end = 0;

  const Attribute* Attr(std::string_view name) const;
};

class Tokenizer {
 public:
  static constexpr size_t kMaxAttributes = 1000;

  enum class State {
    kData, kRCDATA, kRAWTEXT, kScriptData, kPLAINTEXT,
    kTagOpen, kEndTagOpen, kTagName,
    kRCDATALessThan, kRCDATAEndTagOpen, kRCDATAEndTagName,
    kRAWTEXTLessThan, kRAWTEXTEndTagOpen, kRAWTEXTEndTagName,
    kScriptDataLessThan, kScriptDataEndTagOpen, kScriptDataEndTagName,
    kScriptDataEscapeStart, kScriptDataEscapeStartDash,
    kScriptDataEscaped, kScriptDataEscapedDash, kScriptDataEscapedDashDash,
    kScriptDataEscapedLessThan, kScriptDataEscapedEndTagOpen, kScriptDataEscapedEndTagName,
    kScriptDataDoubleEscapeStart, kScriptDataDoubleEscaped, kScriptDataDoubleEscapedDash,
    kScriptDataDoubleEscapedDashDash, kScriptDataDoubleEscapedLessThan,
    kScriptDataDoubleEscapeEnd,
    kBeforeAttrName, kAttrName, kAfterAttrName, kBeforeAttrValue,
    kAttrValueDQ, kAttrValueSQ, kAttrValueUnquoted, kAfterAttrValueQuoted,
    kSelfClosingStartTag, kBogusComment, kMarkupDeclarationOpen,
    kCommentStart, kCommentStartDash, kComment, kCommentLessThan,
    kCommentLessThanBang, kCommentLessThanBangDash, kCommentLessThanBangDashDash,
    kCommentEndDash, kCommentEnd, kCommentEndBang,
    kDoctype, kBeforeDoctypeName, kDoctypeName, kAfterDoctypeName,
    kAfterDoctypePublicKeyword, kBeforeDoctypePublicId, kDoctypePublicIdDQ,
    kDoctypePublicIdSQ, kAfterDoctypePublicId, kBetweenDoctypePublicAndSystem,
    kAfterDoctypeSystemKeyword, kBeforeDoctypeSystemId, kDoctypeSystemIdDQ,
    kDoctypeSystemIdSQ, kAfterDoctypeSystemId, kBogusDoctype,
  };

  explicit Tokenizer(std::string_view input, bool raw_text_switching = true);

  // Reads the next token into `tok`; false at the end of the input.
  bool Next(Token& tok);

  // Forces the state (for a caller that tracks context itself) and the name
  // that counts as the last start tag for end tags in RCDATA and the like.
  void SetState(State s, std::string_view last_start_tag);

 private:
  int Consume();
  void Reconsume() { pos_ = last_pos_; }
  void StartTag(bool end);
  void CommitAttr();
  void EmitTagToken();
  void EmitComment();
  void EmitDoctype();
  void FlushText(size_t raw_end);
  void Push(Token&& t);
  bool Appropriate() const { return tag_end_ && tag_name_ == last_start_tag_; }
  void CharRef(std::string& out, bool in_attribute);
  bool Run();  // runs until a token is queued; false at the end
  bool LookaheadFold(std::string_view word) const;

  std::string_view in_;
  bool switching_;
  size_t pos_ = 0;
  size_t last_pos_ = 0;
  size_t mark_ = 0;      // position of the "<" that began the current markup
  size_t last_end_ = 0;  // raw end of the last token
  State state_ = State::kData;
  bool eof_ = false;

  std::string text_;
  std::string tag_name_;
  bool tag_end_ = false;
  bool self_closing_ = false;
  std::vector<Attribute> attrs_;
  static constexpr size_t kLinearAttrs = 16;
  std::unordered_set<std::string> attr_names_;  // when attrs_ holds kLinearAttrs or more
  std::string attr_name_;
  std::string attr_value_;
  bool have_attr_ = false;
  std::string tmp_;
  std::string last_start_tag_;
  std::string comment_;
  Token doctype_;

  Token queue_[3];
  size_t q_head_ = 0;
  size_t q_len_ = 0;
};

}  // namespace orvesta::sanitize
