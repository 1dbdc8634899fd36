/*
 * Feeds whole IMAP responses, written out as wire text, to the parser and compares the typed
 * records that come back. Well-formed input mostly goes through the Parse helper, which unwraps
 * the result and picks the expected kind of record; malformed input goes straight to ParseResponse
 * so that the error itself can be examined. Framing, which finds where a response ends before it
 * is parsed, is tested on its own at the end. The tests share no mutable state and can run in any
 * order. Literal sizes in the wire text are exact byte counts with CR and LF included, so changing
 * a literal's bytes means changing its number too.
 */
#include "imapx/parser.h"

#include <gtest/gtest.h>

#include "imapx/errors.h"

namespace orvesta::imapx {
namespace {

// Parses with the default limits and moves the record out of the local result before that result
// is destroyed. A parse failure or a record of another kind is reported as a non-fatal failure and
// yields a default T, so the calling test runs on. That is why callers assert on an optional or a
// size before they reach into it. T must be default constructible and one of the alternatives of
// Response.
template <class T>
T Parse(std::string_view wire) {
  auto r = ParseResponse(wire);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message()) << " in " << wire;
  if (!r) return T{};
  auto* v = std::get_if<T>(&*r);
  EXPECT_NE(v, nullptr) << "wrong kind " << r->index() << " for " << wire;
  return v ? std::move(*v) : T{};
}

TEST(Parser, StatusResponsesAndCodes) {
  // An empty tag stands for an untagged response and an empty code for none at all. The rows also
  // cover a lower-case status, a bare LF as line end, and a response with neither code nor text.
  struct Case {
    const char* wire;
    const char* tag;
    RespStatus status;
    const char* code;
    const char* text;
  } cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
       "", RespStatus::Ok, "CAPABILITY", "Dovecot ready."},
      {"A1 NO [TRYCREATE] Mailbox doesn't exist: Nope (0.001 + 0.000 secs).\r\n", "A1", RespStatus::No, "TRYCREATE",
       "Mailbox doesn't exist: Nope (0.001 + 0.000 secs)."},
      {"A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", "A2", RespStatus::No, "AUTHENTICATIONFAILED",
       "Authentication failed."},
      {"A3 BAD Error in IMAP command FOO: Unknown command.\r\n", "A3", RespStatus::Bad, "",
       "Error in IMAP command FOO: Unknown command."},
      {"A4 NO [CANNOT]\r\n", "A4", RespStatus::No, "CANNOT", ""},
      {"* BYE Server shutting down.\r\n", "", RespStatus::Bye, "", "Server shutting down."},
      {"* PREAUTH [CAPABILITY IMAP4rev1] ready\n", "", RespStatus::PreAuth, "CAPABILITY", "ready"},
      {"a5 ok done\r\n", "a5", RespStatus::Ok, "", "done"},
      {"A6 OK [READ-WRITE] Select completed.\r\n", "A6", RespStatus::Ok, "READ-WRITE", "Select completed."},
      {"A7 OK\r\n", "A7", RespStatus::Ok, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto r = Parse<StatusResponse>(c.wire);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.status, c.status);
    // A missing code is folded to the empty string, so one comparison covers both the rows with a
    // code and those without.
    EXPECT_EQ(r.code ? r.code->name : "", c.code);
    EXPECT_EQ(r.text, c.text);
  }
  auto caps = Parse<StatusResponse>(cases[0].wire);
  ASSERT_TRUE(caps.code);
  EXPECT_EQ(caps.code->list.size(), 9u);
  EXPECT_EQ(caps.code->list.back(), "AUTH=PLAIN");

  // COPYUID carries the UIDVALIDITY, then the source and destination sets, which pair up in order.
  // Here 7,9:11 and 20:23 each hold four UIDs, so 7 became 20 and 9 became 21. The sets must print
  // back in the same range form.
  auto cu = Parse<StatusResponse>("* OK [COPYUID 1700000000 7,9:11 20:23] Moved UIDs.\r\n");
  ASSERT_TRUE(cu.code && cu.code->parsed);
  EXPECT_EQ(cu.code->uid_validity, 1700000000u);
  EXPECT_EQ(cu.code->src.String(), "7,9:11");
  EXPECT_EQ(cu.code->dst.String(), "20:23");

  // APPENDUID has a single set, the UID given to the new message, and it lands in dst like the
  // destination set of COPYUID.
  auto au = Parse<StatusResponse>("A9 OK [APPENDUID 38505 3955] APPEND completed\r\n");
  ASSERT_TRUE(au.code && au.code->parsed);
  EXPECT_EQ(au.code->uid_validity, 38505u);
  EXPECT_EQ(au.code->dst.String(), "3955");

  auto pf = Parse<StatusResponse>("* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded \\*)] Flags permitted.\r\n");
  ASSERT_TRUE(pf.code);
  EXPECT_EQ(pf.code->list.back(), "\\*");
  EXPECT_EQ(pf.code->list.size(), 7u);

  // This is the largest unsigned 64-bit value, so a narrower or signed conversion on the way would
  // show here.
  auto hm = Parse<StatusResponse>("* OK [HIGHESTMODSEQ 18446744073709551615] Highest\r\n");
  EXPECT_EQ(hm.code->number, 18446744073709551615ull);

  // A malformed code argument keeps the code by name and raw text.
  auto bad = Parse<StatusResponse>("* OK [COPYUID x y z] odd\r\n");
  ASSERT_TRUE(bad.code);
  EXPECT_FALSE(bad.code->parsed);
  EXPECT_EQ(bad.code->arg, "x y z");
  EXPECT_EQ(bad.text, "odd");
}

