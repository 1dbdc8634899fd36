// Reading a MIME header block into fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvesta::mime {

// Most bytes a header block may take (up to and including its blank line).
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

struct HeaderField {
  std::string name;   // as written
  std::string value;  // unfolded (line breaks of folds removed), trimmed
};

class Header {
 public:
  std::vector<HeaderField> fields;

  // The first field with the name, case ignored; null when absent.
  const std::string* Find(std::string_view name) const;
  // The value, or empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
};

// Reads the header block at the start of `data`: field lines ending in LF
// or CR LF, continuation lines starting with a space or tab, up to the
// blank line (or the end of the data). Sets `body` to the offset after the
// blank line.
//
// Real mail has lines that are neither a field nor a continuation (most
// often a body line right after the header, without the blank line), as
// well as field names with characters outside printable ASCII and a
// continuation before any field: the header ends before such a line,
// which starts the body, and `damage` says so. The values of the fields
// are valid UTF-8: a value that is not is read as windows-1252.
// Fails only on a block over kMaxHeaderBytes.
Status ReadHeader(std::string_view data, Header& out, size_t& body, Error& damage);

}  // namespace orvesta::mime
