// Component mime: reading Internet messages.
//
// Owns the RFC 5322 / MIME syntax layer that the message writer and other
// readers of mail syntax share, and the message reader built on it:
//   address.h    address lists, single addresses, the strict addr-spec
//   msgid.h      Message-ID, In-Reply-To and References
//   dates.h      strict RFC 5322 dates and the lenient layouts
//   rfc2047.h    encoded words, decoding and writing
//   rfc2231.h    Content-Type / Content-Disposition values and parameters
//   encodings.h  base64 and quoted-printable decoding that reports damage
//   charset.h    charset labels (web aliases) and conversion to UTF-8 on ICU
//   header.h     header blocks (1 MiB cap)
//   reader.h     entities, decoded bodies and the iterative multipart walk
//   parse.h      Parse and ParseHeader into Parsed
//   part.h       PartByPath and DecodePart into DecodedPart
// Everything here is a pure function of its input: no I/O, no state kept
// between calls, safe on any number of threads. It uses base and model
// only.
#pragma once

#include "mime/address.h"
#include "mime/charset.h"
#include "mime/dates.h"
#include "mime/encodings.h"
#include "mime/header.h"
#include "mime/msgid.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "mime/rfc2047.h"
#include "mime/rfc2231.h"
