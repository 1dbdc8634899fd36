// The allow-list policies that sanitise HTML for display, and the URL and
// style-attribute rules they apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvesta::sanitize {

class Policy {
 public:
  enum class Kind { kBlocking, kRemote, kStrip };
  explicit Policy(Kind kind) : kind_(kind) {}

  // The sanitised HTML: allowed elements with their allowed attributes,
  // text escaped, comments and doctypes removed, other tags removed (and
  // the content of script, style and the like with them).
  std::string Sanitize(std::string_view html) const;
  // The same, appended to `out`.
  void SanitizeTo(std::string& out, std::string_view html) const;

 private:
  Kind kind_;
};

// The display policies and the tag-stripping policy, made once.
const Policy& blockingPolicy();
const Policy& remotePolicy();
const Policy& stripPolicy();

// A display policy with remote content allowed or blocked.
Policy newPolicy(bool allow_remote);

// The URL rule for a's href and img's src: the serialised URL when it is
// accepted. `has_host` tells whether it has a host, `http` whether its
// scheme is http or https.
std::optional<std::string> CheckURL(std::string_view value, bool* has_host, bool* http);

// A style attribute filtered declaration by declaration; nothing when no
// declaration survives or it does not parse.
std::optional<std::string> SanitizeStyleAttr(std::string_view value, bool allow_remote);

}  // namespace orvesta::sanitize
