// Error values shared by every component.
//
// An `Error` is a cheap, copyable handle to an immutable-by-convention node
// (a null handle means "no error"). Nodes form chains: a wrapped error keeps
// its cause, a joined error keeps several. `Find<T>` and `Is` walk the chain
// depth first, so a typed error or a sentinel buried under annotations is
// still found. Functions return `Result<T>` (`std::expected<T, Error>`) or
// `Status` for operations without a value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvesta {

class Error;

// Base of every error node. Subclasses hold typed details (an SQLite code,
// an IMAP response code, errno, ...). `Message` is the error's whole text.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, searched in order, depth first.
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The error's text; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }

  const std::shared_ptr<ErrorNode>& Node() const { return node_; }

  // True when `target` (compared by identity of its node) is in the chain.
  bool Is(const Error& target) const;

  // The first node of type T in the chain, depth first, or null. The
  // returned pointer shares ownership with the chain.
  template <class T>
  std::shared_ptr<T> Find() const {
    std::shared_ptr<T> found;
    Walk([&found](const std::shared_ptr<ErrorNode>& n) {
      if (auto t = std::dynamic_pointer_cast<T>(n)) {
        found = std::move(t);
        return true;
      }
      return false;
    });
    return found;
  }

  // Visits every node of the chain depth first until `visit` returns true.
  // Returns whether a visit returned true. Cycles and depth are capped.
  template <class F>
  bool Walk(F&& visit) const {
    return WalkNode(node_, visit, 0);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  template <class F>
  static bool WalkNode(const std::shared_ptr<ErrorNode>& n, F& visit, int depth) {
    if (!n || depth > 64) return false;
    if (visit(n)) return true;
    for (const Error& c : n->Causes()) {
      if (WalkNode(c.node_, visit, depth + 1)) return true;
    }
    return false;
  }

  std::shared_ptr<ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Turns an error into the failure value of a Result/Status:
//   return Fail(err);
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Unwraps a Result, or returns its error from the enclosing function (which
// returns a Result or Status):
//   auto row = TRY(q.QueryRow(sql, id));   // the value, moved out
//   TRY(tx.Exec(sql));                     // a Status: nothing to unwrap
// The expression is evaluated once and its Result held by value (a Result
// named by reference is copied, never moved from). A GNU statement
// expression, so that the return leaves the function that uses it.
#define TRY(...)                                                                \
  __extension__({                                                               \
    auto orvesta_try_ = (__VA_ARGS__);                                          \
    if (!orvesta_try_) return ::orvesta::Fail(std::move(orvesta_try_).error()); \
    *std::move(orvesta_try_);                                                   \
  })

// Returns the error of a Status/Result, or no error when it holds a value.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

// A plain error with a fixed text and no cause.
Error NewErr(std::string message);

// A plain error with a formatted text: Errorf("store: {} not found", what).
template <class... Args>
Error Errf(fmt::format_string<Args...> f, Args&&... args) {
  return NewErr(fmt::format(f, std::forward<Args>(args)...));
}

// An error whose whole text is `message` and whose chain continues with
// `cause` (the text usually already contains the cause's text).
Error Annotate(std::string message, Error cause);

// Prefixes the cause's text: Prefix("store: open", err) reads
// "store: open: <err>". A null cause gives a plain error "store: open".
Error Prefix(std::string_view prefix, const Error& cause);

// Joins several errors; null entries are dropped, no entries give no error.
// The text is the texts joined by newlines; every error stays in the chain.
Error Join(std::vector<Error> errors);

// A sentinel: a distinct error compared by identity with `Is`.
Error NewSentinel(std::string message);

// An errno failure from the operating system: "<op>: <strerror>".
class SysError : public ErrorNode {
 public:
  SysError(std::string op, int errnum) : op_(std::move(op)), errnum_(errnum) {}
  std::string Message() const override;
  int Errno() const { return errnum_; }
  const std::string& Op() const { return op_; }

 private:
  std::string op_;
  int errnum_;
};

Error ErrnoErr(std::string op, int errnum);

// Context sentinels.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

}  // namespace orvesta
