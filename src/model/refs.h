// The identity of a message (MessageRef) and of one of its parts (PartRef).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace orvesta::model {

// Names one message everywhere: in operations, events and store rows.
struct MessageRef {
  std::string AccountID;
  int64_t FolderID = 0;  // the folder row's id in the store, never the mailbox name
  uint32_t UID = 0;      // the IMAP UID within that folder

  // The message key: account id (unescaped), "/", folder id, "/", UID, the
  // numbers in decimal ("a1/7/42"; the UID unsigned: "x/1/4294967295").
  std::string Key() const;

  friend bool operator==(const MessageRef&, const MessageRef&) = default;
  friend auto operator<=>(const MessageRef&, const MessageRef&) = default;
};

// A MessageRef plus the part's dotted section path ("1", "2.1"). Its key is
// its message's key: the part is not in it.
struct PartRef : MessageRef {
  std::string Part;

  const MessageRef& Ref() const { return *this; }

  friend bool operator==(const PartRef&, const PartRef&) = default;
  friend auto operator<=>(const PartRef&, const PartRef&) = default;
};

}  // namespace orvesta::model
