/*
 * Lists, creates and manages the mailboxes of an account over an IMAP client that the caller
 * supplies. ListMailboxes turns a LIST into sorted entries without duplicates and hands out roles
 * in passes, from configured names down to guesses from folder names; the passes share a set of
 * roles already taken. CreateMailboxName follows a plan that puts a bare name under the personal
 * prefix, learned from NAMESPACE or from the listed names, and may try once more below INBOX. The
 * other functions send a command or a small batch and reduce the answer. No mailbox data is kept
 * between calls.
 */
#include "imapx/mailboxes.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "imapx/errors.h"
#include "imapx/login.h"

namespace orvesta::imapx {
namespace {

// Keys must be lower case, since lookups pass a lowered name and the map compares exactly. The map
// is allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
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
// An ImapError means that the server itself answered. Its absence means that something else
// failed, such as the connection, and trying another command would not help.
bool IsRefusal(const Error& e) { return e.Find<ImapError>() != nullptr; }

// A NIL delimiter, which marks a flat name, becomes an empty string; the functions below test for
// that before they look for children.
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

// The first attribute that names a role wins, in the server's order, and others are skipped:
// {"\HasNoChildren", "\Sent"} gives the sent role.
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

// Strips one known prefix and looks the rest up. With the delimiter ".", "INBOX.Sent Items" leaves
// "sent items" and gets the sent role, while "INBOX.Work.Sent" leaves "work.sent", which still
// holds a delimiter and is passed over as a deeper folder.
model::FolderRole childNameRole(std::string_view name, std::string_view delim,
                                const std::vector<std::string>& prefixes) {
  std::string lname = ToLower(name);
  std::vector<std::string> cands = prefixes;
  if (!delim.empty()) {
    cands.push_back("inbox" + std::string(delim));
  } else {
    // With no delimiter known, both common forms are tried.
    cands.push_back("inbox.");
    cands.push_back("inbox/");
  }
  for (auto& cand : cands) {
    std::string lc = ToLower(cand);
    // A name that equals the prefix is skipped as well, so rest is never empty below.
    if (lc.empty() || lc.size() >= lname.size() || !lname.starts_with(lc)) continue;
    std::string rest = lname.substr(lc.size());
    if (!delim.empty() && rest.find(delim) != std::string::npos) continue;
    if (auto r = knownRoleName(rest); !r.empty()) return r;
  }
  return {};
}

// Best effort: without NAMESPACE, or when the command fails, the list is empty and the role search
// goes on with the INBOX prefixes alone.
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
  // Only a BAD leads to the plain form, as from a server that announces the extension but rejects
  // its syntax. A NO or a lost connection is returned as it is.
  if (!listed && extended && IsBad(listed.error())) listed = c.List(ctx, "", "*");
  if (!listed) return Fail(listed.error());

  std::vector<MailboxInfo> out;
  std::unordered_set<std::string> seen;
  for (auto& l : *listed) {
    // A name the server lists twice keeps its first entry, attributes included.
    if (!seen.insert(l.name).second) continue;
    MailboxInfo m;
    m.Name = l.name;
    m.Delimiter = DelimOf(l);
    m.Attrs = l.attrs;
    m.Selectable = !HasAttr(m.Attrs, "\\Noselect") && !HasAttr(m.Attrs, "\\NonExistent");
    out.push_back(std::move(m));
  }
  // The order also settles who gets a role when several names compete: "Deleted Items" sorts
  // before "Trash", so it takes the trash role if neither has an attribute or a configured role.
  std::sort(out.begin(), out.end(), [](const MailboxInfo& a, const MailboxInfo& b) { return a.Name < b.Name; });

