// The interface files compiled into the program as a GResource.
#include <map>
#include <mutex>

#include <gio/gio.h>

#include "shell/shell.h"

extern "C" {
GResource* orvesta_app_assets_get_resource(void);
void orvesta_app_assets_register_resource(void);
}

namespace orvesta::shell {

AssetLookup EmbeddedAssets() {
  static std::once_flag once;
  std::call_once(once, [] { orvesta_app_assets_register_resource(); });
  return [](std::string_view path) -> std::optional<Asset> {
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) return std::nullopt;
    std::string full = "/net/halvane/orvesta/app" + std::string(path);
    GBytes* bytes = g_resource_lookup_data(orvesta_app_assets_get_resource(), full.c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The data of a compiled-in resource lives in the program image; the
    // bytes object only points at it.
    Asset a{std::string_view(data ? data : "", size), ContentTypeFor(path)};
    g_bytes_unref(bytes);
    return a;
  };
}

}  // namespace orvesta::shell
