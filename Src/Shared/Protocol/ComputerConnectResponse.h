// CComputerConnectResponse (Pt 1, Mt 34): the server's answer to a computer
// connect; CUserSignInResponse extends it. Fields in the server's order; the
// ones this client does not read are carried so the layout stays in step.
// Answers from older servers may end early: missing trailing fields load as
// empty texts or zeros.
#pragma once

#include <string>

#include "ComputerProtEntries.h"
#include "ProtObject.h"
#include "Types.h"

class CComputerConnectResponse : public CProtObject {
public:
    std::string ServerSoftwareVersion;
    BYTE ServerProtocolVersion = 0;
    WORD Status = 0; // 0 accepted; other values refuse the connect
    GUID LocalComputerId = GUID_NULL;
    std::string CarriedText5;
    std::string CarriedText6;
    std::string VirtualIP; // dotted
    std::string Netmask;   // dotted
    DWORD CarriedValue9 = 0;
    CProtList<COMPUTERPROT_ACLENTRY> ACLList; // with the middle text
    DWORD ServerValue1 = 0; // passed on with the server information, never interpreted
    DWORD ServerValue2 = 0;
    std::string CarriedText14;
    std::string ClientMessageId;
    std::string ClientMessageType;
    std::string ClientMessage;
    std::string CustomTimestamp;
    std::string PacketFilter; // XML document

    void Serialize(CProtArchive& archive) override;
};
