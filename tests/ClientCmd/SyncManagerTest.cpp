// The synchronisation manager driven directly: its requests, the UI-RPC
// client's four callbacks and the answers of the server, in one table of
// (state, event) -> (state, report, packet sent). Requests are captured where
// they would go to the UI-RPC client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Result.h"
#include "StringFormat.h"
#include "SyncManager.h"
#include "UserProtMessages.h"
#include "WireBytes.h"

namespace {

// kG1 and kG2 fill the id fields of events and answers; kZero stands for the id whose events are
// not reported.
const char* kG1 = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
const char* kG2 = "{11111111-2222-3333-4444-555555555555}";
const char* kZero = "{00000000-0000-0000-0000-000000000000}";

std::vector<int> g_sent;           // Mt of every request handed on
HRESULT g_sendResult = S_OK;       // what handing it on returns

// Also checks that each request is a user-protocol packet with cookie 0.
HRESULT CaptureSend(CNetData* request)
{
    EXPECT_EQ(request->Pt, PT_USER);
    EXPECT_EQ(request->Cookie, 0);
    g_sent.push_back(request->Mt);
    return g_sendResult;
}

// Turns each callback into a short text, so a case's reports compare as one string; hr is printed
// in hex, so S_OK shows as 0x0.
class CRecorder : public IClientSyncModuleCallback {
public:
    void OnSignInStatusChanged(BOOL signedIn, HRESULT hr) override
    {
        reports.push_back(StringPrintf("signin(%d,0x%X)", signedIn, static_cast<unsigned>(hr)));
    }
    void OnOperationComplete(HRESULT hr) override
    {
        reports.push_back(StringPrintf("complete(0x%X)", static_cast<unsigned>(hr)));
    }
    void OnComputerStatusChanged(const GUID&, BYTE status, DWORD address) override
    {
        reports.push_back(StringPrintf("computer(%u,0x%X)", status, address));
    }
    void OnServiceStatusChanged(BOOL disconnected, HRESULT hr) override
    {
        reports.push_back(StringPrintf("service(%d,0x%X)", disconnected, static_cast<unsigned>(hr)));
    }
    void OnPasswordChanged(const std::string& password) override { reports.push_back("password(" + password + ")"); }
    void OnPasswordChangeFailed(HRESULT hr) override
    {
        reports.push_back(StringPrintf("password-failed(0x%X)", static_cast<unsigned>(hr)));
    }
    // The reports joined with single spaces; with no reports the result is "".
    std::string Joined() const
    {
        std::string out;
        for (const std::string& r : reports) out += (out.empty() ? "" : " ") + r;
        return out;
    }
    std::vector<std::string> reports;
};

CNetData UserPacket(uint8_t mt, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> wire = MakeWirePacket(PT_USER, mt, payload);
    CNetData p;
    EXPECT_EQ(p.SetWire(wire.data(), static_cast<DWORD>(wire.size())), S_OK);
    return p;
}

// An accepted answer (status 0) with no entries, which moves Prepare through the chain without
// writing rows.
const std::vector<uint8_t> kEmptyList = WireBytes().u16(0).u16(0).b;

// The state a case starts from. PULL_AT_n means a pull waiting for the answer n; these three
// values must stay together and in chain order, because Prepare compares them with >=.
enum Start { SIGNED_OUT, SIGNED_IN, SIGNING_IN, PULL_AT_69, PULL_AT_71, PULL_AT_65, PUSH_AT_73, PUSH_AT_86 };

// state is GetState after the event. The table shows 0 with no operation, whether signed in or
// not, 1 while signing in, 2 for a pull (sync, server computers, settings) and 3 for a push
// (categories, wake-on-LAN, password).
struct Case {
    const char* name;
    Start start;
    std::function<HRESULT(CSyncManager*)> event;
    HRESULT returns; // of the event, when it is a request
    DWORD state;
    const char* report;
    std::vector<int> sent;
};

void Answer(CSyncManager* m, HRESULT hr, uint8_t mt, const std::vector<uint8_t>& payload)
{
    CNetData p = UserPacket(mt, payload);
    m->UIRPCClientRequestCompletionCallback(hr, &p);
}

// PUSH starts return before the >= comparisons, because their values are higher than the PULL
// ones. PULL_AT_65, for example, sends 68, answers 69, then answers 71.
void Prepare(CSyncManager* m, Start start)
{
    if (start == SIGNING_IN) {
        // The UI-RPC client is not started: the sign-in waits for the service.
        EXPECT_EQ(m->SignIn("alice", "pw", "example.test"), E_PENDING);
        return;
    }
    if (start == SIGNED_OUT) return;
    m->UIRPCClientSignInStatusCallback(TRUE, S_OK);
    if (start == PUSH_AT_73) {
        CLIENTDB_CATEGORY category;
        category.Name = "Work";
        EXPECT_EQ(m->AddCategory(&category), S_OK);
        return;
    }
    if (start == PUSH_AT_86) {
        EXPECT_EQ(m->ChangePassword("old-pw", "new-pw"), S_OK);
        return;
    }
    if (start >= PULL_AT_69) {
        EXPECT_EQ(m->Synchronize(), S_OK);
    }
    if (start >= PULL_AT_71) Answer(m, S_OK, 69, kEmptyList);
    if (start >= PULL_AT_65) Answer(m, S_OK, 71, kEmptyList);
}

TEST(SyncManager, StateEventTable)
{
    // The hr the service reports for a failed step in the cases below.
    const HRESULT timeout = CV_HR(0x80810005);
    // The factories capture mt and the payload by value, so each lambda keeps its own copy after
    // the table is built.
    const auto event = [](uint8_t mt, std::vector<uint8_t> payload) {
        return [mt, payload](CSyncManager* m) {
            CNetData p = UserPacket(mt, payload);
            m->UIRPCClientEventCallback(&p);
            return S_OK;
        };
    };
    const auto answer = [](HRESULT hr, uint8_t mt, std::vector<uint8_t> payload) {
        return [hr, mt, payload](CSyncManager* m) {
            Answer(m, hr, mt, payload);
            return S_OK;
        };
    };
    const auto sync = [](CSyncManager* m) { return m->Synchronize(); };
    const auto view = WireBytes().u16(0).u16(1).str(kG1).str(kG2).str(kG2).b;

    const Case cases[] = {
        // Requests.
        {"sync before any sign-in status", SIGNED_OUT, sync, E_UNEXPECTED, 0, "", {}},
        {"sync while signing in", SIGNING_IN, sync, E_UNEXPECTED, 1, "", {}},
        {"sync signed in and idle", SIGNED_IN, sync, S_OK, 2, "", {68}},
        {"sync while a pull runs", PULL_AT_71, sync, E_UNEXPECTED, 2, "", {}},
        {"server computers", SIGNED_IN, [](CSyncManager* m) { return m->GetServerComputers(); }, S_OK, 2, "", {66}},
        {"setting list", SIGNED_IN, [](CSyncManager* m) { return m->GetSettingList(); }, S_OK, 2, "", {87}},
        {"wake-on-LAN", SIGNED_IN, [](CSyncManager* m) { return m->WakeOnLan(GUID_NULL); }, S_OK, 3, "", {83}},
        {"push while a push runs", PUSH_AT_73, [](CSyncManager* m) { return m->DeleteCategory(GUID_NULL); },
         E_UNEXPECTED, 3, "", {}},
        {"sign-in over a running pull", PULL_AT_71,
         [](CSyncManager* m) { return m->SignIn("bob", "pw2", "example.test"); }, E_PENDING, 1, "", {}},
        // The pull chain.
        {"69 answered: presence next", PULL_AT_69, answer(S_OK, 69, view), S_OK, 2, "", {70}},
        {"69 with a refusal status: the chain goes on", PULL_AT_69, answer(S_OK, 69, WireBytes().u16(2).u16(0).b),
         S_OK, 2, "", {70}},
        {"69 expected, 71 came: no change, the chain goes on", PULL_AT_69, answer(S_OK, 71, kEmptyList), S_OK, 2,
         "", {70}},
        {"69 failed by the service", PULL_AT_69, answer(timeout, 69, {}), S_OK, 0, "complete(0x80810005)", {}},
        {"71 answered: categories next", PULL_AT_71, answer(S_OK, 71, kEmptyList), S_OK, 2, "", {64}},
        {"65 answered: done", PULL_AT_65, answer(S_OK, 65, kEmptyList), S_OK, 0, "complete(0x0)", {}},
        // Pushes.
        {"73 status 0", PUSH_AT_73, answer(S_OK, 73, WireBytes().u16(0).b), S_OK, 0, "complete(0x0)", {}},
        {"73 status 3", PUSH_AT_73, answer(S_OK, 73, WireBytes().u16(3).b), S_OK, 0, "complete(0x80820003)", {}},
        {"73 expected, 75 came", PUSH_AT_73, answer(S_OK, 75, WireBytes().u16(0).b), S_OK, 0,
         "complete(0x8000FFFF)", {}},
        // The password change: only an acceptance hands the new password on.
        {"change", SIGNED_IN, [](CSyncManager* m) { return m->ChangePassword("old-pw", "new-pw"); }, S_OK, 3, "",
         {85}},
        {"86 status 0", PUSH_AT_86, answer(S_OK, 86, WireBytes().u16(0).b), S_OK, 0,
         "password(new-pw) complete(0x0)", {}},
        {"86 status 1", PUSH_AT_86, answer(S_OK, 86, WireBytes().u16(1).b), S_OK, 0,
         "password-failed(0x80820001) complete(0x80820001)", {}},
        {"86 failed with the server link", PUSH_AT_86, answer(CV_HR(0x8007006B), 86, {}), S_OK, 0,
         "password-failed(0x8007006B) complete(0x8007006B)", {}},
        {"service lost during the change, then its answer", PUSH_AT_86,
         [](CSyncManager* m) {
             // The service is lost first, so the later 86 answer finds no operation: it is
             // completed as E_UNEXPECTED, and the new password is never reported.
             m->UIRPCClientServiceStatusCallback(TRUE, S_OK);
             Answer(m, S_OK, 86, WireBytes().u16(0).b);
             return S_OK;
         },
         S_OK, 0, "service(1,0x0) complete(0x8000FFFF)", {}},
        // Answers without an operation.
        {"answer while idle", SIGNED_IN, answer(S_OK, 65, kEmptyList), S_OK, 0, "complete(0x8000FFFF)", {}},
        {"answer while signing in", SIGNING_IN, answer(S_OK, 65, kEmptyList), S_OK, 0, "complete(0x8000FFFF)", {}},
        // Sign-in statuses and the service.
        {"signed in ends the sign-in state", SIGNING_IN,
         [](CSyncManager* m) { m->UIRPCClientSignInStatusCallback(TRUE, S_OK); return S_OK; }, S_OK, 0,
         "signin(1,0x0)", {}},
        {"refusal during a pull leaves the pull", PULL_AT_71,
         [](CSyncManager* m) { m->UIRPCClientSignInStatusCallback(FALSE, CV_HR(0x80820105)); return S_OK; }, S_OK,
         2, "signin(0,0x80820105)", {}},
        {"service lost during a pull: dropped without a report", PULL_AT_71,
         [](CSyncManager* m) { m->UIRPCClientServiceStatusCallback(TRUE, S_OK); return m->Synchronize(); },
         E_UNEXPECTED, 0, "service(1,0x0)", {}},
        {"service back", SIGNED_OUT,
         [](CSyncManager* m) { m->UIRPCClientServiceStatusCallback(FALSE, S_OK); return S_OK; }, S_OK, 0,
         "service(0,0x0)", {}},
        // Events, in any state.
        {"80 connect", SIGNED_IN, event(80, WireBytes().str(kG1).str(kG2).str("10.0.0.5").b), S_OK, 0,
         "computer(0,0x500000A)", {}},
        {"80 for the zero computer is not reported", SIGNED_IN,
         event(80, WireBytes().str(kG1).str(kZero).str("10.0.0.5").b), S_OK, 0, "", {}},
        {"81 disconnect during a pull", PULL_AT_71, event(81, WireBytes().str(kG1).str(kG2).str("10.0.0.5").b), S_OK,
         2, "computer(1,0x500000A)", {}},
        {"82 list changed, no address", SIGNED_OUT, event(82, WireBytes().str(kG1).str(kG2).str("").b), S_OK, 0,
         "computer(2,0xFFFFFFFF)", {}},
        {"82 malformed", SIGNED_IN, event(82, WireBytes().str("x").b), S_OK, 0, "", {}},
        {"another type", SIGNED_IN, event(79, WireBytes().str(kG1).str(kG2).str("").b), S_OK, 0, "", {}},
    };

    // Each case gets a fresh cache, recorder and manager, so one case's state cannot leak into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientDB::Initialize(FALSE);
        CRecorder recorder;
        CSyncManager::ReleaseInstance();
        CSyncManager* m = CSyncManager::GetInstance();
        m->Initialize(&recorder);
        m->SetServerRequestSender(CaptureSend);
        g_sendResult = S_OK;
        Prepare(m, c.start);
        // Cleared after Prepare, so only what the event itself causes is compared.
        recorder.reports.clear();
        g_sent.clear();

        EXPECT_EQ(c.event(m), c.returns);
        EXPECT_EQ(m->GetState(), c.state);
        EXPECT_EQ(recorder.Joined(), c.report);
        EXPECT_EQ(g_sent, c.sent);
        m->Uninitialize();
        ClientDB::Uninitialize();
    }
    // The singletons are released once, after the last case has uninitialised its manager.
    CSyncManager::ReleaseInstance();
    CUIRPCClient::ReleaseInstance();
}

