/*
 * Checks CLEARMODE and OPMODE as sent by local operators and by servers. The OpMode fixture turns
 * on both commands through the globals ::OpMode and Clearmode and resets them in TearDown, because
 * tests switch them off. It builds a local global operator, two plain local users, a watcher of
 * HACK(4) notices, two links, a remote operator carol and a remote plain user dave. fullchannel
 * makes a channel with ops, voices, four simple modes, a key, a limit and two bans. Tests then
 * compare the channel's state against the lines each member, link and watcher received.
 */
#include "commands/server/v_opmode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vsend.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class OpMode : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        ::OpMode = true;
        Clearmode = true;
        oper = local("oper");  // ABAAB
        oper->modes = umodeo;
        alice = local("alice");  // ABAAC
        bob = local("bob");      // ABAAD
        watcher = local("watcher");
        // watcher receives the HACK(4) notice that each operator CLEARMODE or OPMODE produces.
        setsnomask(watcher, snohack4);
        hub = link("hub.test.net", 2, 1);  // AC
        leaf = link("leaf.test.net", 3, 2);
        carol = remote("carol", hub, 1);  // ACAAB
        carol->modes = umodeo;
        dave = remote("dave", hub, 2);  // ACAAC
        drain();
    }

    void TearDown() override
    {
        ::OpMode = true;
        Clearmode = true;
        ChannelFixture::TearDown();
    }

    // A channel with everything CLEARMODE can take away.
    tchannel* fullchannel(const std::string& name)
    {
        tchannel* ch = channel(name, {{alice, mfop | mfvoice}, {bob, mfvoice}, {carol, mfop}});
        ch->modes = cmoden | cmodet | cmodem | cmodei;
        ch->key = "sekrit";
        ch->limit = 7;
        // The bans are set through a MODE from this server, so they are in the ban list that
        // CLEARMODE empties.
        mode(me, me, ch, {"+bb", "*!*@bad.host", "*!*@worse.host"});
        drain();
        return ch;
    }

    tuser* oper = nullptr;
    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* carol = nullptr;
    tuser* dave = nullptr;
};

// ---- CLEARMODE -------------------------------------------------------------

TEST_F(OpMode, ClearmodeWithoutLettersClearsEverythingTheChannelHas)
{
    tchannel* c = fullchannel("#c");
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"#c"});

    EXPECT_EQ(c->modes, 0u);
    EXPECT_TRUE(c->key.empty());
    EXPECT_EQ(c->limit, 0);
    EXPECT_EQ(c->bans, nullptr);
    EXPECT_EQ(c->bancount, 0);
    for (tuserchan* m = c->members; m; m = nextmember(m)) EXPECT_EQ(m->flags & (mfop | mfhalfop | mfvoice), 0u);

    // Members see it from this server, at most six parameters a line.
    EXPECT_EQ(lines(alice), (strings{":irc.test.net MODE #c -imntvvoobb bob alice carol alice *!*@worse.host "
                                     "*!*@bad.host",
                                     ":irc.test.net MODE #c -kl sekrit"}));
    // Servers get the full set of mode letters from allchanmodes rather than the list of changes.
    EXPECT_EQ(lines(hub), (strings{"ABAAB CM #c " + allchanmodes()}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAB CM #c " + allchanmodes()}));
    // The notice ends with a space after the channel, since no letters were given.
    EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- HACK(4): oper CLEARMODE #c "}));
}

TEST_F(OpMode, ClearmodeOfBansAndOpsLeavesVoicesKeyLimitAndSimpleModes)
{
    tchannel* c = fullchannel("#c");
    // With "ob", only ops and bans go. Voices, the key, the limit and the four simple modes stay.
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"#c", "ob"});

    EXPECT_EQ(c->modes, cmoden | cmodet | cmodem | cmodei);
    EXPECT_EQ(c->key, "sekrit");
    EXPECT_EQ(c->limit, 7);
    EXPECT_EQ(c->bans, nullptr);
    EXPECT_EQ(finduserchan(alice, c)->flags, mfvoice);
    EXPECT_EQ(finduserchan(bob, c)->flags, mfvoice);
    EXPECT_EQ(finduserchan(carol, c)->flags, 0u);
    EXPECT_EQ(lines(hub), (strings{"ABAAB CM #c ob"}));
}

