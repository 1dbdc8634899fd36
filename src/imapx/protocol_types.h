// The IMAP protocol core of orvesta::imapx: the records that the response
// parser produces. Strings are the bytes the server sent (quoted strings
// unescaped, literals verbatim); NIL is told apart from "" where the
// protocol allows both (std::optional). Mailbox names in LIST, LSUB and
// STATUS are decoded from modified UTF-7.
//
// The imapx component owns the protocol layer (parser, encoder, client) and
// the operations built on it; it may call base, net, model and mime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "imapx/numset.h"
#include "mime/dates.h"

namespace orvesta::imapx {

enum class RespStatus { Ok, No, Bad, PreAuth, Bye };
const char* RespStatusName(RespStatus s);

// A bracketed response code, e.g. [COPYUID 7 1:3 10:12].
struct RespCode {
  std::string name;  // upper case: "TRYCREATE", "COPYUID", ...
  std::string arg;   // the raw text after the name, up to "]"
  // Parsed forms, filled for the codes that carry them:
  std::vector<std::string> list;  // CAPABILITY, PERMANENTFLAGS, BADCHARSET
  uint64_t number = 0;            // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
  uint32_t uid_validity = 0;      // COPYUID, APPENDUID
  NumSet src;                     // COPYUID source UIDs
  NumSet dst;                     // COPYUID destination UIDs, APPENDUID UIDs
  bool parsed = false;            // false when the argument did not parse
};

// A tagged completion or an untagged OK/NO/BAD/PREAUTH/BYE.
struct StatusResponse {
  std::string tag;  // empty when untagged
  RespStatus status = RespStatus::Ok;
  std::optional<RespCode> code;
  std::string text;
  bool Tagged() const { return !tag.empty(); }
};

struct Continuation {
  std::string text;  // base64 challenge or human text
};

struct CapabilityData {
  std::vector<std::string> caps;
};
struct EnabledData {
  std::vector<std::string> caps;
};
struct FlagsData {
  std::vector<std::string> flags;
};

struct ListData {
  bool lsub = false;
  std::vector<std::string> attrs;  // as sent, in order
  std::optional<char> delim;       // none for NIL
  std::string name;                // decoded; "INBOX" in any case becomes "INBOX"
  std::string raw_name;            // as sent
};

struct StatusData {
  std::string mailbox;
  std::optional<uint32_t> messages, uid_next, uid_validity, unseen, recent;
  std::optional<uint64_t> highest_modseq, size;
};

struct NamespaceDesc {
  std::string prefix;
  std::optional<char> delim;
};
struct NamespaceData {
  std::vector<NamespaceDesc> personal, other, shared;
};

struct SearchData {
  std::vector<uint32_t> nums;
  uint64_t modseq = 0;
};

struct ESearchData {
  std::string tag;  // the (TAG "x") correlator; empty when absent
  bool uid = false;
  std::optional<NumSet> all;
  std::optional<uint32_t> count, min, max;
  uint64_t modseq = 0;
};

struct ExistsData {
  uint32_t count = 0;
};
struct RecentData {
  uint32_t count = 0;
};
struct ExpungeData {
  uint32_t seq = 0;
};
struct VanishedData {
  bool earlier = false;
  NumSet uids;
};

struct Address {
  std::optional<std::string> name, adl, mailbox, host;
  // mailbox@host, or the mailbox alone; empty for group markers.
  std::string Addr() const;
};

struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<Address> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

struct Param {
  std::string name;  // lower case
  std::string value;
};

struct Disposition {
  std::string value;  // as sent
  std::vector<Param> params;
};

// A node of BODYSTRUCTURE: a multipart with children, or a single part.
struct BodyStructure {
  bool multipart = false;
  std::string type;     // as sent ("TEXT", "multipart" ...); "MULTIPART" for multiparts
  std::string subtype;  // as sent
  std::vector<Param> params;
  // Single parts:
  std::optional<std::string> id, description;
  std::string encoding;
  uint64_t size = 0;
  uint64_t lines = 0;                      // text/* and message/rfc822
  std::unique_ptr<Envelope> envelope;      // message/rfc822
  std::unique_ptr<BodyStructure> message;  // message/rfc822 inner body
  std::optional<std::string> md5;
  // Multiparts:
  std::vector<BodyStructure> children;
  // Extension data of both:
  std::optional<Disposition> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;
};

// INTERNALDATE: the instant and the zone offset the server wrote.
using DateTime = mime::DateTime;

struct BodySection {
  std::string section;            // upper case, e.g. "", "HEADER", "1.MIME", "2"
  std::optional<uint32_t> origin;  // <n>
  std::optional<std::string> data;  // none for NIL
};

struct FetchData {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<Envelope> envelope;
  std::optional<DateTime> internal_date;
  std::optional<uint64_t> size;  // RFC822.SIZE
  std::shared_ptr<BodyStructure> body_structure;
  std::optional<uint64_t> modseq;
  std::vector<BodySection> sections;
  // The section of that name, or null.
  const BodySection* Section(std::string_view name) const;
};

// A response that this parser has no record for; kept by name.
struct OtherData {
  std::string name;
  std::string line;  // the first line of the response, without its line end
};

// An untagged response that was framed (its lines and literals read) but
// did not parse. The client hands it to the running command, which fails
// with `err`; the connection stays in step and usable.
struct BadData {
  std::string name;  // the word after "* " and a number, upper case ("FETCH")
  std::string line;  // the first line, without its line end
  Error err;
};

using Response = std::variant<StatusResponse, Continuation, CapabilityData, EnabledData, FlagsData,
                              ListData, StatusData, NamespaceData, SearchData, ESearchData, ExistsData,
                              RecentData, ExpungeData, VanishedData, FetchData, OtherData, BadData>;

}  // namespace orvesta::imapx
