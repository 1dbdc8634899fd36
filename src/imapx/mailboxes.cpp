#include "imapx/mailboxes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "imapx/errors.h"
#include "imapx/login.h"

namespace orvesta::imapx {
namespace {

const std::unordered_map<std::string, std::string>& KnownNames() {
  static const auto* m = new std::unordered_map<std::string, std::string>{
      {"sent", model::RoleSent},
      {"sent items", model::RoleSent},
      {"sent messages", model::RoleSent},
      {"sent mail", model::RoleSent},
      {"[gmail]/sent mail", model::RoleSent},
      {"trash", model::RoleTrash},
      {"deleted items", model::RoleTrash},
      {"deleted messages", model::RoleTrash},
      {"deleted", model::RoleTrash},
      {"bin", model::RoleTrash},
      {"[gmail]/trash", model::RoleTrash},
      {"[gmail]/bin", model::RoleTrash},
      {"drafts", model::RoleDrafts},
      {"draft", model::RoleDrafts},
      {"[gmail]/drafts", model::RoleDrafts},
      {"junk", model::RoleJunk},
      {"spam", model::RoleJunk},
      {"junk e-mail", model::RoleJunk},
      {"junk email", model::RoleJunk},
      {"bulk mail", model::RoleJunk},
      {"[gmail]/spam", model::RoleJunk},
      {"archive", model::RoleArchive},
      {"archives", model::RoleArchive},
      {"[gmail]/all mail", model::RoleAll},
      {"all mail", model::RoleAll},
  };
  return *m;
}

bool IsBad(const Error& e) {
  auto ie = e.Find<ImapError>();
  return ie && ie->IsBad();
}
bool IsRefusal(const Error& e) { return e.Find<ImapError>() != nullptr; }

std::string DelimOf(const ListData& l) { return l.delim ? std::string(1, *l.delim) : std::string(); }

bool HasAttr(const std::vector<std::string>& attrs, std::string_view want) {
  for (const auto& a : attrs) {
    if (EqualFold(a, want)) return true;
  }
  return false;
}

}  // namespace

model::FolderRole knownRoleName(std::string_view lower_name) {
  auto it = KnownNames().find(std::string(lower_name));
  return it == KnownNames().end() ? std::string() : it->second;
}

model::FolderRole attrRole(const std::vector<std::string>& attrs) {
  for (const auto& a : attrs) {
    std::string l = ToLower(a);
    if (l == "\\all") return model::RoleAll;
    if (l == "\\junk") return model::RoleJunk;
    if (l == "\\sent") return model::RoleSent;
    if (l == "\\trash") return model::RoleTrash;
    if (l == "\\drafts") return model::RoleDrafts;
    if (l == "\\archive") return model::RoleArchive;
  }
  return {};
}

model::FolderRole childNameRole(std::string_view name, std::string_view delim,
                                const std::vector<std::string>& prefixes) {
  std::string lname = ToLower(name);
  std::vector<std::string> cands = prefixes;
  if (!delim.empty()) {
    cands.push_back("inbox" + std::string(delim));
  } else {
    cands.push_back("inbox.");
    cands.push_back("inbox/");
  }
  for (auto& cand : cands) {
    std::string lc = ToLower(cand);
    if (lc.empty() || lc.size() >= lname.size() || !lname.starts_with(lc)) continue;
    std::string rest = lname.substr(lc.size());
    if (!delim.empty() && rest.find(delim) != std::string::npos) continue;
    if (auto r = knownRoleName(rest); !r.empty()) return r;
  }
  return {};
}

std::vector<std::string> personalPrefixes(const Context& ctx, Client& c, const CapSet& caps) {
  std::vector<std::string> out;
  if (!HasCap(caps, "NAMESPACE")) return out;
  auto ns = c.Namespace(ctx);
  if (!ns) return out;
  for (const auto& p : ns->personal) {
    if (!p.prefix.empty()) out.push_back(p.prefix);
  }
  return out;
}

Result<std::vector<MailboxInfo>> ListMailboxes(const Context& ctx, Client& c, const CapSet& caps,
                                               const model::FolderRoles& roles) {
  bool extended = HasCap(caps, "SPECIAL-USE") && HasCap(caps, "LIST-EXTENDED");
  ListOptions opts;
  opts.return_special_use = extended;
  auto listed = c.List(ctx, "", "*", opts);
  if (!listed && extended && IsBad(listed.error())) listed = c.List(ctx, "", "*");
  if (!listed) return Fail(listed.error());

  std::vector<MailboxInfo> out;
  std::unordered_set<std::string> seen;
  for (auto& l : *listed) {
    if (!seen.insert(l.name).second) continue;
    MailboxInfo m;
    m.Name = l.name;
    m.Delimiter = DelimOf(l);
    m.Attrs = l.attrs;
    m.Selectable = !HasAttr(m.Attrs, "\\Noselect") && !HasAttr(m.Attrs, "\\NonExistent");
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const MailboxInfo& a, const MailboxInfo& b) { return a.Name < b.Name; });