TEST_F(OpMode, ClearmodeFromAServerIsObeyedEvenWhenOperatorsMayNotUseIt)
{
    // With Clearmode off, a local operator gets 517 and carol keeps her op, but the same command
    // from a link is carried out.
    Clearmode = false;
    tchannel* c = fullchannel("#c");
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"#c", "o"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 517 oper CLEARMODE :Command disabled."}));
    EXPECT_EQ(finduserchan(carol, c)->flags, mfop);

    runcommand(cmdclearmode, idxclearmode, hub, hub, {"#c", "o"});
    EXPECT_EQ(finduserchan(carol, c)->flags, 0u);
    // Shown as coming from the server that sent it, passed on to the others.
    // alice keeps her voice, shown again after the -o (ResendModes).
    EXPECT_EQ(lines(alice), (strings{":hub.test.net MODE #c -oo+v carol alice alice"}));
    // It is relayed under the hub's numeric AC to the leaf and is not sent back to the hub.
    EXPECT_EQ(lines(leaf), (strings{"AC CM #c o"}));
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(OpMode, LocalChannelsAreClearedOnlyByLocalOperatorsAndNeverRelayed)
{
    tchannel* c = channel("&local", {{alice, mfop}});
    c->flags |= cflocal;
    // A CLEARMODE for a "&" channel arriving from a server changes nothing.
    runcommand(cmdclearmode, idxclearmode, hub, hub, {"&local", "o"});
    EXPECT_EQ(finduserchan(alice, c)->flags, mfop);

    // Mode O alone is enough for a "&" channel, and nothing leaves the server.
    oper->modes = umodeO;
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"&local", "o"});
    EXPECT_EQ(finduserchan(alice, c)->flags, 0u);
    EXPECT_EQ(lines(alice), (strings{":irc.test.net MODE &local -o alice"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(OpMode, ClearmodeRefusalsAreNumericsToLocalOperatorsOnly)
{
    fullchannel("#c");
    oper->modes = umodeO;  // no privopmode for "#" channels
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"#c"});
    runcommand(cmdclearmode, idxclearmode, oper, oper, {"#nowhere"});
    runcommand(cmdclearmode, idxclearmode, oper, oper, {""});
    // The three refusals come back in order; an empty channel name counts as a missing parameter.
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 481 oper :Permission Denied: Insufficient privileges",
                                    ":irc.test.net 403 oper #nowhere :No such channel",
                                    ":irc.test.net 461 oper CLEARMODE :Not enough parameters"}));

    // The same failures from a server link send nothing back onto it.
    runcommand(cmdclearmode, idxclearmode, hub, hub, {"#nowhere"});
    // dave is not an operator, yet his refusal sends nothing to him or to either link.
    runcommand(cmdclearmode, idxclearmode, hub, dave, {"#c"});
    runcommand(cmdclearmode, idxclearmode, hub, hub, {""});
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_TRUE(lines(dave).empty());
}

// ---- OPMODE ----------------------------------------------------------------

TEST_F(OpMode, OpmodeAppliesAsTheServerWouldAndTravelsAsOm)
{
    tchannel* c = channel("#c", {{alice, 0}, {carol, 0}});
    c->key = "old";
    // The new key replaces the old one directly, and alice is opped.
    runcommand(cmdopmode, idxopmode, oper, oper, {"#c", "+ok", "alice", "new"});

    EXPECT_EQ(finduserchan(alice, c)->flags, mfop);
    EXPECT_EQ(c->key, "new");  // an OPMODE replaces a key without 467
    EXPECT_EQ(lines(alice), (strings{":irc.test.net MODE #c +ok alice new"}));
    // OM names alice by her numeric and ends with a trailing value.
    EXPECT_EQ(lines(hub), (strings{"ABAAB OM #c +ok ABAAC new 1600000000"}));
    EXPECT_EQ(lines(watcher),
              (strings{":irc.test.net NOTICE * :*** Notice -- HACK(4): oper OPMODE #c +ok alice new "}));
    // The operator gets no reply on success.
    EXPECT_TRUE(lines(oper).empty());
}

TEST_F(OpMode, OpmodeRefusals)
{
    channel("#c", {{alice, 0}});
    tchannel* local = channel("&l", {{alice, 0}});
    local->flags |= cflocal;
    oper->modes = umodeO;
    runcommand(cmdopmode, idxopmode, oper, oper, {"#c", "+o", "alice"});
    runcommand(cmdopmode, idxopmode, oper, oper, {"#none", "+o", "alice"});
    runcommand(cmdopmode, idxopmode, oper, oper, {"#c"});
    ::OpMode = false;
    runcommand(cmdopmode, idxopmode, oper, oper, {"#c", "+o", "alice"});
    // Mode O on a "#" channel, an unknown channel, a missing mode string and the command switched
    // off each draw one numeric, in that order.
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 481 oper :Permission Denied: Insufficient privileges",
                                    ":irc.test.net 403 oper #none :No such channel",
                                    ":irc.test.net 461 oper OPMODE :Not enough parameters",
                                    ":irc.test.net 517 oper OPMODE :Command disabled."}));
    // None of the refused OPMODEs changed alice's flags.
    EXPECT_EQ(finduserchan(alice, findchannel("#c"))->flags, 0u);

    // Mode O may force modes on a "&" channel.
    ::OpMode = true;
    // Mode O is enough for a "&" channel, and the change stays on this server.
    runcommand(cmdopmode, idxopmode, oper, oper, {"&l", "+v", "alice"});
    EXPECT_EQ(finduserchan(alice, local)->flags, mfvoice);
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(OpMode, ServerOpmodeNeedsAServerOrAGlobalOperator)
{
    tchannel* c = channel("#c", {{alice, 0}});
    // dave is not an operator, so his OM is dropped without a reply or relay.
    runcommand(cmdopmodeserver, idxopmode, hub, dave, {"#c", "+o", "ABAAC", "1600000000"});
    EXPECT_EQ(finduserchan(alice, c)->flags, 0u);
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(leaf).empty());

    // carol has mode o, so her OM is applied and passed on to the leaf.
    runcommand(cmdopmodeserver, idxopmode, hub, carol, {"#c", "+o", "ABAAC", "1600000000"});
    EXPECT_EQ(finduserchan(alice, c)->flags, mfop);
    // Clients see the operator's server, servers the operator.
    EXPECT_EQ(lines(alice), (strings{":hub.test.net MODE #c +o alice"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB OM #c +o ABAAC 1600000000"}));
    EXPECT_EQ(lines(watcher),
              (strings{":irc.test.net NOTICE * :*** Notice -- HACK(4): carol OPMODE #c +o alice 1600000000 "}));
}

}  // namespace
