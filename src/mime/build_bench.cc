// Build throughput: plain messages (text only, HTML made from the text),
// messages with a written HTML body, and messages with base64 attachments.
// Prints messages/s and MB/s of output; never fails on speed.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mime/build.h"

namespace {

using namespace orvesta;
using namespace orvesta::mime;

// A fixed seed makes the generated words and bytes repeat from run to run. The generator is
// shared, so adding or reordering an Input call in main changes the data of the cases after it.
std::mt19937_64 rng(7);

// Appends random words until at least `bytes` bytes exist, so the result can overshoot by part of
// a word and its separator. A line breaks once its count, separators included, passes 70.
std::string Text(size_t bytes) {
  static const char* kWords[] = {"the", "meeting", "report", "quarterly", "numbers", "please", "review",
                                 "caf\xC3\xA9", "attached", "https://example.com/a?b=1&c=2", "thanks", "> quoted"};
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(*kWords))];
    out += w;
    line += std::char_traits<char>::length(w) + 1;
    if (line > 70) {
      out += "\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string Binary(size_t bytes) {
  std::string out(bytes, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The second attachment adds a quarter more: 1 << 20 gives 1048576 bytes of PDF plus at least
// 262144 bytes of text. The notes declare iso-8859-1 although Text emits UTF-8, so the charset has
// to be worked out from the content.
BuildInput Input(size_t text_bytes, bool html, size_t attach_bytes) {
  BuildInput in;
  in.From = {"Zo\xC3\xAB Sender", "zoe@example.com"};
  in.To = {{"Bob \"the builder\"", "bob@example.org"}, {"", "carol@example.net"}};
  in.Cc = {{"Dana", "dana@example.com"}};
  in.Subject = "Quarterly numbers \xE2\x80\x94 please review";
  in.Text = Text(text_bytes);
  if (html) in.HTML = "<div>" + Text(text_bytes) + "</div>";
  in.References = {"a@example.com", "b@example.com"};
  in.InReplyTo = "b@example.com";
  if (attach_bytes > 0) {
    in.Attachments.push_back({"report.pdf", "application/pdf", OpenBytes(Binary(attach_bytes))});
    in.Attachments.push_back({"notes.txt", "text/plain; charset=iso-8859-1", OpenBytes(Text(attach_bytes / 4))});
  }
  return in;
}

// The input is made before the clock starts, so generating it costs no measured time. The same
// input is built `iterations` times, which calls its attachment openers again in each round.
void Run(const char* name, const BuildInput& in, int iterations) {
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    auto r = Build(in);
    // A failed build ends this case without a result line; main goes on with the next case and
    // still returns 0.
    if (!r) {
      std::fprintf(stderr, "%s: build failed: %s\n", name, r.error().Message().c_str());
      return;
    }
    bytes += r->Bytes.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-28s %8d msgs  %10.0f msgs/s  %8.1f MB/s out  (%.0f bytes/msg)\n", name, iterations,
              iterations / secs, bytes / secs / 1e6, static_cast<double>(bytes) / iterations);
}

}  // namespace

int main() {
  Run("text 2 KB", Input(2000, false, 0), 20000);
  Run("text 20 KB", Input(20000, false, 0), 3000);
  Run("text+html 20 KB", Input(20000, true, 0), 3000);
  Run("attachments 1 MB", Input(4000, false, 1 << 20), 100);
  Run("attachments 10 MB", Input(4000, false, 10 << 20), 10);
  return 0;
}
