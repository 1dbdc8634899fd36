// Sender logos: for a sender's address, the logo of the organisation behind
// it, found through BIMI (a DNS TXT record naming an SVG image) or else the
// organisation's site icon, cached in memory and in the mail store.
//
// Every lookup is a network request that a stranger's From address causes.
// So every connection goes through the network guard: the host is resolved
// once, every address is checked, and only a publicly routable address is
// dialled (the name is never resolved again); no proxy from the
// environment; redirects are followed by hand, at most two, each to https
// and checked again; no cookies, no referrer, no compressed encodings; every
// body is capped before it is read. SVG logos pass a strict allow-list
// check (ValidateSVG) before they are accepted.
//
// Wiring (start-up or the engine): one resolver for the process,
//   auto r = logos::Resolver::New({
//       .Cache = logos::StoreCache(store),
//       .Enabled = site.SenderLogosEnabled() && !site.Sync.BlockRemoteImages,
//       .Logger = log});
// every other option keeps its default (system DNS through c-ares, the
// guarded transport, four lookups at once); `Close` before the store closes.
//
// Owns the resolver, its lookups, the guard, the sender-domain rules and
// the SVG check. May call: base, model, store (its sender-logo rows),
// mime (address parser, IDNA), sanitize (URL parser), libcurl, c-ares,
// libpsl.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "model/records.h"
#include "store/store.h"

namespace orvesta::logos {

// ---- Errors (compared by identity with Error::Is) ----

const Error& ErrOnlyHTTPS();         // "logos: only https is fetched"
const Error& ErrBodyTooLarge();      // "logos: body too large"
const Error& ErrUnexpectedStatus();  // "logos: unexpected status"; matched by every status error
const Error& ErrNotPublic();         // "logos: address is not publicly routable"

// ---- Addresses and lookups ----

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;

  // Dotted quad, or the compressed IPv6 form; "<nil>" when empty.
  std::string ToString() const;
  // A dotted-quad IPv4 or an IPv6 text (brackets allowed around IPv6).
  static std::optional<IPAddress> Parse(std::string_view text);
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// The TXT strings of a name (the character-strings of each record joined).
using LookupTXTFunc = std::function<Result<std::vector<std::string>>(const Context&, const std::string& name)>;
// The addresses of a host name, in the order the resolver returned them.
using LookupIPFunc = std::function<Result<std::vector<IPAddress>>(const Context&, const std::string& host)>;

// A failed DNS lookup. `NotFound` marks an answer that the name (or the
// record) does not exist, as opposed to a failure to get an answer.
class DNSError : public ErrorNode {
 public:
  DNSError(std::string name, std::string reason, bool not_found)
      : name_(std::move(name)), reason_(std::move(reason)), not_found_(not_found) {}
  std::string Message() const override { return "lookup " + name_ + ": " + reason_; }
  bool NotFound() const { return not_found_; }

