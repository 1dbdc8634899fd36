// Test helper. Reads a JSON array of HTML texts on standard input.
//
// With "--render" or "--render-remote" writes, for each, [html, blocked]
// from Render (remote content blocked or allowed). Otherwise writes, for
// each, the token list in the html5lib test format: ["StartTag", name, [[attr,
// value]...], selfClosing], ["EndTag", name], ["Character", text],
// ["Comment", text], ["DOCTYPE", name|null, public|null, system|null,
// correct]. Used by tests/sanitize/html5lib_check.py.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "sanitize/sanitize.h"
#include "sanitize/tokenizer.h"

using orvesta::sanitize::Token;
using orvesta::sanitize::Tokenizer;
using orvesta::sanitize::TokenType;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json inputs = nlohmann::json::parse(in, nullptr, false);
  if (inputs.is_discarded() || !inputs.is_array()) {
    std::cerr << "tokdump: expected a JSON array of strings\n";
    return 2;
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : inputs) {
    std::string html = item.get<std::string>();
    if (mode == "--render" || mode == "--render-remote") {
      auto r = orvesta::sanitize::Render(html, {}, mode == "--render-remote");
      out.push_back({r.html, r.blocked});
      continue;
    }
    Tokenizer tz(html);
    Token tok;
    nlohmann::json list = nlohmann::json::array();
    while (tz.Next(tok)) {
      switch (tok.type) {
        case TokenType::kText:
          list.push_back({"Character", tok.data});
          break;
        case TokenType::kStartTag: {
          nlohmann::json attrs = nlohmann::json::array();
          for (const auto& a : tok.attrs) attrs.push_back({a.name, a.value});
          list.push_back({"StartTag", tok.data, attrs, tok.self_closing});
          break;
        }
        case TokenType::kEndTag:
          list.push_back({"EndTag", tok.data});
          break;
        case TokenType::kComment:
          list.push_back({"Comment", tok.data});
          break;
        case TokenType::kDoctype: {
          nlohmann::json d = nlohmann::json::array();
          d.push_back("DOCTYPE");
          d.push_back(tok.has_name ? nlohmann::json(tok.data) : nlohmann::json());
          d.push_back(tok.public_id ? nlohmann::json(*tok.public_id) : nlohmann::json());
          d.push_back(tok.system_id ? nlohmann::json(*tok.system_id) : nlohmann::json());
          d.push_back(!tok.force_quirks);
          list.push_back(d);
          break;
        }
      }
    }
    out.push_back(list);
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
