// The server's bounds: what a ticket holds, and when one is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "server/IdServerAdmission.h"

namespace {

using namespace std::chrono_literals;
using TRefusal = TIdServerAdmission::TRefusal;

// Checks the admission rules without sockets or waiting: addresses are plain strings and time
// points are passed in. Each test drives one TIdServerAdmission, and the ticket tests compare its
// counters with what the live tickets still hold. Table rows cover which bound refuses; the later
// tests follow single tickets through their pending, thread and connection places, then the
// grouping of refusals into bursts.
struct TAdmitCase {
    const char* Name;
    TIdServerLimits Limits;
    /// Client addresses, admitted in order and all kept.
    std::vector<std::string> Addresses;
    /// What each admission gives.
    std::vector<TRefusal> Expected;
};

TEST(ServerAdmission, EachBoundRefusesOnlyPastItself) {
    const std::string A = "10.0.0.1", B = "10.0.0.2";
    const TRefusal Ok = TIdServerAdmission::rfNone;
    const TRefusal Full = TIdServerAdmission::rfConnectionLimit;
    const TRefusal Pending = TIdServerAdmission::rfPendingFromAddress;
    // Limits read connections, threads, pending per address; 0 means no bound. With {3, 0, 2}, A,
    // A, B fill all three places, so the fourth client, A, is past both bounds and must get Full,
    // not Pending.
    const TAdmitCase Cases[] = {
        {"no bounds", {}, {A, A, A, A, A}, {Ok, Ok, Ok, Ok, Ok}},
        {"connections", {2, 0, 0}, {A, B, A, B}, {Ok, Ok, Full, Full}},
        {"per address", {0, 0, 2}, {A, A, A, B, B, B}, {Ok, Ok, Pending, Ok, Ok, Pending}},
        {"both, the total first", {3, 0, 2}, {A, A, B, A, B}, {Ok, Ok, Ok, Full, Full}},
        {"threads bound no admission", {0, 1, 0}, {A, A}, {Ok, Ok}},
    };
    for (const TAdmitCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TIdServerAdmission Admission;
        Admission.SetLimits(Case.Limits);
        // Holding the tickets is what lets the counts build up: one dropped at the end of its pass
        // would give its places back.
        std::vector<TIdAdmissionTicket> Kept;
        for (size_t i = 0; i < Case.Addresses.size(); ++i) {
            // No row expects rfKinds, so Admit has to set Refusal on success too.
            TRefusal Refusal = TIdServerAdmission::rfKinds;
            TIdAdmissionTicket Ticket = Admission.Admit(Case.Addresses[i], Refusal);
            EXPECT_EQ(Refusal, Case.Expected[i]) << "admission " << i;
            EXPECT_EQ(static_cast<bool>(Ticket), Refusal == Ok) << "admission " << i;
            if (Ticket) Kept.push_back(std::move(Ticket));
        }
        EXPECT_EQ(Admission.Connections(), static_cast<int>(Kept.size()));
        Kept.clear();
        EXPECT_EQ(Admission.Connections(), 0) << "every ended ticket gave its places back";
        EXPECT_EQ(Admission.PendingFrom(A), 0);
    }
}

TEST(ServerAdmission, TicketGivesBackWhatItHoldsOnceWhereverItGoes) {
    TIdServerAdmission Admission;
    Admission.SetLimits({2, 1, 1});
    TRefusal Refusal;
    TIdAdmissionTicket First = Admission.Admit("a", Refusal);
    ASSERT_TRUE(First);
    EXPECT_EQ(Admission.PendingFrom("a"), 1);
    EXPECT_FALSE(Admission.Admit("a", Refusal)) << "its request is unfinished";
    First.EndPending();
    First.EndPending();
    EXPECT_EQ(Admission.PendingFrom("a"), 0) << "given back once";

    // Takes the second of two connection places, which is free only if the refused attempt above
    // kept none.
    TIdAdmissionTicket Second = Admission.Admit("a", Refusal);
    ASSERT_TRUE(Second);
    ASSERT_TRUE(Admission.TakeThread(First));
    EXPECT_TRUE(Admission.TakeThread(First)) << "it holds one already";
    EXPECT_FALSE(Admission.TakeThread(Second)) << "past the thread bound";
    EXPECT_EQ(Admission.Threads(), 1);

    // A thread going on to the next connection keeps its slot.
    TIdServerAdmission::PassThread(First, Second);
    EXPECT_FALSE(First.HoldsThread());
    EXPECT_TRUE(Second.HoldsThread());
    // Its pending place and thread slot are already gone, so only the connection count drops, from
    // 2 to 1.
    First.Release();
    EXPECT_FALSE(First);
    EXPECT_EQ(Admission.Connections(), 1);
    EXPECT_EQ(Admission.Threads(), 1);

    // Moved, the places go with it and are given back by its last holder only.
    TIdAdmissionTicket Moved = std::move(Second);
    EXPECT_FALSE(Second);
    // Overwriting the emptied ticket must give nothing back.
    Second = TIdAdmissionTicket();
    EXPECT_EQ(Admission.Connections(), 1);
    // This ticket never ended its pending state, so all three counts fall here.
    Moved = TIdAdmissionTicket();
    EXPECT_EQ(Admission.Connections(), 0);
    EXPECT_EQ(Admission.Threads(), 0);
    EXPECT_EQ(Admission.PendingFrom("a"), 0);
}

TEST(ServerAdmission, RefusalsOfOneKindCloseTogetherAreOneBurst) {
    TIdServerAdmission Admission;
    Admission.SetRefusalBurstGap(100ms);
    const auto T = std::chrono::steady_clock::now();
    EXPECT_TRUE(Admission.StartsBurst(TIdServerAdmission::rfConnectionLimit, T));
    EXPECT_FALSE(Admission.StartsBurst(TIdServerAdmission::rfConnectionLimit, T + 60ms));
    // 120 ms after the first refusal but only 60 ms after the second, so the burst continues.
    EXPECT_FALSE(Admission.StartsBurst(TIdServerAdmission::rfConnectionLimit, T + 120ms))
        << "the gap counts from the last";
    EXPECT_TRUE(Admission.StartsBurst(TIdServerAdmission::rfThreadLimit, T + 120ms)) << "kinds apart";
    // Exactly 100 ms after the last refusal of this kind: a pause equal to the gap already starts
    // a new burst.
    EXPECT_TRUE(Admission.StartsBurst(TIdServerAdmission::rfConnectionLimit, T + 220ms));
}

}  // namespace
