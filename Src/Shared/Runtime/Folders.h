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

// The size cap of the configuration files both programs read (Feature.ini,
// Log.ini, Client.xml, Proxy.xml, DNSCache.xml): real ones hold a few hundred
// bytes; a bigger one is refused rather than parsed.
constexpr size_t CONFIG_FILE_MAX = 1048576;

// Reads the whole file at path into out, at most maxBytes of it. Opened with
// O_NONBLOCK and kept only when it is a regular file, so that a FIFO, a device
// or a folder planted under the name never hangs or floods the caller. S_OK;
// HRESULT_FROM_ERRNO of the open or read error; of EINVAL for anything but a
// regular file; of EFBIG for a file longer than maxBytes. out is written only
// on success.
HRESULT ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);

// Writes all length bytes to fd, going on after short writes and EINTR.
// False on any other error.
bool WriteFully(int fd, const void* data, size_t length);

// Replaces the file at path with the given bytes: written to a temporary file
// beside it, flushed to disk, renamed over it and the folder flushed, so readers
// see the old or the new file, never a part. A link is written through to the
// file it names, and the link stays. A new file gets the given mode; a file
// already there keeps its mode and owner, except that a file holding secrets (a
// mode without group or other bits, such as 0600) never stays wider than its
// owner. A writer that cannot create the temporary file (no right on the
// folder) or cannot give it the old owner rewrites the file in place. Only a
// regular file is rewritten: renaming over a device, a FIFO or a folder would
// destroy it. False on any error, with errno set; the temporary file is removed.
bool WriteFileAtomically(const std::string& path, const void* data, size_t length, unsigned mode);

// Does nothing; the P2P transport hands it where a hook is required.
void NoOpHook(void* anything);
