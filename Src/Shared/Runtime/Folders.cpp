#include "Folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Filled once by main (SetDataRoot) or by the first GetDataRoot, before other
// threads read it; later calls are plain reads.
char g_dataRoot[MAX_PATH];

} // namespace

std::string GetInstallFolder()
{
    return std::string("/usr/local/") + "KestaNetworkSystems" + "/" + "Corvantis";
}

std::string GetInstallFolderAlt() { return GetInstallFolder(); }

void SetDataRoot(const char* path)
{
    if (path == nullptr) path = "";
    size_t n = strnlen(path, sizeof g_dataRoot - 1);
    memcpy(g_dataRoot, path, n);
    g_dataRoot[n] = 0;
}

const char* GetDataRoot()
{
    if (g_dataRoot[0] == 0) SetDataRoot(GetInstallFolder().c_str());
    return g_dataRoot;
}

BOOL FileExists(const char* path)
{
    if (path == nullptr || path[0] == 0) return FALSE;
    // O_NONBLOCK: a FIFO planted under the name must not hang the caller.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FALSE;
    close(fd);
    return TRUE;
}

bool WriteFully(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void NoOpHook(void*) {}
