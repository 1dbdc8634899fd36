// The middle layer, over the lowest.
#pragma once
#include "low/low.h"