TEST(Parser, MailboxData) {
  auto l = Parse<ListData>("* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n");
  EXPECT_EQ(l.attrs, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(l.delim, '/');
  EXPECT_EQ(l.name, "Sent");

  // The name arrives in modified UTF-7 and is decoded to UTF-8: &AMk- holds the 16 bits 00C9,
  // which become the bytes C3 89, and &AOk- holds 00E9, which becomes C3 A9. The raw name keeps
  // the wire spelling beside it.
  auto u = Parse<ListData>("* LIST () \".\" \"INBOX.&AMk-t&AOk-\"\r\n");
  EXPECT_EQ(u.name, "INBOX.\xC3\x89t\xC3\xA9");
  EXPECT_EQ(u.raw_name, "INBOX.&AMk-t&AOk-");

  // A NIL delimiter means a flat name with no hierarchy. INBOX is case-insensitive in IMAP, so its
  // name is brought to one spelling.
  auto n = Parse<ListData>("* LIST (\\Noselect) NIL inbox\r\n");
  EXPECT_FALSE(n.delim);
  EXPECT_EQ(n.name, "INBOX");

  // Quotes inside a literal are plain data and need no escaping; the eight bytes are the name
  // exactly.
  auto lit = Parse<ListData>("* LIST (\\HasChildren) \"/\" {8}\r\nWith \"q\"\r\n");
  EXPECT_EQ(lit.name, "With \"q\"");

  auto ext = Parse<ListData>("* LIST (\\Subscribed) \"/\" Work (CHILDINFO (\"SUBSCRIBED\"))\r\n");
  EXPECT_EQ(ext.name, "Work");

  auto ls = Parse<ListData>("* LSUB () \"/\" Archive\r\n");
  EXPECT_TRUE(ls.lsub);

  // UNSEEN 0 is a real answer and must read as zero, while RECENT is not in the reply and must
  // test false.
  auto st = Parse<StatusData>("* STATUS \"Sent Items\" (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 1 UNSEEN 0 HIGHESTMODSEQ 9)\r\n");
  EXPECT_EQ(st.mailbox, "Sent Items");
  EXPECT_EQ(st.messages, 231u);
  EXPECT_EQ(st.uid_next, 44292u);
  EXPECT_EQ(st.uid_validity, 1u);
  EXPECT_EQ(st.unseen, 0u);
  EXPECT_EQ(st.highest_modseq, 9u);
  EXPECT_FALSE(st.recent);

  // The three groups come in fixed order: personal, other users', shared. NIL gives an empty
  // group, and the extension parameter after the shared delimiter must be passed over without
  // becoming a second entry.
  auto ns = Parse<NamespaceData>("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\" \"X-PARAM\" (\"a\")))\r\n");
  ASSERT_EQ(ns.personal.size(), 1u);
  EXPECT_EQ(ns.personal[0].prefix, "INBOX.");
  EXPECT_EQ(ns.personal[0].delim, '.');
  EXPECT_TRUE(ns.other.empty());
  ASSERT_EQ(ns.shared.size(), 1u);

  auto caps = Parse<CapabilityData>("* CAPABILITY IMAP4rev1 IDLE MOVE\r\n");
  EXPECT_EQ(caps.caps.size(), 3u);
  auto fl = Parse<FlagsData>("* FLAGS (\\Answered \\Flagged $Forwarded)\r\n");
  EXPECT_EQ(fl.flags.size(), 3u);
  EXPECT_EQ(Parse<ExistsData>("* 172 EXISTS\r\n").count, 172u);
  EXPECT_EQ(Parse<ExpungeData>("* 3 EXPUNGE\r\n").seq, 3u);
  EXPECT_EQ(Parse<RecentData>("* 0 RECENT\r\n").count, 0u);
  EXPECT_EQ(Parse<Continuation>("+ idling\r\n").text, "idling");
  EXPECT_EQ(Parse<Continuation>("+\r\n").text, "");
  EXPECT_EQ(Parse<EnabledData>("* ENABLED CONDSTORE\r\n").caps.size(), 1u);
}

TEST(Parser, SearchAndESearch) {
  auto s = Parse<SearchData>("* SEARCH 2 84 882\r\n");
  EXPECT_EQ(s.nums, (std::vector<uint32_t>{2, 84, 882}));
  EXPECT_TRUE(Parse<SearchData>("* SEARCH\r\n").nums.empty());
  // The trailing MODSEQ group goes to its own field; its number must not be counted among the
  // hits.
  auto sm = Parse<SearchData>("* SEARCH 5 9 (MODSEQ 917162500)\r\n");
  EXPECT_EQ(sm.modseq, 917162500u);
  EXPECT_EQ(sm.nums.size(), 2u);

  // The figures agree with each other: 4:18 is 15 numbers, and 21 and 28 make 17, the COUNT given.
  auto e = Parse<ESearchData>("* ESEARCH (TAG \"A283\") UID ALL 4:18,21,28 COUNT 17 MIN 4 MAX 28\r\n");
  EXPECT_EQ(e.tag, "A283");
  EXPECT_TRUE(e.uid);
  ASSERT_TRUE(e.all);
  EXPECT_EQ(e.all->String(), "4:18,21,28");
  EXPECT_EQ(e.count, 17u);
  EXPECT_EQ(e.min, 4u);
  EXPECT_EQ(e.max, 28u);
  // A search without hits leaves out ALL, so an absent set is a valid result and not a parse
  // error.
  auto empty = Parse<ESearchData>("* ESEARCH (TAG \"A1\") UID\r\n");
  EXPECT_FALSE(empty.all);
  EXPECT_FALSE(empty.count);

  // A hostile set stays two numbers.
  auto huge = Parse<ESearchData>("* ESEARCH (TAG \"A2\") UID ALL 1:4294967295\r\n");
  ASSERT_TRUE(huge.all);
  EXPECT_EQ(huge.all->Ranges().size(), 1u);
  EXPECT_EQ(huge.all->Count(), 4294967295ull);
  // Expansion is given a ceiling of one million, far below the set's count, so it must refuse.
  // Listing every number at four bytes each would take about 16 GiB.
  EXPECT_FALSE(huge.all->Expand(1000000));

  auto v = Parse<VanishedData>("* VANISHED (EARLIER) 41,43:116\r\n");
  EXPECT_TRUE(v.earlier);
  EXPECT_EQ(v.uids.String(), "41,43:116");
}

// A FETCH as Dovecot sends it for a summary: envelope with encoded words,
// group syntax, a multipart/mixed body structure with extension data.
constexpr char kSummary[] =
    "* 12 FETCH (UID 4711 FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
    "RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"=?utf-8?q?Caf=C3=A9?= "
    "\\\"plans\\\"\" ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" "
    "\"cac.washington.edu\")) NIL ((NIL NIL \"imap\" \"cac.washington.edu\")(NIL NIL \"team\" NIL)(\"A\" NIL "
    "\"a\" \"example.org\")(NIL NIL NIL NIL)) NIL NIL \"<parent@example>\" \"<B27397-0100000@cac.washington.edu>\") "
    "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 3028 92 NIL NIL NIL NIL)"
    "(\"APPLICATION\" \"PDF\" (\"NAME\" \"r.pdf\") \"<id1@x>\" \"Report\" \"BASE64\" 18000 NIL "
    "(\"attachment\" (\"FILENAME\" \"r.pdf\")) NIL NIL)(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 "
    "(NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"html\" NIL NIL NIL \"8bit\" 100 4 NIL NIL NIL) 12 "
    "NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"xyz\") NIL (\"en\" \"de\") \"loc\") MODSEQ (12345))\r\n";

TEST(Parser, FetchSummary) {
  auto f = Parse<FetchData>(kSummary);
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4711u);
  ASSERT_TRUE(f.flags);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  ASSERT_TRUE(f.internal_date);
  // 02:44:25 at -0700 is 09:44:25 UTC. The offset is kept separately in seconds, -420 minutes
  // being -25200.
  EXPECT_EQ(f.internal_date->unix_seconds, 837596665);
  EXPECT_EQ(f.internal_date->offset_seconds, -420 * 60);
  EXPECT_FALSE(f.internal_date->IsZero());
  EXPECT_EQ(f.size, 4286u);
  EXPECT_EQ(f.modseq, 12345u);
  ASSERT_TRUE(f.envelope);
  const Envelope& e = *f.envelope;
  // Only the quoted-string escapes are undone here; the encoded word stays as sent, so decoding it
  // is left to a later step.
  EXPECT_EQ(e.subject, "=?utf-8?q?Caf=C3=A9?= \"plans\"");
  ASSERT_EQ(e.from.size(), 1u);
  EXPECT_EQ(e.from[0].name, "Terry Gray");
  EXPECT_EQ(e.from[0].Addr(), "gray@cac.washington.edu");
  EXPECT_TRUE(e.reply_to.empty());
  // Group markers stay in the list in their wire positions, so the four entries are an address, a
  // group start, a member and a group end.
  ASSERT_EQ(e.to.size(), 4u);
  EXPECT_EQ(e.to[1].mailbox, "team");  // group start
  EXPECT_FALSE(e.to[1].host);
  EXPECT_EQ(e.to[3].Addr(), "");  // group end
  EXPECT_EQ(e.in_reply_to, "<parent@example>");
  EXPECT_EQ(e.message_id, "<B27397-0100000@cac.washington.edu>");

  ASSERT_TRUE(f.body_structure);
  const BodyStructure& b = *f.body_structure;
  EXPECT_TRUE(b.multipart);
  EXPECT_EQ(b.subtype, "mixed");
  ASSERT_EQ(b.children.size(), 3u);
  EXPECT_EQ(b.params[0].name, "boundary");
  EXPECT_EQ(b.language, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(b.location, "loc");
  const BodyStructure& text = b.children[0];
  EXPECT_EQ(text.type, "text");
  EXPECT_EQ(text.size, 3028u);
  EXPECT_EQ(text.lines, 92u);
  const BodyStructure& pdf = b.children[1];
  EXPECT_EQ(pdf.params[0].name, "name");  // names lower-cased, values as sent
  EXPECT_EQ(pdf.params[0].value, "r.pdf");
  EXPECT_EQ(pdf.id, "<id1@x>");
  EXPECT_EQ(pdf.encoding, "BASE64");
  ASSERT_TRUE(pdf.disposition);
  EXPECT_EQ(pdf.disposition->value, "attachment");
  EXPECT_EQ(pdf.disposition->params[0].name, "filename");
  const BodyStructure& msg = b.children[2];
  ASSERT_TRUE(msg.envelope && msg.message);
  EXPECT_EQ(msg.envelope->subject, "inner");
  EXPECT_EQ(msg.message->subtype, "html");
  // The outer count of 12 follows the nested body, whose own line count is 4. Mixing up the two
  // levels would show here.
  EXPECT_EQ(msg.lines, 12u);
}

TEST(Parser, FetchSectionsAndLiterals) {
  auto f = Parse<FetchData>(
      "* 3 FETCH (UID 9 BODY[1.MIME] {26}\r\nContent-Type: text/plain\r\n BODY[1]<0> {5}\r\nhello BODY[HEADER.FIELDS (SUBJECT)] NIL)\r\n");
  // A section is looked up by the text between its brackets. The partial offset <0> goes to
  // origin, not into the key, and a section answered with NIL is still listed but holds no data.
  ASSERT_EQ(f.sections.size(), 3u);
  EXPECT_EQ(f.Section("1.MIME")->data, "Content-Type: text/plain\r\n");
  EXPECT_EQ(f.Section("1")->origin, 0u);
  EXPECT_EQ(f.Section("1")->data, "hello");
  EXPECT_FALSE(f.Section("HEADER.FIELDS (SUBJECT)")->data);

  // A literal holding what looks like protocol, and 8-bit bytes.
  auto g = Parse<FetchData>("* 1 FETCH (BODY[] {18}\r\n) A1 OK \xff\r\n\r\n{3}\r\n UID 2)\r\n");
  // The 18 bytes end just after the inner {3} and its line end. That inner marker is data, so the
  // parser must resume at UID and not wait for three more bytes.
  EXPECT_EQ(g.sections[0].data->size(), 18u);
  EXPECT_EQ(g.uid, 2u);

  // RFC822.HEADER is stored under the section name HEADER. The unknown item's whole value, list
  // included, has to be skipped correctly or the UID after it would be lost.
  auto rfc = Parse<FetchData>("* 1 FETCH (RFC822.HEADER \"a: b\" X-GM-LABELS (\\Inbox \"x y\") UID 5)\r\n");
  EXPECT_EQ(rfc.Section("HEADER")->data, "a: b");
  EXPECT_EQ(rfc.uid, 5u);

  // Non-synchronising literal form and a BODY (non-extensible) structure.
  auto h = Parse<FetchData>("* 2 FETCH (BODY (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1) BODY[TEXT] {3+}\r\nabc)\r\n");
  ASSERT_TRUE(h.body_structure);
  EXPECT_EQ(h.body_structure->lines, 1u);
  EXPECT_EQ(h.Section("TEXT")->data, "abc");
}

TEST(Parser, HostileAndBrokenInputFailCleanly) {
  Limits lim;
  lim.max_depth = 8;
  lim.max_literal = 1000;
  std::string deep = "* 1 FETCH (BODYSTRUCTURE " + std::string(50, '(') + "\r\n";
  // Six nested lists inside the FETCH list make seven levels, within the cap of 8, even though the
  // item is unknown and its value is skipped.
  std::string deep_ok = "* 1 FETCH (X " + std::string(6, '(') + std::string(6, ')') + " UID 1)\r\n";
  // Each entry breaks one response in its own way: nothing to parse, numbers past their range
  // (4294967296 is one more than 32 bits hold), literals over the cap or cut short, unclosed
  // strings, lists and brackets, an unknown status word, or data after the response has ended.
  const char* bad[] = {
      "",
      "\r\n",
      "*\r\n",
      "* 1 FETCH (UID 4294967296)\r\n",
      "* 1 FETCH (UID 1\r\n",
      "* 1 FETCH (BODY[] {999999999999}\r\nabc)\r\n",
      "* 1 FETCH (BODY[] {10}\r\nabc",
      "* 1 FETCH (ENVELOPE (\"a\" \"unterminated))\r\n",
      "* LIST (\\Noselect \"/\" x\r\n",
      "* OK [UIDNEXT 5 oops\r\n",
      "* ESEARCH ALL 1:x\r\n",
      "A1 MAYBE whatever\r\n",
      "* 1 FETCH (BODY[1 {3}\r\nabc)\r\n",
      "* SEARCH 1 2 three\r\n",
      "* STATUS x (MESSAGES 99999999999)\r\n",
      "* 1 FETCH (UID 1) trailing\r\nmore\r\n",
  };
  for (const char* w : bad) {
    SCOPED_TRACE(w);
    auto r = ParseResponse(w, lim);
    // This assertion leaves the whole test, so the first input wrongly accepted hides the entries
    // after it; the trace names the one at fault.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Find<ProtocolError>());
  }
  auto r = ParseResponse(deep, lim);
  ASSERT_FALSE(r);
  // The input also never closes its lists, so the message is checked to prove that the depth cap
  // stopped it and not the missing parentheses.
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos);
  EXPECT_TRUE(ParseResponse(deep_ok, lim));
  // A body structure is capped in parts, however flat: each part costs
  // far more in memory than on the wire.
  auto parts = [](int n) {
    std::string s = "* 1 FETCH (BODYSTRUCTURE (";
    for (int i = 0; i < n; i++) s += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
    return s + " \"MIXED\"))\r\n";
  };
  Limits few;
  few.max_parts = 100;
  // The enclosing multipart counts as a node too: 99 children make exactly 100 and pass, while 100
  // children make 101 and fail.
  EXPECT_TRUE(ParseResponse(parts(99), few));
  auto wide = ParseResponse(parts(100), few);
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().Message().find("too many parts"), std::string::npos);
  // Unknown responses are kept by name, literals and all.
  auto o = ParseResponse("* XWEIRD {3}\r\nabc (stuff\r\n", lim);
  ASSERT_TRUE(o);
  // The unclosed parenthesis after the literal is no error here, since the contents of an unknown
  // response are not held to list syntax.
  EXPECT_EQ(std::get<OtherData>(*o).name, "XWEIRD");
}

