// WHOIS: forwarding to the user's server, answers to a remote asker, the
// channel list by asker (hidden delayed-join members), the operator lines,
// HeadInSand and the cut after 50 users.
#include "commands/client/v_whois.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Every test starts with local clients alice and oper (+o) and rob behind the link hub; me and hub
// get the real names their 312 lines show, and HeadInSand gets a name and description but stays
// off.
class Whois : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        HeadInSandName = "hidden.example.net";
        HeadInSandDesc = "Example network";
        buildcmdhash();
        me->realname = "Test server";
        alice = local("alice");
        oper = local("oper");
        oper->modes |= umodeo;
        hub = link("hub.test.net", 2, 1);
        hub->realname = "Hub server";
        rob = remote("rob", hub, 1);
        rob->realname = "Rob";
    }

    void TearDown() override
    {
        ChannelFixture::TearDown();
        HeadInSand = false;
    }

    // Runs cmdwhois as the dispatcher would, with params[0] set to source's numeric.
    static void run(tuser* link, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(cmdwhois, idxwhois, link, source, words);
    }

    tuser* alice = nullptr;
    tuser* oper = nullptr;
    tuser* hub = nullptr;
    tuser* rob = nullptr;
};

TEST_F(Whois, ForwardedToTheUsersServerOnlyWhenAskedThere)
{
    struct tcase {
        tuser* asker;
        std::vector<std::string> words;
        strings tohub;
    };
    // A single word is answered here; a first word naming rob's server, by his nick, the server
    // name or a mask, sends the query to hub prefixed with the asker's numeric, except when an
    // ordinary asker gives a mask or list, or the first word names this server.
    const std::vector<tcase> cases = {
        {alice, {"rob"}, {}},
        {alice, {"rob", "rob"}, {"ABAAB W AC rob"}},
        {alice, {"hub.test.net", "rob"}, {"ABAAB W AC rob"}},
        {alice, {"hub.*", "rob"}, {"ABAAB W AC rob"}},
        {alice, {"hub.test.net", "r*"}, {}},     // a mask is answered here
        {alice, {"hub.test.net", "rob,x"}, {}},  // and so is a list
        {oper, {"hub.test.net", "r*"}, {"ABAAC W AC r*"}},
        {alice, {"irc.test.net", "rob"}, {}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.asker->name + " " + c.words[0]);
        tparams p;
        int count = 1;
        for (const std::string& x : c.words) p[static_cast<std::size_t>(count++)] = x;
        // curcmd is set as runcommand sets it, since cmdwhois is called directly here.
        curcmd = idxwhois;
        cmdwhois(c.asker, c.asker, count, p);
        EXPECT_EQ(lines(hub), c.tohub);
        const strings got = lines(c.asker);
        // A query answered here ends with a 318; a forwarded one gets no reply from this server.
        if (c.tohub.empty())
            EXPECT_EQ(got.back().substr(0, 18), ":irc.test.net 318 ");
        else
            EXPECT_EQ(got, strings{});
    }
}

TEST_F(Whois, ARemoteAskerIsAnsweredInServerForm)
{
    alice->signon = 1699999000;
    // Idle time is irctime minus lastmsg, so the 317 line shows 42.
    alice->lastmsg = irctime - 42;
    alice->away = "out";
    channel("#c", {{alice, mfop}});
    // rob asks through hub with the first word AB; every reply goes back to hub in server form,
    // prefixed AB and addressed to rob as ACAAB.
    run(hub, rob, {"AB", "alice"});
    EXPECT_EQ(lines(hub), (strings{"AB 311 ACAAB alice alice alice.host * :", "AB 319 ACAAB alice :@#c",
                                   "AB 312 ACAAB alice irc.test.net :Test server", "AB 301 ACAAB alice :out",
                                   "AB 317 ACAAB alice 42 1699999000 :seconds idle, signon time",
                                   "AB 318 ACAAB alice :End of /WHOIS list."}));
    // A query for a server behind the asking link is not sent back to it.
    tuser* far = tuser::create();
    far->setnick("far.test.net");
    far->route = hub;
    // far becomes a server reached through hub.
    newserver(far, 9, 7, hub->server)->slot = 1;
    run(hub, rob, {"AJ", "alice"});
    EXPECT_EQ(lines(hub), strings{});
    // Unknown names get 401 by numeric too.
    run(hub, rob, {"AB", "nobody"});
    EXPECT_EQ(lines(hub), (strings{"AB 401 ACAAB nobody :No such nick", "AB 318 ACAAB nobody :End of /WHOIS list."}));
}

TEST_F(Whois, HiddenMembershipsOnlyForTheUserOperatorsAndChannelOperators)
{
    tuser* chop = local("chop");
    tuser* member = local("member");
    tchannel* d = channel("#d", {{chop, mfop}, {member, 0}});
    // cmodeD with a member flagged mfhidden and counted in hiddencount sets up a delayed-join
    // member not yet shown.
    d->modes |= cmodeD;
    tuserchan* hidden = adduserchan(rob, d);
    hidden->flags = mfhidden | mfvoice;
    ++d->hiddencount;
    for (tuser* asker : {chop, oper}) {
        run(asker, asker, {"rob"});
        const strings got = lines(asker);
        ASSERT_GE(got.size(), 2u);
        // Channel operators and operators see it, voice first and < before the name.
        EXPECT_EQ(got[1], ":irc.test.net 319 " + asker->name + " rob :+<#d");
    }
    for (tuser* asker : {member, alice}) {
        run(asker, asker, {"rob"});
        const strings got = lines(asker);
        ASSERT_GE(got.size(), 2u);
        // An ordinary member or outsider gets no 319 at all.
        EXPECT_EQ(got[1].find(" 319 "), std::string::npos) << got[1];
    }
    // The user itself, asking through its server.
    run(hub, rob, {"AB", "rob"});
    EXPECT_EQ(lines(hub)[1], "AB 319 ACAAB rob :+<#d");
}

