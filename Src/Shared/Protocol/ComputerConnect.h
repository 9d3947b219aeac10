// CComputerConnect (Pt 1, Mt 33): this computer announces itself to the
// network's server. CUserSignIn extends it. The server reads the fields in
// exactly this order.
#pragma once

#include <string>

#include "ProtObject.h"
#include "Types.h"

class CComputerConnect : public CProtObject {
public:
    // The values the service sends.
    static constexpr const char* CLIENT_VERSION = "0.9.3.725";
    static constexpr BYTE CLIENT_FLAG = 1;
    // The client-kind identifier: a fixed GUID text without braces.
    static constexpr const char* CLIENT_KIND = "5E3B9C21-7A4D-4F0E-9B62-C18D0A7F3E45";
    static constexpr const char* PLATFORM_CODE = "LIN";

    std::string ClientVersion;
    BYTE ClientFlag = 0;
    std::string HardwareId;
    std::string ComputerName;
    DWORD ConnectFlag = 0;
    std::string ClientKind;
    std::string PlatformCode;

    // Fills the constant fields with the service's values and the two given
    // ones; ConnectFlag stays 0.
    void SetServiceValues(const std::string& hardwareId, const std::string& computerName);

    void Serialize(CProtArchive& archive) override;
};
