// Content-Transfer-Encoding decoders that report damage.
//
// Every decoder returns what it could decode together with an error (null
// when the input was clean), so that a reader can keep the bytes decoded
// before the damage.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvesta::mime {

struct Decoded {
  std::string data;  // the bytes decoded up to the first fault (all of them when clean)
  Error err;         // null when the input was clean
  // Damage that was repaired: `data` is all the input holds (a base64
  // body without its final padding, a part cut off by a broken
  // multipart). Readers open such a body and report this as a warning.
  Error damage;
};

// Base64 (RFC 2045): the standard alphabet; CR, LF, space and tab are
// skipped anywhere. A character outside the alphabet, data after the
// padding or padding after fewer than two characters of a group is an
// error ("illegal base64 data at input byte N"); `data` holds the bytes
// of the complete groups before it. A body that ends without its final
// padding, or inside its last group, is only damaged, as other readers
// take it: the bytes of the last group's complete characters are kept
// (none for a single character) and `damage` says so.
Decoded DecodeBase64(std::string_view in);

// Quoted-printable (RFC 2045). Soft line breaks ("=" at a line end, also
// with trailing blanks) are removed and "=XX" escapes decoded (either
// case). A "=" that starts no valid escape is kept as it stands, as
// robust readers do, and 8-bit bytes pass unchanged. An unescaped control
// byte other than tab, CR and LF is the one fault reported
// ("quoted-printable: invalid unescaped byte 0xNN"); decoding continues
// past it, so `data` is always complete.
Decoded DecodeQuotedPrintable(std::string_view in);

// Transfer encodings by name (trimmed, any case): "", "7bit", "8bit",
// "binary" leave the body as it is; "base64" and "quoted-printable"
// decode it.
bool KnownTransferEncoding(std::string_view name);
// Decodes `body` for a known transfer encoding. An unknown one gives the
// body unchanged and the error "unhandled encoding \"x\"".
Decoded DecodeTransfer(std::string_view name, std::string_view body);

// What DecodeTransfer(name, body).data.size() would be, with the same
// err and damage, without holding the decoded bytes.
struct DecodedCount {
  int64_t size = 0;
  Error err;
  Error damage;
};
DecodedCount CountTransfer(std::string_view name, std::string_view body);

// Percent-decoding for RFC 2231 extended values; a "%" without two hex
// digits stays as it stands.
std::string PercentDecode(std::string_view in);

}  // namespace orvesta::mime
