// The application folder: where the running program's file lies.
//
// A small shared library of its own, so that every deliverable that loads it
// (the server, the localisation library) sees the same answer. The folder is
// taken from /proc/self/exe and given without a trailing separator, in UTF-16
// code units held one per wchar_t, like every wide text of the system.
//
// Contract of auxGetDirApp: with a null buffer it returns the length of the
// folder text in characters, without the terminating NUL. With a buffer of
// `size` characters it copies at most size - 1 characters followed by a NUL
// and returns the full length again, so a buffer of length + 1 receives the
// whole folder. It returns 0 when the program's file cannot be found; it is
// safe to call from any thread and never throws.
#pragma once

#include <cstddef>

extern "C" std::size_t auxGetDirApp(wchar_t* buffer, std::size_t size);

// One pointer-sized cell per process, for state that every copy of the
// foundation's path code must share: each shared library carries its own
// hidden copy of that code, but all of them load this library once. The
// path code keeps its resolver hook behind this cell; nothing else uses it.
extern "C" void* auxProcessSlot(void);
