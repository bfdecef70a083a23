/*
 * Tests the services commands on a network of this server (oper and alice), the u-lined
 * services.test.net with NickServ, and leaf.test.net with bob. ACCOUNT sets and relays account
 * names. Service aliases turn name;target pairs into commands. SVSJOIN and SVSNICK move or rename
 * users for services and operators. SetUp swaps the server handlers of the wallops and desynch
 * rows in cmdtable for lambdas that record the text, so the checks can read what was announced.
 * TearDown puts the handlers back and resets the settings it changed.
 */
#include "commands/server/v_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/client/v_join.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// The texts this server sent out as desynch notices and wallops.
std::vector<std::string> desynchs;
// Each handler records only p[1], the text of the announcement.
std::vector<std::string> wallops;

// Indexes into cmdtable. The handlers at these rows are overwritten in SetUp, so they must name
// the wallops and desynch rows.
constexpr std::size_t rowwallops = 10;
constexpr std::size_t rowdesynch = 51;

class Services : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // These limits drive the cases below: 12-character accounts, at most 10 joins and
        // 9-character nicks. SvsJoin and SvsNick set to 1 allow operators to use the commands.
        AccountLen = 12;
        SvsJoin = 1;
        SvsNick = 1;
        MaxJoins = 10;
        MaxNick = 9;
        desynchs.clear();
        wallops.clear();
        // Saved so that TearDown can restore the real handlers; otherwise later tests would keep
        // calling the capture lambdas.
        savedwallops = cmdtable[rowwallops].server;
        saveddesynch = cmdtable[rowdesynch].server;
        cmdtable[rowwallops].server = [](tuser*, tuser*, int, const tparams& p) { wallops.push_back(p[1]); };
        cmdtable[rowdesynch].server = [](tuser*, tuser*, int, const tparams& p) { desynchs.push_back(p[1]); };

        oper = local("oper");  // ABAAB
        oper->modes = umodeo;
        alice = local("alice");                      // ABAAC
        services = link("services.test.net", 2, 1);  // AC
        services->server->flags |= sfuline;
        leaf = link("leaf.test.net", 3, 2);          // AD
        nickserv = remote("NickServ", services, 1);  // ACAAB
        bob = remote("bob", leaf, 1);                // ADAAB
        drain();
    }

    void TearDown() override
    {
        cmdtable[rowwallops].server = savedwallops;
        cmdtable[rowdesynch].server = saveddesynch;
        // Clears every alias command that was installed, so later tests see the plain command
        // table.
        setservaliases("");
        SvsJoin = 0;
        SvsNick = 2;
        // Reset in case a failed SVSJOIN case left it set.
        forcedjoin = false;
        ChannelFixture::TearDown();
    }

    // A client's alias line, dispatched as the command table would.
    void alias(tuser* u, const std::string& line)
    {
        // Dispatch state works like this: aliasline holds the whole line, and curcmd is found from
        // the upper-cased first word. The rest of the line becomes a single p[1]. For example,
        // "NICKSERV identify a b" gives count 2 with p[1] "identify a b", while "D" alone gives
        // count 1.
        aliasline = line;
        const std::size_t blank = line.find(' ');
        curcmd = findcommand(ircupper(line.substr(0, blank)));
        ASSERT_GE(curcmd, 0) << line;
        int count = 1;
        tparams p;
        p[0] = u->name;
        if (blank != std::string::npos) p[static_cast<std::size_t>(count++)] = line.substr(blank + 1);
        cmdservalias(u, u, count, p);
    }

    tcmdhandler savedwallops = nullptr;
    tcmdhandler saveddesynch = nullptr;
    tuser* oper = nullptr;
    tuser* alice = nullptr;
    tuser* services = nullptr;
    tuser* leaf = nullptr;
    tuser* nickserv = nullptr;
    tuser* bob = nullptr;
};

// ---- ACCOUNT ---------------------------------------------------------------

