// The top layer's test.
#include "low/low.h"
#include "testutil/files.h"
