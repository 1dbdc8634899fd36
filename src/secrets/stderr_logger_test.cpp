/*
 * Checks the text the stderr logger writes for one record. The test points file descriptor 2 at a
 * temporary file while a callback logs, then restores it and reads the file back. The time stamp
 * is checked by shape, since its value changes from run to run, and the rest is compared exactly.
 */
#include "secrets/stderr_logger.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <gtest/gtest.h>

#include "secrets/test_util.h"

namespace orvesta::secrets {
namespace {

// Runs `f` with standard error sent to a file and returns what it wrote.
template <class F>
std::string captureStderr(F&& f) {
  testing::TempDir dir;
  std::string path = dir.file("stderr");
  // Empties the buffer first, so that earlier output goes to the old target and not into the
  // capture.
  std::fflush(stderr);
  int saved = ::dup(2);
  FILE* out = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(out), 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);
  return testing::ReadFile(path);
}

TEST(StderrLogger, OneLineWithDateLevelMessageAndQuotedValues) {
  std::string text = captureStderr([] {
    StderrLogger()->Warn("keyring unavailable, storing password in the local secrets file",
                         {A("account", "a1"), A("proto", "imap"), A("err", "secret service: store: No such \"bus\"")});
    // The exact comparison below fails if this record adds any text.
    StderrLogger()->Debug("not shown");
  });
  // "2006/01/02 15:04:05 " then the record.
  ASSERT_GT(text.size(), 20u) << text;
  // Here "d" stands for a digit; the shape is 20 characters long, so the record starts at index
  // 20.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  EXPECT_EQ(text.substr(shape.size()),
            "WARN keyring unavailable, storing password in the local secrets file account=a1 proto=imap "
            "err=\"secret service: store: No such \\\"bus\\\"\"\n");
}

}  // namespace
}  // namespace orvesta::secrets
