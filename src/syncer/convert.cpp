/*
 * Turns one fetched IMAP summary into the row the store keeps. ToSummaryRow drives the rest: it
 * copies the ids and size, reads the envelope through the address, date and Message-ID helpers,
 * then adds the flag marks and the result of the body structure analysis. The helpers keep no
 * state and report no errors; what they cannot read comes back empty or 0, and the fallbacks for
 * sender and date rely on that.
 */
#include "syncer/convert.h"

#include "base/text.h"
#include "imapx/bodystructure.h"
#include "mime/dates.h"
#include "mime/msgid.h"

namespace orvesta::syncer {

store::FlagRow FlagsOf(const std::vector<std::string>& flags) {
  store::FlagRow f;
  f.Flags = flags;
  for (const auto& fl : flags) {
    // A flag outside these six, such as "$Label1", sets no mark and survives just in the list.
    if (EqualFold(fl, "\\Seen")) f.Seen = true;
    else if (EqualFold(fl, "\\Flagged")) f.Flagged = true;
    else if (EqualFold(fl, "\\Answered")) f.Answered = true;
    else if (EqualFold(fl, "$Forwarded")) f.Forwarded = true;
    else if (EqualFold(fl, "\\Draft")) f.Draft = true;
    else if (EqualFold(fl, "\\Deleted")) f.Deleted = true;
  }
  return f;
}

std::string trimMsgID(std::string_view id) {
  // Blanks go first, since a blank outside the brackets would stop the loops: " <<id@x>> " becomes
  // "<<id@x>>" and then "id@x".
  std::string_view s = TrimSpace(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

std::string lowerAddr(std::string_view addr) { return ToLower(TrimSpace(addr)); }

std::vector<model::Address> toAddresses(const std::vector<imapx::Address>& list) {
  std::vector<model::Address> out;
  for (const auto& a : list) {
    if (!a.host) continue;  // group start or end marker
    model::Address m;
    m.Name = a.name.value_or("");
    if (a.mailbox && !a.mailbox->empty()) m.Addr = *a.mailbox + "@" + *a.host;
    // An entry with a host and a name but no mailbox passes, with Addr empty.
    if (m.Addr.empty() && m.Name.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::set<std::string> ownAddresses(const SyncAccount& acct) {
  std::set<std::string> own;
  auto add = [&](std::string_view a) {
    std::string l = lowerAddr(a);
    if (!l.empty()) own.insert(std::move(l));
  };
  add(acct.Email);
  for (const auto& a : acct.Aliases) add(a);
  return own;
}

namespace {

// The strict parser is tried first, then the lenient one. 0 stands for an unreadable date, which
// ToSummaryRow replaces with the internal date.
int64_t envelopeDate(std::string_view text) {
  auto d = mime::ParseDate(text);
  if (d && d->valid) return d->UnixMillis();
  mime::DateTime l = mime::LenientDate(text);
  return l.valid ? l.UnixMillis() : 0;
}

}  // namespace

store::SummaryRow ToSummaryRow(std::string_view account_id, int64_t folder_id, const imapx::Summary& s) {
  store::SummaryRow r;
  r.AccountID = std::string(account_id);
  r.FolderID = folder_id;
  r.UID = s.UID;
  r.Key = r.Ref().Key();
  r.Size = s.Size;
  // Seconds to milliseconds: 1700000000 becomes 1700000000000, the unit r.Date uses too.
  r.InternalDate = s.InternalDate.unix_seconds != 0 ? s.InternalDate.unix_seconds * 1000 : 0;
  if (s.Envelope) {
    const auto& e = *s.Envelope;
    r.Subject = e.subject.value_or("");
    if (e.date) r.Date = envelopeDate(*e.date);
    if (e.message_id) r.MessageID = trimMsgID(*e.message_id);
    if (e.in_reply_to) {
      auto ids = mime::LenientMsgIDs(*e.in_reply_to, 0);
      if (!ids.empty()) r.InReplyTo = trimMsgID(ids.front());
    }
    auto from = toAddresses(e.from);
    if (from.empty()) from = toAddresses(e.sender);
    if (!from.empty()) r.From = from.front();
    r.To = toAddresses(e.to);
    r.Cc = toAddresses(e.cc);
    r.Bcc = toAddresses(e.bcc);
    r.ReplyTo = toAddresses(e.reply_to);
  }
  // Must follow the envelope block, so that a missing envelope, a missing date and an unreadable
  // one all end here.
  if (r.Date == 0) r.Date = r.InternalDate;
  store::FlagRow f = FlagsOf(s.Flags);
  r.Seen = f.Seen;
  r.Flagged = f.Flagged;
  r.Answered = f.Answered;
  r.Forwarded = f.Forwarded;
  r.Draft = f.Draft;
  r.Flags = std::move(f.Flags);
  imapx::Analysis an = imapx::Analyze(s.Body.get());
  r.HasAttachments = an.has_attachments;
  r.TextSection = std::move(an.text);
  r.HTMLSection = std::move(an.html);
  r.Attachments = std::move(an.parts);
  return r;
}

}  // namespace orvesta::syncer