TEST_F(Services, AnAccountIsSetOnceUpToAccountLenAndPassedOn)
{
    // "thirteenchars" is 13 characters, one over AccountLen. It is refused with a wallops and is
    // not relayed.
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", "thirteenchars"});
    EXPECT_TRUE(alice->account.empty());
    EXPECT_EQ(wallops, (strings{"too long account name: AC AC ABAAC thirteenchars"}));
    EXPECT_TRUE(lines(leaf).empty());

    // Exactly 12 characters is accepted and relayed to leaf, but not back to services, where the
    // line came from.
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", "twelve_chars"});
    EXPECT_EQ(alice->account, "twelve_chars");
    EXPECT_EQ(lines(leaf), (strings{"AC AC ABAAC twelve_chars"}));
    EXPECT_TRUE(lines(services).empty());

    // An account that is already set is not replaced, and the second line is not relayed.
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", "other"});
    EXPECT_EQ(alice->account, "twelve_chars");
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(Services, AccountLinesThatDoNotFitAreDropped)
{
    runcommand(cmdaccount, idxaccount, services, nickserv, {"ABAAC", "fromauser"});  // not a server
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", "two words"});  // cannot travel in N lines
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", ":colon"});
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC"});
    // An unknown numeric is dropped.
    runcommand(cmdaccount, idxaccount, services, services, {"ZZZZZ", "nobody"});
    EXPECT_TRUE(alice->account.empty());
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(Services, TheAccountGivesTheModeXHost)
{
    // With VHostStyle 1 and +x, the virtual host is the account followed by VhostAccountStr, so
    // "acct" becomes "acct.users.test".
    VHostStyle = 1;
    VhostAccountStr = ".users.test";
    alice->modes |= umodex;
    runcommand(cmdaccount, idxaccount, services, services, {"ABAAC", "acct"});
    EXPECT_EQ(alice->virthost, "acct.users.test");
    VHostStyle = 0;
}

// ---- Service aliases -------------------------------------------------------

TEST_F(Services, AliasesBecomeCommandsInPairsOfAtMostSix)
{
    // Each alias is a name;target pair. The leading "/" in "/chanserv" is dropped and the name is
    // upper-cased. The pairs take idxalias1 and idxalias2 in order.
    setservaliases("NickServ;NickServ@services;/chanserv;ChanServ@services");
    EXPECT_EQ(findcommand("NICKSERV"), idxalias1);
    EXPECT_EQ(findcommand("CHANSERV"), idxalias2);
    EXPECT_EQ(aliastargets[1], "ChanServ@services");

    // The first pair has an empty name, so its slot, idxalias1, is disabled while "b" still takes
    // the second slot.
    setservaliases(";X@y;b;B@s;c;C@s;d;D@s;e;E@s;f;F@s;g;G@s");
    EXPECT_EQ(findcommand("NICKSERV"), -1);  // rebuilt: the old names are gone
    EXPECT_TRUE(cmdtable[static_cast<std::size_t>(idxalias1)].flags & cmdflagdisabled);
    EXPECT_EQ(findcommand("B"), idxalias2);
    EXPECT_EQ(findcommand("F"), idxalias6);
    EXPECT_EQ(findcommand("G"), -1);  // the seventh pair
}

TEST_F(Services, AnAliasRelaysTheWholeRestOfTheLineToItsService)
{
    setservaliases("NickServ;NickServ@services.test.net;Local;alice@irc.test.net");
    alias(oper, "NICKSERV identify a b");
    // A target on another server goes out as a P line from the oper's numeric, with the whole rest
    // of the line as its text.
    EXPECT_EQ(lines(services), (strings{"ABAAB P NickServ@services.test.net :identify a b"}));

    alias(oper, "LOCAL :hello there");
    // For a local target the text is kept as given, so its leading colon shows up after the
    // trailing-parameter colon.
    EXPECT_EQ(lines(alice), (strings{":oper!oper@oper.host PRIVMSG alice@irc.test.net ::hello there"}));
}

TEST_F(Services, AMissingServiceGetsANoticeNeverANumeric)
{
    // These pairs point to an unknown server, an unknown nick on the services server, a target
    // with no "@", and a good target. The last one is called with no text.
    setservaliases("a;NickServ@elsewhere.net;b;Nobody@services.test.net;c;broken;d;NickServ@services.test.net");
    alias(oper, "A hi");
    alias(oper, "B hi");
    alias(oper, "C hi");
    alias(oper, "D");
    EXPECT_EQ(lines(oper),
              (strings{":irc.test.net NOTICE oper :Service is currently not available, try again later.",
                       ":irc.test.net NOTICE oper :Service is currently not available, try again later.",
                       ":irc.test.net NOTICE oper :is not available", ":irc.test.net 412 oper :No text to send"}));
    EXPECT_TRUE(lines(services).empty());
}

// ---- SVSJOIN ---------------------------------------------------------------

TEST_F(Services, SvsjoinPassesEveryJoinTestButRefusesRemoteLocalChannels)
{
    tchannel* a = channel("#a", {{bob, mfop}});
    // Invite-only, a key, limit 1 already filled by bob, and a ban on everyone: a services SVSJOIN
    // ignores all of these.
    a->modes = cmodei | cmoder;
    a->key = "key";
    a->limit = 1;
    mode(me, me, a, {"+b", "*!*@*"});
    channel("#c", {{alice, 0}});
    alice->chancount = MaxJoins;  // the limit does not count either
    drain();

    // #c is skipped silently because alice is already on it; "&b" is refused because the request
    // came over a link.
    runcommand(cmdsvsjoin, idxsvsjoin, services, services, {"ABAAC", "#a,&b,#c"});
    EXPECT_TRUE(ismember(alice, a));
    EXPECT_EQ(findchannel("&b"), nullptr);  // "&" channels only from this server
    EXPECT_TRUE(desynchs.empty());          // services need no notice
    EXPECT_FALSE(forcedjoin);
    // No numerics go back onto the link; the join goes to every server.
    EXPECT_EQ(lines(services), (strings{"ABAAC J #a 1600000000"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAC J #a 1600000000"}));
}

TEST_F(Services, AnOperatorsSvsjoinIsAnnouncedAndMayUseLocalChannels)
{
    channel("#c", {{alice, 0}});
    drain();
    // From an operator, errors come back as numerics. The local "&b" and the new "#d" are both
    // joined.
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"alice", "#c,&b,bad,#d"});
    EXPECT_TRUE(ismember(alice, findchannel("&b")));
    EXPECT_TRUE(ismember(alice, findchannel("#d")));
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 443 oper alice #c :is already on channel",
                                    ":irc.test.net 403 oper bad :No such channel"}));
    // The desynch notice lists only the channels that were actually joined.
    EXPECT_EQ(desynchs, (strings{"received SVSJOIN from oper!oper@oper.host: alice &b,#d"}));
}

