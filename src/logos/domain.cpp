// Sender domains: the mail domain of an address, its organisational
// (registrable) domain by the Public Suffix List, and the consumer mailbox
// providers whose site icon says nothing about a sender.
#include <libpsl.h>

#include <algorithm>

#include "base/text.h"
#include "logos/internal.h"
#include "mime/address.h"
#include "mime/idna.h"

namespace orvesta::logos {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A name whose last label is a number: the URL parser (like a browser)
// reads such a host as an IPv4 address ("0x7f.1", "2130706433").
bool endsInNumber(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

}  // namespace

std::optional<std::string> DomainOf(std::string_view address) {
  std::string_view text = TrimSpace(address);
  if (text.size() > 4096) return std::nullopt;
  std::string addr(text);
  if (auto mb = mime::ParseAddress(text)) addr = mb->address;

  size_t at = addr.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string_view dom = trimChars(std::string_view(addr).substr(at + 1), "<> \t");
  while (!dom.empty() && dom.back() == '.') dom.remove_suffix(1);
  std::string name = ToLower(dom);
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (isBlank(c) || c == '/' || c == '\\' || c == ':' || c == '@' || c == '[' || c == ']') return std::nullopt;
  }
  if (auto ascii = mime::DomainToASCIIUTS46(name)) name = *ascii;

  if (IPAddress::Parse(name) || endsInNumber(name)) return std::nullopt;
  if (name == "localhost" || name.ends_with(".localhost")) return std::nullopt;
  if (name.find('.') == std::string::npos) return std::nullopt;
  return name;
}

std::string OrganisationalDomain(std::string_view domain) {
  // The newest list of the built-in and the system's copy, loaded once;
  // a loaded list is read-only and may be shared by threads.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  std::string d(domain);
  if (psl == nullptr || d.empty()) return d;
  std::string lower = AsciiLower(d);
  const char* reg = psl_registrable_domain(psl, lower.c_str());
  if (reg == nullptr || *reg == '\0') return d;
  return std::string(reg);
}

// The 35 largest public consumer mailbox services: the major webmail
// providers with their main country and legacy domains.
const std::vector<std::string_view>& consumerDomains() {
  static const std::vector<std::string_view> list = {
      "gmail.com",     "googlemail.com", "outlook.com",  "hotmail.com",   "live.com",
      "msn.com",       "hotmail.co.uk",  "hotmail.fr",   "yahoo.com",     "yahoo.co.uk",
      "yahoo.fr",      "yahoo.co.jp",    "ymail.com",    "aol.com",       "icloud.com",
      "me.com",        "mac.com",        "proton.me",    "protonmail.com", "gmx.de",
      "gmx.net",       "gmx.com",        "web.de",       "t-online.de",   "mail.ru",
      "yandex.ru",     "yandex.com",     "qq.com",       "163.com",       "126.com",
      "naver.com",     "zoho.com",       "mail.com",     "orange.fr",     "libero.it",
  };
  return list;
}

bool isConsumerDomain(std::string_view org_domain) {
  const auto& l = consumerDomains();
  return std::find(l.begin(), l.end(), org_domain) != l.end();
}

}  // namespace orvesta::logos
