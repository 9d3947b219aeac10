/*
 * Gives the fuzz targets a scratch folder, made on first use by a function-local static and
 * removed with everything in it when that static is destroyed at exit, and a writer that aborts on
 * any failure to create or fill a file. EnterPrivateInstallRoot does its work once per process: as
 * root it moves into a new mount namespace, makes every mount in it private, and lays a tmpfs over
 * the install folder, or over /usr/local when the folder is absent and then recreates the folder
 * inside it.
 */
#include "FuzzInput.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Scratch {
    std::string path;
    Scratch()
    {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/cvfuzz-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path = tmpl;
    }
    ~Scratch()
    {
        // The error_code overload keeps a failed removal from throwing out of a destructor during
        // exit.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::string& ScratchFolder()
{
    static Scratch scratch;
    return scratch.path;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size)
{
    std::string path = ScratchFolder() + "/" + name;
    WriteWholeFile(path, data, size);
    return path;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        abort();
    }
    // An empty input skips fwrite but still leaves an empty file, because "wb" truncates.
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

const char* const kFuzzInstallFolder = "/usr/local/KestaNetworkSystems/Corvantis";

bool EnterPrivateInstallRoot()
{
    static const bool entered = [] {
        // Only these two failures return false, and both happen before anything is mounted; any
        // later failure aborts, because the namespace is already split.
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
        // Without recursive private propagation, the tmpfs below could propagate back to the
        // machine's mounts.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) abort();
        std::error_code ec;
        if (std::filesystem::is_directory(kFuzzInstallFolder, ec)) {
            if (mount("cvfuzz", kFuzzInstallFolder, "tmpfs", 0, "mode=0755") != 0) abort();
        } else {
            // No folder here: a tmpfs over /usr/local, and the folder made in it.
            if (mount("cvfuzz", "/usr/local", "tmpfs", 0, "mode=0755") != 0) abort();
            std::filesystem::create_directories(kFuzzInstallFolder, ec);
            if (ec) abort();
        }
        return true;
    }();
    return entered;
}
