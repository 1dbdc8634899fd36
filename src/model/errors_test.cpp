/*
 * Checks how MailError records are built, found in a chain, shared and written as JSON. Several
 * tests compare node pointers and not just fields, because callers rely on AsMailError and Wrap
 * handing back the record in the chain itself. Changes made through one holder must then show
 * through the others, while a copied record must stay apart.
 */
#include "model/errors.h"

#include <gtest/gtest.h>

#include "model/json.h"

namespace orvesta::model {
namespace {

// The table has a row for each error code in enums.h, and a new code needs one too.
TEST(MailError, NewErrorRetryableByCode) {
  struct Case {
    const char* code;
    bool retryable;
  };
  const Case cases[] = {
      {CodeInternal, false},      {CodeInvalidInput, false}, {CodeNotFound, false},
      {CodeUnsupported, false},   {CodeTemporary, true},     {CodeNetwork, true},
      {CodeOffline, true},        {CodeAuthFailed, false},   {CodeAuthUnavailable, false},
      {CodeCancelled, false},     {CodeServerRejected, false}, {CodeTooLarge, false},
      {CodeTLS, false},           {CodeNoFolder, false},     {CodeKeyring, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Wrap gets a plain error as its cause; given a MailError it would return that record and
    // ignore c.code.
    for (const Error& err : {NewError(c.code, "m"), Errorf(c.code, "m{}", 1),
                             Wrap(NewErr("low"), c.code, "m")}) {
      auto me = AsMailError(err);
      ASSERT_NE(me, nullptr);
      EXPECT_EQ(me->Code, c.code);
      EXPECT_EQ(me->Retryable, c.retryable);
      EXPECT_TRUE(me->AccountID.empty());
      EXPECT_TRUE(me->Field.empty());
    }
  }
  // A record built field by field is not retryable unless the layer says so.
  EXPECT_FALSE(MailError(CodeNetwork, "x").Retryable);
}

// The cause adds nothing to the text, so what the user reads never includes "dial tcp: refused".
// Prefix does put its own text in front.
TEST(MailError, TextIsTheMessageAlone) {
  Error err = Errorf(CodeNotFound, "{} not found", "folder");
  EXPECT_EQ(err.Message(), "folder not found");
  Error wrapped = Wrap(NewErr("dial tcp: refused"), CodeNetwork, "could not connect");
  EXPECT_EQ(wrapped.Message(), "could not connect");
  EXPECT_EQ(Prefix("store: list", wrapped).Message(), "store: list: could not connect");
}

// Two Prefix layers lie above the record, and Wrap must look through both. The code and message
// passed to it are dropped, and no cause is added.
TEST(MailError, WrapReturnsTheRecordInTheChain) {
  Error inner = NewError(CodeNotFound, "folder not found");
  Error chain = Prefix("store: get folder", Prefix("tx", inner));
  Error got = Wrap(chain, CodeInternal, "something else");
  EXPECT_EQ(got.Node(), inner.Node()) << "the very record, not a copy";
  auto me = AsMailError(got);
  EXPECT_EQ(me->Code, CodeNotFound);
  EXPECT_EQ(me->Message, "folder not found");
  EXPECT_FALSE(me->Retryable);
  EXPECT_FALSE(me->Cause);

  // Stamping the found record changes it for every holder of the chain.
  AsMailError(chain)->AccountID = "acc";
  EXPECT_EQ(AsMailError(inner)->AccountID, "acc");
}

TEST(MailError, WrapOrdinaryErrorKeepsCause) {
  Error low = NewErr("read: connection reset");
  Error err = Wrap(low, CodeNetwork, "connection lost");
  auto me = AsMailError(err);
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(me->Retryable);
  EXPECT_EQ(err.Message(), "connection lost");
  EXPECT_EQ(me->Unwrap(), low);
  // Holds because Causes() returns the cause to the search.
  EXPECT_TRUE(err.Is(low)) << "chain searches see through a MailError";

  // Wrapping no error gives a MailError without a cause.
  auto none = AsMailError(Wrap(Error(), CodeTemporary, "busy"));
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Cause);
  EXPECT_TRUE(none->Retryable);
}

TEST(MailError, FoundBelowOtherErrorsAndJoins) {
  Error me = NewError(CodeOffline, "the account is not connected");
  Error j = Join({NewErr("first"), Prefix("engine: sync", me)});
  EXPECT_EQ(AsMailError(j).get(), me.Node().get());
  EXPECT_EQ(AsMailError(NewErr("plain")), nullptr);
  EXPECT_EQ(AsMailError(Error()), nullptr);
  // The first MailError, depth first: an outer one hides those in its cause.
  Error outer = Wrap(NewErr("x"), CodeNetwork, "outer");
  // The cause is set by hand because Wrap never nests one MailError in another: it would have
  // returned the inner record.
  AsMailError(outer)->Cause = NewError(CodeInternal, "inner");
  EXPECT_EQ(AsMailError(outer)->Message, "outer");
}

TEST(MailError, Invalid) {
  auto me = AsMailError(Invalid("email", "enter an e-mail address"));
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->Code, CodeInvalidInput);
  EXPECT_EQ(me->Field, "email");
  EXPECT_EQ(me->Message, "enter an e-mail address");
  EXPECT_FALSE(me->Retryable);
  EXPECT_FALSE(me->Cause);
}

// Ownership decides the result: the record made by make_shared becomes the node itself, while the
// local one is copied, so changing its message afterwards leaves the Error as it was.
TEST(MailError, ToErrorSharesOwnedRecordsAndCopiesOthers) {
  auto owned = std::make_shared<MailError>(CodeKeyring, "keychain unavailable");
  owned->Retryable = true;
  Error e = owned->ToError();
  EXPECT_EQ(e.Node(), owned);

  MailError local(CodeTLS, "certificate expired");
  Error copy = local.ToError();
  ASSERT_NE(AsMailError(copy), nullptr);
  EXPECT_EQ(copy.Message(), "certificate expired");
  local.Message = "changed";
  EXPECT_EQ(copy.Message(), "certificate expired");

  // A copy of a found record is a record of its own.
  auto stamped = std::make_shared<MailError>(*owned);
  stamped->AccountID = "a1";
  EXPECT_TRUE(owned->AccountID.empty());
  // Copying a record does not copy its link to the owning shared_ptr, so ToError on the copy
  // yields the copy and not `owned`.
  EXPECT_EQ(stamped->ToError().Node(), stamped);
  EXPECT_TRUE(stamped->Retryable);
}

// The strings fix the order of the keys as well as their values. An empty account id or field is
// left out, but "retryable" is written even when false. The cause's text must not appear in the
// output.
TEST(MailError, JSONExact) {
  struct Case {
    Error err;
    const char* json;
  };
  Error withAll = Wrap(NewErr("secret cause text"), CodeNetwork, "timed out");
  // Wrap takes neither an account nor a field, so both are stamped on the record it made; withAll
  // shares that record and shows them.
  AsMailError(withAll)->AccountID = "a1";
  AsMailError(withAll)->Field = "imap.host";
  const Case cases[] = {
      {NewError(CodeNotFound, "folder not found"),
       R"({"code":"notFound","message":"folder not found","retryable":false})"},
      {withAll,
       R"({"code":"network","accountId":"a1","message":"timed out","retryable":true,"field":"imap.host"})"},
      {Invalid("email", "bad"),
       R"({"code":"invalidInput","message":"bad","retryable":false,"field":"email"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToJSON(*AsMailError(c.err)), c.json);
  }
}

}  // namespace
}  // namespace orvesta::model