TEST(Parser, Framing) {
  EXPECT_EQ(TrailingLiteral("* 1 FETCH (BODY[] {12}\r\n"), 12u);
  EXPECT_EQ(TrailingLiteral("A1 LOGIN {5+}\r\n"), 5u);
  EXPECT_FALSE(TrailingLiteral("* OK done\r\n"));
  EXPECT_FALSE(TrailingLiteral("* OK {}\r\n"));
  EXPECT_FALSE(TrailingLiteral("{x}\r\n"));

  // The literal's four bytes include a line end, which must not end the response; the frame runs
  // on through the closing parenthesis and its CRLF and stops before the second response.
  std::string two = "* 1 FETCH (BODY[] {4}\r\nab\r\n)\r\n* 2 EXISTS\r\n";
  auto n = FrameResponse(two);
  ASSERT_TRUE(n);
  EXPECT_EQ(two.substr(0, *n), "* 1 FETCH (BODY[] {4}\r\nab\r\n)\r\n");
  // Two of the four announced bytes are there, so the answer is zero, meaning read more, and not
  // an error.
  EXPECT_EQ(*FrameResponse("* 1 FETCH (BODY[] {4}\r\nab"), 0u);
  Limits lim;
  lim.max_literal = 10;
  // The cap applies to the announced size, so 11 against a cap of 10 fails before any byte of the
  // literal has arrived.
  EXPECT_FALSE(FrameResponse("* 1 FETCH (BODY[] {11}\r\n", lim));
  lim.max_line = 8;
  // These nine bytes have no line end yet but already exceed the cap of 8. Failing now, instead of
  // asking for more, keeps an endless line from filling the buffer.
  EXPECT_FALSE(FrameResponse("* 1 FETCH", lim));
}

}  // namespace
}  // namespace orvesta::imapx
