// The top layer.
#include "mid/mid.h"
#include "low/low.h"
#include "testutil/files.h"
