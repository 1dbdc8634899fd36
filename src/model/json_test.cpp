#include "model/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvesta::model {
namespace {

ComposeRequest FullRequest() {
  ComposeRequest r;
  r.RequestID = "req-1";
  r.AccountID = "acc";
  r.Mode = ComposeReplyAll;
  r.InReplyTo = MessageRef{"acc", 4, 4294967295u};
  r.DraftRef = MessageRef{"acc", 9, 17};
  r.From = {"Ann", "ann@example.com"};
  r.To = {{"", "bob@example.com"}, {"Cy", "cy@example.com"}};
  r.Cc = {{"Di", "di@example.com"}};
  r.Bcc = {{"", "eve@example.com"}};
  r.Subject = "Re: plans";
  r.Text = "line 1\nline 2";
  r.HTML = "<p>line 1</p>";
  ComposeAttachment file{"a.pdf", "application/pdf", 1234, "/tmp/a.pdf", std::nullopt};
  ComposeAttachment part{"b.png", "image/png", 99, "", PartRef{{"acc", 4, 7}, "2.1"}};
  r.Attachments = {file, part};
  r.InReplyToID = "<m1@example.com>";
  r.References = {"<m0@example.com>", "<m1@example.com>"};
  return r;
}

TEST(JSON, ComposeRequestRoundTrip) {
  const ComposeRequest in = FullRequest();
  const std::string text = ToJSON(in);
  EXPECT_EQ(text,
            R"({"requestId":"req-1","accountId":"acc","mode":"replyAll",)"
            R"("inReplyTo":{"accountId":"acc","folderId":4,"uid":4294967295},)"
            R"("draftRef":{"accountId":"acc","folderId":9,"uid":17},)"
            R"("from":{"name":"Ann","address":"ann@example.com"},)"
            R"("to":[{"name":"","address":"bob@example.com"},{"name":"Cy","address":"cy@example.com"}],)"
            R"("cc":[{"name":"Di","address":"di@example.com"}],)"
            R"("bcc":[{"name":"","address":"eve@example.com"}],)"
            R"("subject":"Re: plans","text":"line 1\nline 2","html":"<p>line 1</p>",)"
            R"("attachments":[{"filename":"a.pdf","contentType":"application/pdf","size":1234,"path":"/tmp/a.pdf"},)"
            R"({"filename":"b.png","contentType":"image/png","size":99,)"
            R"("source":{"accountId":"acc","folderId":4,"uid":7,"part":"2.1"}}],)"
            R"("inReplyToId":"<m1@example.com>","references":["<m0@example.com>","<m1@example.com>"]})");
  auto out = FromJSON<ComposeRequest>(text);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, in);
  EXPECT_EQ(ToJSON(*out), text);

  // Through nlohmann's own get<T>() as well.
  EXPECT_EQ(Json::parse(text).get<ComposeRequest>(), in);
}

}  // namespace
}  // namespace orvesta::model
