// Changing messages of the selected mailbox inside a slot's Do (flags,
// moves, deletion, upload) and UID searches. Server and connection errors
// come back unchanged; nothing here retries except Move, which copies,
// flags and expunges on a server without MOVE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"

namespace orvesta::imapx {

// The set of the given UIDs, 0s skipped.
NumSet UIDSetOf(const std::vector<uint32_t>& uids);
// One range start..stop; start 0 is 1, stop 0 is "*".
NumSet UIDRange(uint32_t start, uint32_t stop);
// Every UID of a closed set, range after range; none for an empty set or
// one with an open range.
std::optional<std::vector<uint32_t>> uidNums(const NumSet& set);

// UID STORE +FLAGS.SILENT / -FLAGS.SILENT; nothing is sent for an empty
// set or flag list.
Status StoreFlags(const Context& ctx, Client& c, const NumSet& uids, bool add, const std::vector<std::string>& flags);

// The destination UIDs (none when the server did not say) and the error.
struct MoveResult {
  std::optional<std::vector<uint32_t>> uids;
  Status status;
};
// UID MOVE, or MoveByCopy when the client's capabilities lack MOVE.
MoveResult Move(const Context& ctx, Client& c, const NumSet& uids, std::string_view dest);
// Copies the live messages of the set, flags them \Deleted and expunges
// the set (UID EXPUNGE with UIDPLUS; without it a plain EXPUNGE only when
// no other message is flagged \Deleted).
MoveResult MoveByCopy(const Context& ctx, Client& c, const NumSet& uids, std::string_view dest);

// Flags the set \Deleted and expunges it: UID EXPUNGE with UIDPLUS, else a
// plain EXPUNGE, around which the other messages flagged \Deleted (another
// client's) have the flag cleared and set again, so that only the set goes.
Status Expunge(const Context& ctx, Client& c, const CapSet& caps, const NumSet& uids);
// Expunges every message of the selected mailbox (nothing when it is empty).
Status ExpungeAll(const Context& ctx, Client& c, const CapSet& caps);

// APPEND of `message` as one literal; `date` in Unix seconds (0 for none).
// The UID of the new message from APPENDUID, 0 when the server sent none.
Result<uint32_t> Append(const Context& ctx, Client& c, std::string_view mailbox, std::string_view message,
                        const std::vector<std::string>& flags, int64_t date);

// The ascending UIDs of the messages whose Message-ID header holds `id`
// (blanks and angle brackets around it are dropped); empty without a
// command when nothing is left of it.
Result<std::vector<uint32_t>> FindByMessageID(const Context& ctx, Client& c, std::string_view id);

// UID SEARCH (RETURN (ALL) with `esearch`) of the criteria (null: every
// message); the UIDs ascending. An ESEARCH ALL set that is open or covers
// more than 10,000,000 UIDs fails with a BadDataError, never "no UIDs".
Result<std::vector<uint32_t>> SearchUIDs(const Context& ctx, Client& c, const SearchCriteria* criteria,
                                         bool esearch);
// The same search sent without waiting for its answer, so that other
// commands can follow it on the wire; the answer is collected as it
// arrives. Finish (or Abandon) must be called before the client is used
// for anything but further pipelined commands.
class PendingSearch {
 public:
  static Result<PendingSearch> Send(const Context& ctx, Client& c, const SearchCriteria* criteria, bool esearch);
  // Nothing while the server has not answered; else whether it answered
  // OK (Finish then returns at once).
  std::optional<bool> Answered(const Client& c) const { return c.Answered(ticket_); }
  // Waits for the answer: what SearchUIDs returns.
  Result<std::vector<uint32_t>> Finish(const Context& ctx, Client& c);
  // Gives up on the answer; the client reads its rest before its next
  // command.
  void Abandon(Client& c) { c.Abandon(ticket_); }

 private:
  struct Collected {
    std::vector<uint32_t> nums;
    std::optional<NumSet> all;  // ESEARCH ALL
  };
  uint64_t ticket_ = 0;
  std::shared_ptr<Collected> got_;
};

// The number of matches (RETURN (COUNT) with `esearch`).
Result<uint32_t> CountUIDs(const Context& ctx, Client& c, const SearchCriteria* criteria, bool esearch);

}  // namespace orvesta::imapx
