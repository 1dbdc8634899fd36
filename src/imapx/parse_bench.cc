// Parse throughput of FETCH responses carrying ENVELOPE and BODYSTRUCTURE,
// as a summary fetch receives them. Prints MB/s; never fails on speed.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "imapx/parser.h"

using namespace orvesta::imapx;

namespace {

// Builds one response in wire form, with a nested multipart, two attachments and a subject that
// varies with the uid, so that the parser meets lists, quoted strings, NILs, numbers and literals.
std::string Summary(uint32_t seq, uint32_t uid) {
  std::string s = "* ";
  s += std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
                  " FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-2024 02:44:25 +0200\" RFC822.SIZE " +
                  std::to_string(4000 + uid % 5000) + " ENVELOPE (\"Wed, 17 Jul 2024 02:23:25 +0200\" ";
  // Uids divisible by 7 carry the subject as a literal, the others as a quoted string with escaped
  // quotes. Since main passes multiples of 3, this is one response in seven.
  if (uid % 7 == 0) {
    std::string subj = "=?utf-8?q?R=C3=A9union_du_";
    subj += std::to_string(uid);
    subj += "?= \"quarterly\" figures";
    s += '{';
    // The count must match the bytes that follow exactly, because the framer jumps over the
    // literal by this number.
    s += std::to_string(subj.size());
    s += "}\r\n";
    s += subj;
  } else {
    s += "\"Re: [project-";
    s += std::to_string(uid % 97);
    s += "] Meeting notes and \\\"action items\\\" for the week\"";
  }
  s += " ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" "
       "\"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" "
       "\"cac.washington.edu\")(\"Alice Example\" NIL \"alice\" \"example.org\")) ((\"Bob\" NIL \"bob\" "
       "\"example.net\")) NIL \"<parent-" +
       std::to_string(uid) + "@example.org>\" \"<B27397-" + std::to_string(uid) +
       "@cac.washington.edu>\") BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
       "\"quoted-printable\" 3028 92 NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL "
       "\"quoted-printable\" 9028 192 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"b2\") NIL NIL NIL)"
       "(\"image\" \"png\" (\"name\" \"logo.png\") \"<logo@x>\" NIL \"base64\" 12000 NIL (\"inline\" "
       "(\"filename\" \"logo.png\")) NIL NIL)(\"application\" \"pdf\" (\"name\" \"report.pdf\") NIL NIL "
       "\"base64\" 180000 NIL (\"attachment\" (\"filename\" \"report.pdf\" \"size\" \"131072\")) NIL NIL) "
       "\"mixed\" (\"boundary\" \"b1\") NIL NIL NIL))\r\n";
  return s;
}

}  // namespace

int main() {
  std::string data;
  uint32_t count = 0;
  // The corpus is built before the clock starts and stays unchanged, since the parsing loop works
  // on views into it.
  while (data.size() < (64u << 20)) {
    count++;
    data += Summary(count, count * 3);
  }
  std::printf("corpus: %u FETCH responses, %.1f MB, %.0f bytes each\n", count, data.size() / 1e6,
              static_cast<double>(data.size()) / count);

  Limits lim;
  double best = 0;
  // Five rounds over the same bytes; the fastest is reported, as it is the one least disturbed by
  // other load.
  for (int round = 0; round < 5; round++) {
    auto t0 = std::chrono::steady_clock::now();
    size_t pos = 0, parsed = 0;
    uint64_t check = 0;
    std::string_view all(data);
    while (pos < all.size()) {
      // A result of 0 means more bytes are needed. The corpus is complete, so here it is a
      // failure, and going on would loop forever at the same position.
      auto n = FrameResponse(all.substr(pos), lim);
      if (!n || *n == 0) {
        std::fprintf(stderr, "framing failed at %zu\n", pos);
        return 1;
      }
      // This overload first copies the text and literals out of the wire bytes, so that copying is
      // part of the measured time.
      auto r = ParseResponse(all.substr(pos, *n), lim);
      if (!r) {
        std::fprintf(stderr, "parse failed: %s\n", r.error().Message().c_str());
        return 1;
      }
      auto& f = std::get<FetchData>(*r);
      // Uses parsed values so that the work has a visible result; the sum should be the same in
      // each round. The first response adds uid 3 and three top-level parts, 6 in all.
      check += f.uid.value_or(0) + f.body_structure->children.size();
      pos += *n;
      parsed++;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // MB here are units of 1,000,000 bytes, so the corpus of 64 MiB counts as about 67.1.
    double mbs = data.size() / 1e6 / secs;
    best = std::max(best, mbs);
    std::printf("round %d: %zu responses in %.3f s: %.0f MB/s, %.0f responses/s (check %llu)\n", round, parsed,
                secs, mbs, parsed / secs, static_cast<unsigned long long>(check));
  }
  std::printf("best: %.0f MB/s on one core\n", best);
  return 0;
}
