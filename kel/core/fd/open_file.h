// Opening files without waiting on what lies at their name.
//
// The server runs as root over folders that others can write, and its own
// files (settings, log, restart file, language packages) lie in them. A
// FIFO placed at such a name makes a plain open wait for a peer that never
// comes, and a device can do the same, so every opener of such files opens
// with O_NONBLOCK, looks at what it got through the descriptor (never by a
// stat of the name before, which holds only for its moment), and clears
// O_NONBLOCK again, so that reads and writes of a regular file go as they
// always do. A link is followed as open(2) follows it.
//
// Errors: nothing throws; a failed open gives an empty descriptor with the
// reason in errno: the system's, EISDIR for a folder, EINVAL for anything
// else that is not a regular file (a FIFO, a socket, a device). Threads:
// no shared state.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <ios>
#include <memory>
#include <string>

#include "kel/core/fd/unique_fd.h"

namespace kel {

// open(2) of `name` with `flags` (O_CLOEXEC and O_NOCTTY are added) that
// never waits for a peer: whatever lies at the name, opened, O_NONBLOCK
// cleared. The caller checks its kind with fstat before any I/O.
UniqueFd OpenNoWait(const std::string& name, int flags, mode_t mode = 0666);

// The same, kept only when it is a regular file.
UniqueFd OpenRegularFile(const std::string& name, int flags, mode_t mode = 0666);

// The open(2) flags of a standard stream's open mode, as std::filebuf
// opens with it ("r", "w", "a", "r+", "w+", "a+"; binary changes nothing
// here); -1 for a mode that std::filebuf refuses.
int OpenFlagsOf(std::ios_base::openmode mode);

// A stream buffer with the meaning of std::filebuf over `fd`, opened in
// `mode`; it owns the descriptor from then on. Null (the descriptor
// closed) when the mode does not fit.
std::unique_ptr<std::filebuf> FileBufferOf(UniqueFd fd, std::ios_base::openmode mode);

// A regular file opened in `mode` as std::filebuf opens it, but without
// waiting; null with the reason in errno.
std::unique_ptr<std::filebuf> OpenFileBuffer(const std::string& name, std::ios_base::openmode mode);

}  // namespace kel
