// The client INVITE transaction: every (state, status) pair against the
// transition table, and what the transaction owns.
#include "SipTransaction.h"

#include <gtest/gtest.h>
#include <memory>

#include "Result.h"

namespace {

std::unique_ptr<CSipMessage> Invite()
{
    return CSipMessage::NewRequest(eSipInvite, "10.0.0.7", "", "10.0.0.5", "");
}

HRESULT Feed(CSipTransaction& t, const CSipMessage* m, DWORD* output)
{
    SIP_FSA_INPUT input;
    input.message = m;
    return t.OnInput(input, output);
}

HRESULT FeedStatus(CSipTransaction& t, const CSipMessage& request, DWORD status, DWORD* output)
{
    std::unique_ptr<CSipMessage> response = CSipMessage::NewResponse(status, request);
    return Feed(t, response.get(), output);
}

// A transaction brought to the given state by the status that leads there.
std::unique_ptr<CSipClientInviteTransaction> InState(DWORD state)
{
    std::unique_ptr<CSipMessage> request = Invite();
    auto t = CSipClientInviteTransaction::Create(&request);
    const DWORD leadsThere[] = {0, 180, 486, 200};
    if (state != 0) {
        EXPECT_EQ(S_OK, FeedStatus(*t, *t->GetMessage(), leadsThere[state], nullptr));
    }
    EXPECT_EQ(state, t->GetState());
    return t;
}

constexpr DWORD kNoOutput = 0xFFFFFFFF;

struct Step {
    DWORD state;
    DWORD status;
    HRESULT hr;
    DWORD to;
    DWORD output; // kNoOutput when nothing is reported
};

} // namespace

TEST(SipTransaction, ClientInviteTable)
{
    const Step steps[] = {
        // After the INVITE was sent.
        {0, 99, E_INVALIDARG, 0, kNoOutput},
        {0, 100, S_OK, 1, 4},
        {0, 180, S_OK, 1, 4},
        {0, 199, S_OK, 1, 4},
        {0, 200, S_OK, 3, eOn200},
        {0, 299, S_OK, 3, eOn200},
        {0, 300, S_OK, 2, eDoSendAck},
        {0, 401, S_OK, 1, 6}, // the challenge row comes before the failure rows
        {0, 486, S_OK, 2, eDoSendAck},
        {0, 606, S_OK, 2, eDoSendAck},
        {0, 699, S_OK, 2, eDoSendAck},
        {0, 700, E_INVALIDARG, 0, kNoOutput},
        // After a provisional answer or a challenge.
        {1, 99, E_INVALIDARG, 1, kNoOutput},
        {1, 180, E_INVALIDARG, 1, kNoOutput},
        {1, 200, S_OK, 3, eOn200},
        {1, 299, S_OK, 3, eOn200},
        {1, 300, S_OK, 2, eDoSendAck},
        {1, 401, S_OK, 1, 6},
        {1, 486, S_OK, 2, eDoSendAck},
        {1, 699, S_OK, 2, eDoSendAck},
        {1, 700, E_INVALIDARG, 1, kNoOutput},
        // After a final answer nothing fits.
        {2, 180, E_INVALIDARG, 2, kNoOutput},
        {2, 200, E_INVALIDARG, 2, kNoOutput},
        {2, 401, E_INVALIDARG, 2, kNoOutput},
        {2, 486, E_INVALIDARG, 2, kNoOutput},
        {3, 180, E_INVALIDARG, 3, kNoOutput},
        {3, 200, E_INVALIDARG, 3, kNoOutput},
        {3, 401, E_INVALIDARG, 3, kNoOutput},
        {3, 486, E_INVALIDARG, 3, kNoOutput},
    };
    for (const Step& s : steps) {
        auto t = InState(s.state);
        DWORD output = kNoOutput;
        EXPECT_EQ(s.hr, FeedStatus(*t, *t->GetMessage(), s.status, &output)) << s.state << " " << s.status;
        EXPECT_EQ(s.to, t->GetState()) << s.state << " " << s.status;
        EXPECT_EQ(s.output, output) << s.state << " " << s.status;
    }
}

TEST(SipTransaction, ChallengeThenFailureAndProvisionalThenSuccess)
{
    auto t = InState(0);
    DWORD out = 0;
    EXPECT_EQ(S_OK, FeedStatus(*t, *t->GetMessage(), 401, &out));
    EXPECT_EQ(6u, out);
    EXPECT_EQ(S_OK, FeedStatus(*t, *t->GetMessage(), 486, &out));
    EXPECT_EQ(eDoSendAck, out);
    EXPECT_EQ(2u, t->GetState());

    // No output pointer: the step is taken all the same.
    t = InState(0);
    EXPECT_EQ(S_OK, FeedStatus(*t, *t->GetMessage(), 180, nullptr));
    EXPECT_EQ(S_OK, FeedStatus(*t, *t->GetMessage(), 200, nullptr));
    EXPECT_EQ(3u, t->GetState());
}

TEST(SipTransaction, InputsThatAreNoResponse)
{
    auto t = InState(0);
    DWORD out = kNoOutput;
    // A request, no message, an input of another kind: nothing fits.
    EXPECT_EQ(E_INVALIDARG, Feed(*t, t->GetMessage(), &out));
    EXPECT_EQ(E_INVALIDARG, Feed(*t, nullptr, &out));
    std::unique_ptr<CSipMessage> ok = CSipMessage::NewResponse(200, *t->GetMessage());
    SIP_FSA_INPUT other;
    other.kind = 1;
    other.message = ok.get();
    EXPECT_EQ(E_INVALIDARG, t->OnInput(other, &out));
    EXPECT_EQ(kNoOutput, out);
    EXPECT_EQ(0u, t->GetState());

    // A transaction whose table was never filled fits nothing.
    CSipClientInviteTransaction empty;
    EXPECT_EQ(E_INVALIDARG, Feed(empty, ok.get(), &out));
}

TEST(SipTransaction, TakesOwnershipOfTheRequest)
{
    std::unique_ptr<CSipMessage> request = Invite();
    CSipMessage* held = request.get();
    auto t = CSipClientInviteTransaction::Create(&request);
    ASSERT_TRUE(t);
    EXPECT_EQ(nullptr, request);
    EXPECT_EQ(held, t->GetMessage());
    EXPECT_EQ(0u, t->GetState());

    // A second request replaces (and frees) the first.
    t->SetMessage(Invite());
    EXPECT_NE(nullptr, t->GetMessage());

    // Deleting through the base frees the request too (checked under ASan).
    std::unique_ptr<CSipTransaction> base = std::move(t);
    base.reset();
}