  std::unordered_set<std::string> taken;
  // The first mailbox to claim a role keeps it; a later one stays without and may still get
  // another role in a later pass.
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
    // Configured names match exactly, case included. If one name is configured for two roles, the
    // earlier row wins because of the break.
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
  // Attributes are handed out over the whole list before any name is looked at, so "Gesendet"
  // marked \Sent wins over an unmarked "Sent".
  for (auto& m : out) {
    if (m.Role.empty()) give(m, attrRole(m.Attrs));
  }
  for (auto& m : out) {
    if (m.Role.empty()) give(m, knownRoleName(ToLower(m.Name)));
  }
  // Asked for only now because the last pass alone needs the prefixes. Running that pass last lets
  // a top-level "Sent" win over "INBOX.Sent".
  std::vector<std::string> prefixes = personalPrefixes(ctx, c, caps);
  for (auto& m : out) {
    if (m.Role.empty()) give(m, childNameRole(m.Name, m.Delimiter, prefixes));
  }
  return out;
}

namespace {

// What one LIST "" "*" of a server without NAMESPACE tells about creating
// names: the prefix every mailbox but INBOX lives under (listedInboxPrefix),
// and whether INBOX itself was listed, with which delimiter (none for NIL).
struct InboxListing {
  // Empty when a name lies outside the common prefix, when nothing but INBOX is listed, and when
  // the LIST fails.
  std::optional<NamespaceDesc> below;
  bool inbox_listed = false;
  std::optional<char> inbox_delim;
};

InboxListing listInbox(const Context& ctx, Client& c) {
  InboxListing out;
  auto listed = c.List(ctx, "", "*");
  if (!listed) return out;
  // Once one name breaks the pattern no prefix is reported, but the loop goes on because INBOX may
  // still come later in the list.
  bool mixed = false;
  for (const auto& l : *listed) {
    if (EqualFold(l.name, "INBOX")) {
      if (!out.inbox_listed) out.inbox_delim = l.delim;
      out.inbox_listed = true;
      continue;
    }
    if (mixed) continue;
    // "INBOX" and its delimiter take 6 characters, so a name must be longer than that and have the
    // delimiter at index 5. "INBOX.Sent" with "." sets the prefix "INBOX."; a following "Archive"
    // fails the test and clears it.
    if (!l.delim || l.name.size() <= 6 || l.name[5] != *l.delim || !EqualFold(l.name.substr(0, 5), "INBOX") ||
        (out.below && (out.below->delim != l.delim || !EqualFold(out.below->prefix, l.name.substr(0, 6))))) {
      mixed = true;
      out.below.reset();
      continue;
    }
    if (!out.below) out.below = NamespaceDesc{l.name.substr(0, 6), l.delim};
  }
  return out;
}

// The name CREATE is given first, and on a server without NAMESPACE what
// its LIST showed of INBOX.
struct CreatePlan {
  std::string name;
  bool without_namespace = false;
  bool inbox_listed = false;
  std::optional<char> inbox_delim;
};

CreatePlan planCreate(const Context& ctx, Client& c, std::string_view name) {
  // The plan starts with the name as asked for, so each early return below means that it is used
  // unchanged.
  CreatePlan plan{std::string(name)};
  if (EqualFold(name, "INBOX")) return plan;
  auto caps = c.Capabilities(ctx);
  if (!caps) return plan;
  NamespaceDesc first;
  if (HasCap(*caps, "NAMESPACE")) {
    auto ns = c.Namespace(ctx);
    if (!ns || ns->personal.empty()) return plan;
    for (const auto& p : ns->personal) {
      // A personal namespace with an empty prefix takes names at the top level, so nothing has to
      // be added.
      if (p.prefix.empty()) return plan;
    }
    first = ns->personal.front();
  } else {
    plan.without_namespace = true;
    auto listed = listInbox(ctx, c);
    plan.inbox_listed = listed.inbox_listed;
    plan.inbox_delim = listed.inbox_delim;
    if (!listed.below) return plan;
    first = std::move(*listed.below);
  }
  // A name already under the prefix is not prefixed twice; the comparison ignores case, so
  // "inbox.Work" stays as it is under "INBOX.".
  if (ToLower(name).starts_with(ToLower(first.prefix))) return plan;
  // A name that contains the delimiter is taken as a full path the caller chose. Only a bare one
  // is moved: "Work" becomes "INBOX.Work".
  if (first.delim && name.find(*first.delim) != std::string_view::npos) return plan;
  plan.name = first.prefix + plan.name;
  return plan;
}

// A NO that may mean the server takes no mailbox at the top level: one
// without a response code, or with CANNOT or NOPERM. A name that exists, a
// full quota or a busy server is no reason to try elsewhere.
bool refusedTopLevel(const Error& err) {
  auto ie = err.Find<ImapError>();
  if (!ie || !ie->IsNo()) return false;
  return ie->Code().empty() || ie->Code() == "CANNOT" || ie->Code() == "NOPERM";
}

}  // namespace

std::optional<NamespaceDesc> listedInboxPrefix(const Context& ctx, Client& c) { return listInbox(ctx, c).below; }

// Gives the name CREATE would be tried with first. It may send NAMESPACE or LIST to find out, but
// creates nothing.
std::string namespacedName(const Context& ctx, Client& c, std::string_view name) {
  return planCreate(ctx, c, name).name;
}

// The returned name is the one the status speaks of, which may differ from the name passed in, so
// callers should go on with the returned one.
CreateResult CreateMailboxName(const Context& ctx, Client& c, std::string_view name) {
  CreatePlan plan = planCreate(ctx, c, name);
  CreateResult r;
  r.name = plan.name;
  r.status = c.Create(ctx, r.name);
  // A fresh account on a server that keeps every mailbox below INBOX lists
  // nothing to learn that from: the server refuses the top-level name, and
  // the name is tried once more below INBOX.
  if (r.status || !plan.without_namespace || EqualFold(r.name, "INBOX") || !refusedTopLevel(r.status.error()))
    return r;
  // The wide LIST may have failed or left INBOX out, so INBOX is asked for by name to learn its
  // delimiter.
  if (!plan.inbox_listed) {
    auto listed = c.List(ctx, "", "INBOX");
    if (!listed) return r;
    for (const auto& l : *listed) {
      if (EqualFold(l.name, "INBOX")) {
        plan.inbox_delim = l.delim;
        break;
      }
    }
  }
  // Without a delimiter nothing can live below INBOX, and a name that contains it is a path
  // already, so in both cases the first refusal stands.
  if (!plan.inbox_delim || r.name.find(*plan.inbox_delim) != std::string::npos) return r;
  std::string below = "INBOX" + std::string(1, *plan.inbox_delim) + r.name;
  Status again = c.Create(ctx, below);
  // The retry's own answer counts when it created the mailbox, found it
  // there already, or lost the connection; another refusal leaves the
  // first one to report.
  auto ie = again ? nullptr : again.error().Find<ImapError>();
  if (again || !ie || ie->Code() == "ALREADYEXISTS") {
    r.name = std::move(below);
    r.status = std::move(again);
  }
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

// Carries subscriptions over from old_name and its children to the matching names under new_name.
// The names in known are a fallback: they are used when the server cannot list subscriptions or
// refuses to.
Status MoveSubscriptions(const Context& ctx, Client& c, const CapSet& caps, std::string_view old_name,
                         std::string_view new_name, std::string_view delim,
                         const std::vector<std::string>& known) {
  const std::string below = std::string(old_name) + std::string(delim);
  // The delimiter is part of the prefix, so for "Work" with "/" the name "Work/2024" is inside and
  // "Workshop" is not.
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
      // The server's answer replaces the fallback entirely. If it lists no subscription, names
      // stays empty and no command is sent.
      names.clear();
      for (const auto& l : *listed) {
        // The pattern "Work*" also brings back "Workshop", which has to be dropped here.
        if (l.name == old_name || inside(l.name)) names.push_back(l.name);
      }
    } else if (!IsRefusal(listed.error())) {
      return Fail(listed.error());
    }
  }
  // Commands are all sent before the first reply is awaited, which saves a round trip for each
  // name. A failed send is kept in its place and reported below.
  std::vector<Result<uint64_t>> sent;
  for (const auto& n : names) {
    Command un("UNSUBSCRIBE");
    un.Sp().Mailbox(n);
    sent.push_back(c.Send(ctx, un));
    Command sub("SUBSCRIBE");
    // Only the leading old name is replaced: from "Work" to "Jobs", "Work/2024" becomes
    // "Jobs/2024", and "Work" itself has an empty rest and becomes "Jobs".
    sub.Sp().Mailbox(std::string(new_name) + n.substr(old_name.size()));
    sent.push_back(c.Send(ctx, sub));
  }
  Error first;
  // Every command that was sent is waited for, even after a failure, so one refused name does not
  // leave the other replies uncollected. The first error is the one returned.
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
  auto st = TRY(c.MailboxStatus(ctx, name, {"MESSAGES"}));
  if (!st.messages) return Fail(NewErr("imapx: STATUS returned no MESSAGES count"));
  return *st.messages;
}

