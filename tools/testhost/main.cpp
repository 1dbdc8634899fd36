// orvesta-testhost: the real engine and services behind a loopback HTTP
// server, so the interface can be tested in a browser. Never installed,
// never started by the program.
//
//   orvesta-testhost --config DIR --serve DIST_DIR [--port N]
//
// Prints one line once listening:
//   {"url":"http://127.0.0.1:<port>/?token=<token>","port":<port>,"token":"<token>"}
// and stops at the end of standard input or on SIGTERM (the services shut
// down first). See README.md for the routes and the checks every request
// passes before its body is read.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "base/files.h"
#include "base/text.h"
#include "model/json.h"
#include "services/services.h"

namespace {

using namespace orvesta;
using model::Json;

// 8u << 20 is 8,388,608 bytes. check compares the declared Content-Length with it, so a body of
// exactly that size passes and one byte more gets 413.
constexpr size_t kMaxBody = 8u << 20;   // a call's JSON
constexpr size_t kMaxFile = 64u << 20;  // a served interface file

struct Host;
// GLib and libsoup callbacks get no user data here and find the state through this pointer. It
// points at a local of main, so main must not return while a worker can still use it.
Host* gHost = nullptr;

// Opens and dialogs as the tests arrange them; events to the page's stream.
class TestShell final : public services::Shell {
 public:
  TestShell() = default;

  // Answers at once from the queue, so a test has to post its answer before the program asks; with
  // none of kind "save" queued the dialog counts as cancelled. The suggested name is recorded
  // either way.
  Result<std::string> SaveFileDialog(const Context&, const SaveDialogOptions& o) override {
    std::lock_guard lk(mu_);
    suggested_.push_back(o.suggestedName);
    auto answer = next("save");
    if (!answer || answer->value("cancel", false)) return Fail(DialogCancelled());
    return answer->value("path", std::string());
  }
  // A missing or non-array "paths" gives an empty list, not a cancellation. Entries that are not
  // strings are skipped: ["/a", 3] yields only "/a".
  Result<std::vector<std::string>> OpenFileDialog(const Context&, const OpenDialogOptions&) override {
    std::lock_guard lk(mu_);
    auto answer = next("open");
    if (!answer || answer->value("cancel", false)) return Fail(DialogCancelled());
    std::vector<std::string> paths;
    if (auto it = answer->find("paths"); it != answer->end() && it->is_array()) {
      for (const auto& p : *it) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
    }
    return paths;
  }
  // Nothing is launched. The target joins the list that OpenURI also fills, so /_test/opened shows
  // files and links in the order they were opened.
  Status OpenPath(const std::string& path) override {
    std::lock_guard lk(mu_);
    opened_.push_back(Json{{"kind", "file"}, {"target", path}});
    return {};
  }
  Status OpenURI(const std::string& uri) override {
    std::lock_guard lk(mu_);
    opened_.push_back(Json{{"kind", "url"}, {"target", uri}});
    return {};
  }
  // Defined further down because it needs the complete Host.
  void Emit(std::string_view name, const Json& data) override;

  void Queue(Json answer) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(answer));
  }
  // Copies the list without clearing it, so each reply holds everything opened since the start.
  Json Opened() {
    std::lock_guard lk(mu_);
    Json a = Json::array();
    for (const auto& o : opened_) a.push_back(o);
    return a;
  }

 private:
  // The first queued answer of that kind.
  std::optional<Json> next(const std::string& kind) {
    // The caller holds mu_, which is not recursive, so it must not be locked again here. With open
    // A, save B, open C queued, next("save") removes B and leaves A and C in order.
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->value("kind", std::string()) == kind) {
        Json a = std::move(*it);
        answers_.erase(it);
        return a;
      }
    }
    return std::nullopt;
  }

  // Guards the three containers below: the main thread queues answers and reads what was opened,
  // while service calls run on threads of their own.
  std::mutex mu_;
  std::deque<Json> answers_;
  std::vector<Json> opened_;
  std::vector<std::string> suggested_;
};

