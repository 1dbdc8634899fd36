// The guarded HTTPS transport on libcurl.
//
// The guard dials first: the host is resolved once and a connected socket
// to a checked public address is handed to libcurl, with the host pinned to
// that address (CURLOPT_RESOLVE), so libcurl never resolves the name
// itself. The socket-open hook refuses every other non-public address in
// case libcurl ever wants a second connection. No proxy (the environment's
// proxy variables are ignored), https only, no redirects (the client
// follows them by hand), no cookies, no referrer, no Accept-Encoding (a
// compressed body is never inflated), the body capped while it arrives.
#include <curl/curl.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "logos/internal.h"

namespace orvesta::logos {
namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req = nullptr;
  Dialed dialed;
  bool handed = false;      // the dialled socket went to libcurl
  int handed_fd = -1;
  Error refused;            // a non-public address libcurl asked for
  int status = 0;
  int64_t content_length = -1;
  std::string location;
  std::string body;
  bool stopped = false;     // we ended the transfer on purpose
  size_t header_bytes = 0;
  bool headers_too_large = false;
};

// Response headers beyond this are not read.
constexpr size_t kMaxHeaderBytes = 65536;

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  t->header_bytes += line.size();
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one may come first).
    t->status = 0;
    t->content_length = -1;
    t->location.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      if (std::from_chars(code.data(), code.data() + code.size(), v).ec == std::errc()) t->status = v;
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = AsciiLower(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (name == "content-length") {
    int64_t v = -1;
    if (std::from_chars(value.data(), value.data() + value.size(), v).ec == std::errc() && v >= 0) {
      t->content_length = v;
    }
    // A declared body above the cap is not read at all.
    if (t->status == 200 && t->content_length > static_cast<int64_t>(t->req->MaxBody)) {
      t->stopped = true;
      return 0;
    }
  } else if (name == "location") {
    t->location = std::string(value.substr(0, 8192));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Only a 200 answer's body is of use.
  if (t->status != 200) {
    t->stopped = true;
    return 0;
  }
  size_t cap = t->req->MaxBody + 1;
  size_t room = cap - std::min(cap, t->body.size());
  t->body.append(data, std::min(room, len));
  if (t->body.size() >= cap) {
    t->stopped = true;
    return 0;
  }
  return len;
}

curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = addrOf(&addr->addr, addr->addrlen);
  if (!ip || !publicAddr(*ip)) {
    t->refused = ip ? notPublicError(*ip) : NewErr("logos: refused a connection of an unknown kind");
    return CURL_SOCKET_BAD;
  }
  if (!t->handed && *ip == t->dialed.addr) {
    t->handed = true;
    t->handed_fd = t->dialed.fd.release();
    return t->handed_fd;
  }
  // A further connection to the pinned (checked) address: libcurl connects it.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The guard's socket is connected already; libcurl connects any other.
int onSockopt(void* ud, curl_socket_t fd, curlsocktype /*purpose*/) {
  auto* t = static_cast<Transfer*>(ud);
  return fd == t->handed_fd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class GuardedTransport final : public Transport {
 public:
  explicit GuardedTransport(TransportOptions o) : opts_(std::move(o)) {
    initCurl();
    if (!opts_.LookupIP) opts_.LookupIP = CaresLookupIP();
    if (opts_.CAFile.empty()) {
      if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) opts_.CAFile = env;
    }
    dial_ = guardedDial(opts_.LookupIP, opts_.DialTimeout);
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    auto url = sanitize::ParseURL(req.URL);
    if (!url) return Fail(NewErr("logos: cannot parse URL " + Quote(req.URL)));
    if (url->scheme != "https" || !url->host || url->host->empty()) return Fail(ErrOnlyHTTPS());
    uint16_t port = url->port.value_or(443);
    const std::string& host = *url->host;

    Transfer t;
    t.req = &req;
    auto d = dial_(ctx, "tcp", host + ":" + std::to_string(port));
    if (!d) return Fail(d.error());
    t.dialed = std::move(*d);

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(NewErr("logos: curl_easy_init failed"));
    CURL* e = easy.get();
    std::string target = url->Serialize();
    // The fragment is never sent.
    if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);

    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    bool literal = IPAddress::Parse(host).has_value();
    if (!literal) {
      std::string a = t.dialed.addr.len == 16 ? "[" + t.dialed.addr.ToString() + "]" : t.dialed.addr.ToString();
      // libcurl looks a name up without its trailing dot: pin both forms.
      std::string bare = host;
      while (!bare.empty() && bare.back() == '.') bare.pop_back();
      for (const std::string& name : {bare, bare + "."}) {
        curl_slist* next = curl_slist_append(resolve.get(), (name + ":" + std::to_string(port) + ":" + a).c_str());
        if (next == nullptr) return Fail(NewErr("logos: out of memory"));
        resolve.release();
        resolve.reset(next);
      }
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [k, v] : req.Headers) {
      curl_slist* next = curl_slist_append(headers.get(), (k + ": " + v).c_str());
      if (next == nullptr) return Fail(NewErr("logos: out of memory"));
      headers.release();
      headers.reset(next);
    }

    auto ms = [](Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(opts_.DialTimeout));
    if (auto left = ctx.Remaining()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, ms(*left)));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

    CURLcode code = perform(ctx, e);
    if (ctx.Err() && code != CURLE_OK && !t.stopped) return Fail(ctx.Err());
    if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) {
      if (t.refused) return Fail(t.refused);
    if (t.headers_too_large) return Fail(NewErr("logos: response headers too large"));
      if (code == CURLE_OPERATION_TIMEDOUT) {
        return Fail(Annotate("logos: " + std::string(curl_easy_strerror(code)), DeadlineExceeded()));
      }
      return Fail(NewErr("logos: " + std::string(curl_easy_strerror(code))));
    }
    Response r;
    r.Status = t.status;
    r.ContentLength = t.content_length;
    r.Location = std::move(t.location);
    r.Body = std::move(t.body);
    return r;
  }

 private:
  // Runs the transfer on a multi handle so that the context's descriptor
  // can end the wait at once.
  static CURLcode perform(const Context& ctx, CURL* e) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx.Err()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_waitfd extra{};
      unsigned n_extra = 0;
      if (ctx.Fd() >= 0) {
        extra.fd = ctx.Fd();
        extra.events = CURL_WAIT_POLLIN;
        n_extra = 1;
      }
      int numfds = 0;
      curl_multi_poll(m, n_extra ? &extra : nullptr, n_extra, 1000, &numfds);
    }
    curl_multi_remove_handle(m, e);
    return result;
  }

  TransportOptions opts_;
  DialFunc dial_;
};

}  // namespace

std::shared_ptr<Transport> NewGuardedTransport(TransportOptions opts) {
  return std::make_shared<GuardedTransport>(std::move(opts));
}

}  // namespace orvesta::logos
