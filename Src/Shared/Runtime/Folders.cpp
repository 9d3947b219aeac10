#include "Folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Result.h"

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

HRESULT ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return HRESULT_FROM_ERRNO(errno);
    HRESULT hr = S_OK;
    std::string data;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        hr = HRESULT_FROM_ERRNO(errno);
    } else if (!S_ISREG(st.st_mode)) {
        hr = HRESULT_FROM_ERRNO(EINVAL);
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        hr = HRESULT_FROM_ERRNO(EFBIG);
    } else {
        // The size is read again as the bytes come: a file that grows while it
        // is read is held to the cap too.
        data.reserve(static_cast<size_t>(st.st_size));
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                hr = HRESULT_FROM_ERRNO(errno);
                break;
            }
            if (n == 0) break;
            if (data.size() + static_cast<size_t>(n) > maxBytes) {
                hr = HRESULT_FROM_ERRNO(EFBIG);
                break;
            }
            data.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (SUCCEEDED(hr)) out.swap(data);
    return hr;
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

namespace {

// The fallback of a writer that may write the file but not create one beside
// it: the bytes are written over the old ones, then the file is cut to their
// length. Not atomic, but the value reaches the file.
bool RewriteInPlace(const std::string& path, const void* data, size_t length, bool secret)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    int err = ok ? 0 : errno;
    if (ok && !S_ISREG(st.st_mode)) ok = false, err = EINVAL;
    // A file holding secrets is never left open to others.
    if (ok && secret && (st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 07700) != 0) ok = false, err = errno;
    if (ok && !(WriteFully(fd, data, length) && ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0))
        ok = false, err = errno;
    close(fd);
    if (!ok) errno = err;
    return ok;
}

// Flushes a rename in the folder to disk. Failures are ignored: some file
// systems cannot sync a folder, and the rename itself has been made.
void SyncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

bool WriteFileAtomically(const std::string& path, const void* data, size_t length, unsigned mode)
{
    // A link is written through: the administrator's link stays, and the
    // file it names gets the new bytes.
    std::string target = path;
    struct stat st;
    bool exists = false;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char* real = realpath(path.c_str(), nullptr);
            if (real == nullptr) return false; // a dangling or looping link: errno tells
            target = real;
            free(real);
            if (stat(target.c_str(), &st) != 0) return false;
        }
        // Renaming over a device, a FIFO or a folder would destroy it.
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return false;
        }
        exists = true;
    } else if (errno != ENOENT) {
        return false;
    }
    // The fixed mode is for a new file; a file already there keeps its mode
    // and owner, but one holding secrets (a fixed mode without group or other
    // bits) never becomes readable by others.
    const bool secret = (mode & 077) == 0;
    mode_t newMode = static_cast<mode_t>(mode);
    if (exists) newMode = secret ? (st.st_mode & 07700) : (st.st_mode & 07777);

    std::string tmp = target + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC); // created 0600: never readable by others while written
    if (fd < 0) {
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            int err = errno;
            if (RewriteInPlace(target, data, length, secret)) return true;
            if (errno == EACCES || errno == EPERM) errno = err;
        }
        return false;
    }
    // The new file must carry the old owner; a writer that cannot give it
    // (not root, another owner) rewrites the file in place instead.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
        close(fd);
        unlink(tmp.c_str());
        return RewriteInPlace(target, data, length, secret);
    }
    bool ok = fchmod(fd, newMode) == 0 && WriteFully(fd, data, length) && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return false;
    }
    SyncFolderOf(target);
    return true;
}

void NoOpHook(void*) {}
