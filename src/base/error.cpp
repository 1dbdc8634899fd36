/*
 * Builds the nodes behind the error factories and compares errors by node. Text and chain are
 * separate: a node's message may leave out its causes, while Causes hands them to the walk that Is
 * and Find share.
 */
#include "base/error.h"

#include <cstring>

namespace orvesta {

// A leaf by default, which ends the walk. The body cannot stand in the class, where Error is still
// incomplete.
std::vector<Error> ErrorNode::Causes() const { return {}; }

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class AnnotatedError final : public ErrorNode {
 public:
  AnnotatedError(std::string m, Error cause) : message_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Causes() const override {
    if (!cause_) return {};
    return {cause_};
  }

 private:
  std::string message_;
  Error cause_;
};

class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  // Composed anew on each call; "a" and "b" give two lines with no trailing newline.
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

bool Error::Is(const Error& target) const {
  // The walk skips null nodes, so a null target needs its own answer: it matches only a null
  // error.
  if (!target.node_) return !node_;
  const ErrorNode* want = target.node_.get();
  return Walk([want](const std::shared_ptr<ErrorNode>& n) { return n.get() == want; });
}

Error NewErr(std::string message) { return Error(std::make_shared<TextError>(std::move(message))); }

Error Annotate(std::string message, Error cause) {
  return Error(std::make_shared<AnnotatedError>(std::move(message), std::move(cause)));
}

// The cause's text is copied in now, so nested prefixes read outermost first: "a: b: text".
Error Prefix(std::string_view prefix, const Error& cause) {
  if (!cause) return NewErr(std::string(prefix));
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return Annotate(std::move(text), cause);
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  // A single survivor is still wrapped: the result is a new node, unequal to that error, though Is
  // finds it.
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinedError>(std::move(kept)));
}

Error NewSentinel(std::string message) { return NewErr(std::move(message)); }

std::string SysError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum_, buf, sizeof buf);
  if (op_.empty()) return text;
  return op_ + ": " + text;
}

// Takes the number as an argument, so a caller can save errno before another call overwrites it.
Error ErrnoErr(std::string op, int errnum) {
  return Error(std::make_shared<SysError>(std::move(op), errnum));
}

const Error& Canceled() {
  // Made once and kept, because a fresh node on each call would never match an earlier one.
  static const Error e = NewSentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewSentinel("context deadline exceeded");
  return e;
}

}  // namespace orvesta
