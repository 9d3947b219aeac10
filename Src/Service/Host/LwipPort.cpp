// The port of the user-mode stack to the host side. The library is Debian's
// lwIP compiled against its own lwipopts.h, which this file uses unchanged
// (the library's structure layouts follow those options), and brings its own
// operating-system layer (threads, semaphores, mailboxes, the core lock); the
// port defines none of those functions.
//
// Frames in: CHost::WriteData queues a frame on CHostNetToDeviceQueue; the
// reader thread here takes it and hands whole IPv4 and ARP frames to the "tp"
// interface's input, which runs ethernet_input on the core thread.
// Frames out: the core thread (or a socket caller holding the core lock) calls
// the link output, which copies the frame into one 1514-byte buffer and hands
// it to CHost::OnReadData, the start of the outbound road.
//
// Every raw call into the library (adding, bringing up and removing the
// interfaces) runs on the core thread: the library aborts the process when one
// is made without the core lock.
#include "LwipPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lwip/etharp.h"
#include "lwip/ethip6.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "netif/ethernet.h"

#include "Host.h"
#include "HostNetToDeviceQueue.h"
#include "MemoryStop.h"
#include "NicDevice.h"
#include "TraceLog.h"

namespace {

constexpr WORD kEtherTypeIPv4 = 0x0800;
constexpr WORD kEtherTypeArp = 0x0806;
constexpr DWORD kEthernetHeader = 14;

// The two interfaces live as long as the process: the library may still look
// at a removed interface's structure while it finishes a call.
struct netif g_tp;
struct netif g_lo;
BYTE g_hwAddr[6];

std::once_flag g_coreOnce;
std::mutex g_portLock; // makes ls_initialize and ls_delete one at a time; guards g_running and g_reader
bool g_running = false;
// A plain thread handle, not a std::thread: a process that ends with the stack
// running must not be ended by the handle's destructor.
pthread_t g_reader;

// The reader's stop: set by ls_delete, seen after each frame read or during
// the wait on a closed queue.
std::atomic<bool> g_readerStop{false};
std::mutex g_readerLock;
std::condition_variable g_readerWake;

// ---- frames out: link output ------------------------------------------------------

err_t TpLinkOutput(struct netif*, struct pbuf* p)
{
    // The MTU of 1300 keeps every frame within the buffer; a longer chain is
    // dropped rather than cut.
    if (p->tot_len > LS_FRAME_MAX) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "tp: frame of %u bytes dropped (over %u)", p->tot_len, LS_FRAME_MAX);
        return ERR_OK;
    }
    BYTE frame[LS_FRAME_MAX];
    u16_t length = pbuf_copy_partial(p, frame, p->tot_len, 0);
    if (length == 0) return ERR_OK;
    if (CHost* host = CHost::PeekInstance()) {
        host->OnReadData(frame, length);
        // Each frame is a batch of its own: an outbound link that holds frames
        // back for the batch's end sends it now.
        host->OnReadBatchEnd();
    }
    return ERR_OK;
}

err_t TpInit(struct netif* netif)
{
    netif->name[0] = 't';
    netif->name[1] = 'p';
    netif->output = etharp_output;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = TpLinkOutput;
    netif->mtu = LS_TP_MTU;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, g_hwAddr, 6);
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

err_t LoOutput(struct netif* netif, struct pbuf* p, const ip4_addr_t*) { return netif_loop_output(netif, p); }
err_t LoOutput6(struct netif* netif, struct pbuf* p, const ip6_addr_t*) { return netif_loop_output(netif, p); }

