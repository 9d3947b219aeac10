// CClientConfig: the service's own configuration record, kept in Client.xml in
// the install folder. At start it takes its defaults (the machine's hardware
// identifier among them) and then the file's values; after every computer
// connect the service overwrites it with what the server link reports and
// rewrites the file, so Client.xml always shows the last connection.
//
// Client.xml, as Save writes it (no XML declaration; every field an empty
// element whose VALUE attribute holds it):
//   <Client Version="1.0">
//       <GlobalSettings>
//           <InstanceType VALUE="258" />   ... twelve elements in file order:
//           InstanceType Registered ServerIP ServerPort VirtualIP Netmask
//           HardwareID ComputerID UserName Password ComputerName Domain
//       </GlobalSettings>
//   </Client>
// The file may hold a password, so it is written with mode 0600 through a
// temporary file and a rename; the password is never traced.
//
// Threads: embedded in the service instance and used on the main thread only;
// no lock.
#pragma once

#include <string>

#include "Types.h"

class CClientConfig {
public:
    CClientConfig() = default;
    ~CClientConfig();
    CClientConfig(const CClientConfig&) = delete;
    CClientConfig& operator=(const CClientConfig&) = delete;

    // Defaults, then Client.xml. E_NO_HARDWARE_ID when the machine has no
    // hardware identifier (the file is then not read); a missing or unusable
    // file is no failure ("Load config file failed" in the trace).
    HRESULT Load();
    // The defaults; TRUE when the hardware identifier is not empty.
    // ComputerName and Domain keep their values.
    BOOL SetDefaults();
    // Writes Client.xml (mode 0600, temporary file and rename). FALSE when the
    // file was never looked for or cannot be written; the record keeps its values.
    BOOL Save();
    // ComputerName from the host name (kept when gethostname fails); a copy.
    std::string UpdateComputerName();

    // The full path of Client.xml; empty until Load has looked for it.
    const std::string& GetFilePath() const { return m_filePath; }

    BOOL GetRegistered() const { return m_registered; }
    void SetRegistered(BOOL value) { m_registered = value; }
    int32_t GetInstanceType() const { return m_instanceType; }
    void SetInstanceType(int32_t value) { m_instanceType = value; }
    int32_t GetServerPort() const { return m_serverPort; }
    void SetServerPort(int32_t value) { m_serverPort = value; }

    std::string GetServerIP() const { return m_serverIP; }
    void SetServerIP(const std::string& v) { m_serverIP = v; }
    std::string GetVirtualIP() const { return m_virtualIP; }
    void SetVirtualIP(const std::string& v) { m_virtualIP = v; }
    std::string GetNetmask() const { return m_netmask; }
    void SetNetmask(const std::string& v) { m_netmask = v; }
    std::string GetHardwareID() const { return m_hardwareID; }
    void SetHardwareID(const std::string& v) { m_hardwareID = v; }
    std::string GetComputerID() const { return m_computerID; }
    void SetComputerID(const std::string& v) { m_computerID = v; }
    std::string GetUserName() const { return m_userName; }
    void SetUserName(const std::string& v) { m_userName = v; }
    std::string GetPassword() const { return m_password; }
    void SetPassword(const std::string& v);
    void SetComputerName(const std::string& v) { m_computerName = v; }
    std::string GetDomain() const { return m_domain; }
    void SetDomain(const std::string& v) { m_domain = v; }

private:
    BOOL _LoadFile();
    BOOL _ReadSettings(const class TiXmlElement* settings);
    BOOL _WriteSettings(class TiXmlElement* settings) const;

    BOOL m_registered = FALSE;
    int32_t m_instanceType = 0;
    std::string m_serverIP;
    int32_t m_serverPort = 0;
    std::string m_virtualIP;
    std::string m_netmask;
    std::string m_hardwareID;
    std::string m_computerID;
    std::string m_userName;
    std::string m_password; // carried from the file to the file; never traced
    std::string m_computerName;
    std::string m_domain;
    std::string m_filePath;
};
