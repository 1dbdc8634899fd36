// The starting point of a reply, a reply to all or a forward, made from a
// stored message: recipients, subject prefix, the quoted or forwarded body
// and the References that thread the answer. Pure functions; none fails.
// A missing detail is a null pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace orvesta::mime {

// "Re: " or "Fwd: " before the trimmed subject unless it already carries a
// prefix of that kind; other modes give the subject unchanged.
std::string SubjectPrefix(std::string_view mode, std::string_view subject);

struct Recipients {
  std::vector<model::Address> To;
  std::vector<model::Address> Cc;
};
// To and Cc of a reply ("reply", "replyAll"); both empty otherwise.
Recipients ReplyRecipients(std::string_view mode, const model::MessageDetail* detail,
                           const std::vector<std::string>& own);

// The body of a reply: the attribution line and the text quoted with "> ".
std::string QuoteText(const model::MessageDetail* detail, std::string_view text);
// The body of a forward: the forwarded-message header block and the text.
std::string ForwardText(const model::MessageDetail* detail, std::string_view text);
// The References of the answer: at most 20 ids, without angle brackets.
std::vector<std::string> MergeReferences(const model::MessageDetail* detail);

// The key by which addresses are compared: trimmed and lower-cased.
std::string normAddr(std::string_view address);
// "Name <address>", or whichever of the two is present.
std::string displayAddr(std::string_view name, std::string_view address);
std::string displayList(const std::vector<model::Address>& list);

// A point in the computer's local time, with English names for display.
struct LocalDate {
  int64_t unix_ms = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, weekday = 0;  // month 1-12, weekday 0 = Sunday
};
// The message's Date, else its InternalDate, in local time; none when both are 0.
std::optional<LocalDate> origDate(const model::MessageDetail& detail);

}  // namespace orvesta::mime
