// The port of the user-mode TCP/IP stack (Debian's lwIP, a shared library
// used as published): the start and stop of the stack with its two network
// interfaces, and the `ls_` socket facade through which the TCP mapping relays
// use the stack's sockets. No lwIP header is seen outside LwipPort.cpp.
//
// Interfaces: "tp", an Ethernet interface with the virtual address whose wire
// is the host side (frames out through CHost::OnReadData; frames in from
// CHostNetToDeviceQueue, read by the port's own reader thread), and a loopback
// interface 127.0.0.1/8.
//
// The library's core thread starts with the first ls_initialize and lives
// until the process ends (lwIP has no shut-down); ls_delete removes the two
// interfaces and stops the reader, so the stack can be started again.
//
// Stack socket numbers are not kernel descriptors: they go to the ls_
// functions only, never to close or poll.
//
// Threads: ls_initialize and ls_delete on the owner's thread (never two at
// once); the socket facade from any thread, one thread per socket.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "Types.h"

// The longest frame the "tp" interface moves: a 1500-byte packet and its
// 14-byte Ethernet header.
constexpr DWORD LS_FRAME_MAX = 1514;
constexpr int LS_TP_MTU = 1300;

// Starts the stack with the "tp" interface on address/netmask/gateway (dotted
// quads) as the default interface. 0 when it runs; -1 when a text is not four
// dot-separated numbers 0-255 (nothing is started) or the stack is running
// already or cannot start.
int ls_initialize(const char* address, const char* netmask, const char* gateway);
// Removes both interfaces and stops the reader thread. Always 0.
int ls_delete();
// Whether the stack runs (between ls_initialize and ls_delete).
bool ls_running();
// The "tp" interface's hardware address (valid while the stack runs).
void ls_hardware_address(BYTE out[6]);

// The socket facade: each forwards to the library's function of the same name.
int ls_socket(int domain, int type, int protocol);
int ls_bind(int s, const struct sockaddr* name, socklen_t namelen);
int ls_listen(int s, int backlog);
int ls_accept(int s, struct sockaddr* addr, socklen_t* addrlen);
int ls_connect(int s, const struct sockaddr* name, socklen_t namelen);
ssize_t ls_send(int s, const void* data, size_t size, int flags);
ssize_t ls_sendto(int s, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t tolen);
ssize_t ls_write(int s, const void* data, size_t size);
ssize_t ls_recv(int s, void* mem, size_t len, int flags);
ssize_t ls_recvfrom(int s, void* mem, size_t len, int flags, struct sockaddr* from, socklen_t* fromlen);
ssize_t ls_read(int s, void* mem, size_t len);
// select's contract over stack sockets, built on the library's poll: the sets
// are rewritten to the ready sockets and the number of ready bits returned; a
// null timeout waits for ever; -1 with errno on failure.
int ls_select(int maxfdp1, fd_set* readset, fd_set* writeset, fd_set* exceptset, struct timeval* timeout);
// The library's poll over stack sockets (what ls_select is built on).
int ls_poll(struct pollfd* fds, nfds_t nfds, int timeout);
int ls_ioctl(int s, long cmd, void* argp);
int ls_setsockopt(int s, int level, int optname, const void* optval, socklen_t optlen);
int ls_getsockopt(int s, int level, int optname, void* optval, socklen_t* optlen);
int ls_getsockname(int s, struct sockaddr* name, socklen_t* namelen);
int ls_getpeername(int s, struct sockaddr* name, socklen_t* namelen);
int ls_shutdown(int s, int how);
int ls_close(int s);
