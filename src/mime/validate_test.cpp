// ValidateAddress: the normalisation and every refusal, in step order, and
// the domain conversion (UTS #46, with the plain Punycode fallback).
#include "mime/validate.h"

#include <gtest/gtest.h>

#include "mime/idna.h"
#include "model/errors.h"

namespace orvesta::mime {
namespace {

// In the first row the spaces and angle brackets go, then the domain loses its last dot and its
// capitals, while the local part keeps "Ann.Smith". The rows with an underscore show the two
// conversions in turn: the UTS #46 one refuses the name and the Punycode one supplies the result.
TEST(ValidateAddress, Normalises) {
  struct {
    const char* name;
    std::string addr;
    const char* want_name;
    std::string want_addr;
  } cases[] = {
      {"  Ann  ", " <Ann.Smith@EXAMPLE.Com.> ", "Ann", "Ann.Smith@example.com"},
      {"\u00a0Bob\u00a0", "< bob@example.org >", "Bob", "bob@example.org"},
      {"", "user@bücher.example", "", "user@xn--bcher-kva.example"},
      {"", "user@BÜCHER.example", "", "user@xn--bcher-kva.example"},
      {"", "a@b@example.com", "", "a@b@example.com"},  // split at the last "@"
      // Refused by the STD3 rules, kept by the plain fallback, never rewritten.
      {"", "x@ex_ample.com", "", "x@ex_ample.com"},
      {"", "x@ex_ämple.com", "", "x@xn--ex_mple-7wa.com"},
      {"", "x@straße.de", "", "x@xn--strae-oqa.de"},  // non-transitional: ß stays
      {"", "x@" + std::string(70, 'a') + ".example", "", "x@" + std::string(70, 'a') + ".example"},  // no DNS lengths
      {"", "x@[192.0.2.1]", "", "x@[192.0.2.1]"},
  };
  for (const auto& c : cases) {
    auto r = ValidateAddress(c.name, c.addr, "to");
    // Stops the test at the first refused row, since r has no address to read below.
    ASSERT_TRUE(r) << c.addr << ": " << r.error().Message();
    EXPECT_EQ(r->Name, c.want_name);
    EXPECT_EQ(r->Addr, c.want_addr);
  }
}

// The message tells which step refused the address, so a row also fails when the steps change
// order. "a@." passes the user@domain check, as its "@" is not last, and is refused only once the
// dropped dot leaves an empty domain. "ab@<c>" keeps its brackets because they do not enclose the
// whole address. The address echoed is the trimmed one without enclosing brackets, but before the
// domain is changed.
TEST(ValidateAddress, Refusals) {
  const std::string ascii_msg =
      "the part before @ must use plain ASCII characters (internationalised mailbox names are not supported): ";
  struct {
    const char* name;
    std::string addr;
    std::string message;
  } cases[] = {
      {"a\nb", "a@b.c", "address contains a line break"},
      {"", "a@b\r.c", "address contains a line break"},
      {"x\r\ny", "", "address contains a line break"},  // before the empty check
      {"", "  ", "address is empty"},
      {"", "< >", "address is empty"},
      {"", "plain", "address must look like user@domain: plain"},
      {"", "<@example.com>", "address must look like user@domain: @example.com"},
      {"", "user@", "address must look like user@domain: user@"},
      {"", "a b@c.d", "address contains invalid characters: a b@c.d"},
      {"", "a\"b@c.d", "address contains invalid characters: a\"b@c.d"},
      {"", "ab@c,d", "address contains invalid characters: ab@c,d"},
      {"", "ab@c/d", "address contains invalid characters: ab@c/d"},
      {"", "ab@c\\d", "address contains invalid characters: ab@c\\d"},
      {"", "a@b@c@d;e", "address contains invalid characters: a@b@c@d;e"},
      {"", "ab@<c>", "address contains invalid characters: ab@<c>"},
      {"", "j\xC3\xB6rg@example.com", ascii_msg + "j\xC3\xB6rg@example.com"},
      {"", std::string("a\x01") + "b@example.com", ascii_msg + "a\x01" + "b@example.com"},
      {"", "a\x7f@example.com", ascii_msg + "a\x7f@example.com"},
      {"", "a@.", "invalid domain in address: a@."},
      {"", "a@\xff\xfe", "invalid domain in address: a@\xff\xfe"},
      // Kept by the plain fallback but no domain: refused, since the header
      // written from them would not parse as one address.
      {"", "a@b..c", "invalid domain in address: a@b..c"},
      {"", "a@b\xc3\x9c[c.d", "invalid domain in address: a@b\xc3\x9c[c.d"},
      {"", "a@ex(ample).com", "invalid domain in address: a@ex(ample).com"},
      {"", "a@b:c", "invalid domain in address: a@b:c"},
  };
  for (const auto& c : cases) {
    auto r = ValidateAddress(c.name, c.addr, "cc");
    ASSERT_FALSE(r) << c.addr;
    // AsMailError gives null when the chain holds no MailError, so the pointer is checked before
    // its fields are read.
    auto me = model::AsMailError(r.error());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->Code, "invalidInput");
    EXPECT_EQ(me->Field, "cc");
    EXPECT_EQ(me->Message, c.message) << c.addr;
  }
}

// Calls the two converters directly. A nullopt from the UTS #46 one is what makes ValidateAddress
// try the Punycode one, so the refusals here mark the names that depend on the fallback.
TEST(Idna, ConversionsAndFallback) {
  EXPECT_EQ(DomainToASCIIUTS46("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(DomainToASCIIUTS46("ex_ample.com"), std::nullopt);  // STD3
  EXPECT_EQ(DomainToASCIIUTS46("-lead.example"), std::nullopt);  // hyphen rules
  EXPECT_EQ(DomainToASCIIUTS46("a\u200db.example"), std::nullopt);  // joiner rules
  EXPECT_EQ(DomainToASCIIUTS46("\u05d0\u05d1.example"), "xn--4dbc.example");
  EXPECT_EQ(DomainToASCIIUTS46("a\u05d0.example"), std::nullopt);  // bidi rule
  // A label of 70 characters is over the DNS limit of 63 and still passes: neither this conversion
  // nor ValidateAddress checks lengths.
  EXPECT_EQ(DomainToASCIIUTS46(std::string(70, 'a') + ".example"), std::string(70, 'a') + ".example");

  // The fallback takes the underscore refused above, and below it keeps hyphens at the ends of a
  // label.
  EXPECT_EQ(DomainToASCIIPunycode("ex_ample.com"), "ex_ample.com");
  EXPECT_EQ(DomainToASCIIPunycode("-bücher-.example"), "xn---bcher--o2a.example");
  EXPECT_EQ(DomainToASCIIPunycode("\xff.example"), std::nullopt);
  // RFC 3492 sample strings.
  EXPECT_EQ(PunycodeEncode(U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587"), "ihqwcrb4cv8a8dqg056pqjye");
  // The encoder copies ASCII characters first, case unchanged, then a "-" and the encoded rest.
  // ValidateAddress therefore lower-cases the domain before converting it.
  EXPECT_EQ(PunycodeEncode(U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f"), "3B-ww4c5e180e575a65lsy2b");
  // Pure ASCII input still gains the "-" here, so the domain converter must leave ASCII labels
  // unencoded, as "ex_ample.com" above shows.
  EXPECT_EQ(PunycodeEncode(U"ascii"), "ascii-");
}

}  // namespace
}  // namespace orvesta::mime
