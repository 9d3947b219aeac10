// Packet blocks: the C-heap buffers that carry packets between CMsgQueue,
// CNetData, CProtArchive and the links.
//
// A frame-sized block (a full 1500-byte frame with its packet headers, wrapped
// or not) is too large for the C library's per-thread cache, so a malloc/free
// pair of one costs as much as the rest of a packet's handling. These blocks
// therefore keep their size class: they are allocated at one capacity, and the
// packet code releases them into a small per-thread stock of its own that the
// next allocation on the thread takes from.
//
// Every block is an ordinary malloc() block, so whoever holds one (a caller of
// CNetData::DetachBuffer, say) may free() or realloc() it as before; only what
// the packet code releases itself goes to the stock. A released block is taken
// into the stock only when its usable size is the class size, so a block that a
// caller made itself and attached, or one that was resized, is freed as usual.
//
// Threads: each thread has its own stock (no locks, no lists shared between
// threads). Blocks often die on another thread than the one that made them
// (receive thread -> consumer); they then feed the releasing thread's stock,
// which is capped, and the surplus goes back to the C heap.
//
// Sanitizer builds bypass the stock entirely, so a use after release is still
// caught as a use after free.
#pragma once

#include <cstddef>

#include "Types.h"

// Capacity of a frame-sized block: holds the largest routed frame packet
// (40 + 9 + 2 + 40 + 3 + 1500 bytes) with the reassembly queue's link behind
// it, and the message archive's store block for one frame message.
constexpr size_t PACKET_BLOCK_SIZE = 1664;

// A block of at least `size` bytes (malloc-compatible), or null without memory.
// Sizes above the C library's own per-thread cache and up to PACKET_BLOCK_SIZE
// get a frame-sized block.
BYTE* AllocPacketBlock(size_t size);
// Releases a block from AllocPacketBlock or malloc (null allowed), in place of free().
void ReleasePacketBlock(void* block);
