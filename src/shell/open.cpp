// Opening files and links with the user's default application.
#include <string>

#include "shell/impl.h"

namespace orvesta::shell {

// The result is written through a reference to a local, which relies on RunOnMainSync returning
// only after the lambda has run.
static Status LaunchDefault(const std::string& uri) {
  Status out;
  RunOnMainSync([&] {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      out = Fail(NewErr(err ? err->message : "no application"));
      if (err) g_error_free(err);
    }
  });
  return out;
}

Status App::OpenPath(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  std::string u = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return LaunchDefault(u);
}

Status App::OpenURI(const std::string& uri) { return LaunchDefault(uri); }

}  // namespace orvesta::shell
