#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvesta {
namespace {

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
  Error wrapped = Prefix("store: open", Prefix("sqlite", typed));
  EXPECT_EQ(wrapped.Message(), "store: open: sqlite: code 7");
  auto found = wrapped.Find<CodeError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), typed.Node().get()) << "Find returns the very node that was made";

  Error joined = Join({NewErr("first"), Error(), Prefix("second", sentinel), wrapped});
  EXPECT_EQ(joined.Message(), "first\nsecond: busy\nstore: open: sqlite: code 7");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_EQ(joined.Find<CodeError>()->code, 7);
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
  EXPECT_EQ(j.Find<CodeError>()->code, 1);
}

TEST(Error, AnnotateAndErrno) {
  Error cause = ErrnoErr("open /x", ENOENT);
  EXPECT_EQ(cause.Message(), "open /x: No such file or directory");
  EXPECT_EQ(cause.Find<SysError>()->Errno(), ENOENT);
  Error a = Annotate("could not read", cause);
  EXPECT_EQ(a.Message(), "could not read");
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
  EXPECT_TRUE(Error(Canceled()).Is(Canceled()));
  EXPECT_FALSE(Canceled().Is(DeadlineExceeded()));
}

}  // namespace
}  // namespace orvesta
