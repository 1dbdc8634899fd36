#include "host/dispatch.h"

#include <array>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/account_deps.h"
#include "model/errors.h"

namespace orvesta::host {
namespace {

using engine::Engine;
using model::Json;
using Handler = std::function<Result<Json>(Engine&, const Context&, const Json&)>;

// The JSON of each kind of result.
template <class T>
Json toJSON(const T& v) {
  return Json(v);
}
Json toJSON(const mime::DecodedPart& p) {
  Json params = Json::object();
  for (const auto& [k, v] : p.Params) params[k] = v;
  return Json{{"contentType", p.ContentType}, {"params", std::move(params)}, {"filename", p.Filename},
              {"contentId", p.ContentID},     {"disposition", p.Disposition},  {"data", Base64Encode(p.Data)},
              {"warnings", p.Warnings}};
}

template <class T>
Result<Json> wrap(Result<T> r) {
  if (!r) return Fail(r.error());
  return toJSON(*r);
}
Result<Json> wrap(Status s) {
  if (!s) return Fail(s.error());
  return Json(nullptr);
}
template <class T>
Result<Json> wrap(T v) {
  return toJSON(v);
}

// Decodes the arguments as the types A..., checking their count, and calls
// `f` with them. A value of the wrong type is refused; null gives the
// type's empty value.
template <class... A, class F>
Result<Json> call(std::string_view method, const Json& args, F&& f) {
  constexpr size_t n = sizeof...(A);
  const size_t given = args.is_null() ? 0 : args.size();
  if (given != n) {
    return Fail(model::Invalid("args", fmt::format("{} takes {} argument{}, not {}", method, n,
                                                   n == 1 ? "" : "s", given)));
  }
  std::tuple<std::decay_t<A>...> vals{};
  model::JsonDecoder d;
  std::array<std::string, n + 1> keys;
  size_t i = 0;
  std::apply(
      [&](auto&... v) {
        ((keys[i] = fmt::format("args[{}]", i), model::Decode(args[i], v, d, keys[i]), ++i), ...);
      },
      vals);
  if (!d.Ok()) return Fail(model::Invalid("args", fmt::format("{}: {}", method, d.Problem())));
  return wrap(std::apply(std::forward<F>(f), vals));
}

using Refs = std::vector<model::MessageRef>;
using Str = std::string;

const std::map<std::string, Handler, std::less<>>& table() {
  static const std::map<std::string, Handler, std::less<>> t = {
      // Composing
      {"Prepare",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, model::MessageRef>("Prepare", a, [&](const Str& mode, const model::MessageRef& ref) {
           return e.Prepare(c, mode, ref);
         });
       }},
      {"Send",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::ComposeRequest>("Send", a, [&](const model::ComposeRequest& r) { return e.Send(c, r); });
       }},
      {"SaveDraft",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::ComposeRequest>("SaveDraft", a,
                                            [&](const model::ComposeRequest& r) { return e.SaveDraft(c, r); });
       }},
      {"Reorder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<std::vector<Str>>("Reorder", a, [&](const std::vector<Str>& ids) { return e.Reorder(c, ids); });
       }},
      // Reading
      {"Folders",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str>("Folders", a, [&](const Str& id) { return e.Folders(c, id); });
       }},
      {"RefreshFolders",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str>("RefreshFolders", a, [&](const Str& id) { return e.RefreshFolders(id); });
       }},
      {"List",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::ListRequest>("List", a, [&](const model::ListRequest& r) { return e.List(c, r); });
       }},
      {"SyncFolder",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str, int64_t>("SyncFolder", a, [&](const Str& id, int64_t f) { return e.SyncFolder(id, f); });
       }},
      {"SetViewedFolder",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str, int64_t>("SetViewedFolder", a, [&](const Str& id, int64_t f) {
           e.SetViewedFolder(id, f);
           return Status{};
         });
       }},
      {"LoadOlder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, int64_t, int64_t>("LoadOlder", a, [&](const Str& id, int64_t f, int64_t n) {
           return e.LoadOlder(c, id, f, n);
         });
       }},
      {"Open",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::MessageRef, bool>(
             "Open", a, [&](const model::MessageRef& r, bool remote) { return e.Open(c, r, remote); });
       }},
      {"RawSource",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::MessageRef>("RawSource", a, [&](const model::MessageRef& r) -> Result<Str> {
           auto raw = e.RawSource(c, r);
           if (!raw) return Fail(raw.error());
           return Base64Encode(*raw);
         });
       }},
      {"Part",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::PartRef>("Part", a, [&](const model::PartRef& r) { return e.Part(c, r); });
       }},
      {"SenderLogo",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str>("SenderLogo", a, [&](const Str& s) { return e.SenderLogo(c, s); });
       }},
      // Message actions
      {"MarkRead",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Refs, bool>("MarkRead", a, [&](const Refs& r, bool on) { return e.MarkRead(c, r, on); });
       }},
      {"SetFlagged",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Refs, bool>("SetFlagged", a, [&](const Refs& r, bool on) { return e.SetFlagged(c, r, on); });
       }},
      {"Delete",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Refs>("Delete", a, [&](const Refs& r) { return e.Delete(c, r); });
       }},
      {"Archive",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Refs>("Archive", a, [&](const Refs& r) { return e.Archive(c, r); });
       }},
      {"Move",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Refs, int64_t>("Move", a, [&](const Refs& r, int64_t dest) { return e.Move(c, r, dest); });
       }},
      {"EmptyTrash",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, int64_t>("EmptyTrash", a,
                                   [&](const Str& id, int64_t f) { return e.EmptyTrash(c, id, f); });
       }},
      {"DiscardDraft",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::MessageRef>("DiscardDraft", a,
                                        [&](const model::MessageRef& r) { return e.DiscardDraft(c, r); });
       }},
      // Search
      {"Search",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::SearchRequest>("Search", a,
                                           [&](const model::SearchRequest& r) { return e.Search(c, r); });
       }},
      // Accounts
      {"Accounts",
       [](Engine& e, const Context&, const Json& a) { return call<>("Accounts", a, [&] { return e.Accounts(); }); }},
      {"Account",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str>("Account", a, [&](const Str& id) { return e.Account(id); });
       }},
      {"Statuses",
       [](Engine& e, const Context&, const Json& a) { return call<>("Statuses", a, [&] { return e.Statuses(); }); }},
      {"SaveAccount",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::AccountInput>("SaveAccount", a,
                                          [&](const model::AccountInput& in) { return e.SaveAccount(c, in); });
       }},
      {"DeleteAccount",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str>("DeleteAccount", a, [&](const Str& id) { return e.DeleteAccount(c, id); });
       }},
      {"SetEnabled",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, bool>("SetEnabled", a, [&](const Str& id, bool on) { return e.SetEnabled(c, id, on); });
       }},
      {"Reconnect",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str>("Reconnect", a, [&](const Str& id) { return e.Reconnect(id); });
       }},
      {"MigrateSecrets",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str>("MigrateSecrets", a, [&](const Str& id) {
           auto [backend, err] = e.MigrateSecrets(id);
           return Json{{"backend", backend}, {"error", err ? ErrorJSON(err) : Json(nullptr)}};
         });
       }},
      {"TestConnection",
       [](Engine& e, const Context& c, const Json& a) {
         return call<model::AccountInput>("TestConnection", a,
                                          [&](const model::AccountInput& in) { return e.TestConnection(c, in); });
       }},
      {"DeviceAuthInfo",
       [](Engine& e, const Context&, const Json& a) {
         return call<>("DeviceAuthInfo", a, [&] { return e.DeviceAuthInfo(); });
       }},
      {"AuthorizeDelete",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, Str>("AuthorizeDelete", a,
                               [&](const Str& id, const Str& pw) { return e.AuthorizeDelete(c, id, pw); });
       }},
      {"ConsumeDeleteToken",
       [](Engine& e, const Context&, const Json& a) {
         return call<Str, Str>("ConsumeDeleteToken", a,
                               [&](const Str& id, const Str& tok) { return e.ConsumeDeleteToken(id, tok); });
       }},
      // Folder management
      {"CreateFolder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, int64_t, Str>("CreateFolder", a, [&](const Str& id, int64_t parent, const Str& name) {
           return e.CreateFolder(c, id, parent, name);
         });
       }},
      {"DeleteFolder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, int64_t>("DeleteFolder", a,
                                   [&](const Str& id, int64_t f) { return e.DeleteFolder(c, id, f); });
       }},
      {"ReorderFolders",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, std::vector<int64_t>>("ReorderFolders", a, [&](const Str& id, const std::vector<int64_t>& f) {
           return e.ReorderFolders(c, id, f);
         });
       }},
      {"ResetFolderOrder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str>("ResetFolderOrder", a, [&](const Str& id) { return e.ResetFolderOrder(c, id); });
       }},
      {"RenameFolder",
       [](Engine& e, const Context& c, const Json& a) {
         return call<Str, int64_t, Str>("RenameFolder", a, [&](const Str& id, int64_t f, const Str& name) {
           return e.RenameFolder(c, id, f, name);
         });
       }},
  };
  return t;
}

}  // namespace

Result<Json> Dispatch(Engine& eng, const Context& ctx, std::string_view method, const Json& args) {
  const auto& t = table();
  auto it = t.find(method);
  if (it == t.end()) return Fail(model::Invalid("method", "unknown method"));
  if (!args.is_null() && !args.is_array()) return Fail(model::Invalid("args", "args must be an array"));
  return it->second(eng, ctx, args);
}

std::vector<std::string> Methods() {
  std::vector<std::string> names;
  for (const auto& [name, _] : table()) names.push_back(name);
  return names;
}

Json ErrorJSON(const Error& err) {
  auto me = model::AsMailError(engine::WithAccount(err, ""));
  if (!me) return Json(model::MailError(model::CodeInternal, err.Message()));
  return Json(*me);
}

}  // namespace orvesta::host
