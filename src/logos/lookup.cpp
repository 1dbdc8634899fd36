// One background lookup of an organisation's logo: a BIMI record naming an
// SVG, else the site's icon. Every miss is marked definitive or transient,
// which decides how long it is cached.
#include "base/text.h"
#include "logos/internal.h"

namespace orvesta::logos {
namespace {

constexpr const char* kUserAgent = "Orvesta/1.0 (sender-logo)";
constexpr const char* kAccept = "image/svg+xml,image/png,image/*;q=0.8,*/*;q=0.5";
// The order is the preference: siteIcon tries a path on both hosts before it moves to the next
// path.
constexpr std::string_view iconPaths[] = {"/apple-touch-icon.png", "/favicon.ico"};

}  // namespace

// The first non-empty part must be v=BIMI1, in any letter case, or the result is nothing. A valid
// record without "l" gives an empty string instead, which callers treat differently. Tags are
// lower-cased but the location keeps its case, and when "l" is repeated the last one wins.
std::optional<std::string> parseBIMI(std::string_view record) {
  std::optional<std::string> location;
  bool first = true;
  size_t i = 0;
  // The bound includes size() so that the last pass can see an empty tail. For "v=BIMI1;" (8
  // characters) the second pass starts at 8, finds an empty part, sets i to 9 and ends. An empty
  // record also gets one pass and leaves `first` set.
  while (i <= record.size()) {
    size_t j = record.find(';', i);
    if (j == std::string_view::npos) j = record.size();
    std::string_view part = record.substr(i, j - i);
    i = j + 1;
    if (TrimSpace(part).empty()) continue;
    size_t eq = part.find('=');
    std::string tag = AsciiLower(TrimSpace(part.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : TrimSpace(part.substr(eq + 1));
    if (first) {
      if (tag != "v" || AsciiLower(value) != "bimi1") return std::nullopt;
      first = false;
      location = "";
      continue;
    }
    if (tag == "l") location = std::string(value);
  }
  if (first) return std::nullopt;
  return location;
}

// A cheap look at the opening bytes before the full check in ValidateSVG. The byte order mark has
// to go first, since it comes before any white space.
bool looksLikeSVG(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\r' || body.front() == '\n')) {
    body.remove_prefix(1);
  }
  return body.starts_with("<?xml") || body.starts_with("<svg");
}

std::string iconType(std::string_view d) {
  if (d.starts_with("\x89PNG")) return "image/png";
  // The explicit length is essential: as a C string this literal would be empty, and every body
  // starts with an empty prefix.
  if (d.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("GIF8")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size and vary, so they are skipped. The size test comes first
  // because substr throws when it starts past the end.
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

Result<std::string> fetch(const LookupDeps& d, const Context& parent, std::string_view url, size_t limit) {
  // One limit of 6 s covers the whole fetch, redirects included, because the same context goes to
  // the client.
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(6));
  ScopedCancel release(cancel);
  auto u = sanitize::ParseURL(url);
  if (!u) return Fail(NewErr("logos: cannot parse URL " + Quote(url)));
  // The client expects a URL already known to be https and applies its policy only to redirects,
  // so the first URL must be checked here.
  if (u->scheme != "https" || !u->host || u->host->empty()) return Fail(ErrOnlyHTTPS());
  auto resp = TRY(d.client->Get(ctx, *u, {{"User-Agent", kUserAgent}, {"Accept", kAccept}}, limit));
  if (resp.Status != 200) return Fail(newStatusError(resp.Status));
  // A transport may leave the body unread when the declared length is too large, so this test must
  // come before the body is used. An undeclared length is -1 and passes on to the size test below.
  if (resp.ContentLength > static_cast<int64_t>(limit)) return Fail(ErrBodyTooLarge());
  if (resp.Body.size() > limit) return Fail(ErrBodyTooLarge());
  return std::move(resp.Body);
}

// Asks for the mail domain first, then the organisational domain, and stops at the first valid
// record. A transient failure on the first name is remembered even if the second one answers
// without a record.
BIMIRecordResult bimiRecord(const LookupDeps& d, const Context& ctx, const std::string& mail_domain,
                            const std::string& org_domain) {
  BIMIRecordResult res;
  std::vector<std::string> names{mail_domain};
  if (org_domain != mail_domain) names.push_back(org_domain);
  for (const std::string& name : names) {
    auto txt = d.txt(ctx, "default._bimi." + name);
    if (!txt) {
      d.log->Debug("logos: bimi txt", {A("domain", name), A("err", txt.error())});
      if (isTransient(txt.error())) res.transient = true;
      if (ctx.Err()) {
        res.transient = true;
        return res;
      }
      continue;
    }
    for (const std::string& rec : *txt) {
      // A record with an empty location counts as found and ends the search, so the organisational
      // domain is not asked. bimi then reports a miss that is not transient.
      if (auto loc = parseBIMI(rec)) {
        res.found = true;
        res.location = *loc;
        return res;
      }
    }
  }
  return res;
}

BIMIResult bimi(const LookupDeps& d, const Context& ctx, const std::string& mail_domain, const std::string& org_domain) {
  BIMIResult res;
  auto rec = bimiRecord(d, ctx, mail_domain, org_domain);
  if (!rec.found) {
    res.transient = rec.transient;
    return res;
  }
  if (rec.location.empty() || !HasPrefixFold(rec.location, "https://")) return res;
  auto body = fetch(d, ctx, rec.location, kMaxSVG);
  if (!body) {
    d.log->Debug("logos: bimi fetch", {A("domain", org_domain), A("err", body.error())});
    res.transient = isTransient(body.error());
    return res;
  }
  if (!looksLikeSVG(*body)) {
    d.log->Debug("logos: bimi svg rejected", {A("domain", org_domain), A("err", "not an SVG document")});
    return res;
  }
  if (Error e = ValidateSVG(*body)) {
    d.log->Debug("logos: bimi svg rejected", {A("domain", org_domain), A("err", e)});
    return res;
  }
  res.svg = std::move(*body);
  res.found = true;
  return res;
}

// Makes up to four fetches, each with its own 6 s limit, and returns the first body recognised as
// an image. One transient failure marks the whole miss as transient.
IconResult siteIcon(const LookupDeps& d, const Context& ctx, const std::string& org_domain) {
  IconResult res;
  const std::string hosts[] = {org_domain, "www." + org_domain};
  for (std::string_view path : iconPaths) {
    for (const std::string& host : hosts) {
      if (ctx.Err()) {
        res.transient = true;
        return res;
      }
      auto body = fetch(d, ctx, "https://" + host + std::string(path), kMaxIcon);
      if (!body) {
        d.log->Debug("logos: icon fetch", {A("domain", host), A("path", path), A("err", body.error())});
        if (isTransient(body.error())) res.transient = true;
        continue;
      }
      std::string type = iconType(*body);
      // A page served with status 200 in place of an icon lands here; it is skipped without making
      // the miss transient.
      if (type.empty()) continue;
      res.type = std::move(type);
      res.data = std::move(*body);
      res.found = true;
      return res;
    }
  }
  return res;
}

LookupResult lookup(const LookupDeps& d, const Context& ctx, const std::string& mail_domain,
                    const std::string& org_domain) {
  LookupResult r;
  // The row is filed under the organisational domain even when the record came from the mail
  // domain.
  r.row.Domain = org_domain;
  auto b = bimi(d, ctx, mail_domain, org_domain);
  if (b.found) {
    r.row.Source = "bimi";
    r.row.ContentType = "image/svg+xml";
    r.row.Data = std::move(b.svg);
    r.definitive = true;
    return r;
  }
  if (ctx.Err()) return r;
  // Consumer domains never get a site icon, so the BIMI outcome alone decides whether the miss is
  // definitive.
  if (isConsumerDomain(org_domain)) {
    r.definitive = !b.transient;
    return r;
  }
  auto icon = siteIcon(d, ctx, org_domain);
  if (icon.found) {
    r.row.Source = "icon";
    r.row.ContentType = std::move(icon.type);
    r.row.Data = std::move(icon.data);
    r.definitive = true;
    return r;
  }
  // A miss is definitive only if both steps failed for lasting reasons. If the TXT query timed out
  // and every icon gave 404, it stays transient.
  r.definitive = !b.transient && !icon.transient && !ctx.Err();
  return r;
}

}  // namespace orvesta::logos
