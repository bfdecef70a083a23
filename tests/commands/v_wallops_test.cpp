// Channel-status messages and broadcasts: who receives WALLCHOPS and
// WALLVOICES here and on which links, what a server's line gets back,
// CPRIVMSG to remote members, and who reads WALLOPS and WALLUSERS.
#include "commands/client/v_wallops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vipcheck.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Wallops : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // No throttling, wallops restricted to operators, and a built command hash so findcommand
        // resolves rows. Local op, voiced and plain share #c with robop behind hub and leavoiced
        // behind leaf.
        NoThrottle = true;
        SecretWallops = true;
        buildcmdhash();
        op = local("op");
        voiced = local("voiced");
        plain = local("plain");
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        robop = remote("robop", hub, 1);
        leavoiced = remote("leav", leaf, 1);
        c = channel("#c", {{op, mfop}, {voiced, mfvoice}, {plain, 0}, {robop, mfop}, {leavoiced, mfvoice}});
        addlinkcount(c, 1, 1);
        addlinkcount(c, 2, 1);
    }

    // Puts back the globals that the tests change, after the base teardown.
    void TearDown() override
    {
        ChannelFixture::TearDown();
        SecretWallops = true;
        curcmd = -1;
    }

    tuser* op = nullptr;
    tuser* voiced = nullptr;
    tuser* plain = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* robop = nullptr;      // op of #c behind hub
    tuser* leavoiced = nullptr;  // voiced in #c behind leaf
    tchannel* c = nullptr;
};

TEST_F(Wallops, StatusNoticesReachTheirHoldersHereAndOnTheirLinks)
{
    runcommand(cmdwallchops, findcommand("WALLCHOPS"), plain, plain, {"#c", "chops"});
    // Only the local operator gets the NOTICE, with "@ " prefixed to the text, and the sender gets
    // no echo.
    EXPECT_EQ(lines(op), strings{":plain!plain@plain.host NOTICE @#c :@ chops"});
    EXPECT_EQ(lines(voiced), strings{});
    EXPECT_EQ(lines(plain), strings{});
    // Hub gets the WC line because robop holds op there.
    EXPECT_EQ(lines(hub), strings{"ABAAD WC #c :@ chops"});
    EXPECT_EQ(lines(leaf), strings{});  // only a voiced member there

    runcommand(cmdwallvoices, findcommand("WALLVOICES"), plain, plain, {"#c", "voices"});
    // WALLVOICES still targets @#c but reaches voiced members too, and now both links have a
    // holder.
    EXPECT_EQ(lines(op), strings{":plain!plain@plain.host NOTICE @#c :+ voices"});
    EXPECT_EQ(lines(voiced), strings{":plain!plain@plain.host NOTICE @#c :+ voices"});
    EXPECT_EQ(lines(hub), strings{"ABAAD WV #c :+ voices"});
    EXPECT_EQ(lines(leaf), strings{"ABAAD WV #c :+ voices"});

    // From a server the text keeps the prefix it came with, and goes neither
    // back nor to a link without holders.
    runcommand(cmdwallchops, findcommand("WALLCHOPS"), hub, robop, {"#c", "@ from afar"});
    EXPECT_EQ(lines(op), strings{":robop!robop@robop.remote NOTICE @#c :@ from afar"});
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(leaf), strings{});
}

TEST_F(Wallops, DeafHoldersAndLocalChannelsStayQuiet)
{
    // The deaf operator (umoded) is skipped.
    op->modes |= umoded;
    runcommand(cmdwallchops, findcommand("WALLCHOPS"), plain, plain, {"#c", "x"});
    EXPECT_EQ(lines(op), strings{});
    channel("&here", {{op, mfop}, {voiced, mfop}});
    runcommand(cmdwallchops, findcommand("WALLCHOPS"), op, op, {"&here", "x"});
    EXPECT_EQ(lines(voiced), strings{":op!op@op.host NOTICE @&here :@ x"});
    // &here went to no link, so hub has only the #c line.
    EXPECT_EQ(lines(hub), strings{"ABAAD WC #c :@ x"});  // the first one only
}

TEST_F(Wallops, ServersGetNoErrorReplies)
{
    // #c gets modes n and m, and outsider is no member. Each line below, from too few words to a
    // refused send, is dropped without any reply to hub, and p[0] is left unset.
    c->modes |= cmoden | cmodem;
    tuser* outsider = remote("outsider", hub, 2);
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"#c"}, {"#none", "x"}, {"#c", "x"}}) {
        tparams p;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdwallchops(hub, outsider, count, p);
    }
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(op), strings{});
    // A client of this server that may not speak gets 404.
    tuser* stranger = local("stranger");
    runcommand(cmdwallchops, findcommand("WALLCHOPS"), stranger, stranger, {"#c", "x"});
    EXPECT_EQ(lines(stranger), strings{":irc.test.net 404 stranger #c :Cannot send to channel"});
}

