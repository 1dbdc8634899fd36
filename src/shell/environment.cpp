// What the window reads from its machine before it starts: the process's
// start clock, whether the page is drawn in software (and OpenGL kept out of
// this process then), and whether the web process's sandbox works here.
#include <EGL/egl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/impl.h"

namespace orvesta::shell {

std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

long long MsSinceProcessStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ProcessStart())
      .count();
}

namespace {
// Reads the clock as early as static initialisation allows.
[[maybe_unused]] const auto kTouchStart = ProcessStart();

// Whether a GPU render node is usable. Without one (a virtual X server,
// a remote session) WebKit's accelerated renderer shows an empty window, so
// the view then draws in software.
bool HaveRenderNode() {
  GDir* d = g_dir_open("/dev/dri", 0, nullptr);
  if (!d) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(d)) {
    if (g_str_has_prefix(name, "renderD") && access((std::string("/dev/dri/") + name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  g_dir_close(d);
  return found;
}

// Keeps OpenGL out of this process. Without a GPU, Mesa's driver is its
// software renderer, and loading it maps LLVM (about 50 MB resident per
// process). The window needs none of it when the page is drawn in software:
// the web process paints into shared memory and the toolkit shows that with
// cairo. The toolkit's GLX set-up is turned off, and the EGL loader is made
// to find no driver for this process. It reads its list once, so the list is
// read here with an empty one and the variable restored: the web process,
// which cannot start without EGL, is started with the user's environment.
void KeepGLOutOfThisProcess() {
  setenv("GDK_GL", "disable", 0);
  constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
  const char* was = getenv(kVendors);
  std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  setenv(kVendors, "/nonexistent/orvesta-no-egl-vendor.json", 1);
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (saved) {
    setenv(kVendors, saved->c_str(), 1);
  } else {
    unsetenv(kVendors);
  }
}

}  // namespace

void PrepareEnvironment() {
  if (HaveRenderNode()) return;
  // Without a GPU render node the page is drawn in software (see the
  // settings below), and WebKit's DMA-BUF renderer only adds start-up work:
  // the page commits and paints 150-200 ms later with it. A value the user
  // set stays.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  KeepGLOutOfThisProcess();
}

bool DrawsInSoftware() { return !HaveRenderNode(); }

SandboxSupport ProbeSandbox() {
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (!bwrap) return {false, "bubblewrap (bwrap) is not installed"};
  const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true", nullptr};
  gint status = 0;
  GError* err = nullptr;
  gboolean ok = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                             static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                             nullptr, nullptr, nullptr, &status, &err);
  g_free(bwrap);
  if (!ok) {
    std::string why = err ? err->message : "bwrap failed to start";
    if (err) g_error_free(err);
    return {false, why};
  }
  if (!g_spawn_check_wait_status(status, nullptr)) {
    return {false, "bwrap cannot create namespaces here (unprivileged user namespaces off?)"};
  }
  return {true, ""};
}

}  // namespace orvesta::shell
