// Prints the throughput of Render (and ToText) on newsletter-sized HTML:
// nested layout tables with inline styles, a style sheet with media
// queries, remote images, tracked links and entities. Then the cost of
// Render, ToText and the preview on hostile input at 1 and 10 MiB (a time
// ratio near 10 means linear cost), and the output size of inline images
// referenced many times.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sanitize/sanitize.h"

using namespace orvesta::sanitize;

namespace {

// Appends whole stories after a fixed head until at least `target` bytes are reached, then adds
// the footer. The result runs past the target by up to one story and the footer, so main prints
// html.size() and not the size it asked for.
std::string Newsletter(size_t target) {
  std::string h =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<title>Weekly news</title><style type=\"text/css\">\n"
      "body{margin:0;padding:0;background-color:#f4f4f4;font-family:'Helvetica Neue',Arial,sans-serif}\n"
      "table{border-collapse:collapse} .button a{color:#ffffff !important;text-decoration:none}\n"
      "@media only screen and (max-width:600px){.container{width:100% !important}"
      " .col{display:block !important;width:100% !important}}\n"
      "</style></head><body bgcolor=\"#f4f4f4\" style=\"margin:0; padding:0;\">\n";
  int i = 0;
  while (h.size() < target) {
    // The number goes into the links, the image address and the headline, so each story brings
    // URLs that have not occurred earlier in the message.
    std::string n = std::to_string(i++);
    h += "<table class=\"container\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
         "align=\"center\" style=\"width:600px; max-width:600px; background-color:#ffffff;\">"
         "<tr><td class=\"col\" valign=\"top\" style=\"padding: 20px 30px 10px 30px; "
         "font-family: Arial, sans-serif; font-size: 16px; line-height: 24px; color: #333333;\">"
         "<a href=\"https://click.example.com/track?u=abc123&amp;id=" + n +
         "&amp;utm_source=newsletter\" target=\"_blank\" style=\"color:#1a73e8; text-decoration:underline;\">"
         "<img src=\"https://images.example.com/2024/05/hero-" + n +
         ".jpg\" width=\"540\" height=\"300\" alt=\"Story " + n +
         "\" border=\"0\" style=\"display:block; width:100%; max-width:540px; height:auto;\"></a>"
         "<h2 style=\"margin:16px 0 8px 0; font-size:22px; font-weight:bold; color:#111111;\">"
         "Headline number " + n + " &mdash; what&rsquo;s new this week</h2>"
         "<p style=\"margin:0 0 12px 0;\">Lorem ipsum dolor sit amet, consectetur adipiscing elit, "
         "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, "
         "quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.&nbsp;"
         "<strong>Read more</strong> &raquo;</p>"
         "<table class=\"button\" cellpadding=\"0\" cellspacing=\"0\"><tr><td bgcolor=\"#1a73e8\" "
         "style=\"border-radius:4px; padding:12px 24px;\"><a href=\"https://click.example.com/b?" + n +
         "\" style=\"color:#ffffff; font-weight:bold; text-decoration:none;\">Open</a></td></tr></table>"
         "<!-- spacer --><div style=\"height:20px; line-height:20px; font-size:1px;\">&nbsp;</div>"
         "</td></tr></table>\n";
  }
  h += "<img src=\"https://open.example.com/pixel.gif?u=abc\" width=\"1\" height=\"1\" alt=\"\">"
       "</body></html>\n";
  return h;
}

// Only the difference between two calls means something. The clock counts the calling thread
// alone, so time spent by other processes drops out, and so would work handed to another thread.
double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figure {
  double wall;  // MB/s of elapsed time
  double cpu;   // MB/s of this thread's CPU time (steadier on a busy machine)
};

// Runs f on the same input for at least one second and at least five times, then averages over the
// whole span. A megabyte is 10^6 bytes here: 20,000 bytes handled 1,000 times in one second give
// 20 MB/s. f returns the size of its output.
template <class F>
Figure MBps(const std::string& in, F f) {
  int iters = 0;
  auto start = std::chrono::steady_clock::now();
  double cpu_start = CPUSeconds();
  double secs = 0;
  // The output sizes are summed and read after the loop, so the calls have a result that is used
  // and cannot be dropped as dead work.
  size_t sink = 0;
  // A fast f is stopped by the clock, a slow one by the count: a call that takes 3 s still runs
  // five times, about 15 s in all.
  while (secs < 1.0 || iters < 5) {
    sink += f(in);
    iters++;
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double cpu = CPUSeconds() - cpu_start;
  if (sink == 0) std::printf("(empty output)\n");
  double bytes = in.size() * static_cast<double>(iters) / 1e6;
  return Figure{bytes / secs, bytes / cpu};
}

}  // namespace

// `unit` repeated to at least `size` bytes, between `head` and `tail`.
std::string Repeat(std::string_view head, std::string_view unit, std::string_view tail,
                   size_t size) {
  // The head counts towards `size`, the tail does not: a head of 5 bytes and a unit of 4 with size
  // 10 grow through 5, 9 and 13 bytes, then the tail follows. `unit` must not be empty, or a head
  // shorter than `size` would keep the loop running for ever.
  std::string s(head);
  while (s.size() < size) s += unit;
  s += tail;
  return s;
}

using Maker = std::function<std::string(size_t)>;

// Pairs a label with a function from size to input, so that Hostile can build the same shape at
// both sizes and compare the times.
std::vector<std::pair<const char*, Maker>> HostileInputs() {
  return {
      // (span: ToText turns the tags of block elements into line breaks
      // before it tokenises.)
      {"attributes on one tag", [](size_t n) {
         // Each attribute gets a name of its own (a0, a1, ...), so a check for duplicates has to
         // tell all of them apart; the next entry repeats a single name instead.
         std::string s = "<span";
         for (int i = 0; s.size() < n; i++) s += " a" + std::to_string(i) + "=1";
         return s + ">x</span>";
       }},
      {"one attribute repeated", [](size_t n) { return Repeat("<span", " a=1", ">x</span>", n); }},
      {"style declarations", [](size_t n) { return Repeat("<p style=\"", "color:red;", "\">x</p>", n); }},
      {"style attributes", [](size_t n) {
         // The doubled backslash puts one backslash into the HTML, so the style value spells the
         // function name url with an escaped letter.
         return Repeat("", "<p style=\"display:u\\rl(a(b);color:red\">x</p>", "", n);
       }},
      {"open parentheses in a style", [](size_t n) { return Repeat("<p style=\"display:", "(", "\">x</p>", n); }},
      {"background urls (remote)", [](size_t n) {
         return Repeat("<p style=\"background:", "url(https://a.example/x) ", "\">x</p>", n);
       }},
      {"style rules", [](size_t n) { return Repeat("<style>", "p.x>a:hover{color:red;width:1px}", "</style>", n); }},
      {"nested media blocks", [](size_t n) { return Repeat("<style>", "@media a{", "p{color:red}</style>", n); }},
      {"unclosed rule", [](size_t n) { return Repeat("<style>p{", "color:red;", "</style>", n); }},
      {"style elements", [](size_t n) { return Repeat("", "<style>p{color:red}", "", n); }},
      {"links", [](size_t n) { return Repeat("", "<a href=\"https://a.example/\">x", "", n); }},
      {"entities", [](size_t n) { return Repeat("", "&amp;&notit;&#x41;&", "", n); }},
      {"comments", [](size_t n) { return Repeat("", "<!--x-->", "", n); }},
      {"unclosed comment", [](size_t n) { return Repeat("<!--", "x", "", n); }},
      {"open tags without end", [](size_t n) { return Repeat("", "<br", "", n); }},
      {"cid references", [](size_t n) { return Repeat("", "<img src=\"cid:part\">", "", n); }},
  };
}

// The least CPU time of three runs (the machine may be busy).
double Seconds(const std::function<void()>& f) {
  // The first run sets `best` whatever it took, so the initial 0 never passes for a minimum. f
  // runs three times, and its side effects with it.
  double best = 0;
  for (int i = 0; i < 3; i++) {
    double start = CPUSeconds();
    f();
    double t = CPUSeconds() - start;
    if (i == 0 || t < best) best = t;
  }
  return best;
}

void Hostile() {
  InlineParts parts;
  // The key is the one the "cid references" input names, so that input exercises embedding. The
  // 100 bytes become 136 characters of base64 in each copy.
  parts["part"] = InlinePart{"image/png", std::string(100, 'p')};
  std::printf("\nhostile input, CPU seconds at 1 MiB / 10 MiB (ratio):\n");
  // Sixteen inputs, four operations, two sizes and three runs make 384 timed calls. Both strings
  // are built before any clock is read.
  for (const auto& [name, make] : HostileInputs()) {
    std::string small = make(1 << 20);
    std::string large = make(10 << 20);
    struct Op {
      const char* name;
      std::function<size_t(const std::string&)> f;
    };
    // The Render entries hold `parts` by reference; it is declared outside the loop and so
    // outlives them.
    const Op ops[] = {
        {"Render", [&](const std::string& s) { return Render(s, parts, false).html.size(); }},
        {"Render remote", [&](const std::string& s) { return Render(s, parts, true).html.size(); }},
        {"ToText", [](const std::string& s) { return ToText(s).size(); }},
        {"Snippet", [](const std::string& s) { return Snippet("", s, 200).size(); }},
    };
    std::printf("  %-30s", name);
    for (const Op& op : ops) {
      size_t out = 0;
      double a = Seconds([&] { out += op.f(small); });
      double b = Seconds([&] { out += op.f(large); });
      // Times of 0.020 and 0.210 print as 10.5. A first time too short for the clock prints 0.0
      // instead of dividing by zero.
      std::printf("  %s %.3f/%.3f (%.1f)", op.name, a, b, a > 0 ? b / a : 0.0);
      // The letter picks out the two Render columns; the text operations get no mark when they
      // return nothing.
      if (out == 0 && op.name[0] == 'R') std::printf("[empty]");
    }
    std::printf("\n");
  }
}

// A large inline image referenced many times from a small message.
void InlineReferences() {
  std::printf("\ninline image referenced many times:\n");
  // Both sizes are written as size_t because the elements of a braced list in a range loop must
  // have one type.
  for (size_t image : {size_t{1} << 20, size_t{100}}) {
    for (int refs : {3, 300, 3000}) {
      InlineParts parts;
      parts["logo@x"] = InlinePart{"image/png", std::string(image, 'p')};
      std::string html;
      // One reference is 40 bytes, so 3,000 of them make a message of 120,000 bytes.
      for (int i = 0; i < refs; i++) html += "<p><img src=\"cid:logo@x\" alt=\"logo\"></p>";
      Rendered r;
      double secs = Seconds([&] { r = Render(html, parts, false); });
      // The factor relates the output to everything that came in. Three references to the 1 MiB
      // image embed three copies, each 4/3 of its size in base64, so the factor is close to 4.
      std::printf("  image %7zu bytes, %4d references, HTML %6zu bytes: output %9zu bytes "
                  "(%.1f x input + image), %d blocked, %.3f s\n",
                  image, refs, html.size(), r.html.size(),
                  static_cast<double>(r.html.size()) / static_cast<double>(html.size() + image),
                  r.blocked, secs);
    }
  }
}

int main() {
  // With no parts to embed, the newsletter figures measure parsing and policy alone.
  const InlineParts none;
  for (size_t size : {20000u, 100000u, 500000u}) {
    std::string html = Newsletter(size);
    Figure blocked = MBps(html, [&](const std::string& s) { return Render(s, none, false).html.size(); });
    Figure remote = MBps(html, [&](const std::string& s) { return Render(s, none, true).html.size(); });
    Figure text = MBps(html, [&](const std::string& s) { return ToText(s).size(); });
    std::printf("newsletter %7zu bytes: Render blocked %6.1f MB/s (CPU %6.1f), Render remote %6.1f "
                "MB/s (CPU %6.1f), ToText %6.1f MB/s (CPU %6.1f)\n",
                html.size(), blocked.wall, blocked.cpu, remote.wall, remote.cpu, text.wall, text.cpu);
  }
  InlineReferences();
  Hostile();
  return 0;
}