 private:
  std::string name_, reason_;
  bool not_found_;
};

// DNS through c-ares. `servers` is a c-ares server list ("127.0.0.1:5353,
// [::1]:53"); empty means the system's configuration (/etc/resolv.conf).
// Every lookup ends when its context does. The TXT lookup adds its own
// 4 s limit.
LookupTXTFunc CaresLookupTXT(std::string servers = {});
LookupIPFunc CaresLookupIP(std::string servers = {});

// ---- HTTP ----

struct Request {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The largest body the caller accepts. A transport reads at most one byte
  // more, and need not read the body at all when the declared length is
  // already larger or the status is not 200.
  size_t MaxBody = 0;
};

struct Response {
  int Status = 0;
  int64_t ContentLength = -1;  // the declared length; -1 when not declared
  std::string Location;        // the Location header as sent
  std::string Body;
};

// Sends one request; never follows a redirect (the client does that).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

struct TransportOptions {
  // Addresses of a host; CaresLookupIP() when empty.
  LookupIPFunc LookupIP;
  // Limit of each connection attempt and of the TLS handshake.
  Duration DialTimeout = std::chrono::seconds(5);
  // PEM file of the trusted roots; empty: $SSL_CERT_FILE when set, else
  // the system's roots.
  std::string CAFile;
};

// The guarded HTTPS transport (libcurl): every connection is dialled by the
// guard to a checked public address; https only; no proxy; HTTP/2 tried.
std::shared_ptr<Transport> NewGuardedTransport(TransportOptions opts);

// ---- The resolver ----

// The logo cache; the mail store implements it (StoreCache).
class Cache {
 public:
  virtual ~Cache() = default;
  // The domain's row while it has not expired.
  virtual Result<std::optional<store::SenderLogoRow>> GetSenderLogo(const Context& ctx, std::string_view domain) = 0;
  // Inserts or replaces the domain's row.
  virtual Status PutSenderLogo(const Context& ctx, const store::SenderLogoRow& row) = 0;
};

std::shared_ptr<Cache> StoreCache(std::shared_ptr<store::Store> st);

struct Options {
  // Without a cache (or disabled) the resolver answers every call with the
  // domain only and looks nothing up.
  std::shared_ptr<logos::Cache> Cache;
  bool Enabled = false;
  std::shared_ptr<orvesta::Logger> Logger;      // DiscardLogger() when null
  std::shared_ptr<Clock> Now;            // SystemClock() when null
  LookupTXTFunc LookupTXT;               // CaresLookupTXT() when empty
  LookupIPFunc LookupIP;                 // CaresLookupIP() when empty (the guard's lookup)
  std::shared_ptr<logos::Transport> Transport;  // the guarded transport when null
  int MaxConcurrent = 0;                 // lookups at once; below 1 means 4
  std::string CAFile;                    // trusted roots of the guarded transport (TransportOptions)
};

struct LookupDeps;

class Resolver {
 public:
  using Callback = std::function<void(const model::SenderLogo&)>;

  // Fills the defaults; never fails.
  static std::shared_ptr<Resolver> New(Options opts);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Answers at once with what is known (memory, else one store read) and
  // never waits for the network. When nothing is known, a background lookup
  // starts and `cb` (may be empty) is called once with its result from the
  // lookup's thread. An unusable address gives an empty logo; otherwise the
  // logo carries at least the organisational domain.
  model::SenderLogo Resolve(const Context& ctx, std::string_view sender, Callback cb);

  // Stops new lookups, cancels the running and waiting ones and waits
  // until every lookup task has ended. Calls after it get domain-only logos.
  // Not to be called from a callback (it waits for the callback's task).
  void Close();

 private:
  explicit Resolver(Options opts);

  struct memEntry {
    bool pending = false;
    model::SenderLogo logo;
    int64_t expires = 0;  // Unix ms
  };
  struct job {
    std::string mail_domain;
    std::string org_domain;
    Callback cb;
  };

  void worker();
  void run(const job& j);
  model::SenderLogo remember(const store::SenderLogoRow& row);
  void unpend(const std::string& domain);

  Options opts_;
  std::shared_ptr<orvesta::Logger> log_;
  std::shared_ptr<Clock> now_;
  std::shared_ptr<LookupDeps> deps_;
  int max_concurrent_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, memEntry> mem_;
  bool closed_ = false;
  std::deque<job> queue_;  // lookups waiting for a slot
  std::vector<std::thread> workers_;
  int idle_workers_ = 0;

  Context ctx_;  // the root context, cancelled by Close
  CancelFunc cancel_;
  std::mutex close_mu_;  // serialises Close
};

// The logo handed to callers for a cache row: the domain, and the data URL
// and source when the row holds an image.
model::SenderLogo logoOf(const store::SenderLogoRow& row);

// ---- Sender domains ----

// The mail domain of a sender's address (lower case, ASCII form), or
// nothing for an address without "@", an address literal, a local name or
// a single label.
std::optional<std::string> DomainOf(std::string_view address);

// The registrable domain (public suffix plus one label), or the domain
// itself when it has none.
std::string OrganisationalDomain(std::string_view domain);

// ---- SVG ----

// No error when the document is a single self-contained SVG drawing
// (see svg.cpp for what is refused).
Error ValidateSVG(std::string_view doc);

}  // namespace orvesta::logos
