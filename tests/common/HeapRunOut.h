// A thread of this process that finds the C heap empty: the address space is
// capped at what the process maps, then blocks are taken, large to small,
// until none comes. For a death test's child only (the cap stays).
// Sanitizer builds have heaps of their own that die instead of failing, so
// their tests skip it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace cvtest {

// What the process maps, in bytes, read without allocating; 0 when unknown.
inline size_t MappedBytes()
{
    char text[64] = {};
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    return strtoull(text, nullptr, 10) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs body on a new thread whose every allocation fails; true when the heap
// was run out first (body ran), false when the cap could not be set.
template <class Body>
bool OnAThreadWithoutMemory(Body body)
{
    bool ran = false;
    std::thread t([&] {
        const size_t mapped = MappedBytes();
        rlimit cap{};
        getrlimit(RLIMIT_AS, &cap);
        cap.rlim_cur = mapped;
        if (mapped == 0 || setrlimit(RLIMIT_AS, &cap) != 0) return;
        void* taken = nullptr; // a chain through the blocks themselves
        for (size_t size : {size_t{1} << 16, size_t{4096}, size_t{256}, size_t{16}})
            while (void* p = malloc(size)) {
                *static_cast<void**>(p) = taken;
                taken = p;
            }
        body();
        ran = true;
    });
    t.join();
    return ran;
}

} // namespace cvtest
