// Helpers for the tests of this component: the shared file-system test
// helpers (temporary directories, file reads and writes, environment
// variables restored at the end of a test).
#pragma once

#include "testutil/files.h"
