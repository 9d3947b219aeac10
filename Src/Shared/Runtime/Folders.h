// The fixed install folder where every configuration file lives, the data root
// (a writable folder set by -dbroot, else the install folder) and a file test.
#pragma once

#include <string>

#include "Types.h"

// "/usr/local/KestaNetworkSystems/Corvantis", without a trailing "/". Fixed:
// nothing can change it. Callers add "/" and the file name.
std::string GetInstallFolder();

// The same text; kept for the callers that may choose another folder when
// UseInstallFolderFiles() is FALSE, which it never is.
std::string GetInstallFolderAlt();

// Sets the data root; at most MAX_PATH - 1 characters are kept (a longer path is
// cut). Called once by main for -dbroot, before other threads run.
void SetDataRoot(const char* path);

// The data root; an empty root is first filled with the install folder. The
// pointer stays valid for the life of the process.
const char* GetDataRoot();

// TRUE when the file can be opened for reading (closed again at once). Any
// reason it cannot (missing, no permission) gives FALSE.
BOOL FileExists(const char* path);

// Writes all length bytes to fd, going on after short writes and EINTR.
// False on any other error.
bool WriteFully(int fd, const void* data, size_t length);

// Replaces the file at path with the given bytes: written to a temporary file
// beside it (created with the given mode), flushed to disk, then renamed over
// it, so readers see the old or the new file, never a part. Only a regular file
// (or a link, which the rename replaces) is rewritten: renaming over a device, a
// FIFO or a folder would destroy it. False on any error, with errno set; the
// temporary file is removed.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, unsigned mode);

// Does nothing; the P2P transport hands it where a hook is required.
void NoOpHook(void* anything);
