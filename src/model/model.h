// The shared domain model: the records and string enumerations that every
// layer passes around, the one error record MailError, the identity of a
// message (MessageRef, PartRef) and the JSON of all of them.
//
// The component holds no state, no threads and no I/O. It depends on the
// runtime (src/base), {fmt} and nlohmann/json only; every other component
// may use it.
#pragma once

#include "model/enums.h"    // ErrorCode, FolderRole, ConnState, ... and their values
#include "model/errors.h"   // MailError, NewError, Errorf, Wrap, Invalid, AsMailError
#include "model/events.h"   // the event names, Payload, Emitter
#include "model/json.h"     // to_json/from_json, ToJSON, FromJSON, Dump
#include "model/records.h"  // every shared record, NonNil
#include "model/refs.h"     // MessageRef, PartRef
