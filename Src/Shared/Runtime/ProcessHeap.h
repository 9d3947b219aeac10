// The heap policy of the service's process, set once at start-up.
//
// glibc gives the free top of a heap back to the system once it passes a
// threshold (128 KiB, raised only after a large mapped block is freed), and
// the next allocations fault those pages in again, zeroed. The server's ACL
// documents are read one after another on one thread, and TinyXML allocates
// and frees up to about 5 MiB of small objects for each: with that memory
// given back after every document, one of 16,000 empty elements cost 17 ms
// instead of 3.5 (860 page faults, a third of the time in the kernel), and
// what a list cost depended on the heap's history, not on what it holds. Every
// heap now keeps up to PROCESS_HEAP_KEPT_BYTES of free top for the next
// allocations, so reading costs what its documents hold.
//
// What this changes for the whole process: each heap (glibc has one per
// thread that allocates, up to eight per core) may keep up to that much free
// memory resident after a peak instead of about 128 KiB; blocks of 128 KiB
// and more (large server messages) are always mapped on their own and given
// back as soon as they are freed, as glibc no longer raises that threshold.
#pragma once

#include <cstddef>

constexpr size_t PROCESS_HEAP_KEPT_BYTES = 8u * 1024 * 1024;

// Sets the policy above; call it before any other thread starts.
void ConfigureProcessHeap();
