// Numbers of the packet protocol: the protocol type (Pt) and message type (Mt)
// bytes of every CNetData header, and the size limits every link enforces.
// The server and the console client use the same numbers, so they are binding.
#pragma once

#include "Types.h"

// The Pt byte.
enum EProtocolType : BYTE {
    PT_SESSION = 1,  // this computer's session with the server
    PT_USER = 2,     // console-client requests forwarded to the server, payload not read
    PT_COMPUTER = 3, // peer traffic, signalling, ACLs, computer notifications, ping/pong
    PT_UIRPC = 7,    // local UI-RPC channel; never sent to the server
};

// The Mt byte: one number space across the protocol types; an answer's number
// is its request's number plus one.
enum EMessageType : BYTE {
    MT_UIRPC_SIGN_IN = 0,
    MT_UIRPC_SIGN_OUT = 1,
    MT_UIRPC_SIGN_IN_STATUS_CHANGE = 2,
    MT_UIRPC_SERVER_REQUEST = 3,
    MT_UIRPC_SERVER_RESPONSE = 4,
    MT_UIRPC_EVENT = 5,

    MT_COMPUTER_CONNECT = 33,
    MT_COMPUTER_CONNECT_RESPONSE = 34,
    MT_USER_SIGN_IN = 35,
    MT_USER_SIGN_IN_RESPONSE = 36,
    MT_USER_SIGN_OUT = 37,
    MT_USER_SIGN_OUT_RESPONSE = 38,

    // The one user-protocol (Pt 2) exchange the service reads as it forwards
    // it: once the server accepts a password change, the service's kept
    // sign-in takes the new password.
    MT_USER_CHANGE_PASSWORD = 85,
    MT_USER_CHANGE_PASSWORD_RESPONSE = 86,

    MT_PEER_DATA = 96,
    MT_HANDSHAKE = 97,
    MT_SWITCH_CHANNEL = 98,
    MT_ROUTED_NOTIFICATION = 99,
    MT_BROADCAST_DATA = 100,
    MT_USER_ACL_UPDATE = 101,
    MT_SET_COMPUTER_ACL = 102,
    MT_COMPUTER_CLOSE_NOTIFICATION = 103,
    MT_PING = 104,
    MT_PONG = 105,
    MT_COMPUTER_OPEN_NOTIFICATION = 106,
    MT_COMPUTER_OPEN_NOTIFICATION_NEW = 107,
};

// Every packet is a 40-byte header followed by Length payload bytes.
constexpr DWORD NETDATA_HEADER_SIZE = 40;
constexpr BYTE NETDATA_MAGIC = 0xFE;

// The largest payload a packet may carry. A receiver treats a header above it
// as damaged and resynchronises, so a sender never builds one; without the cap
// a single hostile header could make a link buffer gigabytes.
constexpr DWORD NETDATA_MAX_LENGTH = 16u * 1024u * 1024u;

// The data area of the frame-carrying messages (CPeerData, CHandShake,
// CRoutedNotification, CBroadcastData).
constexpr DWORD PROT_MAX_DATA_LENGTH = 1500;
