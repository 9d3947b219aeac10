#include "Folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, unsigned mode)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC); // created 0600: never readable by others while written
    if (fd < 0) return false;
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && WriteFully(fd, data, length) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

void NoOpHook(void*) {}
