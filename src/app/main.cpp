// orvesta: the desktop program. Builds every long-lived object in a fixed
// order, hands them to the window and the bound services, and runs the
// window until the user quits.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "applog/applog.h"
#include "base/log.h"
#include "config/dir.h"
#include "services/services.h"
#include "shell/instance_lock.h"
#include "shell/shell.h"
#include "siteconfig/siteconfig.h"

namespace {

using namespace orvesta;

[[noreturn]] void fatal(Logger& log, std::string_view step, const Error& err) {
  log.Error("startup: " + std::string(step), {A("err", err)});
  std::exit(1);
}

// The services' view of the window.
class WindowShell final : public services::Shell {
 public:
  explicit WindowShell(shell::App& app) : app_(app) {}
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& o) override {
    return app_.SaveFileDialog(ctx, o);
  }
  Result<std::vector<std::string>> OpenFileDialog(const Context& ctx, const OpenDialogOptions& o) override {
    return app_.OpenFileDialog(ctx, o);
  }
  Status OpenPath(const std::string& path) override { return app_.OpenPath(path); }
  Status OpenURI(const std::string& uri) override { return app_.OpenURI(uri); }
  void Emit(std::string_view name, const model::Json& data) override {
    app_.Emit(name, data.dump(-1, ' ', false, model::Json::error_handler_t::replace));
  }

 private:
  shell::App& app_;
};

siteconfig::Config loadSite(Logger& log, const std::string& dir) {
  siteconfig::SetEmbeddedLogo(siteconfig::EmbeddedLogo());
  siteconfig::Config site;
  if (auto loaded = siteconfig::Load(siteconfig::EmbeddedDefault(), dir)) {
    site = std::move(*loaded);
    if (!site.LoadError.empty()) log.Warn("site config override ignored", {A("err", site.LoadError)});
  } else {
    log.Error("site config", {A("err", loaded.error())});
    site.Source = siteconfig::kSourceEmbedded;
    site.LoadError = loaded.error().Message();
  }
  log.Info("site config", {A("source", site.Source), A("company", site.Company.Name)});
  return site;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = shell::ProcessStart();
  const auto inMain = std::chrono::steady_clock::now();
  shell::PrepareEnvironment();

  // 1. The log.
  std::shared_ptr<Logger> log = applog::New();
  // Where the start's time goes, counted from the process's first static
  // initialiser (`clock`, the monotonic clock in microseconds).
  auto sinceStart = [&](std::chrono::steady_clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  };
  log->Info("startup: main",
            {A("ms", sinceStart(inMain)),
             A("clock", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count()))});

  // 2. The configuration directory.
  auto dir = config::Dir();
  if (!dir) fatal(*log, "config dir", dir.error());

  // 3. The site configuration.
  siteconfig::Config site = loadSite(*log, *dir);

  // 4. The window application; a second start hands over to the first and
  // ends here, having written nothing but its log.
  shell::Options opts;
  opts.title = "Orvesta";
  opts.description = "Desktop e-mail client";
  opts.assets = shell::EmbeddedAssets();
  opts.pagePolicy = services::PagePolicy();
  opts.log = log;
  opts.logPath = config::LogPath(*dir);
  opts.call = [](const Context& ctx, std::string_view body) { return services::Call(ctx, body); };
  opts.route = [](const Context& ctx, const shell::RouteRequest& r) {
    services::HttpResponse resp = services::ServeHTTP(ctx, {r.method, r.path, r.rawQuery});
    return shell::RouteResponse{resp.write, resp.status, std::move(resp.headers), std::move(resp.body)};
  };
  // The start page carries its first screen, read from the cache once the
  // services are wired (the page may be asked for before that, and waits).
  auto wiredSignal = std::make_shared<std::promise<void>>();
  std::shared_future<void> wiredDone = wiredSignal->get_future().share();
  opts.firstScreen = [wiredDone](const Context& ctx) -> std::string {
    if (wiredDone.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
    return services::FirstScreen(ctx);
  };
  opts.startup = [log](const Context& ctx) -> Status {
    if (Status st = services::ServiceStartup(ctx); !st) {
      return Fail(Annotate(fmt::format("error starting service '{}': {}", "AccountService", st.error().Message()),
                           st.error()));
    }
    return {};
  };
  opts.shutdown = [log] {
    if (Status st = services::ServiceShutdown(); !st) log->Error("services: shutdown failed", {A("err", st.error())});
  };
  shell::App app(std::move(opts));
  auto remote = app.Register();
  if (!remote) fatal(*log, "instance", remote.error());
  if (*remote) {
    log->Info("startup: another instance is running; it shows its window",
              {A("ms", sinceStart(std::chrono::steady_clock::now()))});
    return 0;
  }
  // The toolkit starts only in the first instance (registering started it
  // already; this takes the toolkit's own arguments). A second start hands
  // over without it.
  gtk_init(&argc, &argv);
  log->Info("startup: toolkit started", {A("ms", sinceStart(std::chrono::steady_clock::now()))});

  // The session bus may be missing or differ per login: the configuration
  // directory's lock is what keeps two instances off one cache.
  auto lock = shell::InstanceLock::Acquire(*dir, shell::kInstanceLockWait, [&] {
    log->Info("startup: waiting for the running instance to close", {A("dir", *dir)});
  });
  if (!lock) fatal(*log, "instance", lock.error());

  // The web process starts and the page loads while the accounts and the
  // cache are opened; no window shows until they are, and what the page
  // asks waits for the services' start.
  app.LoadPage();

  // 5-10. Accounts, store, credentials, sender logos, engine, runtime.
  auto wired = services::Wire({.configDir = *dir, .site = site, .log = log});
  if (!wired) fatal(*log, wired.error().step, wired.error().err);
  services::SetShell(std::make_shared<WindowShell>(app));
  wiredSignal->set_value();
  log->Info("startup: services wired", {A("ms", sinceStart(std::chrono::steady_clock::now()))});

  // 11-13. Menus, window, run.
  Status run = app.Run();
  services::SetShell(nullptr);
  if (!run) {
    log->Error("run", {A("err", run.error())});
    return 1;
  }
  return 0;
}
