#include "Folders.h"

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

void NoOpHook(void*) {}
