// The MailError of a failure in a test, with a readable report when the
// error is none.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"
#include "model/errors.h"

namespace orvesta::testutil {

inline model::MailErrorPtr MailErr(const Error& err) {
  auto me = model::AsMailError(err);
  EXPECT_TRUE(me) << "not a MailError: " << err.Message();
  return me;
}

}  // namespace orvesta::testutil