TEST_F(Services, SvsjoinForARemoteUserGoesTowardItsServer)
{
    runcommand(cmdsvsjoin, idxsvsjoin, services, services, {"ADAAB", "#x,&y"});
    // Forwarded toward bob's server with "&y" removed; no channel is made here.
    EXPECT_EQ(lines(leaf), (strings{"AC SJ ADAAB #x"}));
    EXPECT_EQ(findchannel("#x"), nullptr);
}

TEST_F(Services, SvsjoinRefusals)
{
    // SvsJoin 2 shuts out operators, giving 517, while services servers still pass.
    SvsJoin = 2;
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"alice", "#a"});
    SvsJoin = 1;
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"alice"});
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"nobody", "#a"});
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"leaf.test.net", "#a"});
    // With umodeO instead of umodeo, the command is refused with 481.
    oper->modes = umodeO;
    runcommand(cmdsvsjoin, idxsvsjoin, oper, oper, {"alice", "#a"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 517 oper SVSJOIN :Command disabled.",
                                    ":irc.test.net 461 oper SVSJOIN :Not enough parameters",
                                    ":irc.test.net 401 oper nobody :No such nick",
                                    ":irc.test.net 401 oper leaf.test.net :No such nick",
                                    ":irc.test.net 481 oper :Permission Denied: Insufficient privileges"}));
    EXPECT_EQ(findchannel("#a"), nullptr);

    // Only services servers with SvsJoin 2: another server is refused silently.
    SvsJoin = 2;
    // leaf is not u-lined.
    runcommand(cmdsvsjoin, idxsvsjoin, leaf, leaf, {"ABAAC", "#a"});
    EXPECT_EQ(findchannel("#a"), nullptr);
    EXPECT_TRUE(lines(leaf).empty());
}