// The one instance is shared by the main thread and the workers. mu, evMu and handMu each guard
// their own group of fields; the plain fields at the top are set by main before the loop serves
// its first request.
struct Host {
  SoupServer* server = nullptr;
  GMainLoop* loop = nullptr;
  GMainContext* main = nullptr;
  std::string token;
  // Compared with the Host header as an exact string, so "localhost:<port>" is refused although it
  // reaches the same socket.
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://127.0.0.1:<port>"
  // The resolved path of the served directory. handleStatic compares resolved file paths with it,
  // so both sides must come from realpath.
  std::string distReal;
  std::shared_ptr<TestShell> shell;

  // Calls running on their threads, by call id, and how many run.
  std::mutex mu;
  // Only calls that sent a callId are listed, and a call leaves the map when it ends, so a late
  // cancel finds no entry.
  std::map<std::string, CancelFunc> calls;
  // Also holds the cancels of calls without an id and of mail parts, which /_bridge/cancel cannot
  // reach; shutdown runs them.
  std::vector<CancelFunc> allCancels;
  // Raised on the main thread before a worker starts and lowered there after its answer is dealt
  // with, so zero means that no answer is outstanding.
  std::atomic<int> running{0};

  // Events: held until a stream is connected, then written to every stream
  // in emit order (on the main thread).
  std::mutex evMu;
  std::deque<std::string> pending;
  // Each entry owns a reference taken in handleEvents and released when the message finishes.
  std::vector<SoupServerMessage*> streams;  // main thread only
  // True from the moment a flush is handed over until it begins, so a burst of events wakes the
  // main thread for one flush.
  bool flushQueued = false;
  bool stopped = false;  // the server is going away: nothing more is written

  // Threads hand work to the main thread through a queue under a std::mutex
  // and wake it through an eventfd watched by the main loop. No GLib call
  // crosses threads: GLib's own locks are futexes that ThreadSanitizer
  // cannot see, so its hand-overs would read as races.
  int wakeFd = -1;
  std::mutex handMu;
  std::vector<std::function<void()>> handed;
};

