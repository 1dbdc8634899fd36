/*
 * Checks how error chains are built, worded and searched, and how a failure leaves a function
 * through Fail, ErrOf and TRY. A small typed node serves as the thing to look for. Texts and node
 * identity are tested separately, since two errors may read alike and still differ.
 */
#include "base/error.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace orvesta {
namespace {

// Wraps nothing, so it is always the end of a chain; the code tells which node a search returned.
class CodeError : public ErrorNode {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, NullIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.Find<CodeError>(), nullptr);
}

TEST(Error, ChainSearchThroughWrapsAndJoins) {
  Error typed(std::make_shared<CodeError>(7));
  Error sentinel = NewSentinel("busy");
  // The inner call yields "sqlite: code 7" and the outer one puts its prefix before that; the
  // typed node lies two levels down.
  Error wrapped = Prefix("store: open", Prefix("sqlite", typed));
  EXPECT_EQ(wrapped.Message(), "store: open: sqlite: code 7");
  auto found = wrapped.Find<CodeError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), typed.Node().get()) << "Find returns the very node that was made";

  // The null entry must leave no blank line, so three texts remain.
  Error joined = Join({NewErr("first"), Error(), Prefix("second", sentinel), wrapped});
  EXPECT_EQ(joined.Message(), "first\nsecond: busy\nstore: open: sqlite: code 7");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_EQ(joined.Find<CodeError>()->code, 7);
  // The join points to wrapped, not the other way round, so wrapped gains nothing from its
  // neighbours.
  EXPECT_FALSE(wrapped.Is(sentinel));
  // A sentinel is compared by identity, not by text.
  EXPECT_FALSE(joined.Is(NewSentinel("busy")));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(Error, DepthFirstOrder) {
  Error a(std::make_shared<CodeError>(1));
  Error b(std::make_shared<CodeError>(2));
  // The first cause is searched fully before the second.
  Error j = Join({Prefix("x", Prefix("y", a)), b});
  // The 1 lies three levels below the join and the 2 just one, so a breadth-first search would
  // give 2.
  EXPECT_EQ(j.Find<CodeError>()->code, 1);
}

TEST(Error, AnnotateAndErrno) {
  Error cause = ErrnoErr("open /x", ENOENT);
  EXPECT_EQ(cause.Message(), "open /x: No such file or directory");
  EXPECT_EQ(cause.Find<SysError>()->Errno(), ENOENT);
  Error a = Annotate("could not read", cause);
  EXPECT_EQ(a.Message(), "could not read");
  // The cause is missing from the text but still in the chain.
  EXPECT_TRUE(a.Is(cause));
  EXPECT_EQ(Prefix("plain", Error()).Message(), "plain");
  EXPECT_EQ(Errf("{} not found", "folder").Message(), "folder not found");
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(NewErr("no"));
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "no");
  EXPECT_FALSE(ErrOf(f(true)));
  EXPECT_EQ(ErrOf(f(false)).Message(), "no");
  // A copied handle shares the node, so it still matches.
  EXPECT_TRUE(Error(Canceled()).Is(Canceled()));
  EXPECT_FALSE(Canceled().Is(DeadlineExceeded()));
}

// TRY hands on the value or leaves the function with the very error, for
// values and for Status alike, evaluating its expression once.
TEST(Error, TryUnwrapsOrReturnsTheError) {
  // Kept outside the lambdas so that the error coming out can be compared with it by node.
  Error no = NewErr("no");
  int calls = 0;
  auto get = [&](bool ok) -> Result<std::unique_ptr<int>> {
    ++calls;
    if (!ok) return Fail(no);
    return std::make_unique<int>(4);
  };
  auto check = [&](bool ok) -> Status {
    ++calls;
    if (!ok) return Fail(no);
    return {};
  };
  auto both = [&](bool getOk, bool checkOk) -> Result<int> {
    std::unique_ptr<int> v = TRY(get(getOk));  // a move-only value
    TRY(check(checkOk));
    return *v + 1;
  };
  // `calls` counts both lambdas together: a failing get returns before check and gives 1, a
  // failing check gives 2. Success gives 4 + 1 = 5.
  struct Case {
    bool getOk, checkOk;
    int calls;
    bool ok;
  } cases[] = {{true, true, 2, true}, {false, true, 1, false}, {true, false, 2, false}};
  for (const auto& c : cases) {
    calls = 0;
    Result<int> r = both(c.getOk, c.checkOk);
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, 5);
    } else {
      EXPECT_EQ(r.error(), no) << "the error was not passed on as it was";
    }
  }
  // A Result named by reference is copied, not moved from.
  const Result<std::string> held = std::string("kept");
  // TRY copies `held` into its own variable and moves the string out of that copy; its size is 4.
  auto read = [&]() -> Result<size_t> { return TRY(held).size(); };
  EXPECT_EQ(*read(), 4u);
  EXPECT_EQ(*held, "kept");
}

}  // namespace
}  // namespace orvesta