err_t LoInit(struct netif* netif)
{
    netif->name[0] = 'l';
    netif->name[1] = 'o';
    netif->output = LoOutput;
    netif->output_ip6 = LoOutput6;
    netif->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

// ---- start and stop: on the core thread ---------------------------------------------

struct StartArgs {
    ip4_addr_t address, netmask, gateway;
    bool added = false;
    // Set by the start-up function of the first start, which runs on the core thread.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
};

void AddInterfaces(void* arg)
{
    auto* args = static_cast<StartArgs*>(arg);
    memset(&g_tp, 0, sizeof g_tp);
    memset(&g_lo, 0, sizeof g_lo);
    if (!netif_add(&g_tp, &args->address, &args->netmask, &args->gateway, g_hwAddr, TpInit, tcpip_input)) return;
    netif_set_default(&g_tp);
    netif_set_link_up(&g_tp);
    netif_set_up(&g_tp);
    ip4_addr_t loAddress, loNetmask;
    IP4_ADDR(&loAddress, 127, 0, 0, 1);
    IP4_ADDR(&loNetmask, 255, 0, 0, 0);
    if (!netif_add(&g_lo, &loAddress, &loNetmask, &loAddress, nullptr, LoInit, tcpip_input)) {
        netif_set_down(&g_tp);
        netif_remove(&g_tp);
        return;
    }
    netif_set_link_up(&g_lo);
    netif_set_up(&g_lo);
    args->added = true;
}

void CoreStarted(void* arg)
{
    auto* args = static_cast<StartArgs*>(arg);
    AddInterfaces(args);
    std::lock_guard<std::mutex> g(args->lock);
    args->finished = true;
    args->done.notify_all();
}

void RemoveInterfaces(void*)
{
    netif_set_down(&g_lo);
    netif_remove(&g_lo);
    netif_set_down(&g_tp);
    netif_remove(&g_tp);
}

// ---- frames in: the reader thread ---------------------------------------------------

void DeliverFrame(const BYTE* frame, DWORD length)
{
    // Frames too short for an Ethernet header or longer than the interface
    // carries are dropped; of the rest only IPv4 and ARP go in.
    if (length < kEthernetHeader || length > LS_FRAME_MAX) return;
    WORD type = static_cast<WORD>(frame[12] << 8 | frame[13]);
    if (type != kEtherTypeIPv4 && type != kEtherTypeArp) return;
    // One heap buffer, not a pool chain: Debian's build of the library sizes
    // its pool buffers smaller than its pbuf code fills them, so a pool chain
    // for a full frame writes past its blocks.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_RAM);
    if (!p) {
        TRACE_LIMITED(TraceW, TRACE_CAT_ALL, "tp: no buffer for a frame of %u bytes, dropped", length);
        return;
    }
    pbuf_take(p, frame, static_cast<u16_t>(length));
    if (g_tp.input(p, &g_tp) != ERR_OK) pbuf_free(p);
}

void ReadLoop()
{
    CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::GetInstance();
    CMiniVectorBase batch;
    while (!g_readerStop.load(std::memory_order_acquire)) {
        if (FAILED(queue->PopAll(&batch, TRUE))) {
            // Closed: the owner is stopping the device. Wait for the stop (or
            // a reopen) without spinning.
            std::unique_lock<std::mutex> g(g_readerLock);
            g_readerWake.wait_for(g, std::chrono::milliseconds(100),
                                  [] { return g_readerStop.load(std::memory_order_acquire); });
            continue;
        }
        while (CMiniVectorNode* node = batch.GetHeadNode()) {
            batch.Remove(node);
            auto* item = reinterpret_cast<HOST_QUEUE_ITEM*>(node);
            if (!g_readerStop.load(std::memory_order_acquire)) DeliverFrame(item->Frame(), item->length);
            CHostNetToDeviceQueue::FreeFrame(item);
        }
    }
    g_TraceLog.Trace("tp reader stopped");
}

void* ReaderThread(void*)
{
    RunOrStopForMemory("lwIP reader thread", ReadLoop);
    return nullptr;
}

void StopReader()
{
    {
        std::lock_guard<std::mutex> g(g_readerLock);
        g_readerStop.store(true, std::memory_order_release);
        g_readerWake.notify_all();
    }
    // A reader waiting on an open queue wakes on a frame: an empty one, which
    // it skips.
    static const BYTE kWake[1] = {0};
    if (CHostNetToDeviceQueue* queue = CHostNetToDeviceQueue::PeekInstance()) queue->PushFrame(kWake, 0);
    pthread_join(g_reader, nullptr);
}

// Four dot-separated decimal numbers 0-255 and nothing else.
bool ParseDottedQuad(const char* text, ip4_addr_t* out)
{
    if (!text) return false;
    unsigned part[4];
    const char* at = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*at != '.') return false;
            at++;
        }
        if (*at < '0' || *at > '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*at >= '0' && *at <= '9') {
            value = value * 10 + static_cast<unsigned>(*at++ - '0');
            if (++digits > 3 || value > 255) return false;
        }
        part[i] = value;
    }
    if (*at != '\0') return false;
    IP4_ADDR(out, part[0], part[1], part[2], part[3]);
    return true;
}

} // namespace

// ---- start and stop ----------------------------------------------------------------

int ls_initialize(const char* address, const char* netmask, const char* gateway)
{
    auto args = std::make_unique<StartArgs>();
    if (!ParseDottedQuad(address, &args->address) || !ParseDottedQuad(netmask, &args->netmask) ||
        !ParseDottedQuad(gateway, &args->gateway)) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "ls_initialize: an address is not four numbers 0-255");
        return -1;
    }
    std::lock_guard<std::mutex> g(g_portLock);
    if (g_running) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "ls_initialize: the stack runs already");
        return -1;
    }
    if (FAILED(CNicDevice::MakeHardwareAddress(g_hwAddr))) return -1;

    // The library's core thread starts once per process and never ends; the
    // first start adds the interfaces in its start-up function, later ones
    // through a call on the core thread.
    bool first = false;
    std::call_once(g_coreOnce, [&] {
        first = true;
        tcpip_init(CoreStarted, args.get());
        std::unique_lock<std::mutex> w(args->lock);
        args->done.wait(w, [&] { return args->finished; });
    });
    if (!first && tcpip_callback_wait(AddInterfaces, args.get()) != ERR_OK) args->added = false;
    if (!args->added) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "ls_initialize: the interfaces could not be added");
        return -1;
    }

    g_readerStop.store(false, std::memory_order_release);
    int rc = pthread_create(&g_reader, nullptr, ReaderThread, nullptr);
    if (rc != 0) {
        g_TraceLog.TraceE(TRACE_CAT_ALL, "ls_initialize: the reader thread did not start (%d)", rc);
        tcpip_callback_wait(RemoveInterfaces, nullptr);
        return -1;
    }
    g_running = true;
    g_TraceLog.Trace("ls_initialize successfully.");
    return 0;
}