// Runs `fn` on the main thread, soon.
void onMain(std::function<void()> fn) {
  // May be called from any thread. The function is queued before the eventfd is written: the other
  // way round, the main thread could wake, find the queue empty and leave the function lying until
  // the next wake.
  Host& h = *gHost;
  {
    std::lock_guard lk(h.handMu);
    h.handed.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  while (::write(h.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read returns the sum of the writes so far and resets the counter. After three onMain calls n
// can be 3, and a single pass runs all three functions.
gboolean runHanded(gint fd, GIOCondition, gpointer) {
  uint64_t n = 0;
  while (::read(fd, &n, sizeof n) < 0 && errno == EINTR) {
  }
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lk(gHost->handMu);
    // Swapping the batch out lets the functions run without the lock, so one of them may call
    // onMain itself without a deadlock; what it adds runs on the next wake.
    batch.swap(gHost->handed);
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_CONTINUE;
}

// Runs on the main thread only, as it touches streams and libsoup messages. It is reached through
// onMain after an Emit and directly from handleEvents.
void flushEvents() {
  Host& h = *gHost;
  std::deque<std::string> batch;
  {
    std::lock_guard lk(h.evMu);
    // Cleared under the same lock that takes the batch, so an event emitted after the swap sees
    // false and schedules a flush of its own. It is cleared before the early return too, or later
    // events would never schedule one.
    h.flushQueued = false;
    if (h.stopped || h.streams.empty()) return;  // held for the next stream
    batch.swap(h.pending);
  }
  for (const auto& ev : batch) {
    // The blank line ends a server-sent event; without it the browser would keep waiting for more
    // of the same event.
    const std::string frame = "data: " + ev + "\n\n";
    for (SoupServerMessage* m : h.streams) {
      soup_message_body_append(soup_server_message_get_response_body(m), SOUP_MEMORY_COPY, frame.data(), frame.size());
      // libsoup pauses a chunked response once it has no chunk left to send, so an appended chunk
      // stays unsent until the message is unpaused.
      soup_server_message_unpause(m);
    }
  }
}

// May be called from any thread: it only queues text and leaves the writing to flushEvents. The
// JSON is built before the lock is taken, and onMain is called after it is released, so evMu and
// handMu are never held together here.
void TestShell::Emit(std::string_view name, const Json& data) {
  Host& h = *gHost;
  const std::string ev = model::Dump(Json{{"name", std::string(name)}, {"data", data}});
  bool schedule = false;
  {
    std::lock_guard lk(h.evMu);
    h.pending.push_back(ev);
    if (!h.flushQueued) {
      h.flushQueued = true;
      schedule = true;
    }
  }
  if (schedule) onMain(flushEvents);
}

// ---- Responses ----

void reply(SoupServerMessage* msg, int status, std::string_view type, std::string_view body) {
  auto* hdrs = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(hdrs, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(hdrs, "Cache-Control", "no-store");
  soup_server_message_set_status(msg, status, nullptr);
  // The type is copied to a std::string because a string_view need not end in a null byte.
  // SOUP_MEMORY_COPY lets the caller's body go as soon as this returns.
  soup_server_message_set_response(msg, std::string(type).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void refuse(SoupServerMessage* msg, int status, std::string_view why) {
  reply(msg, status, "text/plain; charset=utf-8", std::string(why) + "\n");
}

bool sameToken(std::string_view given, const std::string& want) {
  // CRYPTO_memcmp needs equal lengths. After this test the time it takes does not depend on where
  // the first difference lies. A missing header or cookie arrives as an empty string and fails
  // here.
  if (given.size() != want.size()) return false;
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

// Returns the first match. For "a=1; orvesta_token=xyz" the first part is passed over, the second
// is trimmed of its space, and "xyz" is returned; 14 is the length of "orvesta_token=".
std::string cookieToken(SoupServerMessage* msg) {
  std::string all = header(msg, "Cookie");
  std::string_view s = all;
  while (!s.empty()) {
    size_t semi = s.find(';');
    std::string_view part = TrimSpace(s.substr(0, semi));
    if (part.starts_with("orvesta_token=")) return std::string(part.substr(14));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return {};
}

std::string queryToken(SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  const char* q = g_uri_get_query(uri);
  if (!q) return {};
  // Returns null for a malformed query, which then counts as one without a token.
  GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!params) return {};
  std::string t;
  // The table owns the value, so it is copied before the table is released.
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, "token"))) t = v;
  g_hash_table_unref(params);
  return t;
}

struct Refusal {
  int status;
  std::string why;
};

// Everything a request must pass before its body is read: none, or why it
// is refused.
std::optional<Refusal> check(SoupServerMessage* msg, const std::string& path, const char* method) {
  Host& h = *gHost;
  if (header(msg, "Host") != h.host) return Refusal{421, "wrong host"};
  // An absent Origin passes, because browsers leave it out of ordinary page loads.
  if (std::string o = header(msg, "Origin"); !o.empty() && o != h.origin) return Refusal{403, "foreign origin"};
  // Browsers send "none" when the user opens an address directly, which is how the entry URL is
  // reached. "same-site" is refused, since another port of the same host counts as same-site.
  if (std::string s = header(msg, "Sec-Fetch-Site"); !s.empty() && s != "same-origin" && s != "none") {
    return Refusal{403, "cross-site request"};
  }
  const bool bridgePost = path == "/_bridge/call" || path == "/_bridge/cancel" || path == "/_test/dialog";
  // The event stream is not in this list and is checked by cookie: a browser's EventSource cannot
  // set request headers.
  const bool headerAuth = bridgePost || path == "/_test/opened";
  const std::string m = method;
  if (bridgePost && m != "POST") return Refusal{405, "method not allowed"};
  if (!bridgePost && m != "GET" && m != "HEAD") return Refusal{405, "method not allowed"};
  if (headerAuth) {
    if (!sameToken(header(msg, "X-Orvesta-Token"), h.token)) return Refusal{401, "missing or wrong token"};
  } else {
    // The query token counts only for "/", and when present it decides alone: a wrong ?token= is
    // refused even if the cookie is right. Without it the cookie is checked.
    const std::string q = path == "/" ? queryToken(msg) : std::string();
    const bool ok = !q.empty() ? sameToken(q, h.token) : sameToken(cookieToken(msg), h.token);
    if (!ok) return Refusal{401, "missing or wrong token"};
  }
  auto* req = soup_server_message_get_request_headers(msg);
  if (bridgePost) {
    std::string type = header(msg, "Content-Type");
    // Parameters and case are ignored: "Application/JSON; charset=utf-8" becomes
    // "application/json".
    std::string bare = ToLower(TrimSpace(type.substr(0, type.find(';'))));
    if (bare != "application/json") return Refusal{415, "application/json only"};
    // A chunked request does not declare its size, so the limit below could not be applied before
    // the body is read.
    if (soup_message_headers_get_encoding(req) != SOUP_ENCODING_CONTENT_LENGTH) {
      return Refusal{411, "length required"};
    }
    if (soup_message_headers_get_content_length(req) > static_cast<goffset>(kMaxBody)) {
      return Refusal{413, "request too large"};
    }
  } else if (soup_message_headers_get_encoding(req) != SOUP_ENCODING_NONE &&
             soup_message_headers_get_content_length(req) != 0) {
    return Refusal{413, "no body expected"};
  }
  return std::nullopt;
}

// A refused request gets its answer on the bare connection, which is then
// closed: its body is never read.
void earlyHandler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  const char* method = soup_server_message_get_method(msg);
  auto no = check(msg, path, method);
  // Returning without a status lets libsoup read the body and go on to handler.
  if (!no) return;
  // The path only: the entry URL's query holds the token.
  std::fprintf(stderr, "orvesta-testhost: refused %d %s %s: %s\n", no->status, method, path, no->why.c_str());
  const std::string body = no->why + "\n";
  const std::string raw = "HTTP/1.1 " + std::to_string(no->status) + " " +
                          soup_status_get_phrase(static_cast<guint>(no->status)) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  // libsoup gives up the connection and does nothing more with this message, so the whole response
  // is written by hand, and closing and releasing the connection falls to this function.
  GIOStream* conn = soup_server_message_steal_connection(msg);
  if (conn == nullptr) return;
  GOutputStream* out = g_io_stream_get_output_stream(conn);
  g_output_stream_write_all(out, raw.data(), raw.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(conn, nullptr, nullptr);
  g_object_unref(conn);
}

// ---- Work off the main thread ----

// Runs `work` on a thread of its own; its answer is set on the main thread.
void offload(SoupServerMessage* msg, std::function<std::function<void(SoupServerMessage*)>()> work) {
  Host& h = *gHost;
  // Keeps the message alive while the worker runs, even if the client disconnects; the function
  // handed to the main thread releases it.
  g_object_ref(msg);
  // A message whose connection went away meanwhile gets no answer: its
  // I/O is gone, and unpausing it would touch whatever the connection does
  // next.
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     g_object_set_data(G_OBJECT(m), "orvesta-finished", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  // Without the pause libsoup would send the response as soon as the handler returns, before the
  // worker has an answer.
  soup_server_message_pause(msg);
  // Counted before the thread exists, so shutdown cannot see zero while a worker is about to
  // start.
  h.running++;
  std::thread([msg, work = std::move(work)] {
    // The work is done here on the worker, but it returns a function instead of touching the
    // message, since libsoup is used on the main thread only.
    auto finish = std::make_shared<std::function<void(SoupServerMessage*)>>(work());
    onMain([msg, finish] {
      if (g_object_get_data(G_OBJECT(msg), "orvesta-finished") == nullptr) {
        (*finish)(msg);
        soup_server_message_unpause(msg);
      }
      g_object_unref(msg);
      // Comes last, because main may leave its shutdown loop and go on to release the server once
      // this reaches zero.
      gHost->running--;
    });
  }).detach();
}

void handleCall(SoupServerMessage* msg) {
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize len = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
  std::string body(data ? data : "", len);
  g_bytes_unref(bytes);
  // Parsed only to find the callId. services::Call gets the raw body even when this parse fails,
  // and whatever it returns is sent with status 200.
  auto parsed = model::ParseJSON(body);
  std::string callID;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("callId"); it != parsed->end() && it->is_string()) callID = it->get<std::string>();
  }
  Host& h = *gHost;
  auto [ctx, cancel] = WithCancel(Context());
  {
    // Registered before the worker starts, so a cancel that arrives right after the call finds it.
    std::lock_guard lk(h.mu);
    if (!callID.empty()) h.calls[callID] = cancel;
    h.allCancels.push_back(cancel);
  }
  offload(msg, [ctx = ctx, body = std::move(body), callID] {
    std::string out = services::Call(ctx, body);
    {
      std::lock_guard lk(gHost->mu);
      if (!callID.empty()) gHost->calls.erase(callID);
    }
    return std::function<void(SoupServerMessage*)>(
        [out = std::move(out)](SoupServerMessage* m) { reply(m, 200, "application/json", out); });
  });
}

void handleCancel(SoupServerMessage* msg) {
  GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize len = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
  auto parsed = model::ParseJSON(std::string_view(data ? data : "", len));
  g_bytes_unref(bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("callId") || !(*parsed)["callId"].is_string()) {
    return refuse(msg, 400, "a cancel names a callId");
  }
  CancelFunc c;
  {
    std::lock_guard lk(gHost->mu);
    auto it = gHost->calls.find((*parsed)["callId"].get<std::string>());
    // Copied so that it can run after the lock is released, while the worker may be erasing the
    // entry.
    if (it != gHost->calls.end()) c = it->second;
  }
  c();
  reply(msg, 200, "application/json", "{}");
}

void handleEvents(SoupServerMessage* msg) {
  auto* hdrs = soup_server_message_get_response_headers(msg);
  // The stream has no known length, so it is sent in chunks for as long as the client stays
  // connected.
  soup_message_headers_set_encoding(hdrs, SOUP_ENCODING_CHUNKED);
  soup_message_headers_replace(hdrs, "Content-Type", "text/event-stream");
  soup_message_headers_replace(hdrs, "Cache-Control", "no-store");
  soup_message_headers_replace(hdrs, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, 200, nullptr);
  // A comment first, so the stream opens at once.
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_STATIC, ": open\n\n", 9);
  g_object_ref(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
                     auto& v = gHost->streams;
                     std::erase(v, m);
                     g_object_unref(m);
                   }),
                   nullptr);
  {
    std::lock_guard lk(gHost->evMu);
    gHost->streams.push_back(msg);
  }
  // Sends what was emitted while no stream was connected. Those events go to the first stream
  // only; one that joins later gets what is flushed from then on.
  flushEvents();
}

void handlePart(SoupServerMessage* msg, const std::string& path) {
  services::HttpRequest req;
  req.method = soup_server_message_get_method(msg);
  // "/api/mail/x/1" becomes "/x/1", and "/api/mail" alone becomes an empty path.
  req.path = path.substr(std::string("/api/mail").size());
  if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) req.rawQuery = q;
  auto [ctx, cancel] = WithCancel(Context());
  {
    std::lock_guard lk(gHost->mu);
    gHost->allCancels.push_back(cancel);
  }
  offload(msg, [ctx = ctx, req] {
    auto resp = std::make_shared<services::HttpResponse>(services::ServeHTTP(ctx, req));
    return std::function<void(SoupServerMessage*)>([resp, head = req.method == "HEAD"](SoupServerMessage* m) {
      // A response without a writer is treated as cancelled: it gets 499 and neither headers nor
      // body from the service.
      if (!resp->write) {
        soup_server_message_set_status(m, 499, "cancelled");
        return;
      }
      auto* hdrs = soup_server_message_get_response_headers(m);
      std::string type = "application/octet-stream";
      for (const auto& [k, v] : resp->headers) {
        // Kept aside because soup_server_message_set_response sets the type together with the
        // body.
        if (k == "Content-Type") {
          type = v;
          continue;
        }
        if (k == "Content-Length") continue;  // set with the body
        soup_message_headers_append(hdrs, k.c_str(), v.c_str());
      }
      soup_server_message_set_status(m, resp->status, nullptr);
      // A HEAD answer has no body to take the type and length from, so both are copied from the
      // service's headers.
      if (head) {
        soup_message_headers_replace(hdrs, "Content-Type", type.c_str());
        for (const auto& [k, v] : resp->headers) {
          if (k == "Content-Length") soup_message_headers_set_content_length(hdrs, std::stoll(v));
        }
      } else {
        soup_server_message_set_response(m, type.c_str(), SOUP_MEMORY_COPY, resp->body.data(), resp->body.size());
      }
    });
  });
}

