#include "sanitize/nesting.h"

#include <algorithm>

namespace orvesta::sanitize {
namespace {

using Names = std::initializer_list<std::string_view>;

bool In(std::string_view name, Names names) { return std::find(names.begin(), names.end(), name) != names.end(); }

// The allowed elements of the HTML parser's kinds.
bool IsFormatting(std::string_view n) {
  return In(n, {"a", "b", "big", "code", "em", "font", "i", "s", "small", "strike", "strong", "tt", "u"});
}
bool IsSpecial(std::string_view n) {
  return In(n, {"address", "article", "blockquote", "body", "caption", "center", "col", "colgroup", "dd", "div", "dl", "dt",
                "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "img", "li", "ol", "p",
                "pre", "section", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul", "br", "wbr"});
}
bool IsVoid(std::string_view n) { return In(n, {"br", "hr", "wbr", "img", "col"}); }
bool IsHeading(std::string_view n) { return In(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }
// Start tags that close an open paragraph first.
bool ClosesP(std::string_view n) {
  return IsHeading(n) || In(n, {"address", "article", "blockquote", "center", "div", "dl", "figcaption", "figure", "footer",
                                "header", "ol", "p", "section", "ul", "pre", "table", "hr", "li", "dd", "dt"});
}
bool IsTablePart(std::string_view n) {
  return In(n, {"table", "caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th"});
}
// Start tags before which the parser opens again the formatting elements a
// block closed (those of phrasing content).
bool Reopens(std::string_view n) { return !ClosesP(n) && !IsTablePart(n) && n != "body"; }

}  // namespace

size_t Nesting::Find(Names names, Names stops) const {
  for (size_t i = stack_.size(); i-- > 0;) {
    if (In(stack_[i].name, names)) return i;
    if (In(stack_[i].name, stops)) return std::string_view::npos;
  }
  return std::string_view::npos;
}

void Nesting::Unlist(uint64_t id) {
  for (size_t i = formatting_.size(); i-- > 0;) {
    if (formatting_[i].id != id) continue;
    if (!formatting_[i].open) waiting_--;
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void Nesting::ClearToMarker() {
  while (!formatting_.empty()) {
    Formatting f = std::move(formatting_.back());
    formatting_.pop_back();
    if (f.name.empty()) return;
    if (!f.open) waiting_--;
  }
}

// A formatting element popped stays listed, to be opened again; a cell or
// caption popped ends the formatting elements opened inside it.
void Nesting::Pop(std::vector<std::string_view>* popped) {
  Open o = stack_.back();
  stack_.pop_back();
  if (popped != nullptr) popped->push_back(o.name);
  if (o.formatting != 0) {
    for (size_t i = formatting_.size(); i-- > 0;) {
      if (formatting_[i].id != o.formatting) continue;
      formatting_[i].open = false;
      waiting_++;
      break;
    }
  }
  if (In(o.name, {"td", "th", "caption"})) ClearToMarker();
}

void Nesting::PopTo(size_t index, std::vector<std::string_view>* popped) {
  while (stack_.size() > index) Pop(popped);
}

void Nesting::Reopen() {
  if (waiting_ == 0) return;
  size_t first = formatting_.size();
  while (first > 0 && !formatting_[first - 1].name.empty()) first--;
  for (size_t i = first; i < formatting_.size(); i++) {
    Formatting& f = formatting_[i];
    if (f.open) continue;
    f.open = true;
    waiting_--;
    stack_.push_back({f.name, f.id});
  }
}

void Nesting::Text() { Reopen(); }

std::vector<std::string_view> Nesting::OpenNames() const {
  std::vector<std::string_view> names;
  for (size_t i = stack_.size(); i-- > 0;) names.push_back(stack_[i].name);
  return names;
}

bool Nesting::Start(std::string_view name, std::string_view attrs, std::vector<std::string_view>& closes) {
  closes.clear();
  if (name == "body") return true;
  std::vector<std::string_view>* popped = &closes;
  // What the start tag closes.
  if (name == "td" || name == "th") {
    size_t cell = Find({"td", "th"}, {"table"});
    if (cell != std::string_view::npos) PopTo(cell, popped);
  } else if (name == "tr") {
    size_t row = Find({"tr"}, {"table"});
    if (row != std::string_view::npos) PopTo(row, popped);
  } else if (In(name, {"tbody", "thead", "tfoot"})) {
    size_t body = Find({"tbody", "thead", "tfoot"}, {"table"});
    if (body != std::string_view::npos) PopTo(body, popped);
  } else if (name == "table") {
    // A table directly in a table (not in a cell) ends the one before.
    size_t t = Find({"table"}, {"td", "th", "caption"});
    if (t != std::string_view::npos) PopTo(t, popped);
  } else if (name == "li" || name == "dd" || name == "dt") {
    const bool item = name == "li";
    for (size_t i = stack_.size(); i-- > 0;) {
      std::string_view n = stack_[i].name;
      if (item ? n == "li" : (n == "dd" || n == "dt")) {
        PopTo(i, popped);
        break;
      }
      if (IsSpecial(n) && !In(n, {"address", "div", "p"})) break;
    }
  }
  if (ClosesP(name)) {
    size_t p = Find({"p"}, {"table", "td", "th", "caption"});
    if (p != std::string_view::npos) PopTo(p, popped);
  }
  if (IsHeading(name) && !stack_.empty() && IsHeading(stack_.back().name)) Pop(popped);
  if (Reopens(name)) Reopen();
  // A row or cell straight in a table stands in the body the parser adds.
  if (name == "tr" || name == "td" || name == "th") {
    size_t t = Find({"table"}, {"td", "th", "caption"});
    if (t != std::string_view::npos) {
      if (Find({"tbody", "thead", "tfoot"}, {"table"}) == std::string_view::npos) stack_.push_back({"tbody", 0});
      if (name != "tr" && Find({"tr"}, {"table"}) == std::string_view::npos) stack_.push_back({"tr", 0});
    }
  }

  if (depth() >= kMaxDepth) {
    if (IsVoid(name)) return false;
    auto it = std::find_if(dropped_.begin(), dropped_.end(), [&](const auto& d) { return d.first == name; });
    if (it == dropped_.end()) dropped_.emplace_back(name, 1);
    else it->second++;
    return false;
  }
  closes.clear();
  if (IsVoid(name)) return true;
  uint64_t id = 0;
  if (IsFormatting(name)) {
    // At most three alike after the last marker: the earliest goes.
    size_t alike = 0, earliest = 0;
    for (size_t i = formatting_.size(); i-- > 0 && !formatting_[i].name.empty();) {
      if (formatting_[i].name == name && formatting_[i].attrs == attrs) {
        alike++;
        earliest = i;
      }
    }
    if (alike >= 3) {
      if (!formatting_[earliest].open) waiting_--;
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
    }
    id = next_id_++;
    formatting_.push_back({name, std::string(attrs), id, true});
  }
  stack_.push_back({name, id});
  if (In(name, {"td", "th", "caption"})) formatting_.push_back({std::string_view(), std::string(), 0, true});
  return true;
}

bool Nesting::End(std::string_view name) {
  auto it = std::find_if(dropped_.begin(), dropped_.end(), [&](const auto& d) { return d.first == name; });
  if (it != dropped_.end()) {
    if (--it->second == 0) dropped_.erase(it);
    return false;
  }
  if (IsVoid(name) || name == "body") return true;
  if (IsFormatting(name)) {
    size_t e = formatting_.size();
    for (size_t i = formatting_.size(); i-- > 0 && !formatting_[i].name.empty();) {
      if (formatting_[i].name == name) {
        e = i;
        break;
      }
    }
    if (e < formatting_.size()) {
      if (!formatting_[e].open) {
        Unlist(formatting_[e].id);
        return true;
      }
      uint64_t id = formatting_[e].id;
      size_t s = stack_.size();
      for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].formatting == id) {
          s = i;
          break;
        }
        if (In(stack_[i].name, {"table", "td", "th", "caption"})) break;
      }
      if (s == stack_.size()) return true;  // not in scope: ignored
      bool block_above = false;
      for (size_t i = s + 1; i < stack_.size(); i++) block_above = block_above || IsSpecial(stack_[i].name);
      // With a block inside it, the parser moves nodes about and the count
      // stays (the element leaves, a copy of it comes in the block).
      if (block_above) return true;
      PopTo(s + 1, nullptr);
      stack_.pop_back();
      Unlist(id);
      return true;
    }
  }
  if (IsSpecial(name)) {
    // Closed when open in its scope: a table's parts within their table, a
    // table anywhere, anything else outside the tables and cells it is in.
    size_t i = name == "table"                                                       ? Find({name}, {})
               : In(name, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption"}) ? Find({name}, {"table"})
                                                                                     : Find({name}, {"table", "td", "th", "caption"});
    if (i != std::string_view::npos) PopTo(i, nullptr);
    return true;
  }
  // Any other element closes only when no block stands inside it.
  for (size_t i = stack_.size(); i-- > 0;) {
    if (stack_[i].name == name) {
      PopTo(i, nullptr);
      break;
    }
    if (IsSpecial(stack_[i].name)) break;
  }
  return true;
}

}  // namespace orvesta::sanitize
