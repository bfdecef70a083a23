/*
 * Drives cmdburst with a bursting hub link and a plain leaf link, then checks the channel, its
 * memberships and modes, and the one B line relayed to leaf. Members are named by numeric. The
 * cases cover a repeated member, members from the wrong direction, a server numeric in the member
 * list, and a burst whose timestamp loses to ours.
 */
#include "commands/server/v_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/commands/server/servertestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Burst : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        hub = linked("hub.test.net", 2, 1, 1700000100);    // AC
        leaf = linked("leaf.test.net", 3, 2, 1700000200);  // AD
        // hub is flagged bursting and counted in burstingservers; carol and dave sit behind hub,
        // erin behind leaf.
        setflags(hub->server->flags, sfbursting);
        burstingservers = 1;
        carol = remote("carol", hub, 1);  // ACAAB
        dave = remote("dave", hub, 2);    // ACAAC
        erin = remote("erin", leaf, 1);   // ADAAB
        drain();
    }

    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* carol = nullptr;
    tuser* dave = nullptr;
    tuser* erin = nullptr;
};

TEST_F(Burst, amembernamedtwicegetsonemembershipwithitsmodes)
{
    // ACAAB appears three times yet yields one membership, and its ":o" entry gives op though a
    // plain ACAAB follows. linkcounts[1] counts the two members reached through hub's slot 1, and
    // leaf gets the list exactly as it came.
    run(cmdburst, hub, hub, {"#d", "1600000000", "ACAAB,ACAAC,ACAAB:o,ACAAB"});
    tchannel* c = findchannel("#d");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->membercount, 2);
    EXPECT_EQ(carol->chancount, 1);
    ASSERT_NE(finduserchan(carol, c), nullptr);
    EXPECT_EQ(finduserchan(carol, c)->flags & (mfop | mfvoice | mfhalfop), mfop);
    EXPECT_EQ(c->linkcounts[1], 2);
    EXPECT_EQ(lines(leaf), strings({"AC B #d 1600000000 ACAAB,ACAAC,ACAAB:o,ACAAB"}));
}

TEST_F(Burst, membersfromanotherdirectionareskippedandanemptychannelgoesoncenoneisbursting)
{
    clearflags(hub->server->flags, sfbursting);
    burstingservers = 0;
    setflags(hub->server->flags, sfuline);  // services may burst at any time
    // ADAAB is erin, who sits behind leaf, and ZZZZZ names no one, so both are skipped; no channel
    // is made, yet leaf still gets the B line without members.
    run(cmdburst, hub, hub, {"#e", "1600000000", "ADAAB:o,ZZZZZ"});
    EXPECT_EQ(findchannel("#e"), nullptr);
    EXPECT_EQ(erin->chancount, 0);
    EXPECT_EQ(lines(leaf), strings({"AC B #e 1600000000"}));
}

TEST_F(Burst, anumericofaservercloseswithoutleavingthemodebufferopen)
{
    tuser* alice = local("alice");
    tchannel* c = channel("#f", {{alice, mfop}}, 1700000000);
    drain();
    run(cmdburst, hub, hub, {"#f", "1600000000", "ACAAB:o,AC"});
    EXPECT_FALSE(alive(hub));
    EXPECT_EQ(modebuf.channel, nullptr);
    // The members before the bad numeric were added, and left with the link.
    EXPECT_EQ(c->membercount, 1);
    EXPECT_EQ(c->creationts, 1600000000);
}

TEST_F(Burst, theyloseandtheirmodesneitherapplynortravel)
{
    tuser* alice = local("alice");
    tchannel* c = channel("#g", {{alice, mfop}}, 1600000000);
    drain();
    // Their timestamp 1700000000 is later than ours (1600000000), so +ilk with 9 and key, the ban
    // and carol's :o are dropped; leaf gets our timestamp and bare ACAAB.
    run(cmdburst, hub, hub, {"#g", "1700000000", "+ilk", "9", "key", "ACAAB:o", "%*!*@x"});
    EXPECT_EQ(c->modes & cmodei, 0u);
    EXPECT_EQ(c->limit, 0);
    EXPECT_TRUE(c->key.empty());
    EXPECT_EQ(c->bancount, 0);
    EXPECT_EQ(finduserchan(carol, c)->flags & mfop, 0u);
    EXPECT_EQ(lines(leaf), strings({"AC B #g 1600000000 ACAAB"}));
    EXPECT_EQ(lines(alice), strings({":carol!carol@carol.remote JOIN :#g"}));
}

TEST_F(Burst, anegativetimestampisnonesotheylose)
{
    tuser* alice = local("alice");
    tchannel* c = channel("#h", {{alice, mfop}}, 1600000000);
    drain();
    run(cmdburst, hub, hub, {"#h", "-2147483648", "+l", "-5", "ACAAB:o"});
    EXPECT_EQ(c->creationts, 1600000000);
    EXPECT_EQ(c->limit, 0);
    EXPECT_EQ(finduserchan(carol, c)->flags & mfop, 0u);
    EXPECT_EQ(lines(leaf), strings({"AC B #h 1600000000 ACAAB"}));
}

}  // namespace
