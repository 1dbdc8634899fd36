// Prints the throughput of Render (and ToText) on newsletter-sized HTML:
// nested layout tables with inline styles, a style sheet with media
// queries, remote images, tracked links and entities.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "sanitize/sanitize.h"

using namespace orvesta::sanitize;

namespace {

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

double CPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figure {
  double wall;  // MB/s of elapsed time
  double cpu;   // MB/s of this thread's CPU time (steadier on a busy machine)
};

template <class F>
Figure MBps(const std::string& in, F f) {
  int iters = 0;
  auto start = std::chrono::steady_clock::now();
  double cpu_start = CPUSeconds();
  double secs = 0;
  size_t sink = 0;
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

int main() {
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
  return 0;
}