  std::unordered_set<std::string> taken;
  auto give = [&](MailboxInfo& m, const std::string& role) {
    if (role.empty() || taken.contains(role)) return;
    m.Role = role;
    taken.insert(role);
  };
  // Pass 1: configured names (assigned even when taken) and the inbox.
  for (auto& m : out) {
    const std::pair<const std::string*, const char*> cfg[] = {
        {&roles.Sent, model::RoleSent},   {&roles.Drafts, model::RoleDrafts},
        {&roles.Trash, model::RoleTrash}, {&roles.Junk, model::RoleJunk},
        {&roles.Archive, model::RoleArchive},
    };
    for (const auto& [n, role] : cfg) {
      if (!n->empty() && *n == m.Name) {
        m.Role = role;
        taken.insert(role);
        break;
      }
    }
    if (m.Role.empty() && EqualFold(m.Name, "INBOX")) {
      m.Role = model::RoleInbox;
      taken.insert(m.Role);
    }
  }
  for (auto& m : out) {
    if (m.Role.empty()) give(m, attrRole(m.Attrs));
  }
  for (auto& m : out) {
    if (m.Role.empty()) give(m, knownRoleName(ToLower(m.Name)));
  }
  std::vector<std::string> prefixes = personalPrefixes(ctx, c, caps);
  for (auto& m : out) {
    if (m.Role.empty()) give(m, childNameRole(m.Name, m.Delimiter, prefixes));
  }
  return out;
}

std::optional<NamespaceDesc> listedInboxPrefix(const Context& ctx, Client& c) {
  auto listed = c.List(ctx, "", "*");
  if (!listed) return std::nullopt;
  std::optional<NamespaceDesc> out;
  for (const auto& l : *listed) {
    if (EqualFold(l.name, "INBOX")) continue;
    if (!l.delim || l.name.size() <= 6 || l.name[5] != *l.delim || !EqualFold(l.name.substr(0, 5), "INBOX"))
      return std::nullopt;
    if (out && (out->delim != l.delim || !EqualFold(out->prefix, l.name.substr(0, 6)))) return std::nullopt;
    if (!out) out = NamespaceDesc{l.name.substr(0, 6), l.delim};
  }
  return out;
}

std::string namespacedName(const Context& ctx, Client& c, std::string_view name) {
  std::string n(name);
  if (EqualFold(name, "INBOX")) return n;
  auto caps = c.Capabilities(ctx);
  if (!caps) return n;
  NamespaceDesc first;
  if (HasCap(*caps, "NAMESPACE")) {
    auto ns = c.Namespace(ctx);
    if (!ns || ns->personal.empty()) return n;
    for (const auto& p : ns->personal) {
      if (p.prefix.empty()) return n;
    }
    first = ns->personal.front();
  } else if (auto listed = listedInboxPrefix(ctx, c)) {
    first = std::move(*listed);
  } else {
    return n;
  }
  if (ToLower(name).starts_with(ToLower(first.prefix))) return n;
  if (first.delim && name.find(*first.delim) != std::string_view::npos) return n;
  return first.prefix + n;
}

CreateResult CreateMailboxName(const Context& ctx, Client& c, std::string_view name) {
  CreateResult r;
  r.name = namespacedName(ctx, c, name);
  r.status = c.Create(ctx, r.name);
  return r;
}