// ---- SVSNICK ---------------------------------------------------------------

TEST_F(Services, SvsnickKillsTheHolderOfTheNickBeforeTheRename)
{
    local("carol");
    // The socket is kept so carol's KILL can still be read after carol is gone.
    const capturesocket* carolsocket = sockets.back().get();
    channel("#c", {{alice, 0}, {oper, 0}});
    drain();
    runcommand(cmdsvsnick, idxsvsnick, services, services, {"ABAAC", "carol"});
    EXPECT_EQ(carolsocket->out.rfind(":irc.test.net KILL carol :irc.test.net (svsnick collision)\r\n", 0), 0u);
    EXPECT_EQ(finduser("carol"), alice);
    // The rename stamps the nick with the current irctime.
    EXPECT_EQ(alice->nickts, irctime);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host NICK :carol"}));
    EXPECT_EQ(lines(oper), (strings{":alice!alice@alice.host NICK :carol"}));
    // The holder leaves the network before the rename reaches it.
    const strings atlinks{"AB D ABAAD :irc.test.net!irc.test.net (svsnick collision)",
                          "ABAAC N carol " + std::to_string(irctime)};
    EXPECT_EQ(lines(leaf), atlinks);
    EXPECT_EQ(lines(services), atlinks);
    EXPECT_TRUE(desynchs.empty());
}

TEST_F(Services, ACaseChangeRenamesWithoutAKillAndTheSameNickDoesNothing)
{
    // Renaming to the nick the user already has sends nothing.
    runcommand(cmdsvsnick, idxsvsnick, services, services, {"ABAAC", "alice"});
    EXPECT_TRUE(lines(alice).empty());
    // A change only in letter case finds alice herself as the holder, so there is no kill, only a
    // NICK.
    runcommand(cmdsvsnick, idxsvsnick, services, services, {"ABAAC", "ALICE"});
    EXPECT_EQ(finduser("alice"), alice);
    EXPECT_EQ(alice->name, "ALICE");
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host NICK :ALICE"}));
}

TEST_F(Services, AnOperatorsSvsnickNeedsTheSettingAndIsAnnounced)
{
    // SvsNick 2 refuses operators with 517; setting it back to 1 allows the next call.
    SvsNick = 2;
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"alice", "newname"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 517 oper SVSNICK :Command disabled."}));
    SvsNick = 1;
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"alice", "averyveryverylongnick"});
    // "averyvery" is the first 9 letters, matching MaxNick.
    EXPECT_EQ(alice->name, "averyvery");  // cut to MaxNick
    EXPECT_EQ(desynchs, (strings{"received SVSNICK from oper!oper@oper.host: alice averyvery"}));
}

TEST_F(Services, SvsnickRefusalsAndRemoteTargets)
{
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"alice", "1bad"});
    // bob holds the nick on another server, so the rename is refused with 433 rather than a kill.
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"alice", "bob"});
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"nobody", "x"});
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"alice"});
    EXPECT_EQ(lines(oper), (strings{":irc.test.net 432 oper 1bad :Erroneus nickname",
                                    ":irc.test.net 433 oper bob :Nickname is already in use",
                                    ":irc.test.net 401 oper nobody :No such nick",
                                    ":irc.test.net 461 oper SVSNICK :Not enough parameters"}));
    EXPECT_EQ(alice->name, "alice");

    // For a remote target, SN goes toward the user's server from the oper's numeric.
    runcommand(cmdsvsnick, idxsvsnick, oper, oper, {"bob", "robert"});
    EXPECT_EQ(lines(leaf), (strings{"ABAAB SN ADAAB robert"}));
    EXPECT_EQ(bob->name, "bob");  // its own server renames it
}

}  // namespace