TEST(SyncManager, SendFailures)
{
    ClientDB::Initialize(FALSE);
    CRecorder recorder;
    CSyncManager::ReleaseInstance();
    CSyncManager* m = CSyncManager::GetInstance();
    m->Initialize(&recorder);
    m->SetServerRequestSender(CaptureSend);
    m->UIRPCClientSignInStatusCallback(TRUE, S_OK);
    recorder.reports.clear();

    // The first request: its failure is returned and nothing runs.
    g_sendResult = E_SOCKET_BADF;
    // The failure of handing on is returned as it is; no operation starts and no completion is
    // reported.
    EXPECT_EQ(m->Synchronize(), E_SOCKET_BADF);
    EXPECT_EQ(m->GetState(), 0u);
    EXPECT_TRUE(recorder.reports.empty());
    // The pull is left waiting for no answer type.
    EXPECT_EQ(m->GetPullAction().GetExpectedType(), 0u);

    // A later request of the chain: the synchronisation ends with it.
    g_sendResult = S_OK;
    ASSERT_EQ(m->Synchronize(), S_OK);
    // Only the second request, 70, fails to go out.
    g_sendResult = E_SOCKET_BADF;
    Answer(m, S_OK, 69, kEmptyList);
    EXPECT_EQ(m->GetState(), 0u);
    // The chain ends there, and the completion carries the send failure, printed as 0x80070009,
    // with the manager idle again.
    EXPECT_EQ(recorder.Joined(), "complete(0x80070009)");
    m->Uninitialize();
    CSyncManager::ReleaseInstance();
    ClientDB::Uninitialize();
}

} // namespace
