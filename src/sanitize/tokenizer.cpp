/*
 * Cuts HTML into text, tag, comment and doctype tokens with the state machine of the HTML
 * standard's tokenizer. Next hands out one token at a time from a ring of three slots and calls
 * Run when the ring is empty; Run steps through the states until something is queued or the input
 * has ended. The states collect pieces in text_, tag_name_, the attribute fields, comment_ and
 * doctype_, and the emitting methods move these into the ring, flushing pending text first so that
 * tokens keep the input's order. Reading stops right after a tag's closing '>', so a caller can
 * use SetState between two calls of Next to choose how the bytes after a start tag are read.
 */
#include "sanitize/tokenizer.h"

#include <cstring>
#include <utility>

#include "base/text.h"
#include "sanitize/entities.h"

namespace orvesta::sanitize {
namespace {

// Lies outside 0 to 255, so the end of the input can't be mistaken for a NUL byte, which several
// states treat differently.
constexpr int kEOF = -1;

// '\r' is missing because Consume has already turned it into '\n'.
bool IsWS(int c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
// Folds ASCII letters only. Bytes from 0x80 up pass through unchanged, so UTF-8 sequences in names
// survive.
char Lower(int c) { return static_cast<char>(IsUpper(c) ? c + 32 : c); }

void AppendFFFD(std::string& s) { s.append("\xEF\xBF\xBD"); }

// Byte classes that end a run of plain characters in the fast paths.
struct StopSet {
  // Indexed by unsigned byte value; a plain char could be negative for bytes from 0x80 up.
  bool stop[256] = {};
  constexpr explicit StopSet(const char* chars) {
    // NUL and '\r' stop every run: the first needs the state's own handling and the second must go
    // through Consume to become '\n'. A NUL could not be listed in chars anyway, since it ends
    // that string.
    stop[0] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    for (const char* p = chars; *p; p++) stop[static_cast<unsigned char>(*p)] = true;
  }
};

constexpr StopSet kDataStops("<&");
constexpr StopSet kRawStops("<");
constexpr StopSet kPlainStops("");
constexpr StopSet kDQStops("\"&");
constexpr StopSet kSQStops("'&");
constexpr StopSet kUnquotedStops("\t\n\f >&");
// Upper-case letters stop the run so that the state can lower them one at a time; a name already
// in lower case is copied in one go.
constexpr StopSet kTagNameStops("\t\n\f />ABCDEFGHIJKLMNOPQRSTUVWXYZ");
constexpr StopSet kAttrNameStops("\t\n\f />=ABCDEFGHIJKLMNOPQRSTUVWXYZ");
// Also used by the escaped script states, which watch for the same two characters.
constexpr StopSet kCommentStops("<-");

}  // namespace

// Expects a lower-case name, as the tokenizer lowers ASCII letters in attribute names. Returns
// null when there is no match; the pointer goes into attrs, so it is good only until the token is
// changed or passed to Next again.
const Attribute* Token::Attr(std::string_view name) const {
  for (const Attribute& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Tokenizer::Tokenizer(std::string_view input, bool raw_text_switching)
    : in_(input), switching_(raw_text_switching) {}

// Lets the caller choose how the following bytes are read, for instance as RCDATA after a title
// tag. EmitTagToken makes that choice itself only when switching_ is true. The name given here
// replaces the last start tag, against which end tags in raw text are judged; the position, the
// pending text and the queue are left alone.
void Tokenizer::SetState(State s, std::string_view last_start_tag) {
  state_ = s;
  last_start_tag_.assign(last_start_tag);
}

// Reads one character, with CRLF and a lone CR both returned as '\n'. At the end it returns kEOF
// without moving, so it can be called there again.
int Tokenizer::Consume() {
  // Keeps where this read began, because a read may take two bytes (CRLF), one, or none (end of
  // input), so the start can't be worked out from pos_ afterwards. It also gives the position of a
  // '<' for mark_.
  last_pos_ = pos_;
  if (pos_ >= in_.size()) return kEOF;
  unsigned char c = static_cast<unsigned char>(in_[pos_++]);
  if (c == '\r') {
    if (pos_ < in_.size() && in_[pos_] == '\n') pos_++;
    return '\n';
  }
  return c;
}

// Compares the bytes at pos_ with word, ignoring ASCII case, and moves nothing; the caller
// advances pos_ on a match. The word must be in lower case, because only the input side is folded.
bool Tokenizer::LookaheadFold(std::string_view word) const {
  // pos_ never passes the end of the input, so the subtraction can't wrap around.
  if (in_.size() - pos_ < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (Lower(static_cast<unsigned char>(in_[pos_ + i])) != word[i]) return false;
  }
  return true;
}

// Swaps t into the next free slot, so the caller's token ends up holding the slot's old contents
// and has to be reset before reuse.
void Tokenizer::Push(Token&& t) {
  // Three slots are enough: Run stops once anything is queued, and one step queues at most two
  // tokens, the pending text and the token that ended it.
  size_t idx = (q_head_ + q_len_) % 3;
  std::swap(queue_[idx], t);
  q_len_++;
}

// Queues the collected text as one token ending at raw_end, or does nothing if there is none. The
// emitting methods call it before they fill their own slot, which is what keeps text ahead of the
// tag or comment after it.
void Tokenizer::FlushText(size_t raw_end) {
  if (text_.empty()) return;
  Token& t = queue_[(q_head_ + q_len_) % 3];
  t.type = TokenType::kText;
  // Swapping hands the slot's old buffer to text_, which clears it and goes on using its memory.
  // Slots are recycled, so each emitter must overwrite what it doesn't want to inherit; the
  // doctype fields are not reset here and count only on a kDoctype token.
  t.data.swap(text_);
  text_.clear();
  t.attrs.clear();
  t.self_closing = false;
  // Text starts where the previous token ended, so its raw range also covers bytes that left
  // nothing in the data. In "a</>b" the text is "ab" and its range is all five bytes.
  t.raw_begin = last_end_;
  // Keeps the range from running backwards when raw_end lies before the previous token's end.
  t.raw_end = raw_end < last_end_ ? last_end_ : raw_end;
  last_end_ = t.raw_end;
  q_len_++;
}

// Resets the tag being built; end tells an end tag from a start tag. Pending text is not touched,
// since the tag may still be dropped or turn back into text.
void Tokenizer::StartTag(bool end) {
  tag_end_ = end;
  tag_name_.clear();
  self_closing_ = false;
  attrs_.clear();
  have_attr_ = false;
}

// Moves the attribute being built into attrs_. It runs when the next attribute begins and when the
// tag is emitted, so the last attribute of a tag isn't lost; with none pending it does nothing.
// Attributes beyond kMaxAttributes are dropped.
void Tokenizer::CommitAttr() {
  if (!have_attr_) return;
  have_attr_ = false;
  // A duplicate is dropped: the first one wins. A tag with many attributes
  // looks names up in a set, so the check costs the same for every one.
  if (attrs_.size() >= kMaxAttributes) return;
  // Short lists are compared one by one and need no set.
  if (attrs_.size() < kLinearAttrs) {
    for (const Attribute& a : attrs_) {
      if (a.name == attr_name_) return;
    }
    // This attribute brings the count to kLinearAttrs, so the next one will take the set branch.
    // The set has to hold all names so far, this one included, or later duplicates of them would
    // get through. Clearing it first removes the names of an earlier tag.
    if (attrs_.size() + 1 == kLinearAttrs) {
      attr_names_.clear();
      for (const Attribute& a : attrs_) attr_names_.insert(a.name);
      attr_names_.insert(attr_name_);
    }
  } else if (!attr_names_.insert(attr_name_).second) {
    return;
  }
  // The moved-from strings are in an unspecified state, hence the clears below.
  attrs_.push_back(Attribute{std::move(attr_name_), std::move(attr_value_)});
  attr_name_.clear();
  attr_value_.clear();
}

// Queues the finished tag, preceded by any pending text, and picks the state for what follows. It
// must be called right after the '>' was consumed, as pos_ becomes the end of the raw range. It
// sets state_ itself, so callers must not set it afterwards.
void Tokenizer::EmitTagToken() {
  CommitAttr();
  FlushText(mark_);
  // The slot is worked out after FlushText, which may have taken one and raised q_len_.
  Token& t = queue_[(q_head_ + q_len_) % 3];
  t.type = tag_end_ ? TokenType::kEndTag : TokenType::kStartTag;
  t.data.swap(tag_name_);
  t.attrs.clear();
  // Attributes on an end tag are parsed but not reported, and neither is its self-closing slash.
  if (!tag_end_) t.attrs.swap(attrs_);
  t.self_closing = !tag_end_ && self_closing_;
  t.raw_begin = mark_;
  t.raw_end = pos_;
  last_end_ = pos_;
  q_len_++;
  state_ = State::kData;
  if (!tag_end_) {
    // Recorded even when switching_ is false, so that a state set by the caller can still find its
    // matching end tag.
    last_start_tag_ = t.data;
    // The content of these elements is not markup, so the state changes before another byte is
    // read. Names are already in lower case. The self-closing flag plays no part: <title/>
    // switches to RCDATA just as <title> does.
    if (switching_) {
      const std::string& n = t.data;
      if (n == "title" || n == "textarea") {
        state_ = State::kRCDATA;
      } else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" ||
                 n == "noframes" || n == "noscript") {
        state_ = State::kRAWTEXT;
      } else if (n == "script") {
        state_ = State::kScriptData;
      } else if (n == "plaintext") {
        state_ = State::kPLAINTEXT;
      }
    }
  }
}

// Queues comment_ after any pending text. Unlike EmitTagToken it leaves state_ to the caller. It
// also serves comments cut off by the end of the input.
void Tokenizer::EmitComment() {
  FlushText(mark_);
  Token& t = queue_[(q_head_ + q_len_) % 3];
  t.type = TokenType::kComment;
  t.data.swap(comment_);
  // After the swap comment_ holds the slot's old string, which must not leak into the next
  // comment.
  comment_.clear();
  t.attrs.clear();
  t.self_closing = false;
  t.raw_begin = mark_;
  t.raw_end = pos_ > in_.size() ? in_.size() : pos_;
  last_end_ = t.raw_end;
  q_len_++;
}

// Queues doctype_ after any pending text; the caller sets the next state, and force_quirks where
// it applies.
void Tokenizer::EmitDoctype() {
  FlushText(mark_);
  doctype_.type = TokenType::kDoctype;
  doctype_.raw_begin = mark_;
  doctype_.raw_end = pos_ > in_.size() ? in_.size() : pos_;
  last_end_ = doctype_.raw_end;
  Push(std::move(doctype_));
  // Push swapped a recycled token into doctype_, so it is replaced with a fresh one.
  doctype_ = Token();
}

// Handles a reference whose '&' has just been consumed. On success the decoded text is in out and
// pos_ moves past the reference. On failure the '&' is kept as it is and reading goes on right
// behind it, so the following bytes are treated as ordinary characters.
void Tokenizer::CharRef(std::string& out, bool in_attribute) {
  size_t p = pos_;
  if (DecodeCharRef(in_, p, in_attribute, out)) {
    pos_ = p;
  } else {
    out.push_back('&');
  }
}

// Returns false once the input is used up and the ring is empty. Otherwise tok is swapped with the
// head slot, which lets the ring reuse the memory of the caller's previous token; whatever tok
// held before is gone.
bool Tokenizer::Next(Token& tok) {
  if (q_len_ == 0 && !Run()) return false;
  std::swap(tok, queue_[q_head_]);
  q_head_ = (q_head_ + 1) % 3;
  q_len_--;
  return true;
}

// Runs the state machine until a token is queued. Each pass handles one state and usually one
// character. It returns false only when the input has ended with nothing left to report.
bool Tokenizer::Run() {
  // Copies the run of bytes before the next stop byte in one append. The state then calls Consume
  // for the stop byte itself, or for the end of the input.
  auto fast = [this](std::string& out, const StopSet& stops) {
    size_t start = pos_;
    size_t n = in_.size();
    while (pos_ < n && !stops.stop[static_cast<unsigned char>(in_[pos_])]) pos_++;
    if (pos_ > start) out.append(in_.data() + start, pos_ - start);
  };
  auto new_doctype = [this]() {
    doctype_ = Token();
    doctype_.type = TokenType::kDoctype;
  };
  // The tag states end with "EOF in tag": the tag is dropped and whatever
  // text came before it is the last token.
  auto eof_in_tag = [this]() {
    // For "hi<a href=" the text "hi" is queued with mark_, the position of the '<', as its end. If
    // no text was pending nothing is queued, and the loop then ends at the eof_ check.
    eof_ = true;
    FlushText(mark_);
  };
  auto eof_plain = [this]() {
    eof_ = true;
    FlushText(in_.size());
  };

  while (q_len_ == 0) {
    // Checked only while the ring is empty, so tokens queued together with setting eof_ are still
    // delivered first.
    if (eof_) return false;
    int c;
    switch (state_) {
      case State::kData:
        fast(text_, kDataStops);
        c = Consume();
        if (c == '&') {
          CharRef(text_, false);
        } else if (c == '<') {
          // The '<' is remembered but not yet added to the text, and the text is not flushed,
          // because this may not be a tag. In "a < b" kTagOpen sees the space, puts '<' into text_
          // and returns to kData, so the whole string stays one text token.
          mark_ = last_pos_;
          state_ = State::kTagOpen;
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));  // NUL is kept in data
        }
        break;

      case State::kRCDATA:
        fast(text_, kDataStops);
        c = Consume();
        if (c == '&') {
          CharRef(text_, false);
        } else if (c == '<') {
          mark_ = last_pos_;
          state_ = State::kRCDATALessThan;
        } else if (c == 0) {
          AppendFFFD(text_);
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));
        }
        break;

