// CNicDevice: the service's virtual network adapter, the TAP interface "cvtap"
// of the TUN/TAP driver, configured with the virtual address and netmask the
// server assigned. CHost owns one while the virtual network is up.
//
// Two threads move whole Ethernet frames:
// - the reader (PacketThreadOUT) reads what this computer sends into the
//   virtual network and hands each frame to CHost::OnReadData; it drains up to
//   HOST_READ_BATCH ready frames per wake-up and then tells the host that the
//   batch ended, so the outbound link can send the batch in one call;
// - the writer (PacketThreadIN) takes the frames that came from peers off
//   CHostNetToDeviceQueue and writes them to the interface.
//
// Threads: Initialize and the destructor on the main thread (through CHost);
// both thread bodies are joined by the destructor. The owner closes the queue
// before destroying the device, so the writer's wait ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "Result.h"
#include "Types.h"

constexpr char HOST_TAP_NAME[] = "cvtap";
constexpr int HOST_TAP_MTU = 1300;
constexpr DWORD HOST_READ_BUFFER = 2048; // the reader's one frame buffer
constexpr int HOST_READ_BATCH = 32;      // frames read per wake-up at most
constexpr int HOST_POLL_MS = 1000;       // the threads test the stop flag at least this often

class CNicDevice {
public:
    // pollMs: how long a thread's wait may last before it tests the stop flag
    // again (tests lengthen it to see that the stop wakes the waits).
    explicit CNicDevice(int pollMs = HOST_POLL_MS);
    // Stops and joins both threads and closes the interface; returns at once
    // when the threads are idle (the stop wakes their waits).
    ~CNicDevice();
    CNicDevice(const CNicDevice&) = delete;
    CNicDevice& operator=(const CNicDevice&) = delete;

    // Creates and configures the interface (address, netmask, MTU 1300, a
    // random 00:EF hardware address, IPv6 off unless the network is bridged,
    // up and running), then starts the reader and the writer. E_FAIL when the
    // interface cannot be made; HRESULT_FROM_PTHREAD when a thread cannot
    // start (nothing is left running).
    HRESULT Initialize(const char* address, const char* netmask);

    // The hardware address the interface reports after set-up.
    const BYTE* GetHardwareAddress() const { return m_hwAddr; }
    const char* GetName() const { return m_name; }

    // The hardware address of this adapter: 00:EF and four bytes 0-254 from
    // the kernel's random source. Exposed for tests.
    static HRESULT MakeHardwareAddress(BYTE out[6]);

private:
    static void* PacketThreadOUT(void* arg);
    static void* PacketThreadIN(void* arg);
    void _ReadLoop();
    void _WriteLoop();
    void _WriteFrame(const BYTE* frame, DWORD length);
    HRESULT _SetupInterface();
    void _RunArping();
    void _StopThreads();
    bool _Stopping() const { return m_stop.load(std::memory_order_acquire); }

    const int m_pollMs;
    int m_fd = -1;   // the open /dev/net/tun, non-blocking; -1 when none
    int m_wake = -1; // eventfd that ends both threads' waits at the stop; -1 when none
    char m_hwAddrText[18] = {};
    BYTE m_hwAddr[6] = {};
    char m_name[64] = {};
    char m_addressText[64] = {};
    char m_netmaskText[64] = {};
    pthread_t m_reader{};
    pthread_t m_writer{};
    bool m_readerStarted = false;
    bool m_writerStarted = false;
    std::atomic<bool> m_stop{true}; // set from construction until the threads start, and again at the stop
    std::string m_address;
    std::string m_netmask;
};
