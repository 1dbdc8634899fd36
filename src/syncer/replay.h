// The replay pass's working state and its steps, shared by the pass
// (replay.cpp), the handlers of flags, moves and removals (replay_ops.cpp)
// and of uploads (replay_append.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imapx/numset.h"
#include "syncer/syncer.h"

namespace orvesta::syncer {

// The batch limit of one pass.
inline constexpr int kOpsBatch = 50;
// A "temporary" refusal fails an operation from this attempt on, when the
// server repeats the message of the last deferral.
inline constexpr int kTemporaryAttempts = 5;

// Two flag operations that go to the server as one command.
bool sameFlagGroup(const store::Op& a, const store::Op& b);

// Whether the server answered with the response code TRYCREATE.
bool hasTryCreate(const Error& err);

// Whether the error says the destination mailbox is missing (TRYCREATE, or
// classified "notFound").
bool isDestMissing(const Error& err);

// The fallback role of a move's action: "trash" for delete, "archive" for
// archive, none otherwise.
model::FolderRole roleOfAction(const model::ActionKind& action);

// A new MailError of the account.
Error mailErr(std::string_view account_id, const model::ErrorCode& code, std::string message,
              std::string field = {});

// One pass over the queue. Made for one call of ApplyOpsResult.
class applier {
 public:
  applier(const Context& ctx, const Deps& deps, imapx::Conn& conn, const SyncAccount& acct, imapx::Client& client,
          const imapx::CapSet& caps)
      : ctx(ctx), deps(deps), conn(conn), acct(acct), client(client), caps(caps) {}

  // ---- pass and triage (replay.cpp) ----

  // The folder row, or none when the store no longer has it.
  Result<std::optional<store::FolderRow>> folder(int64_t id);
  struct Selected {
    bool reset = false;
    Error err;
  };
  // Selects the row's mailbox for a command; follows a rename made
  // meanwhile (`row` then holds the new name) and resets the folder when
  // its UIDVALIDITY changed.
  Selected selectSource(store::FolderRow& row);
  // Reloads the row after waiting for a running folder-list refresh; true
  // when it now bears another name (`row` is replaced).
  bool renamedMeanwhile(store::FolderRow& row);
  // Settles the operations after a server or connection error; an error
  // back ends the pass.
  Error handleErr(const std::vector<store::Op>& ops, const Error& err);
  void deferOps(const std::vector<store::Op>& ops, std::string_view message);
  void failOps(const std::vector<store::Op>& ops, const Error& err);
  // A move the store already dropped because its destination vanished.
  bool droppedWithDest(const store::Op& op);
  Result<std::optional<model::FlagChange>> ack(const store::Op& op, uint32_t dest_uid);
  bool destRowSparse(int64_t folder_id, uint32_t uid);
  void requestSync(int64_t folder_id);
  void touch(int64_t folder_id);
  void emitTouched();

  // ---- flags, moves, removals (replay_ops.cpp) ----

  Error applyFlags(const std::vector<store::Op>& run);
  Error applyMove(store::Op op);
  Error applyExpunge(const store::Op& op);
  Error applyExpungeAll(const store::Op& op);
  Status removeUIDs(const store::FolderRow& row, const std::vector<uint32_t>& uids);
  struct Settled {
    bool done = false;
    Error err;
  };
  Settled reresolveDest(store::Op& op, store::FolderRow& dest);
  Error handleDestErr(const Error& err, const store::Op& op);

  // ---- uploads (replay_append.cpp) ----

  Error applyAppend(store::Op op);
  Status replaceDraft(std::string_view first, std::string_view used, uint32_t validity, const store::Op& op);

  const Context ctx;  // a copy: the handle is cheap and outlives temporaries
  const Deps& deps;
  imapx::Conn& conn;
  const SyncAccount& acct;
  imapx::Client& client;
  const imapx::CapSet& caps;

  int64_t applied = 0;
  std::set<int64_t> touched;
  std::vector<int64_t> resync;
  std::set<int64_t> resyncSeen;
  std::set<int64_t> resetFolders;

 private:
  // The prologue of the folder handlers: the row, or none after the
  // operations were failed (or the pass must end with `err`).
  struct Loaded {
    std::optional<store::FolderRow> row;
    Error err;
  };
  Loaded loadSource(const std::vector<store::Op>& ops);
};

}  // namespace orvesta::syncer
