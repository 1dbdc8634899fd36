// A URL parser and serialiser following the WHATWG URL standard for
// absolute URLs (there is no base URL: a relative reference does not parse).
//
// The input is stripped of leading and trailing C0 controls and spaces and
// of every tab and line break, like a browser does, so what this parser
// sees as the scheme is what a browser would act on. Hosts of special
// schemes go through UTS #46 (ICU) and the IPv4/IPv6 parsers; the
// serialised form is the standard's, so a browser parsing it again gets
// the same URL. The "file" scheme is not supported (it does not parse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvesta::sanitize {

struct URL {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; empty for an empty host
  std::optional<uint16_t> port;     // absent when default or not given
  bool opaque_path = false;
  std::string path;  // the opaque path, or the serialised path ("/a/b")
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string Serialize() const;
};

std::optional<URL> ParseURL(std::string_view input);

}  // namespace orvesta::sanitize