int ls_delete()
{
    std::lock_guard<std::mutex> g(g_portLock);
    if (!g_running) return 0;
    // The reader first, so that no frame enters an interface being removed.
    StopReader();
    tcpip_callback_wait(RemoveInterfaces, nullptr);
    g_running = false;
    g_TraceLog.Trace("ls_delete successfully.");
    return 0;
}

bool ls_running()
{
    std::lock_guard<std::mutex> g(g_portLock);
    return g_running;
}

void ls_hardware_address(BYTE out[6]) { memcpy(out, g_hwAddr, 6); }

// ---- the socket facade ---------------------------------------------------------------

int ls_socket(int domain, int type, int protocol) { return lwip_socket(domain, type, protocol); }
int ls_bind(int s, const struct sockaddr* name, socklen_t namelen) { return lwip_bind(s, name, namelen); }
int ls_listen(int s, int backlog) { return lwip_listen(s, backlog); }
int ls_accept(int s, struct sockaddr* addr, socklen_t* addrlen) { return lwip_accept(s, addr, addrlen); }
int ls_connect(int s, const struct sockaddr* name, socklen_t namelen) { return lwip_connect(s, name, namelen); }
ssize_t ls_send(int s, const void* data, size_t size, int flags) { return lwip_send(s, data, size, flags); }
ssize_t ls_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t tolen)
{
    return lwip_sendto(s, data, size, flags, to, tolen);
}
ssize_t ls_write(int s, const void* data, size_t size) { return lwip_write(s, data, size); }
ssize_t ls_recv(int s, void* mem, size_t len, int flags) { return lwip_recv(s, mem, len, flags); }
ssize_t ls_recvfrom(int s, void* mem, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen)
{
    return lwip_recvfrom(s, mem, len, flags, from, fromlen);
}
ssize_t ls_read(int s, void* mem, size_t len) { return lwip_read(s, mem, len); }
int ls_poll(struct pollfd* fds, nfds_t nfds, int timeout) { return lwip_poll(fds, nfds, timeout); }
int ls_ioctl(int s, long cmd, void* argp) { return lwip_ioctl(s, cmd, argp); }
int ls_setsockopt(int s, int level, int optname, const void* optval, socklen_t optlen)
{
    return lwip_setsockopt(s, level, optname, optval, optlen);
}
int ls_getsockopt(int s, int level, int optname, void* optval, socklen_t* optlen)
{
    return lwip_getsockopt(s, level, optname, optval, optlen);
}
int ls_getsockname(int s, struct sockaddr* name, socklen_t* namelen) { return lwip_getsockname(s, name, namelen); }
int ls_getpeername(int s, struct sockaddr* name, socklen_t* namelen) { return lwip_getpeername(s, name, namelen); }
int ls_shutdown(int s, int how) { return lwip_shutdown(s, how); }
int ls_close(int s) { return lwip_close(s); }

int ls_select(int maxfdp1, fd_set* readset, fd_set* writeset, fd_set* exceptset, struct timeval* timeout)
{
    if (maxfdp1 < 0 || maxfdp1 > FD_SETSIZE || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd fds[FD_SETSIZE];
    nfds_t count = 0;
    for (int s = 0; s < maxfdp1; s++) {
        short events = 0;
        if (readset && FD_ISSET(s, readset)) events |= POLLIN;
        if (writeset && FD_ISSET(s, writeset)) events |= POLLOUT;
        bool except = exceptset && FD_ISSET(s, exceptset);
        if (events == 0 && !except) continue;
        fds[count++] = pollfd{s, events, 0};
    }
    int ms = -1;
    if (timeout) {
        long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
    errno = 0;
    int rc = lwip_poll(count ? fds : nullptr, count, ms);
    if (rc < 0) {
        // The library refuses a socket number it does not know without
        // always saying why.
        if (errno == 0) errno = EBADF;
        return -1;
    }
    for (nfds_t i = 0; i < count; i++)
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    bool hadExcept[FD_SETSIZE] = {};
    for (nfds_t i = 0; i < count; i++) hadExcept[fds[i].fd] = exceptset && FD_ISSET(fds[i].fd, exceptset);
    if (readset) FD_ZERO(readset);
    if (writeset) FD_ZERO(writeset);
    if (exceptset) FD_ZERO(exceptset);
    int ready = 0;
    for (nfds_t i = 0; i < count; i++) {
        const pollfd& f = fds[i];
        if ((f.events & POLLIN) && (f.revents & (POLLIN | POLLHUP | POLLERR))) {
            FD_SET(f.fd, readset);
            ready++;
        }
        if ((f.events & POLLOUT) && (f.revents & (POLLOUT | POLLERR))) {
            FD_SET(f.fd, writeset);
            ready++;
        }
        if (hadExcept[f.fd] && (f.revents & POLLERR)) {
            FD_SET(f.fd, exceptset);
            ready++;
        }
    }
    return ready;
}
