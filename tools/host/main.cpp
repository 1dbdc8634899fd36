// orvesta-host: the mail engine without a window, for tests and
// benchmarks. Runs the engine on a configuration directory and speaks JSON
// lines on standard input and output (see host.h).
//
//   orvesta-host [--cache FILE] CONFIG_DIR
//
// accounts.json is read from CONFIG_DIR, the cache from CONFIG_DIR/cache.db
// unless --cache names another file, and passwords from the credential
// store as the application reads them (the Secret Service of the session
// bus, else the encrypted secrets file of CONFIG_DIR). The log goes to
// standard error. The engine starts at once; at the end of input the host
// waits for the running requests and stops it, while a "Stop" request,
// SIGTERM or SIGINT cancels the running requests and stops it at once
// ("Stop" is answered once the engine has stopped). Exits 0, or 2 when the
// configuration or the cache cannot be opened.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "applog/applog.h"
#include "config/accounts.h"
#include "engine/engine.h"
#include "host/dispatch.h"
#include "host/host.h"
#include "secrets/secrets.h"
#include "store/store.h"

namespace {

int wakeWrite = -1;

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &c, 1);
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; the line is dropped
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

int usage() {
  std::fputs("usage: orvesta-host [--cache FILE] CONFIG_DIR\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvesta;
  std::string dir, cache;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--cache" && i + 1 < argc) {
      cache = argv[++i];
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  if (cache.empty()) cache = dir + "/cache.db";

  auto log = applog::NewAt("", applog::StderrWriter());
  auto cfg = config::Load(dir);
  if (!cfg) {
    std::fprintf(stderr, "orvesta-host: %s\n", cfg.error().Message().c_str());
    return 2;
  }
  auto st = store::Store::Open(cache);
  if (!st) {
    std::fprintf(stderr, "orvesta-host: %s\n", st.error().Message().c_str());
    return 2;
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  wakeWrite = wake[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto out = std::make_shared<host::LineWriter>([](std::string_view line) { writeAll(STDOUT_FILENO, line); });
  engine::Options opts;
  opts.Config = *cfg;
  opts.Store = *st;
  opts.Secrets = secrets::Store::New(dir, {.log = applog::DefaultLogger()});
  opts.Emitter = std::make_shared<host::LineEmitter>(out);
  opts.Logger = log;
  auto eng = engine::Engine::New(opts);
  (void)eng->Start(Context());

  {
    host::Host h([&eng](const Context& ctx, std::string_view method,
                        const model::Json& args) { return host::Dispatch(*eng, ctx, method, args); },
                 out);
    model::Json stopID = nullptr;
    const host::Host::End end = h.Serve(STDIN_FILENO, wake[0], &stopID);
    if (end == host::Host::End::Eof) {
      h.Wait();
      eng->Stop();
    } else {
      h.CancelAll();
      eng->Stop();
      h.Wait();
      if (end == host::Host::End::Stop) h.Answer(stopID, model::Json(nullptr));
    }
  }
  // Joins what the engine still runs (a send that outlived the stop).
  eng.reset();
  (void)(*st)->Close();
  return 0;
}