TEST_F(Wallops, ChannelPrivateMessagesReachRemoteMembersWithoutTheTargetLimit)
{
    // Throttling and the operator exemption are off, and voiced gets an ipcheck entry, so any
    // target limit would apply.
    NoThrottle = false;
    OperNoTargetLimit = false;
    unixtime = 1700000000;
    ipcheckclear();
    tbinip ip;
    ASSERT_TRUE(strtobinip("10.0.0.7", ip));
    voiced->ipcheck = ipcheckaccept(ip);
    ASSERT_NE(voiced->ipcheck, nullptr);
    irctime = 1700000123;
    runcommand(cmdcprivmsg, idxcprivmsg, voiced, voiced, {"robop", "#c", "psst"});
    // The CPRIVMSG to robop leaves as P to robop's numeric, and the sender's lastmsg takes
    // irctime.
    EXPECT_EQ(lines(hub), strings{"ABAAC P ACAAB :psst"});
    EXPECT_EQ(voiced->lastmsg, 1700000123);
    runcommand(cmdcnotice, findcommand("CNOTICE"), voiced, voiced, {"plain", "#c", "note"});
    // A CNOTICE to a local member is delivered as a plain NOTICE.
    EXPECT_EQ(lines(plain), strings{":voiced!voiced@voiced.host NOTICE plain :note"});
    // Many new targets in a row: the target-change limit does not hold them.
    for (int i = 0; i < 30; ++i) {
        const std::string nick = "m" + std::to_string(i);
        adduserchan(remote(nick, hub, static_cast<std::uint32_t>(10 + i)), c);
        runcommand(cmdcprivmsg, idxcprivmsg, voiced, voiced, {nick, "#c", "hello"});
    }
    // All thirty reached hub, and voiced got no error.
    EXPECT_EQ(lines(hub).size(), 30u);
    EXPECT_EQ(lines(voiced), strings{});
    // Released before ipcheckclear so no pointer into the cleared table remains.
    voiced->ipcheck = nullptr;
    ipcheckclear();
}

TEST_F(Wallops, WallopsReadersDependOnSecretWallops)
{
    tuser* oper = local("oper");
    oper->modes |= umodeo | umodew;
    plain->modes |= umodew;
    runcommand(cmdwallops, findcommand("WALLOPS"), oper, oper, {"careful"});
    // With SecretWallops on, WALLOPS reaches only operators with mode w and carries "* ", so
    // plain, despite its w, gets nothing.
    EXPECT_EQ(lines(oper), strings{":oper!oper@oper.host WALLOPS :* careful"});
    EXPECT_EQ(lines(plain), strings{});
    EXPECT_EQ(lines(hub), strings{"ABAAE WA :careful"});
    EXPECT_EQ(lines(leaf), strings{"ABAAE WA :careful"});

    runcommand(cmdwallusers, findcommand("WALLUSERS"), oper, oper, {"everyone"});
    // WALLUSERS carries "$ " and reaches every w reader.
    EXPECT_EQ(lines(oper), strings{":oper!oper@oper.host WALLOPS :$ everyone"});
    EXPECT_EQ(lines(plain), strings{":oper!oper@oper.host WALLOPS :$ everyone"});
    EXPECT_EQ(lines(hub), strings{"ABAAE WU :everyone"});
    EXPECT_EQ(lines(leaf), strings{"ABAAE WU :everyone"});

    SecretWallops = false;
    runcommand(cmdwallops, findcommand("WALLOPS"), hub, robop, {"open"});
    // With SecretWallops off, a remote WALLOPS reaches every local w reader without a prefix.
    EXPECT_EQ(lines(oper), strings{":robop!robop@robop.remote WALLOPS :open"});
    EXPECT_EQ(lines(plain), strings{":robop!robop@robop.remote WALLOPS :open"});
    EXPECT_EQ(lines(hub), strings{});
    // The line goes on to leaf only, under robop's numeric, and not back to hub.
    EXPECT_EQ(lines(leaf), strings{"ACAAB WA :open"});
    EXPECT_EQ(lines(voiced), strings{});  // no mode w
}

TEST_F(Wallops, ThisServersOwnWallopsComeFromItsName)
{
    tuser* oper = local("oper");
    oper->modes |= umodeo | umodew;
    sendwallopsfromme("a notice");
    // The server's own notice uses its name locally and its numeric AB on both links.
    EXPECT_EQ(lines(oper), strings{":irc.test.net WALLOPS :* a notice"});
    EXPECT_EQ(lines(hub), strings{"AB WA :a notice"});
    EXPECT_EQ(lines(leaf), strings{"AB WA :a notice"});
    // Without text nothing goes anywhere, and a server gets no 461.
    runcommand(cmdwallops, findcommand("WALLOPS"), hub, robop, {""});
    runcommand(cmdwallops, findcommand("WALLOPS"), oper, oper, {});
    EXPECT_EQ(lines(hub), strings{});
    // Only the client gets 461; the empty line from hub was dropped without a reply.
    EXPECT_EQ(lines(oper), strings{":irc.test.net 461 oper WALLOPS :Not enough parameters"});
}

}  // namespace
