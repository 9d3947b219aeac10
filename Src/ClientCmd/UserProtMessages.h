// The console client's messages with the network's server: protocol type 2
// (PT_USER), message types 64 to 90. The client packs the requests, the
// service forwards them wrapped in a CProxiedNetData and returns the server's
// answers and unsolicited events the same way. An answer's Mt is its
// request's plus one.
//
// Field encodings are those of CProtArchive (little-endian words, strings with
// a DWORD count, GUIDs as their braced text). Loading is lenient at the end of
// the payload like every message here, except that a GUID that is missing or
// not a GUID text fails the whole answer, and a settings count that the rest of
// the payload cannot hold fails it too (a pair takes 8 bytes at least), so a
// hostile count can never make the reader loop or allocate beyond the packet.
//
// A message object belongs to the thread that packs or unpacks it (the
// console's main thread).
#pragma once

#include <string>
#include <vector>

#include "ProtObject.h"
#include "ProtTypes.h"
#include "UserProt_ChangePassword.h"
#include "Types.h"

// Message types of protocol type 2.
enum EUserMessageType : unsigned char {
    MT_USER_GET_CATEGORY_LIST = 64,
    MT_USER_GET_CATEGORY_LIST_RESPONSE = 65,
    MT_USER_GET_COMPUTER_LIST = 66,
    MT_USER_GET_COMPUTER_LIST_RESPONSE = 67,
    MT_USER_GET_USER_VIEW = 68,
    MT_USER_GET_USER_VIEW_RESPONSE = 69,
    MT_USER_GET_PRESENCE = 70,
    MT_USER_GET_PRESENCE_RESPONSE = 71,
    MT_USER_ADD_CATEGORY = 72,
    MT_USER_ADD_CATEGORY_RESPONSE = 73,
    MT_USER_CHANGE_CATEGORY = 74,
    MT_USER_CHANGE_CATEGORY_RESPONSE = 75,
    MT_USER_DELETE_CATEGORY = 76,
    MT_USER_DELETE_CATEGORY_RESPONSE = 77,
    MT_USER_COMPUTER_CONNECT = 80,
    MT_USER_COMPUTER_DISCONNECT = 81,
    MT_USER_COMPUTER_LIST_CHANGE = 82,
    MT_USER_WAKE_ON_LAN = 83,
    MT_USER_WAKE_ON_LAN_RESPONSE = 84,
    // 85 and 86, the password change, are in ProtTypes.h: the service reads them too.
    MT_USER_GET_SETTING_LIST = 87,
    MT_USER_GET_SETTING_LIST_RESPONSE = 88,
    MT_USER_SET_COMPUTER_CATEGORY = 89,
    MT_USER_SET_COMPUTER_CATEGORY_RESPONSE = 90,
};

// One {name, value} pair of the settings messages (87, 88).
struct USERPROT_SETTING {
    std::string Name;
    std::string Value;
};

// Mt 72: string category name.
class CUserProt_AddCategory : public CProtObject {
public:
    std::string Name;
    void Serialize(CProtArchive& archive) override;
};

// Mt 74: GUID category id; string new name.
class CUserProt_ChangeCategory : public CProtObject {
public:
    GUID CategoryId = GUID_NULL;
    std::string Name;
    void Serialize(CProtArchive& archive) override;
};

// Mt 76 (category id) and Mt 83 (computer id): one GUID.
class CUserProt_GuidRequest : public CProtObject {
public:
    GUID Id = GUID_NULL;
    void Serialize(CProtArchive& archive) override;
};
class CUserProt_DeleteCategory : public CUserProt_GuidRequest {};
class CUserProt_WakeOnLan : public CUserProt_GuidRequest {};

// Mt 87 (request) and the body of Mt 88 after its status: DWORD n; n pairs.
class CGetSettingList : public CProtObject {
public:
    std::vector<USERPROT_SETTING> Settings;
    void Serialize(CProtArchive& archive) override;
};

// Mt 89: WORD n; n computer GUIDs; the category GUID (all zero: out of the view).
class CUserProt_SetComputerCategory : public CProtObject {
public:
    std::vector<GUID> Computers;
    GUID CategoryId = GUID_NULL;
    void Serialize(CProtArchive& archive) override;
};

// Mt 65: WORD status; WORD n; n × {GUID category id, string name}.
class CGetCategoryListResponse : public CProtObject {
public:
    struct Entry {
        GUID CategoryId = GUID_NULL;
        std::string Name;
        void Serialize(CProtArchive& archive); // the entry's part in the entries block
    };
    WORD Status = 0;
    std::vector<Entry> Entries;
    void Serialize(CProtArchive& archive) override;
};

// Mt 67: WORD status; WORD n; n × {GUID id, string name, string, DWORD flags};
// then the columns alias, software edition and one unused string, n each.
class CGetComputerListResponse : public CProtObject {
public:
    struct Entry {
        GUID ComputerId = GUID_NULL;
        std::string Name;
        std::string Unused1;
        DWORD Flags = 0;
        std::string Alias;
        std::string SoftwareEdition;
        std::string Unused2;
        void Serialize(CProtArchive& archive); // the entry's part in the entries block
    };
    WORD Status = 0;
    std::vector<Entry> Entries;
    void Serialize(CProtArchive& archive) override;
};

// Mt 69: WORD status; WORD n; n × {GUID computer id, GUID (unused), GUID category id}.
class CGetUserViewListResponse : public CProtObject {
public:
    struct Entry {
        GUID Unused = GUID_NULL; // second on the wire
        GUID ComputerId = GUID_NULL;
        GUID CategoryId = GUID_NULL;
        void Serialize(CProtArchive& archive); // the entry's part in the entries block
    };
    WORD Status = 0;
    std::vector<Entry> Entries;
    void Serialize(CProtArchive& archive) override;
};

// Mt 71: WORD status; WORD n; n × {GUID computer id, GUID (unused), string
// name, DWORD virtual IP}; then the columns alias and software edition.
class CGetPresenceListResponse : public CProtObject {
public:
    struct Entry {
        GUID Unused = GUID_NULL; // second on the wire
        GUID ComputerId = GUID_NULL;
        std::string Name;
        std::string Alias;
        std::string SoftwareEdition;
        DWORD VirtualIP = 0; // network byte order, as inet_addr gives it
        void Serialize(CProtArchive& archive); // the entry's part in the entries block
    };
    WORD Status = 0;
    std::vector<Entry> Entries;
    void Serialize(CProtArchive& archive) override;
};

// Mt 88: WORD status; DWORD n; n × {string name, string value}.
class CGetSettingResponse : public CProtObject {
public:
    WORD Status = 0;
    CGetSettingList List;
    void Serialize(CProtArchive& archive) override;
};

// Mt 80, 81, 82: GUID (unused); GUID computer id; string address text.
class CComputerNotificationBase : public CProtObject {
public:
    GUID Unused = GUID_NULL;
    GUID ComputerId = GUID_NULL;
    std::string Address;
    void Serialize(CProtArchive& archive) override;
};
class CComputerConnectNotification : public CComputerNotificationBase {};
class CComputerDisconnectNotification : public CComputerNotificationBase {};
class CComputerListChangeNotification : public CComputerNotificationBase {};
