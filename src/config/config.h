// The settings component: the per-user configuration directory and the
// paths in it (dir.h), the atomic write that every file of user state goes
// through (atomic_write.h), the accounts file accounts.json with its
// in-memory store (accounts.h), the cleaning and validation of account
// input (normalize.h) and the provider and company presets (presets.h). The
// strict addr-spec parser that the address check uses is base/addr_spec.h.
//
// May call: base, model. Holds no thread of its own; the accounts store has
// one mutex, held across each change and its file write.
#pragma once

#include "config/accounts.h"
#include "config/atomic_write.h"
#include "config/dir.h"
#include "config/normalize.h"
#include "config/presets.h"