      case State::kRAWTEXT:
      case State::kScriptData:
        fast(text_, kRawStops);
        c = Consume();
        if (c == '<') {
          mark_ = last_pos_;
          // Both sides test the old state_; the assignment comes last.
          state_ = state_ == State::kRAWTEXT ? State::kRAWTEXTLessThan : State::kScriptDataLessThan;
        } else if (c == 0) {
          AppendFFFD(text_);
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));
        }
        break;

      // There is no way out of this state but the end of the input, so even tags are text here.
      case State::kPLAINTEXT:
        fast(text_, kPlainStops);
        c = Consume();
        if (c == 0) {
          AppendFFFD(text_);
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));
        }
        break;

      case State::kTagOpen:
        c = Consume();
        if (c == '!') {
          state_ = State::kMarkupDeclarationOpen;
        } else if (c == '/') {
          state_ = State::kEndTagOpen;
        } else if (IsAlpha(c)) {
          StartTag(false);
          // The first letter is read again by kTagName, which does the lowering.
          Reconsume();
          state_ = State::kTagName;
        } else if (c == '?') {
          comment_.clear();
          // The '?' is read again and becomes part of the comment: <?xml ?> gives the comment
          // "?xml ?".
          Reconsume();
          state_ = State::kBogusComment;
        } else if (c == kEOF) {
          text_.push_back('<');
          eof_plain();
        } else {
          text_.push_back('<');
          Reconsume();
          state_ = State::kData;
        }
        break;

      case State::kEndTagOpen:
        c = Consume();
        if (IsAlpha(c)) {
          StartTag(true);
          Reconsume();
          state_ = State::kTagName;
        } else if (c == '>') {
          // "</>" vanishes without a token, and text on both sides of it runs together.
          state_ = State::kData;
        } else if (c == kEOF) {
          text_.append("</");
          eof_plain();
        } else {
          comment_.clear();
          Reconsume();
          state_ = State::kBogusComment;
        }
        break;

      case State::kTagName:
        fast(tag_name_, kTagNameStops);
        c = Consume();
        if (IsWS(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '/') {
          state_ = State::kSelfClosingStartTag;
        } else if (c == '>') {
          EmitTagToken();
        } else if (IsUpper(c)) {
          tag_name_.push_back(Lower(c));
        } else if (c == 0) {
          AppendFFFD(tag_name_);
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          tag_name_.push_back(static_cast<char>(c));
        }
        break;

      // RCDATA, RAWTEXT and script data end tags share one shape.
      case State::kRCDATALessThan:
      case State::kRAWTEXTLessThan:
      case State::kScriptDataLessThan: {
        State text_state = state_ == State::kRCDATALessThan    ? State::kRCDATA
                           : state_ == State::kRAWTEXTLessThan ? State::kRAWTEXT
                                                               : State::kScriptData;
        State open = state_ == State::kRCDATALessThan    ? State::kRCDATAEndTagOpen
                     : state_ == State::kRAWTEXTLessThan ? State::kRAWTEXTEndTagOpen
                                                         : State::kScriptDataEndTagOpen;
        c = Consume();
        if (c == '/') {
          tmp_.clear();
          // The "</" is not in text_ at this point; it is added later if no end tag comes of it.
          state_ = open;
        } else if (c == '!' && state_ == State::kScriptDataLessThan) {
          // Only script data has the escaped states, entered through "<!--". These characters are
          // script text in any case, so they are added at once.
          text_.append("<!");
          state_ = State::kScriptDataEscapeStart;
        } else {
          text_.push_back('<');
          Reconsume();
          state_ = text_state;
        }
        break;
      }

      case State::kRCDATAEndTagOpen:
      case State::kRAWTEXTEndTagOpen:
      case State::kScriptDataEndTagOpen:
      case State::kScriptDataEscapedEndTagOpen: {
        State text_state = state_ == State::kRCDATAEndTagOpen    ? State::kRCDATA
                           : state_ == State::kRAWTEXTEndTagOpen ? State::kRAWTEXT
                           : state_ == State::kScriptDataEndTagOpen
                               ? State::kScriptData
                               : State::kScriptDataEscaped;
        State name = state_ == State::kRCDATAEndTagOpen    ? State::kRCDATAEndTagName
                     : state_ == State::kRAWTEXTEndTagOpen ? State::kRAWTEXTEndTagName
                     : state_ == State::kScriptDataEndTagOpen
                         ? State::kScriptDataEndTagName
                         : State::kScriptDataEscapedEndTagName;
        c = Consume();
        if (IsAlpha(c)) {
          // Starts an end tag on trial. If its name turns out wrong, the name states put the
          // characters back into text_.
          StartTag(true);
          Reconsume();
          state_ = name;
        } else {
          text_.append("</");
          Reconsume();
          state_ = text_state;
        }
        break;
      }

      case State::kRCDATAEndTagName:
      case State::kRAWTEXTEndTagName:
      case State::kScriptDataEndTagName:
      case State::kScriptDataEscapedEndTagName: {
        State text_state = state_ == State::kRCDATAEndTagName    ? State::kRCDATA
                           : state_ == State::kRAWTEXTEndTagName ? State::kRAWTEXT
                           : state_ == State::kScriptDataEndTagName
                               ? State::kScriptData
                               : State::kScriptDataEscaped;
        c = Consume();
        // Appropriate() decides whether this end tag may close the current element. If it may not,
        // the character falls through to the last branch and everything read since '<' becomes
        // text.
        if (IsWS(c) && Appropriate()) {
          state_ = State::kBeforeAttrName;
        } else if (c == '/' && Appropriate()) {
          state_ = State::kSelfClosingStartTag;
        } else if (c == '>' && Appropriate()) {
          EmitTagToken();
        } else if (IsAlpha(c)) {
          tag_name_.push_back(Lower(c));
          // tag_name_ gets the lowered letter for the comparison, while tmp_ keeps the original
          // spelling so that rejected text comes back unchanged. Inside a title, "</Tit>" returns
          // as exactly that.
          tmp_.push_back(static_cast<char>(c));
        } else {
          text_.append("</");
          text_.append(tmp_);
          Reconsume();
          state_ = text_state;
        }
        break;
      }

      case State::kScriptDataEscapeStart:
        c = Consume();
        if (c == '-') {
          text_.push_back('-');
          state_ = State::kScriptDataEscapeStartDash;
        } else {
          Reconsume();
          state_ = State::kScriptData;
        }
        break;

      case State::kScriptDataEscapeStartDash:
        c = Consume();
        if (c == '-') {
          text_.push_back('-');
          // Goes straight to the state for two dashes seen, so "<!-->" leaves the escaped part
          // again at its '>'.
          state_ = State::kScriptDataEscapedDashDash;
        } else {
          Reconsume();
          state_ = State::kScriptData;
        }
        break;

      case State::kScriptDataEscaped:
      case State::kScriptDataEscapedDash:
      case State::kScriptDataEscapedDashDash: {
        State s = state_;
        // The dash states skip the fast path because the very next character decides whether the
        // run of dashes goes on.
        if (s == State::kScriptDataEscaped) fast(text_, kCommentStops);
        c = Consume();
        if (c == '-') {
          text_.push_back('-');
          state_ = s == State::kScriptDataEscaped ? State::kScriptDataEscapedDash
                                                  : State::kScriptDataEscapedDashDash;
        } else if (c == '<') {
          // Needed here because an end tag can still close the script from escaped text. The
          // double escaped states can't start a tag and set no mark.
          mark_ = last_pos_;
          state_ = State::kScriptDataEscapedLessThan;
        } else if (c == '>' && s == State::kScriptDataEscapedDashDash) {
          text_.push_back('>');
          state_ = State::kScriptData;
        } else if (c == 0) {
          AppendFFFD(text_);
          state_ = State::kScriptDataEscaped;
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));
          state_ = State::kScriptDataEscaped;
        }
        break;
      }

      case State::kScriptDataEscapedLessThan:
        c = Consume();
        if (c == '/') {
          tmp_.clear();
          state_ = State::kScriptDataEscapedEndTagOpen;
        } else if (IsAlpha(c)) {
          // tmp_ now collects a lowered name to compare with "script"; the letter is read again so
          // that it is included.
          tmp_.clear();
          text_.push_back('<');
          Reconsume();
          state_ = State::kScriptDataDoubleEscapeStart;
        } else {
          text_.push_back('<');
          Reconsume();
          state_ = State::kScriptDataEscaped;
        }
        break;

      // Entered after "<" and a letter (start) or after "</" in double escaped text (end). Only
      // the whole word "script" followed by white space, '/' or '>' changes the level; "<scripts>"
      // doesn't. In <!--<script></script> the first closing tag just leads back to escaped text,
      // and it takes another one to end the element.
      case State::kScriptDataDoubleEscapeStart:
      case State::kScriptDataDoubleEscapeEnd: {
        bool start = state_ == State::kScriptDataDoubleEscapeStart;
        c = Consume();
        if (IsWS(c) || c == '/' || c == '>') {
          bool script = tmp_ == "script";
          if (start) {
            state_ = script ? State::kScriptDataDoubleEscaped : State::kScriptDataEscaped;
          } else {
            state_ = script ? State::kScriptDataEscaped : State::kScriptDataDoubleEscaped;
          }
          text_.push_back(static_cast<char>(c));
        } else if (IsAlpha(c)) {
          tmp_.push_back(Lower(c));
          text_.push_back(static_cast<char>(c));
        } else {
          Reconsume();
          state_ = start ? State::kScriptDataEscaped : State::kScriptDataDoubleEscaped;
        }
        break;
      }

      case State::kScriptDataDoubleEscaped:
      case State::kScriptDataDoubleEscapedDash:
      case State::kScriptDataDoubleEscapedDashDash: {
        State s = state_;
        if (s == State::kScriptDataDoubleEscaped) fast(text_, kCommentStops);
        c = Consume();
        if (c == '-') {
          text_.push_back('-');
          state_ = s == State::kScriptDataDoubleEscaped ? State::kScriptDataDoubleEscapedDash
                                                        : State::kScriptDataDoubleEscapedDashDash;
        } else if (c == '<') {
          text_.push_back('<');
          state_ = State::kScriptDataDoubleEscapedLessThan;
        } else if (c == '>' && s == State::kScriptDataDoubleEscapedDashDash) {
          text_.push_back('>');
          state_ = State::kScriptData;
        } else if (c == 0) {
          AppendFFFD(text_);
          state_ = State::kScriptDataDoubleEscaped;
        } else if (c == kEOF) {
          eof_plain();
        } else {
          text_.push_back(static_cast<char>(c));
          state_ = State::kScriptDataDoubleEscaped;
        }
        break;
      }

      case State::kScriptDataDoubleEscapedLessThan:
        c = Consume();
        if (c == '/') {
          tmp_.clear();
          text_.push_back('/');
          state_ = State::kScriptDataDoubleEscapeEnd;
        } else {
          Reconsume();
          state_ = State::kScriptDataDoubleEscaped;
        }
        break;

      case State::kBeforeAttrName:
        c = Consume();
        // White space is skipped by staying in this state.
        if (IsWS(c)) {
        } else if (c == '/' || c == '>' || c == kEOF) {
          // Left to kAfterAttrName, which handles the end of the tag, the slash and the end of the
          // input in one place.
          Reconsume();
          state_ = State::kAfterAttrName;
        } else if (c == '=') {
          // The previous attribute is stored only now. A leading '=' is part of the new name: <a
          // =b=c> has the attribute "=b" with the value "c".
          CommitAttr();
          have_attr_ = true;
          attr_name_.assign("=");
          attr_value_.clear();
          state_ = State::kAttrName;
        } else {
          CommitAttr();
          have_attr_ = true;
          attr_name_.clear();
          attr_value_.clear();
          Reconsume();
          state_ = State::kAttrName;
        }
        break;

      case State::kAttrName:
        fast(attr_name_, kAttrNameStops);
        c = Consume();
        if (IsWS(c) || c == '/' || c == '>' || c == kEOF) {
          // A name without '=' keeps the empty value it was started with, as in <input disabled>.
          Reconsume();
          state_ = State::kAfterAttrName;
        } else if (c == '=') {
          state_ = State::kBeforeAttrValue;
        } else if (IsUpper(c)) {
          attr_name_.push_back(Lower(c));
        } else if (c == 0) {
          AppendFFFD(attr_name_);
        } else {
          attr_name_.push_back(static_cast<char>(c));
        }
        break;

      case State::kAfterAttrName:
        c = Consume();
        if (IsWS(c)) {
        } else if (c == '/') {
          state_ = State::kSelfClosingStartTag;
        } else if (c == '=') {
          // The pending attribute is still open here, so <a b = c> gives b the value "c".
          state_ = State::kBeforeAttrValue;
        } else if (c == '>') {
          EmitTagToken();
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          CommitAttr();
          have_attr_ = true;
          attr_name_.clear();
          attr_value_.clear();
          Reconsume();
          state_ = State::kAttrName;
        }
        break;

      case State::kBeforeAttrValue:
        c = Consume();
        if (IsWS(c)) {
        } else if (c == '"') {
          state_ = State::kAttrValueDQ;
        } else if (c == '\'') {
          state_ = State::kAttrValueSQ;
        } else if (c == '>') {
          EmitTagToken();
        } else {
          // This covers the end of the input too, which kAttrValueUnquoted handles.
          Reconsume();
          state_ = State::kAttrValueUnquoted;
        }
        break;

      case State::kAttrValueDQ:
      case State::kAttrValueSQ: {
        bool dq = state_ == State::kAttrValueDQ;
        fast(attr_value_, dq ? kDQStops : kSQStops);
        c = Consume();
        if (c == (dq ? '"' : '\'')) {
          state_ = State::kAfterAttrValueQuoted;
        } else if (c == '&') {
          CharRef(attr_value_, true);
        } else if (c == 0) {
          AppendFFFD(attr_value_);
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          attr_value_.push_back(static_cast<char>(c));
        }
        break;
      }

      case State::kAttrValueUnquoted:
        // '/' doesn't end an unquoted value: <a href=x/> has the value "x/" and is not
        // self-closing.
        fast(attr_value_, kUnquotedStops);
        c = Consume();
        if (IsWS(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '&') {
          CharRef(attr_value_, true);
        } else if (c == '>') {
          EmitTagToken();
        } else if (c == 0) {
          AppendFFFD(attr_value_);
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          attr_value_.push_back(static_cast<char>(c));
        }
        break;

      case State::kAfterAttrValueQuoted:
        c = Consume();
        if (IsWS(c)) {
          state_ = State::kBeforeAttrName;
        } else if (c == '/') {
          state_ = State::kSelfClosingStartTag;
        } else if (c == '>') {
          EmitTagToken();
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          // A missing space is tolerated: in a="1"b="2" the b starts a new attribute.
          Reconsume();
          state_ = State::kBeforeAttrName;
        }
        break;

      case State::kSelfClosingStartTag:
        c = Consume();
        if (c == '>') {
          self_closing_ = true;
          EmitTagToken();
        } else if (c == kEOF) {
          eof_in_tag();
        } else {
          // A slash counts only directly before '>'. In <a/b> it acts as a separator and b becomes
          // an attribute.
          Reconsume();
          state_ = State::kBeforeAttrName;
        }
        break;

      case State::kBogusComment:
        c = Consume();
        if (c == '>') {
          state_ = State::kData;
          EmitComment();
        } else if (c == kEOF) {
          // The comment is queued before the input is marked as ended, and Run returns it; the
          // next call finds eof_ set and returns false.
          EmitComment();
          eof_ = true;
        } else if (c == 0) {
          AppendFFFD(comment_);
        } else {
          comment_.push_back(static_cast<char>(c));
        }
        break;

      case State::kMarkupDeclarationOpen:
        comment_.clear();
        // This state looks ahead without consuming, so when nothing matches, kBogusComment starts
        // with the first character after "<!".
        if (in_.substr(pos_, 2) == "--") {
          pos_ += 2;
          state_ = State::kCommentStart;
        } else if (LookaheadFold("doctype")) {
          pos_ += 7;
          state_ = State::kDoctype;
        } else if (in_.substr(pos_, 7) == "[CDATA[") {
          // Outside foreign content CDATA is a bogus comment.
          pos_ += 7;
          comment_.assign("[CDATA[");
          state_ = State::kBogusComment;
        } else {
          state_ = State::kBogusComment;
        }
        break;

      case State::kCommentStart:
        c = Consume();
        if (c == '-') {
          // The dash is not stored yet. "<!-->" and "<!--->" are both complete, empty comments.
          state_ = State::kCommentStartDash;
        } else if (c == '>') {
          state_ = State::kData;
          EmitComment();
        } else {
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kCommentStartDash:
        c = Consume();
        if (c == '-') {
          state_ = State::kCommentEnd;
        } else if (c == '>') {
          state_ = State::kData;
          EmitComment();
        } else if (c == kEOF) {
          EmitComment();
          eof_ = true;
        } else {
          comment_.push_back('-');
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kComment:
        fast(comment_, kCommentStops);
        c = Consume();
        if (c == '<') {
          comment_.push_back('<');
          state_ = State::kCommentLessThan;
        } else if (c == '-') {
          // Dashes are held back while they may belong to the closing "-->": kCommentEndDash
          // stands for one and kCommentEnd for two. They are added to comment_ once another
          // character shows they were content, and dropped if the input ends first.
          state_ = State::kCommentEndDash;
        } else if (c == 0) {
          AppendFFFD(comment_);
        } else if (c == kEOF) {
          EmitComment();
          eof_ = true;
        } else {
          comment_.push_back(static_cast<char>(c));
        }
        break;

      // This state and the three after it follow a "<!--" inside a comment. It opens nothing:
      // <!--a<!--b--> is a single comment with the text "a<!--b".
      case State::kCommentLessThan:
        c = Consume();
        if (c == '!') {
          comment_.push_back('!');
          state_ = State::kCommentLessThanBang;
        } else if (c == '<') {
          comment_.push_back('<');
        } else {
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kCommentLessThanBang:
        c = Consume();
        if (c == '-') {
          state_ = State::kCommentLessThanBangDash;
        } else {
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kCommentLessThanBangDash:
        c = Consume();
        if (c == '-') {
          state_ = State::kCommentLessThanBangDashDash;
        } else {
          Reconsume();
          // One dash is being held back, which is what kCommentEndDash stands for, so that state
          // restores it.
          state_ = State::kCommentEndDash;
        }
        break;

      case State::kCommentLessThanBangDashDash:
        // Reads and steps back, so the position stays the same and kCommentEnd sees the character
        // after the two dashes.
        Consume();
        Reconsume();
        state_ = State::kCommentEnd;
        break;

      case State::kCommentEndDash:
        c = Consume();
        if (c == '-') {
          state_ = State::kCommentEnd;
        } else if (c == kEOF) {
          EmitComment();
          eof_ = true;
        } else {
          comment_.push_back('-');
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kCommentEnd:
        c = Consume();
        if (c == '>') {
          state_ = State::kData;
          EmitComment();
        } else if (c == '!') {
          state_ = State::kCommentEndBang;
        } else if (c == '-') {
          // With three or more dashes the last two stay held back and the extra one is content:
          // <!--a---> gives "a-".
          comment_.push_back('-');
        } else if (c == kEOF) {
          EmitComment();
          eof_ = true;
        } else {
          comment_.append("--");
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kCommentEndBang:
        c = Consume();
        if (c == '-') {
          // The "--!" was content after all, while the dash just read may begin a new ending and
          // is held back.
          comment_.append("--!");
          state_ = State::kCommentEndDash;
        } else if (c == '>') {
          // "--!>" closes a comment just as "-->" does, and the '!' isn't kept.
          state_ = State::kData;
          EmitComment();
        } else if (c == kEOF) {
          EmitComment();
          eof_ = true;
        } else {
          comment_.append("--!");
          Reconsume();
          state_ = State::kComment;
        }
        break;

      case State::kDoctype:
        c = Consume();
        if (IsWS(c)) {
          state_ = State::kBeforeDoctypeName;
        } else if (c == kEOF) {
          new_doctype();
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          Reconsume();
          state_ = State::kBeforeDoctypeName;
        }
        break;

      case State::kBeforeDoctypeName:
        c = Consume();
        if (IsWS(c)) {
        } else if (c == '>') {
          // There is no name, so has_name stays unset and the token is marked with force_quirks.
          new_doctype();
          doctype_.force_quirks = true;
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          new_doctype();
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          new_doctype();
          doctype_.has_name = true;
          if (c == 0) {
            AppendFFFD(doctype_.data);
          } else {
            doctype_.data.push_back(Lower(c));
          }
          state_ = State::kDoctypeName;
        }
        break;

      case State::kDoctypeName:
        c = Consume();
        if (IsWS(c)) {
          state_ = State::kAfterDoctypeName;
        } else if (c == '>') {
          state_ = State::kData;
          EmitDoctype();
        } else if (c == 0) {
          AppendFFFD(doctype_.data);
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          doctype_.data.push_back(Lower(c));
        }
        break;

      case State::kAfterDoctypeName:
        c = Consume();
        if (IsWS(c)) {
        } else if (c == '>') {
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          // Steps back first, because LookaheadFold compares from pos_ and the keyword's first
          // letter has been consumed.
          Reconsume();
          if (LookaheadFold("public")) {
            pos_ += 6;
            state_ = State::kAfterDoctypePublicKeyword;
          } else if (LookaheadFold("system")) {
            pos_ += 6;
            state_ = State::kAfterDoctypeSystemKeyword;
          } else {
            doctype_.force_quirks = true;
            state_ = State::kBogusDoctype;
          }
        }
        break;

      // Four states in one: pub chooses which id is filled, and keyword tells whether white space
      // has yet to be seen. The space before the quote is optional, so a quote is accepted in all
      // four.
      case State::kAfterDoctypePublicKeyword:
      case State::kBeforeDoctypePublicId:
      case State::kAfterDoctypeSystemKeyword:
      case State::kBeforeDoctypeSystemId: {
        bool pub = state_ == State::kAfterDoctypePublicKeyword ||
                   state_ == State::kBeforeDoctypePublicId;
        bool keyword = state_ == State::kAfterDoctypePublicKeyword ||
                       state_ == State::kAfterDoctypeSystemKeyword;
        c = Consume();
        if (IsWS(c)) {
          if (keyword) {
            state_ = pub ? State::kBeforeDoctypePublicId : State::kBeforeDoctypeSystemId;
          }
        } else if (c == '"' || c == '\'') {
          (pub ? doctype_.public_id : doctype_.system_id).emplace();
          // The id already exists as an empty string at this point, so PUBLIC "" is reported
          // differently from a doctype without a public id.
          if (pub) {
            state_ = c == '"' ? State::kDoctypePublicIdDQ : State::kDoctypePublicIdSQ;
          } else {
            state_ = c == '"' ? State::kDoctypeSystemIdDQ : State::kDoctypeSystemIdSQ;
          }
        } else if (c == '>') {
          doctype_.force_quirks = true;
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          doctype_.force_quirks = true;
          Reconsume();
          state_ = State::kBogusDoctype;
        }
        break;
      }

      case State::kDoctypePublicIdDQ:
      case State::kDoctypePublicIdSQ:
      case State::kDoctypeSystemIdDQ:
      case State::kDoctypeSystemIdSQ: {
        bool pub = state_ == State::kDoctypePublicIdDQ || state_ == State::kDoctypePublicIdSQ;
        char quote = (state_ == State::kDoctypePublicIdDQ || state_ == State::kDoctypeSystemIdDQ)
                         ? '"'
                         : '\'';
        // Safe to dereference only because the states that lead here call emplace() before
        // switching.
        std::string& id = *(pub ? doctype_.public_id : doctype_.system_id);
        c = Consume();
        if (c == quote) {
          state_ = pub ? State::kAfterDoctypePublicId : State::kAfterDoctypeSystemId;
        } else if (c == 0) {
          AppendFFFD(id);
        } else if (c == '>') {
          doctype_.force_quirks = true;
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          id.push_back(static_cast<char>(c));
        }
        break;
      }

      case State::kAfterDoctypePublicId:
      case State::kBetweenDoctypePublicAndSystem: {
        bool after = state_ == State::kAfterDoctypePublicId;
        c = Consume();
        if (IsWS(c)) {
          if (after) state_ = State::kBetweenDoctypePublicAndSystem;
        } else if (c == '>') {
          state_ = State::kData;
          EmitDoctype();
        } else if (c == '"' || c == '\'') {
          doctype_.system_id.emplace();
          state_ = c == '"' ? State::kDoctypeSystemIdDQ : State::kDoctypeSystemIdSQ;
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          doctype_.force_quirks = true;
          Reconsume();
          state_ = State::kBogusDoctype;
        }
        break;
      }

      case State::kAfterDoctypeSystemId:
        c = Consume();
        if (IsWS(c)) {
        } else if (c == '>') {
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          doctype_.force_quirks = true;
          EmitDoctype();
          eof_ = true;
        } else {
          Reconsume();
          // Extra characters after a complete system id are skipped without setting force_quirks,
          // unlike errors earlier in the doctype.
          state_ = State::kBogusDoctype;
        }
        break;

      // Skips to the next '>' and then emits what was gathered before the error; force_quirks
      // keeps whatever value it had on entry.
      case State::kBogusDoctype:
        c = Consume();
        if (c == '>') {
          state_ = State::kData;
          EmitDoctype();
        } else if (c == kEOF) {
          EmitDoctype();
          eof_ = true;
        }
        break;
    }
  }
  return true;
}

}  // namespace orvesta::sanitize
