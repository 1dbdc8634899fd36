// Parse throughput over a generated corpus of real-world-shaped messages:
// plain text, multipart/alternative newsletters, messages with base64
// attachments and inline images, and text in non-UTF-8 charsets.
// Prints MB/s for Parse, ParseHeader and PartByPath; never fails on speed.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "mime/parse.h"
#include "mime/part.h"

namespace {

using orvesta::Base64Encode;

// The fixed seed gives the same corpus on each run of a build, which keeps the figures comparable.
// Words, Binary and Corpus all draw from it, so one more draw anywhere changes all the data
// generated after it.
std::mt19937_64 rng(42);

// Gives at least the asked number of bytes, ending after a whole word and its separator. About one
// word in 23 has extra appended, and those bytes are not counted towards the line length of
// roughly 70.
std::string Words(size_t bytes, const char* extra = "") {
  static const char* kWords[] = {"the", "meeting", "report", "quarterly", "numbers", "please",
                                 "review", "attached", "thanks", "regards", "schedule", "project",
                                 "update", "customer", "invoice", "delivery", "tomorrow"};
  std::string out;
  size_t line = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng() % (sizeof(kWords) / sizeof(*kWords))];
    out += w;
    if (rng() % 23 == 0) out += extra;
    line += std::char_traits<char>::length(w) + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// The last line gets its CRLF too. For this reason the callers follow the result directly with
// "--" and the boundary, while after other text they write the line break first.
std::string Wrap76(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

std::string Binary(size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Escapes '=' and bytes from 0x80 up, so "\xc3\xa9" becomes "=C3=A9". Line breaks pass through as
// they are and no soft breaks are inserted, so a line can grow beyond its length in the source
// text.
std::string QP(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c >= 0x80 || c == '=') {
      out += '=';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Ends after the Content-Type line without the blank line that closes a header, so that callers
// can add further fields; each of them must supply that blank line. The fields cover folded lines,
// a quoted name with a comma, encoded words and a date with a comment, and the index makes the ids
// differ between messages.
std::string Header(int i, const std::string& contentType) {
  return "Return-Path: <sender" + std::to_string(i) + "@mail.example.com>\r\n"
         "Received: from mx.example.com (mx.example.com [192.0.2.1])\r\n"
         "\tby imap.example.org with ESMTPS id abc" + std::to_string(i) + "\r\n"
         "\tfor <user@example.org>; Tue, 3 Feb 2009 10:20:30 +0100\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=s1;\r\n"
         "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgbG9va3MgbGlrZSBvbmU=\r\n"
         "From: \"Smith, John\" <john.smith@mail.example.com>\r\n"
         "To: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.org>, team@example.org\r\n"
         "Cc: Alice <alice@example.org>\r\n"
         "Subject: =?iso-8859-1?q?R=E9union_trimestrielle?= #" + std::to_string(i) + "\r\n"
         "Date: Tue, 3 Feb 2009 10:20:30 +0100 (CET)\r\n"
         "Message-ID: <msg" + std::to_string(i) + "@mail.example.com>\r\n"
         "In-Reply-To: <parent" + std::to_string(i) + "@mail.example.com>\r\n"
         "References: <root@mail.example.com> <parent" + std::to_string(i) + "@mail.example.com>\r\n"
         "List-Unsubscribe: <mailto:unsubscribe@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: " + contentType + "\r\n";
}

// Builds 400 messages, 80 of each of five shapes. Message i has shape i % 5, and main relies on
// that order to pick out one shape.
std::vector<std::string> Corpus() {
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    switch (i % 5) {
      case 0:  // plain text
        out.push_back(Header(i, "text/plain; charset=utf-8") + "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                      Words(3000 + rng() % 6000));
        break;
      case 1: {  // newsletter: alternative text + html in quoted-printable
        std::string html = "<html><body><table>" + Words(30000 + rng() % 30000, "<b>x</b>") + "</table></body></html>";
        // Header ends its last field with a CRLF, so the CRLF in front of the first boundary line
        // forms the blank line that ends the header.
        out.push_back(Header(i, "multipart/alternative; boundary=\"alt-" + std::to_string(i) + "\"") +
                      "\r\n--alt-" + std::to_string(i) + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + QP(Words(4000, "caf\xc3\xa9")) +
                      "\r\n--alt-" + std::to_string(i) + "\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + QP(html) +
                      "\r\n--alt-" + std::to_string(i) + "--\r\n");
        break;
      }
      case 2: {  // mixed: alternative + a PDF attachment
        // The inner boundary is the outer one with "in-" in front. A line that starts with
        // "--in-mix-" therefore cannot pass for an outer delimiter, which starts with "--mix-".
        std::string b = "mix-" + std::to_string(i);
        out.push_back(Header(i, "multipart/mixed; boundary=\"" + b + "\"") + "\r\n--" + b +
                      "\r\nContent-Type: multipart/alternative; boundary=\"in-" + b + "\"\r\n\r\n--in-" + b +
                      "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + Words(2000) + "\r\n--in-" + b +
                      "\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>" + Words(4000) + "</p>\r\n--in-" + b +
                      "--\r\n--" + b +
                      "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                      "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" + Wrap76(Base64Encode(Binary(200000 + rng() % 400000))) +
                      "--" + b + "--\r\n");
        break;
      }
      case 3: {  // related: html with an inline image
        std::string b = "rel-" + std::to_string(i);
        // The image has a Content-ID and no disposition, so Parse decodes and keeps its data. The
        // PDF of the previous shape has no Content-ID and is only counted, which makes the two
        // shapes measure different work.
        out.push_back(Header(i, "multipart/related; boundary=" + b) + "\r\n--" + b +
                      "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + Words(5000) +
                      "<img src=\"cid:logo@x\"></p>\r\n--" + b +
                      "\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                      Wrap76(Base64Encode(Binary(20000 + rng() % 40000))) + "--" + b + "--\r\n");
        break;
      }
      case 4: {  // non-UTF-8 charsets
        // The indices of this shape are 4, 9, 14 and so on, alternately even and odd, so the two
        // charsets get 40 messages each.
        bool latin = i % 2 == 0;
        std::string text = latin ? Words(6000, "caf\xe9") : Words(6000, "\xf0\xd2\xc9\xd7\xc5\xd4");
        out.push_back(Header(i, latin ? "text/plain; charset=iso-8859-1" : "text/plain; charset=koi8-r") +
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + QP(text));
        break;
      }
    }
  }
  return out;
}

// Runs fn over whole rounds until at least one second has passed and prints the rate.
// bytesPerRound must be the number of bytes one call of fn stands for, as nothing here checks it.
// With 30 MB a round, 5 rounds in 1.2 seconds print as 125 MB/s.
template <class F>
void Measure(const char* name, const std::vector<std::string>& corpus, size_t bytesPerRound, F&& fn) {
  using Clock = std::chrono::steady_clock;
  // This round is not timed, so first-use costs such as opening converters stay out of the
  // figures.
  fn();  // warm up
  int rounds = 0;
  auto start = Clock::now();
  double secs = 0;
  // The clock is read after each complete round, so a slow fn may run well past a second but is
  // not cut short.
  while (secs < 1.0) {
    fn();
    ++rounds;
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  }
  double mb = static_cast<double>(bytesPerRound) * rounds / (1024.0 * 1024.0);
  std::printf("%-18s %8.1f MB/s  %9.0f msg/s  (%d rounds over %zu messages)\n", name, mb / secs,
              static_cast<double>(corpus.size()) * rounds / secs, rounds, corpus.size());
}

}  // namespace

int main() {
  auto corpus = Corpus();
  size_t total = 0, headers = 0;
  std::vector<std::string> headerBlocks;
  for (const auto& m : corpus) {
    total += m.size();
    // Corpus gives each message a blank line after its header, so the search finds one. The four
    // bytes of the separator stay in the block, which means ParseHeader has nothing to append.
    size_t end = m.find("\r\n\r\n");
    headerBlocks.push_back(m.substr(0, end + 4));
    headers += end + 4;
  }
  std::printf("corpus: %zu messages, %.1f MB\n", corpus.size(), static_cast<double>(total) / (1024.0 * 1024.0));
  size_t warnings = 0;
  for (const auto& m : corpus) {
    // A pass before any timing. The measured loops discard their results, so a message that fails
    // to parse has to be caught here, where it ends the program with 1.
    auto p = orvesta::mime::Parse(m);
    if (!p) {
      std::printf("parse failed: %s\n", p.error().Message().c_str());
      return 1;
    }
    warnings += p->Warnings.size();
  }
  std::printf("warnings over the corpus: %zu\n", warnings);
  Measure("Parse", corpus, total, [&] {
    for (const auto& m : corpus) (void)orvesta::mime::Parse(m);
  });
  static const char* kKinds[] = {"  plain", "  alternative", "  mixed+pdf", "  related+img", "  8-bit charsets"};
  for (int k = 0; k < 5; ++k) {
    std::vector<std::string> subset;
    size_t bytes = 0;
    // Starting at k and stepping by five selects the messages of shape k. The names in kKinds must
    // keep the order of the cases in Corpus.
    for (size_t i = k; i < corpus.size(); i += 5) {
      subset.push_back(corpus[i]);
      bytes += corpus[i].size();
    }
    Measure(kKinds[k], subset, bytes, [&] {
      for (const auto& m : subset) (void)orvesta::mime::Parse(m);
    });
  }
  // The rate is based on header bytes alone, so it is not directly comparable with the figure for
  // Parse.
  Measure("ParseHeader", corpus, headers, [&] {
    for (const auto& h : headerBlocks) (void)orvesta::mime::ParseHeader(h);
  });
  // Counts the bytes of whole messages although just part "1" is requested, so the rate shows how
  // fast a message is dealt with, not how fast that part is decoded.
  Measure("PartByPath", corpus, total, [&] {
    for (const auto& m : corpus) (void)orvesta::mime::PartByPath(m, "1");
  });
  return 0;
}
