// orvesta://app/: the embedded files, and /api/mail/* to the route handler.
// Registered as secure (the page is a secure context) and CORS-enabled
// (module scripts load with crossorigin). Only GET and HEAD reach the files;
// nothing here has side effects.
#include <cstring>
#include <exception>

#include "base/stack.h"
#include "shell/first_screen.h"
#include "shell/impl.h"
#include "shell/platform_font.h"

namespace orvesta::shell {
namespace {

// An answer being put together, before Finish turns it into WebKit's objects. `useOwned` says
// which of the two bodies counts.
struct Reply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  // Either borrowed (embedded, lives as long as the program) or owned.
  std::string_view borrowed;
  std::string owned;
  bool useOwned = false;
};

// Answers the request, on the window's thread. For HEAD the body is left out and the length is 0,
// while status and headers stay as for GET.
void Finish(WebKitURISchemeRequest* req, Reply r, bool head) {
  GInputStream* stream;
  gint64 len;
  if (head) {
    stream = g_memory_input_stream_new();
    len = 0;
  } else if (r.useOwned) {
    auto* copy = new std::string(std::move(r.owned));
    len = static_cast<gint64>(copy->size());
    stream = g_memory_input_stream_new();
    g_memory_input_stream_add_bytes(
        G_MEMORY_INPUT_STREAM(stream),
        g_bytes_new_with_free_func(copy->data(), copy->size(),
                                   [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
  } else {
    len = static_cast<gint64>(r.borrowed.size());
    stream = g_memory_input_stream_new_from_data(r.borrowed.data(), len, nullptr);
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, len);
  webkit_uri_scheme_response_set_status(resp, r.status, soup_status_get_phrase(r.status));
  if (!r.contentType.empty()) webkit_uri_scheme_response_set_content_type(resp, r.contentType.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, the content type included.
  if (!r.contentType.empty()) soup_message_headers_replace(h, "Content-Type", r.contentType.c_str());
  // Appended, not replaced, so that a name given twice is sent twice. The start page depends on
  // this for its two Content-Security-Policy headers.
  for (const auto& [k, v] : r.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes over the header object, so unlike the response and the stream it is not
  // released here.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Used for the short error answers; no-store keeps a passing "busy" from being remembered.
Reply Plain(int status, std::string text) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.owned = std::move(text);
  r.useOwned = true;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Held by the web context for as long as the scheme is registered; `self` may be used only while
// `alive` has not expired.
struct SchemeGuard {
  App::Impl* self;
  std::weak_ptr<int> alive;
};

// The context may outlive the App (a view kept alive by a pending
// operation); a request then gets an error instead of a dangling handler.
void OnScheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* g = static_cast<SchemeGuard*>(data);
  if (g->alive.expired()) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is gone");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  g->self->OnSchemeRequest(req);
}

}  // namespace

// Chooses by the end of the path, with case counting: "/app.js.map" gives application/json and
// "/A.JS" the fallback. Each ending includes its dot, so "/x.mjs" does not match ".js" and the
// order of the table does not matter.
std::string ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

void App::Impl::InstallScheme() {
  // The guard belongs to the registration, whose destroy notify deletes it.
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), OnScheme, new SchemeGuard{this, life},
                                         [](gpointer p) { delete static_cast<SchemeGuard*>(p); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
}

// Sorts a request into three kinds: API calls go to the route handler on a worker, embedded files
// are answered at once, and the start page may go through a worker for its first screen's data.
// Each path must finish the request exactly once, and on the window's thread.
void App::Impl::OnSchemeRequest(WebKitURISchemeRequest* req) {
  const char* uriText = webkit_uri_scheme_request_get_uri(req);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m ? m : "GET";
  // The flag leaves percent escapes in the path and query as they are, so the handlers see "a%20b"
  // and not "a b".
  GUri* uri = g_uri_parse(uriText, G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return Finish(req, Plain(400, "bad request"), false);
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  std::string query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  // The getters return pointers into the parsed URI, so it is released only once the strings are
  // copied.
  g_uri_unref(uri);
  if (path.empty()) path = "/";
  const bool head = method == "HEAD";

  if (host != "app") return Finish(req, Plain(404, "not found"), head);

  constexpr std::string_view kRoute = "/api/mail";
  if (path.starts_with("/api/")) {
    // The slash is part of the test, so "/api/mailbox" and a bare "/api/mail" both get 404.
    if (!path.starts_with(std::string(kRoute) + "/") || !o.route) return Finish(req, Plain(404, "not found"), head);
    // The handler sees the path without the prefix: "/api/mail/part/3" becomes "/part/3". It also
    // gets the method unfiltered, as the check for GET and HEAD comes after this branch.
    RouteRequest rr{method, path.substr(kRoute.size()), query};
    // Keeps the request alive until the answer is given; the job's last step on the main thread
    // drops this reference.
    g_object_ref(req);
    Context ctx = loadCtx;
    std::weak_ptr<int> alive = life;
    auto job = [this, alive, ctx, rr = std::move(rr), req, head] {
      RouteResponse resp;
      try {
        resp = o.route(ctx, rr);
      } catch (const std::exception& e) {
        // The pool calls its jobs without catching anything, so an exception that left this one
        // would end the whole program. It becomes a 500 instead.
        log->Error("panic", {A("err", e.what()), A("stack", StackText())});
        resp = RouteResponse{true, 500, {}, "internal error"};
      } catch (...) {
        log->Error("panic", {A("err", "unknown exception"), A("stack", StackText())});
        resp = RouteResponse{true, 500, {}, "internal error"};
      }
      // WebKit's objects may be used only on the main thread, so the worker hands the result over.
      RunOnMain([alive, req, head, resp = std::move(resp)]() mutable {
        // A response not meant to be written still has to finish the request, or the page would
        // wait for it forever.
        if (!resp.write) {
          GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
          webkit_uri_scheme_request_finish_error(req, err);
          g_error_free(err);
        } else {
          Reply r;
          r.status = resp.status;
          for (auto& [k, v] : resp.headers) {
            // Header names ignore case. The type is taken out of the list because Finish sets it
            // itself, and leaving it in would send it twice.
            if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
              r.contentType = v;
            } else {
              r.headers.emplace_back(std::move(k), std::move(v));
            }
          }
          r.owned = std::move(resp.body);
          r.useOwned = true;
          Finish(req, std::move(r), head);
        }
        g_object_unref(req);
      });
    };
    if (!pool->Submit(std::move(job))) {
      // The refused job never runs, so the reference it would have dropped is dropped here.
      g_object_unref(req);
      return Finish(req, Plain(503, "busy"), head);
    }
    return;
  }

  if (method != "GET" && !head) {
    Reply r = Plain(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return Finish(req, std::move(r), head);
  }
  if (path == "/") path = "/index.html";
  std::optional<Asset> asset = o.assets ? o.assets(path) : std::nullopt;
  if (!asset) return Finish(req, Plain(404, "not found"), head);

  Reply r;
  r.borrowed = asset->data;
  // The type given with the asset wins over the one guessed from the path.
  r.contentType = asset->contentType.empty() ? ContentTypeFor(path) : asset->contentType;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  if (r.contentType.starts_with("text/html")) {
    // The page's own policy and the frame policy go out as separate headers; a browser enforces
    // both, so neither can loosen the other.
    if (!o.pagePolicy.empty()) r.headers.emplace_back("Content-Security-Policy", o.pagePolicy);
    r.headers.emplace_back("Content-Security-Policy", std::string(kFramePolicy));
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
  } else {
    r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  }
  // Everything but a GET of the start page is complete here. HEAD is left out of the work below
  // since its body would be thrown away.
  if (path != "/index.html" || head || !r.contentType.starts_with("text/html")) return Finish(req, std::move(r), head);
  // The start page names the desktop's interface font.
  r.owned = WithPlatformFont(r.borrowed, PlatformFontFamily());
  // Makes Finish send the changed copy instead of the embedded bytes. The font was read here and
  // not in the job because the toolkit's settings belong to the window's thread.
  r.useOwned = true;
  if (!o.firstScreen) return Finish(req, std::move(r), head);
  // The start page with its first screen's data, read on a worker.
  g_object_ref(req);
  Context ctx = loadCtx;
  // Copied before the job takes `r`, because a refused job takes its reply with it and the page
  // must still be answered.
  Reply plain = r;
  auto job = [this, ctx, req, r = std::move(r)]() mutable {
    // Stays empty when the callback throws, so a failure there is logged and the page is still
    // sent.
    std::string json;
    try {
      json = o.firstScreen(ctx);
    } catch (const std::exception& e) {
      log->Error("panic", {A("err", e.what()), A("stack", StackText())});
    } catch (...) {
      log->Error("panic", {A("err", "unknown exception"), A("stack", StackText())});
    }
    r.owned = WithFirstScreen(r.owned, json);
    RunOnMain([req, r = std::move(r)]() mutable {
      // HEAD requests have returned earlier, so the body is sent.
      Finish(req, std::move(r), false);
      g_object_unref(req);
    });
  };
  if (!pool->Submit(std::move(job))) {
    // No worker free: the page without its first screen.
    g_object_unref(req);
    return Finish(req, std::move(plain), head);
  }
}

}  // namespace orvesta::shell