TEST_F(Whois, OperatorLinesAndHiddenHosts)
{
    rob->modes |= umodeo;
    rob->account = "robacct";
    rob->virthost = "cloak.example";
    rob->flags |= ufhosthidden;
    ASSERT_TRUE(strtobinip("10.1.2.3", rob->ip));
    run(alice, alice, {"rob"});
    // An ordinary asker sees the cloak and the operator and account lines but no 338.
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 311 alice rob rob cloak.example * :Rob",
                                     ":irc.test.net 312 alice rob hub.test.net :Hub server",
                                     ":irc.test.net 313 alice rob :is an IRC Operator",
                                     ":irc.test.net 330 alice rob robacct :is logged in as",
                                     ":irc.test.net 318 alice rob :End of /WHOIS list."}));
    run(oper, oper, {"rob"});
    const strings got = lines(oper);
    ASSERT_EQ(got.size(), 6u);
    // Only the operator gets the 338 with the real user@host and IP, the fifth of six lines.
    EXPECT_EQ(got[4], ":irc.test.net 338 oper rob rob@rob.remote 10.1.2.3 :Actual user@host, Actual IP");
    // A service lists no channels.
    channel("#c", {{rob, 0}});
    rob->modes |= umodek;
    run(alice, alice, {"rob"});
    for (const std::string& l : lines(alice)) EXPECT_EQ(l.find(" 319 "), std::string::npos) << l;
}

TEST_F(Whois, HeadInSandAskersReachOnlyTheServerOfTheNick)
{
    HeadInSand = true;
    channel("&local", {{rob, 0}});
    run(alice, alice, {"rob"});
    // &local is not listed for alice, and the server becomes the HeadInSand name and description.
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 311 alice rob rob rob.remote * :Rob",
                                     ":irc.test.net 312 alice rob hidden.example.net :Example network",
                                     ":irc.test.net 318 alice rob :End of /WHOIS list."}));
    // The server text is replaced by the nick: asked at the nick's server.
    run(alice, alice, {"irc.test.net", "rob"});
    EXPECT_EQ(lines(hub), strings{"ABAAB W AC rob"});
    // No such nick: answered here as the one-parameter form.
    run(alice, alice, {"hub.test.net", "r*"});
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(alice).back(), ":irc.test.net 318 alice r* :End of /WHOIS list.");
    // Operators see it all.
    run(oper, oper, {"rob"});
    const strings got = lines(oper);
    ASSERT_GE(got.size(), 3u);
    // oper sees the & channel and the real server.
    EXPECT_EQ(got[1], ":irc.test.net 319 oper rob :&local");
    EXPECT_EQ(got[2], ":irc.test.net 312 oper rob hub.test.net :Hub server");
    // Asked at the user's server, a hidden asker sees "&" channels too.
    run(hub, rob, {"AB", "alice"});
    // Discards rob's answers.
    lines(hub);
    channel("&mine", {{alice, 0}});
    tuser* sam = remote("sam", hub, 2);
    run(hub, sam, {"AB", "alice"});
    // sam, addressed as ACAAC, now gets alice's & channel.
    EXPECT_EQ(lines(hub)[1], "AB 319 ACAAC alice :&mine");
}

TEST_F(Whois, FiftyOneUsersThen318And416)
{
    for (std::uint32_t i = 0; i < 60; ++i) remote("w" + std::to_string(i), hub, 10 + i);
    // 60 users match w* and rob follows; 51 users are answered, then the 318 and the 416 end the
    // reply.
    run(alice, alice, {"w*,rob"});
    const strings got = lines(alice);
    std::size_t users = 0;
    for (const std::string& l : got) users += l.find(" 311 ") != std::string::npos;
    EXPECT_EQ(users, 51u);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], ":irc.test.net 318 alice w*,rob :End of /WHOIS list.");
    EXPECT_EQ(got.back(), ":irc.test.net 416 alice WHOIS :Too many lines in the output, restrict your query");
}

TEST_F(Whois, ChannelLinesForARemoteAskerFitTheClientForm)
{
    for (int i = 0; i < 20; ++i) {
        // Twenty channels with 41-character names, each listed as @, name and a space, 43
        // characters, so 860 characters cannot fit one 319 line.
        channel("#" + std::string(40, static_cast<char>('a' + i)), {{alice, mfop}});
    }
    run(hub, rob, {"AB", "alice"});
    std::size_t channels = 0;
    for (const std::string& l : lines(hub)) {
        if (l.rfind("AB 319 ", 0) != 0) continue;
        // As a local client would receive it: ":irc.test.net 319 rob alice :..."
        const std::size_t clientform =
            l.size() - std::string("AB 319 ACAAB").size() + std::string(":irc.test.net 319 rob").size();
        EXPECT_LE(clientform, 509u);
        // Counts the names after " :", one per space-separated word; all 20 must be listed across
        // the lines.
        for (std::size_t pos = l.find(" :") + 2; pos != std::string::npos; pos = l.find(' ', pos + 1)) ++channels;
    }
    EXPECT_EQ(channels, 20u);
}

}  // namespace
