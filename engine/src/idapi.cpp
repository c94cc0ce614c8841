// The exported C interface of libidapi32.so: each call forwards to the
// engine's C++ of the same name (engine/src/engine.h), which never throws.
#include "engine/include/idapi.h"

#include "engine/src/engine.h"

extern "C" {
#define TARN_IDAPI_EXPORT(ret, name, params, args) \
  ret name params { return engine::api::name args; }
TARN_ENGINE_CALLS(TARN_IDAPI_EXPORT)
#undef TARN_IDAPI_EXPORT
}  // extern "C"
