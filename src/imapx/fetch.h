// Reading messages of the selected mailbox inside a slot's Do: summaries
// in batches, flags (optionally only those changed since a mod-sequence),
// and the whole message, its header or one MIME part of one message. Body
// sections are always fetched with BODY.PEEK, so reading never sets \Seen.
// Server and connection errors come back unchanged; every command is read
// to its completion before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imapx/client.h"

namespace orvesta::imapx {

struct Summary {
  uint32_t UID = 0;
  uint32_t SeqNum = 0;
  std::vector<std::string> Flags;
  std::optional<imapx::Envelope> Envelope;
  DateTime InternalDate;
  int64_t Size = 0;
  std::shared_ptr<BodyStructure> Body;  // the extended body structure, or null
  uint64_t ModSeq = 0;
};

struct FlagItem {
  uint32_t UID = 0;
  std::vector<std::string> Flags;
  uint64_t ModSeq = 0;
};

inline constexpr int kDefaultBatch = 100;

// Fetches UID, ENVELOPE, FLAGS, INTERNALDATE, RFC822.SIZE and BODYSTRUCTURE
// of `set` (UID FETCH when `uid`) and hands the summaries to `on_batch` in
// batches of `batch_size` (100 when 0 or less) while the answer is still
// being read, on the calling thread. An empty set sends nothing. After a
// callback error no further batch is delivered, the answer is read to its
// end and that error returned. Only a FETCH response that carries the UID
// (not 0), FLAGS, ENVELOPE, RFC822.SIZE and BODYSTRUCTURE is a summary;
// any other (flags changed by another client) goes to the client's
// unsolicited-data handler. A response that cannot be read fails the fetch
// with a BadDataError naming the message (Seq, UID) after the answer was
// read to its end; the connection stays usable.
Status FetchSummaries(const Context& ctx, Client& c, const NumSet& set, bool uid, int batch_size,
                      const std::function<Status(std::vector<Summary>)>& on_batch);

// The summaries of each set of `sets` in turn (UID FETCH when `uid`), with
// up to `depth` commands in flight (1 when 0 or less), so that a slow link
// pays one round trip for the lot instead of one per set. What `on_batch`
// sees is what FetchSummaries called for each set one after the other
// would hand it: each set's summaries in batches of `batch_size`, in set
// order, on the calling thread; only a summary of a UID of its own set
// belongs to a command. The first error (a callback's, a command's, the
// context's) ends it: nothing more is delivered or sent, the commands
// already sent are read to their end (or, once the context is done or the
// connection broken, abandoned to the client, which reads them before its
// next command), and that error is returned.
Status FetchSummaryChunks(const Context& ctx, Client& c, const std::vector<NumSet>& sets, bool uid, int batch_size,
                          int depth, const std::function<Status(std::vector<Summary>)>& on_batch);

// UID and FLAGS of `uids`; with `modseq` above 0 only the messages changed
// since then (MODSEQ, CHANGEDSINCE). An empty set sends nothing. FETCH data
// without a UID or for a UID outside the set is unsolicited.
Result<std::vector<FlagItem>> FetchFlags(const Context& ctx, Client& c, const NumSet& uids, uint64_t modseq);

// One UID FETCH of the given items ("BODY.PEEK[HEADER]", ...) of one UID;
// the data of that UID, or notFound when the message is gone.
Result<FetchData> fetchSections(const Context& ctx, Client& c, uint32_t uid,
                                const std::vector<std::string>& sections);

// The whole message (BODY.PEEK[]) and its header (BODY.PEEK[HEADER]).
Result<std::string> FetchRaw(const Context& ctx, Client& c, uint32_t uid);
Result<std::string> FetchHeader(const Context& ctx, Client& c, uint32_t uid);

struct PartData {
  std::string header;  // the part's MIME header
  std::string body;    // its body, still transfer-encoded
};
// The MIME header and body of the part at `path` ("1.2"). A message that
// is not multipart answers path 1 with its header and text.
Result<PartData> FetchPart(const Context& ctx, Client& c, uint32_t uid, std::string_view path);

// A section path ("1.2", blanks around allowed) to its numbers; each must
// be a decimal number of at least 1.
Result<std::vector<uint32_t>> parsePart(std::string_view path);
// The numbers joined with "."; "1" for none.
std::string SectionPath(const std::vector<uint32_t>& nums);

}  // namespace orvesta::imapx
