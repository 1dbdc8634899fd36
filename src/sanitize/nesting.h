// How deep the elements the display policy writes will stand in the
// browser's tree, followed token by token, so that the policy can stop
// writing tags past a depth.
//
// A browser handles every tag in time that grows with the number of
// elements open around it (it looks for the element a tag closes, or for
// the scope it stands in), so a message of a hundred thousand nested
// elements holds its parser for tens of seconds. The model follows the
// parts of the HTML parser that change that number for the elements the
// policy keeps: which end tags close what (and which the parser ignores),
// the start tags that close an open paragraph, list item, cell or row, the
// table body a row implies, and the formatting elements that a parser
// opens again after a block that closed them. Where it is unsure it counts
// high: the depth it gives is never below the browser's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvesta::sanitize {

// The deepest an element written may stand.
inline constexpr size_t kMaxDepth = 256;

class Nesting {
 public:
  // A start tag of an allowed element about to be written, with its
  // attributes as written (they tell formatting elements apart). True when
  // it is to be written. False when it would stand deeper than kMaxDepth:
  // then its tags are not written (End drops its end tag), and `closes`
  // names the elements the tag would have closed, whose end tags are to be
  // written in its place, in order.
  bool Start(std::string_view name, std::string_view attrs, std::vector<std::string_view>& closes);
  // An end tag of an allowed element: whether to write it (false for the end
  // of an element whose start tag was dropped).
  bool End(std::string_view name);
  // Text written between tags.
  void Text();
  // The elements open, the innermost first (with those the parser added).
  std::vector<std::string_view> OpenNames() const;
  // Open elements, and formatting elements the parser will open again.
  size_t depth() const { return stack_.size() + waiting_; }

 private:
  struct Open {
    std::string_view name;  // static storage (see Intern)
    uint64_t formatting;    // its entry among the formatting elements, 0 for none
  };
  struct Formatting {
    std::string_view name;  // empty for a marker (a cell or a caption opened)
    std::string attrs;
    uint64_t id;
    bool open;  // on the stack, else waiting to be opened again
  };
  void Reopen();
  void Pop(std::vector<std::string_view>* popped);
  void PopTo(size_t index, std::vector<std::string_view>* popped);
  void ClearToMarker();
  void Unlist(uint64_t id);
  // The index of the nearest open element named `name` below none of
  // `stops`, or npos.
  size_t Find(std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> stops) const;

  std::vector<Open> stack_;
  std::vector<Formatting> formatting_;
  uint64_t next_id_ = 1;
  size_t waiting_ = 0;
  // Start tags dropped, by name, whose end tags are still to come.
  std::vector<std::pair<std::string_view, size_t>> dropped_;
};

}  // namespace orvesta::sanitize