Status CreateMailbox(const Context& ctx, Client& c, std::string_view name) {
  return CreateMailboxName(ctx, c, name).status;
}
Status RenameMailbox(const Context& ctx, Client& c, std::string_view from, std::string_view to) {
  return c.Rename(ctx, from, to);
}
Status DeleteMailbox(const Context& ctx, Client& c, std::string_view name) { return c.Delete(ctx, name); }
Status Subscribe(const Context& ctx, Client& c, std::string_view name) { return c.Subscribe(ctx, name); }
Status Unsubscribe(const Context& ctx, Client& c, std::string_view name) { return c.Unsubscribe(ctx, name); }
Status Noop(const Context& ctx, Client& c) { return c.Noop(ctx); }

Status MoveSubscriptions(const Context& ctx, Client& c, const CapSet& caps, std::string_view old_name,
                         std::string_view new_name, std::string_view delim,
                         const std::vector<std::string>& known) {
  const std::string below = std::string(old_name) + std::string(delim);
  auto inside = [&](std::string_view n) { return !delim.empty() && n.starts_with(below); };
  std::vector<std::string> names{std::string(old_name)};
  for (const auto& k : known) {
    if (inside(k)) names.push_back(k);
  }
  if (HasCap(caps, "LIST-EXTENDED")) {
    ListOptions opts;
    opts.subscribed = true;
    auto listed = c.List(ctx, "", std::string(old_name) + "*", opts);
    if (listed) {
      names.clear();
      for (const auto& l : *listed) {
        if (l.name == old_name || inside(l.name)) names.push_back(l.name);
      }
    } else if (!IsRefusal(listed.error())) {
      return Fail(listed.error());
    }
  }
  std::vector<Result<uint64_t>> sent;
  for (const auto& n : names) {
    Command un("UNSUBSCRIBE");
    un.Sp().Mailbox(n);
    sent.push_back(c.Send(ctx, un));
    Command sub("SUBSCRIBE");
    sub.Sp().Mailbox(std::string(new_name) + n.substr(old_name.size()));
    sent.push_back(c.Send(ctx, sub));
  }
  Error first;
  for (auto& s : sent) {
    Error e;
    if (!s) {
      e = s.error();
    } else if (auto w = c.Wait(ctx, *s); !w) {
      e = w.error();
    }
    if (e && !first) first = e;
  }
  if (first) return Fail(first);
  return {};
}

Result<uint32_t> MessageCount(const Context& ctx, Client& c, std::string_view name) {
  auto st = c.MailboxStatus(ctx, name, {"MESSAGES"});
  if (!st) return Fail(st.error());
  if (!st->messages) return Fail(NewErr("imapx: STATUS returned no MESSAGES count"));
  return *st->messages;
}

Result<std::vector<std::string>> ListInferiors(const Context& ctx, Client& c, std::string_view name,
                                               std::string_view delim) {
  std::vector<std::string> out;
  if (delim.empty()) return out;
  const std::string below = std::string(name) + std::string(delim);
  auto listed = c.List(ctx, "", below + "*");
  if (!listed) return Fail(listed.error());
  for (const auto& l : *listed) {
    if (l.name.starts_with(below)) out.push_back(l.name);
  }
  return out;
}

Result<bool> MailboxExists(const Context& ctx, Client& c, std::string_view name) {
  auto listed = c.List(ctx, "", name);
  if (!listed) return Fail(listed.error());
  for (const auto& l : *listed) {
    if (l.name == name) return !HasAttr(l.attrs, "\\NonExistent");
  }
  return false;
}

Result<MailboxStatusInfo> StatusOf(const Context& ctx, Client& c, std::string_view name) {
  auto st = c.MailboxStatus(ctx, name, {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN"});
  if (!st) return Fail(st.error());
  MailboxStatusInfo out;
  out.Name = st->mailbox;
  out.Messages = st->messages;
  out.Unseen = st->unseen;
  out.UIDNext = st->uid_next.value_or(0);
  out.UIDValidity = st->uid_validity.value_or(0);
  return out;
}

}  // namespace orvesta::imapx
