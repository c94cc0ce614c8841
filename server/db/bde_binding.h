// The database engine, bound at run time.
//
// The engine library (libidapi32.so) is not linked: bde_Init loads it from
// the folder in the registry value DLLPATH of HKEY_LOCAL_MACHINE
// "SOFTWARE\Borland\Database Engine", binds its functions by name into one
// process-wide table and starts the engine; bde_Exit stops it and unloads
// the library. Every other engine call goes through a forwarder in
// namespace tarn::bde of the same name and signature, which calls the bound
// entry or, for an entry that is null (not exported, or unloaded), throws
// std::runtime_error whose text is the function's name. A fault inside the
// engine itself cannot be caught on this platform.
//
// Result codes: 0 is success. The loader gives two of its own: 0x2108 when
// the registry names no engine folder, 0x2109 when the library cannot be
// loaded or lacks DbiInitFn or DbiExit. bde_Raise turns a non-zero code into
// tarn::db_error with the engine's texts.
//
// Threads: the table is written only by bde_Init and bde_Exit, while no
// request can reach the engine; executors read it without a lock. Several
// engine environments may exist at once: the engine starts with the first
// and stops with the last (each listener's restart, one at a time, loads
// the library again).
#pragma once

#include <cstdint>
#include <string>

#include "engine/include/idapi.h"

namespace tarn {

inline constexpr DBIResult kBdeNoFolder = 0x2108;
inline constexpr DBIResult kBdeNotLoadable = 0x2109;

// The DLLPATH value; false when the key or the value is missing.
bool bde_DllPath(std::wstring& folder);
// Loads DLLPATH/libidapi32.so and binds it: 0, 0x2108 or 0x2109.
DBIResult bde_Load();
// Looks every engine function up by name in the loaded library.
void bde_Bind();
// Sets every entry to null.
void bde_Clear();
// bde_Clear, then the library is unloaded.
void bde_Unload();
// Loads the library and starts the engine (DbiInitFn(version, env)); a
// failed start unloads it again, after its error text (as bde_Raise gives
// it) went to `start_error` when that is given. Returns the loader's or
// DbiInitFn's code.
DBIResult bde_Init(std::uint16_t version, void* env, std::string* start_error = nullptr);
// Stops the engine (DbiExit) and unloads the library; DbiExit's code.
DBIResult bde_Exit();

// Throws std::runtime_error(name).
[[noreturn]] void bde_Fault(const char* name);
// Throws tarn::db_error for a non-zero code, with the engine's texts.
[[noreturn]] void bde_Raise(DBIResult code);
// The text bde_Raise gives for `code`: the error information when it is of
// that code (what failed, then ", " and each non-empty context), else the
// error string. (0x2108 and 0x2109 give their localised texts instead.)
std::string bde_ErrorText(DBIResult code, const DBIErrInfo& info, const char* error_string);

namespace bde {

// One forwarder for each engine call but the start and stop, from the list
// in idapi.h.
#define TARN_BDE_FORWARDER(ret, name, params, args) ret name params;
TARN_ENGINE_GUARDED_CALLS(TARN_BDE_FORWARDER)
#undef TARN_BDE_FORWARDER

}  // namespace bde

}  // namespace tarn
