// The engine behind the C interface: one function per exported call, of the
// same name and arguments. Each validates its handles and arguments, runs, and
// turns every failure into a result code, recording the error texts for
// DbiGetErrorInfo in the calling thread. None throws.
//
// State: one engine between DbiInitFn and DbiExit, holding the handle tables
// (databases, statements, cursors) and the session formats. Objects are
// shared, so a call that is running keeps what it uses alive while another
// thread closes the handle.
#pragma once

#include "engine/include/idapi.h"

namespace engine::api {

// The calls under their C names, declared from the one list in idapi.h.
#define TARN_ENGINE_API_DECLARE(ret, name, params, args) ret name params;
TARN_ENGINE_CALLS(TARN_ENGINE_API_DECLARE)
#undef TARN_ENGINE_API_DECLARE

}  // namespace engine::api
