// Damaged real-world mail (tests/mime/damaged): each fixture is read with
// Parse and every attachment opened with PartByPath; what comes out (the
// addresses, the text and HTML bodies, each attachment's section path,
// type, name and bytes) must match the fixture's .json, which
// tests/mime/python_agree.py checks against Python's email package.
//
// ORVESTA_UPDATE_MIME_FIXTURES=1 rewrites the .json files (and the
// messages built by Build) from what the code gives now; review the diff.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mime/build.h"
#include "mime/parse.h"
#include "mime/part.h"
#include "testutil/build_paths.h"

namespace orvesta::mime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const fs::path kDir = buildpaths::kMimeDamagedDir;

bool Updating() {
  const char* v = std::getenv("ORVESTA_UPDATE_MIME_FIXTURES");
  return v != nullptr && std::string_view(v) == "1";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string LF(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

ordered_json Addresses(const std::vector<model::Address>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& a : list) out.push_back({a.Name, a.Addr});
  return out;
}

// The view both readers are compared on.
ordered_json View(const std::string& message) {
  auto p = Parse(message);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {};
  ordered_json v;
  v["subject"] = p->Subject;
  v["from"] = Addresses(p->From);
  v["to"] = Addresses(p->To);
  v["cc"] = Addresses(p->Cc);
  v["text"] = LF(p->Text);
  v["html"] = LF(p->HTML);
  v["attachments"] = ordered_json::array();
  for (const auto& a : p->Attachments) {
    auto part = PartByPath(message, a.Part);
    EXPECT_TRUE(part) << a.Part << ": " << part.error().Message();
    if (!part) continue;
    // The size the parser counted without keeping the bytes is the one
    // of the bytes the part opens with.
    EXPECT_EQ(a.Size, encodedSize(static_cast<int64_t>(part->Data.size()), a.Encoding)) << a.Part;
    v["attachments"].push_back({{"path", a.Part},
                                {"type", a.ContentType},
                                {"filename", a.Filename},
                                {"size", part->Data.size()},
                                {"fnv1a", fmt::format("{:08x}", Fnv1a32(part->Data))}});
  }
  v["warnings"] = p->Warnings;  // ours only: Python's defects are not compared
  return v;
}

// Messages that Build writes, kept as fixtures so that Python reads them too.
BuildSource FixedBuildSource() {
  auto calls = std::make_shared<int>(0);
  return BuildSource{[calls](size_t n) -> Result<std::string> { return std::string(n, static_cast<char>(++*calls)); },
                     [] { return DateTime{true, 1709625600, 0, 3600}; }};
}

std::map<std::string, BuildInput> BuiltFixtures() {
  std::map<std::string, BuildInput> out;
  {
    // A reply to a sender whose name holds escaped quotes and no blank: the
    // old hard break fell between a backslash and its quote at this length.
    std::string name;
    while (name.size() < 1000) name += "ab\\\"c<x@evil.example>,\"";
    name.resize(1000);
    BuildInput in;
    in.From = {"Me", "me@example.com"};
    in.To = {{name, "victim@example.com"}};
    in.Subject = "Re: long name";
    in.Text = "Hello.\n";
    in.InReplyTo = " <orig@example.org> ";
    out["built-long-display-name.eml"] = std::move(in);
  }
  {
    BuildInput in;
    in.From = {"Zoë", "zoe@example.com"};
    in.To = {{"", "bob@example.org"}};
    in.Subject = "Grüße aus Köln — eine ziemlich lange Betreffzeile, die gefaltet werden muss";
    in.Text = "Hallo.\n";
    in.InReplyTo = " <p@x.example> ";
    in.References = {" <r@x.example> ", "<p@x.example>"};
    in.Attachments.push_back({"Übersicht " + std::string(40, 'x') + ".pdf", "application/pdf", OpenBytes("%PDF-1.4\n")});
    out["built-folded-subject.eml"] = std::move(in);
  }
  return out;
}

TEST(DamagedMail, BuiltFixturesAreCurrent) {
  for (const auto& [name, in] : BuiltFixtures()) {
    SCOPED_TRACE(name);
    auto built = Build(in, FixedBuildSource());
    ASSERT_TRUE(built) << built.error().Message();
    if (Updating()) WriteFile(kDir / name, built->Bytes);
    EXPECT_EQ(ReadFile(kDir / name), built->Bytes);
    // Every header line within 78 characters; the recipients as given.
    std::string header = built->Bytes.substr(0, built->Bytes.find("\r\n\r\n"));
    for (size_t at = 0; at < header.size();) {
      size_t end = header.find("\r\n", at);
      if (end == std::string::npos) end = header.size();
      EXPECT_LE(end - at, 78u) << header.substr(at, 40);
      at = end + 2;
    }
    auto p = Parse(built->Bytes);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->To.size(), in.To.size());
    EXPECT_EQ(p->To[0].Name, in.To[0].Name);
  }
}

TEST(DamagedMail, FixturesReadAsExpected) {
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    if (entry.path().extension() != ".eml") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string message = ReadFile(entry.path());
    ordered_json got = View(message);
    fs::path want_path = entry.path();
    want_path.replace_extension(".json");
    if (Updating()) WriteFile(want_path, got.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
    ordered_json want = ordered_json::parse(ReadFile(want_path), nullptr, false);
    ASSERT_FALSE(want.is_discarded()) << want_path;
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got[key], value) << key;
    EXPECT_EQ(got.size(), want.size());
  }
  EXPECT_GE(seen, 9u);
}

}  // namespace
}  // namespace orvesta::mime