Result<std::vector<std::string>> ListInferiors(const Context& ctx, Client& c, std::string_view name,
                                               std::string_view delim) {
  std::vector<std::string> out;
  if (delim.empty()) return out;
  const std::string below = std::string(name) + std::string(delim);
  auto listed = TRY(c.List(ctx, "", below + "*"));
  for (const auto& l : listed) {
    // LIST treats "*" and "%" inside the name as wildcards and may return more than the children,
    // so the literal prefix is checked again.
    if (l.name.starts_with(below)) out.push_back(l.name);
  }
  return out;
}

Result<bool> MailboxExists(const Context& ctx, Client& c, std::string_view name) {
  auto listed = TRY(c.List(ctx, "", name));
  for (const auto& l : listed) {
    // The exact comparison guards against wildcards in the name. A server may also list a name
    // only to say that it does not exist, which counts as missing.
    if (l.name == name) return !HasAttr(l.attrs, "\\NonExistent");
  }
  return false;
}

Result<MailboxStatusInfo> StatusOf(const Context& ctx, Client& c, std::string_view name) {
  auto st = TRY(c.MailboxStatus(ctx, name, {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN"}));
  MailboxStatusInfo out;
  out.Name = st.mailbox;
  out.Messages = st.messages;
  out.Unseen = st.unseen;
  // IMAP never uses 0 for these two values, so 0 tells the caller that the server did not report
  // them. The message counts stay optional because 0 is a real count there.
  out.UIDNext = st.uid_next.value_or(0);
  out.UIDValidity = st.uid_validity.value_or(0);
  return out;
}

}  // namespace orvesta::imapx