// The extension runs from the last dot and is lowered, so "/APP.JS" is served as JavaScript.
// Replies carry nosniff, so a browser will not run a script whose extension is missing from this
// table.
std::string typeOf(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"}};
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    if (auto it = types.find(ToLower(path.substr(dot))); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

void handleStatic(SoupServerMessage* msg, const std::string& path, bool entry) {
  Host& h = *gHost;
  std::string rel = path == "/" ? "/index.html" : path;
  // No dot segments, and the resolved file must lie inside the served tree.
  if (rel.find("/../") != std::string::npos || rel.ends_with("/..") || rel.find('\0') != std::string::npos) {
    return refuse(msg, 404, "not found");
  }
  char buf[PATH_MAX];
  const std::string full = h.distReal + rel;
  // Resolves symbolic links and fails when the file does not exist, so the test below sees where
  // the file really lies.
  if (::realpath(full.c_str(), buf) == nullptr) return refuse(msg, 404, "not found");
  std::string real = buf;
  // The added slash matters: with "/srv/dist" served, a bare prefix test would also accept
  // "/srv/dist-old/x".
  if (!real.starts_with(h.distReal + "/")) return refuse(msg, 404, "not found");
  auto data = ReadRegularFile(real, kMaxFile);
  if (!data) return refuse(msg, 404, "not found");
  auto* hdrs = soup_server_message_get_response_headers(msg);
  if (rel == "/index.html") {
    soup_message_headers_replace(hdrs, "Content-Security-Policy", services::PagePolicy().c_str());
    soup_message_headers_replace(hdrs, "Referrer-Policy", "no-referrer");
    // Only the page opened with the token in its URL sets the cookie; the page's own requests for
    // scripts, styles and events then pass check with it.
    if (entry) {
      const std::string cookie = "orvesta_token=" + h.token + "; HttpOnly; SameSite=Strict; Path=/";
      soup_message_headers_append(hdrs, "Set-Cookie", cookie.c_str());
    }
  }
  reply(msg, 200, typeOf(real), *data);
}

void handler(SoupServer*, SoupServerMessage* msg, const char* cpath, GHashTable*, gpointer) {
  const std::string path = cpath;
  const char* method = soup_server_message_get_method(msg);
  // The early handler refused what fails; checked again all the same.
  if (auto no = check(msg, path, method)) return refuse(msg, no->status, no->why);
  if (path == "/_bridge/call") return handleCall(msg);
  if (path == "/_bridge/cancel") return handleCancel(msg);
  if (path == "/_bridge/events") return handleEvents(msg);
  if (path == "/_test/dialog") {
    GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    auto parsed = model::ParseJSON(std::string_view(data ? data : "", len));
    g_bytes_unref(bytes);
    if (!parsed || !parsed->is_object()) return refuse(msg, 400, "bad dialog answer");
    gHost->shell->Queue(*parsed);
    return reply(msg, 200, "application/json", "{}");
  }
  if (path == "/_test/opened") return reply(msg, 200, "application/json", model::Dump(gHost->shell->Opened()));
  if (path.starts_with("/api/mail/") || path == "/api/mail") return handlePart(msg, path);
  // check has already accepted the request, so a query token that is present here is the right
  // one. Paths that match no route end up in handleStatic, which answers 404 if there is no such
  // file.
  const bool entry = path == "/" && !queryToken(msg).empty();
  return handleStatic(msg, path, entry);
}

int usage() {
  std::fputs("usage: orvesta-testhost --config DIR --serve DIST_DIR [--port N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, dist;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (a == "--serve" && i + 1 < argc) {
      dist = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and port 0 lets the system choose a free one.
      port = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (config.empty() || dist.empty() || port < 0 || port > 65535) return usage();
  char real[PATH_MAX];
  if (::realpath(dist.c_str(), real) == nullptr) {
    std::fprintf(stderr, "orvesta-testhost: cannot serve %s\n", dist.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  Host h;
  // The pointer and the eventfd must be in place before the services are wired and started,
  // because an event emitted during startup goes through both.
  gHost = &h;
  h.distReal = real;
  h.main = g_main_context_default();
  h.loop = g_main_loop_new(h.main, FALSE);
  h.token = RandomToken(32);
  h.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (h.wakeFd < 0) {
    std::perror("orvesta-testhost: eventfd");
    return 2;
  }
  g_unix_fd_add(h.wakeFd, G_IO_IN, runHanded, nullptr);
  h.shell = std::make_shared<TestShell>();
  services::SetShell(h.shell);

  auto log = applog::NewAt("", applog::StderrWriter());
  auto wired = services::Wire({.configDir = config, .log = log});
  if (!wired) {
    std::fprintf(stderr, "orvesta-testhost: %s: %s\n", wired.error().step.c_str(),
                 wired.error().err.Message().c_str());
    return 2;
  }
  if (auto st = services::ServiceStartup(Context()); !st) {
    std::fprintf(stderr, "orvesta-testhost: startup: %s\n", st.error().Message().c_str());
    return 2;
  }

  h.server = soup_server_new("server-header", "orvesta-testhost", nullptr);
  // A null path registers the handler for every path, so no route gets round check.
  soup_server_add_early_handler(h.server, nullptr, earlyHandler, nullptr, nullptr);
  soup_server_add_handler(h.server, nullptr, handler, nullptr, nullptr);
  GError* err = nullptr;
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, static_cast<guint16>(port));
  g_object_unref(lo);
  if (!soup_server_listen(h.server, addr, static_cast<SoupServerListenOptions>(0), &err)) {
    std::fprintf(stderr, "orvesta-testhost: listen: %s\n", err->message);
    return 2;
  }
  g_object_unref(addr);
  GSList* uris = soup_server_get_uris(h.server);
  // With port 0 the number is known only after listening, so it is read back from the server.
  const int bound = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Set before the loop runs. Connections are accepted only by the loop, so check never compares a
  // request with an empty host.
  h.host = "127.0.0.1:" + std::to_string(bound);
  h.origin = "http://" + h.host;

  const std::string line =
      model::Dump(Json{{"url", h.origin + "/?token=" + h.token}, {"port", bound}, {"token", h.token}}) + "\n";
  std::fputs(line.c_str(), stdout);
  // Standard output is fully buffered when it is a pipe, so a test waiting for this line would
  // hang without the flush.
  std::fflush(stdout);

  // GLib calls this from the main loop and not inside the signal handler, so quitting the loop
  // here is allowed.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    g_main_loop_quit(gHost->loop);
    return G_SOURCE_REMOVE;
  }, nullptr);
  // A closed pipe may be reported as a hang-up without readable data, so input alone is not enough
  // to watch for.
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                [](gint fd, GIOCondition, gpointer) -> gboolean {
                  char buf[256];
                  ssize_t n = ::read(fd, buf, sizeof buf);
                  // What arrives is discarded; only the end of input or a read error stops the
                  // server.
                  if (n > 0) return G_SOURCE_CONTINUE;
                  g_main_loop_quit(gHost->loop);
                  return G_SOURCE_REMOVE;
                },
                nullptr);
  g_main_loop_run(h.loop);

  // Stop: no more events written, cancel what runs, let its answers go,
  // then shut the services down.
  {
    std::lock_guard lk(h.evMu);
    h.stopped = true;
  }
  {
    std::lock_guard lk(h.mu);
    // Cancelling only asks the workers to end. The loop below iterates the context because running
    // falls only in functions that runHanded runs on this thread; merely sleeping would wait
    // forever.
    for (auto& c : h.allCancels) c();
  }
  while (h.running > 0) g_main_context_iteration(h.main, TRUE);
  soup_server_disconnect(h.server);
  (void)services::ServiceShutdown();
  // Cleared after the shutdown, so the services still have a shell while they stop; events they
  // emit then are queued but no longer written.
  services::SetShell(nullptr);
  g_object_unref(h.server);
  g_main_loop_unref(h.loop);
  // wakeFd stays open: a worker may still be between handing over its last
  // answer and writing to it.
  return 0;
}
