// The MIME reader under Parse and PartByPath: one entity (header and
// body), its decoded body, and the depth-first walk over a message's
// multipart tree.
//
// The walk is iterative: an explicit stack of open multiparts, capped at
// kMaxMultipartDepth. Everything works on views into the caller's bytes,
// which must outlive the entities.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/encodings.h"
#include "mime/header.h"

namespace orvesta::mime {

// Nested multiparts the walk opens; a deeper one ends the walk with an error.
inline constexpr size_t kMaxMultipartDepth = 64;

// A failure that still gives the entity: its body stays undecoded or
// unconverted.
enum class SoftKind { kNone, kCharset, kEncoding };

struct Entity {
  Header header;
  std::string_view body;  // as it travels (transfer-encoded)
  // Content-Type: the media type in lower case ("text/plain" when the
  // header is absent, the raw value in lower case when it cannot be
  // parsed) and its parameters.
  std::string media_type;
  std::map<std::string, std::string> params;
  bool content_type_ok = true;  // false when Content-Type was present but unparsable
  std::string encoding;         // Content-Transfer-Encoding, trimmed, lower case
  SoftKind soft_kind = SoftKind::kNone;
  Error soft;              // "unknown charset: ..." or "encoding error: ..."
  Error damage;            // the header ended at a line that is not a field (ReadHeader)
  bool truncated = false;  // its multipart broke off inside this entity

  bool IsMultipart() const { return media_type.starts_with("multipart/"); }
};

// Reads an entity from bytes: its header (at most kMaxHeaderBytes) and
// body. Fails when the header is too large, and for a whole message
// (not a `part` of a multipart) when no header field can be read before a
// line that is not one; a part may have no header at all.
Result<Entity> ReadEntity(std::string_view data, bool part = false);

// The body with its transfer encoding removed and, for a text/... type
// with a known charset parameter, converted to UTF-8. `err` reports a
// fault met while decoding (bad base64); `data` then holds what was read
// before it. `damage` reports what was repaired (base64 without its final
// padding); `data` is then complete. A part cut off by a broken multipart
// is read as far as it goes (the walk reports the break). An entity with
// a soft failure gives its body undecoded (unknown encoding) or
// unconverted (unknown charset).
// With `repair`, a base64 body with a stray character or a broken line
// is decoded from the characters of the alphabet it holds: `err` still
// names the first fault, and `data` has every byte that can be decoded.
Decoded ReadBody(const Entity& e, bool repair = false);

// The size of ReadBody(e).data, with its err and damage, without holding
// the decoded bytes (apart from text that is converted from a charset).
DecodedCount CountBody(const Entity& e);

// The depth-first walk, root first. Each step gives the next entity and
// its path of zero-based child indices (empty for the root); multipart
// entities are given too, and their children follow. A broken multipart
// structure ends the walk with an error; what was given before stays
// valid.
class Walker {
 public:
  explicit Walker(Entity root);

  // True with the next entity; false at the end; an error ends the walk.
  // The entity and path stay valid until the next call.
  Result<bool> Next();
  const Entity& Current() const { return current_; }
  const std::vector<int>& Path() const { return path_; }

 private:
  struct Frame {
    std::string delimiter;  // "--" + boundary
    std::string_view body;
    size_t pos = 0;
    bool started = false;
    bool finished = false;
    int next_index = 0;
    std::vector<int> path;
    Error broken;  // the body ended without its closing delimiter
  };
  void Open(const Entity& e, const std::vector<int>& path);

  Entity root_;
  Entity current_;
  std::vector<int> path_;
  std::vector<Frame> stack_;
  Error pending_;
  bool root_done_ = false;
  bool ended_ = false;
};

}  // namespace orvesta::mime
