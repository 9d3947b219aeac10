#include "PacketBlock.h"

#include <cstdlib>

#include "ThreadEnd.h"

#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)

// Every block goes straight to the C heap, where the sanitizer watches it.
BYTE* AllocPacketBlock(size_t size) { return static_cast<BYTE*>(malloc(size ? size : 1)); }

void ReleasePacketBlock(void* block) { free(block); }

#else

namespace {

// Blocks up to this size are served fast by the C library's per-thread cache.
constexpr size_t kSmallBlock = 1032;
// Blocks one thread keeps (about 104 KB): the packets of one 64 KB read
// taken out of a reassembly queue before any is released.
constexpr unsigned kStockBlocks = 64;

// Trivially destructible, so that a thread's first block costs no
// registration with the C library (which ends the process when it finds no
// memory): the stock is given back through a key at the thread's end, and a
// thread whose key could not be set keeps no stock.
struct Stock {
    void* blocks[kStockBlocks];
    unsigned count;
    bool registered;
    bool closed; // thread exit under way: release straight to the heap
};

thread_local Stock t_stock{};

void CloseStock(void* p)
{
    Stock* stock = static_cast<Stock*>(p);
    stock->closed = true;
    while (stock->count) free(stock->blocks[--stock->count]);
}

bool StockRegistered(Stock& stock)
{
    if (stock.registered) return true;
    static CThreadEndKey stockEnd(CloseStock);
    stock.registered = stockEnd.Register(&stock);
    return stock.registered;
}

} // namespace

BYTE* AllocPacketBlock(size_t size)
{
    if (size <= kSmallBlock || size > PACKET_BLOCK_SIZE) return static_cast<BYTE*>(malloc(size ? size : 1));
    Stock& stock = t_stock;
    if (stock.count) return static_cast<BYTE*>(stock.blocks[--stock.count]);
    return static_cast<BYTE*>(malloc(PACKET_BLOCK_SIZE));
}

void ReleasePacketBlock(void* block)
{
    if (!block) return;
    // A block of the class size (malloc rounds up by less than its smallest
    // chunk); anything else was made or resized elsewhere and is freed.
    size_t usable = malloc_usable_size(block);
    Stock& stock = t_stock;
    if (usable >= PACKET_BLOCK_SIZE && usable < PACKET_BLOCK_SIZE + 64 && stock.count < kStockBlocks &&
        !stock.closed && StockRegistered(stock)) {
        stock.blocks[stock.count++] = block;
        return;
    }
    free(block);
}

#endif
