// Fetched IMAP message data into store rows: the summary row of one fetched
// message, its flag marks, Message-IDs and addresses, and the account's own
// addresses (whose new mail is not reported).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imapx/fetch.h"
#include "store/messages.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

// The six marks of a flag list (compared without regard to case) and the
// list itself, unchanged, as the store's flag row (UID left 0).
store::FlagRow FlagsOf(const std::vector<std::string>& flags);

// Blanks trimmed, then every leading and trailing '<' and '>' removed.
std::string trimMsgID(std::string_view id);
// Blanks trimmed, lower-cased.
std::string lowerAddr(std::string_view addr);
// Envelope addresses as model addresses: group markers (no host) skipped,
// an entry with neither name nor address skipped.
std::vector<model::Address> toAddresses(const std::vector<imapx::Address>& list);
// Email and Aliases through lowerAddr, empty ones left out.
std::set<std::string> ownAddresses(const SyncAccount& acct);

// The store row of one fetched summary. Never fails: what is missing stays
// empty.
store::SummaryRow ToSummaryRow(std::string_view account_id, int64_t folder_id, const imapx::Summary& s);

}  // namespace orvesta::syncer
