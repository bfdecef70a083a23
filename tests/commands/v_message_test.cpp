/*
 * Checks PRIVMSG and NOTICE through cmdprivmsg: delivery to local and remote users, channel
 * refusals and modes, notices to @#channel, $server masks, the 512-byte cut and the target-change
 * limit. The Messages fixture sets the globals these paths read, builds local alice and bob, two
 * server links and rob behind hub, and clears the ipcheck records before and after each test. Each
 * call builds a tparams with the source's numeric in slot 0 and the words after it, and sets
 * curcmd, which is how cmdprivmsg tells NOTICE from PRIVMSG. What each connection was sent is read
 * back with lines or raw and compared line by line.
 */
#include "commands/client/v_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vipcheck.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Messages : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // NetworkName shows in the 401 a server link gets back, and NoThrottle off keeps the
        // target-change limit active.
        RestrictPrivate = false;
        NetworkName = "TestNet";
        NoThrottle = false;
        OperNoTargetLimit = true;
        unixtime = 1700000000;
        // Called here and in TearDown so no throttle record carries from one test to the next.
        ipcheckclear();
        alice = local("alice");
        bob = local("bob");
        // rob is behind hub, so leaf's output shows what is sent away from the sender's route.
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        rob = remote("rob", hub, 1);
    }

    void TearDown() override
    {
        ChannelFixture::TearDown();
        ipcheckclear();
        // Clears the command row send left current.
        curcmd = -1;
    }

    // cmdprivmsg as if link had sent "<command> <words...>" for source.
    void send(tuser* link, tuser* source, const std::string& command, std::initializer_list<std::string> words)
    {
        // Slot 0 holds the source's numeric and words start at slot 1, so count is the words plus
        // one: privmsg(alice, {"bob", "hi"}) passes 3.
        tparams p;
        p[0] = source->numeric;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        // cmdprivmsg serves both commands; curcmd makes it act as NOTICE (O to servers) or PRIVMSG
        // (P).
        curcmd = command == "NOTICE" ? idxnotice : idxprivmsg;
        cmdprivmsg(link, source, count, p);
    }
    // Link and source are the same user, which makes the sender a local client.
    void privmsg(tuser* from, std::initializer_list<std::string> words) { send(from, from, "PRIVMSG", words); }
    void notice(tuser* from, std::initializer_list<std::string> words) { send(from, from, "NOTICE", words); }

    // A fresh throttle record for u, as accept gives one.
    void limit(tuser* u, const std::string& address)
    {
        tbinip ip;
        ASSERT_TRUE(strtobinip(address, ip));
        // The asserts fail the test if the address does not parse or no record is given.
        u->ipcheck = ipcheckaccept(ip);
        ASSERT_NE(u->ipcheck, nullptr);
    }

    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* rob = nullptr;
};

// Prefix of every reply this server sends a local client.
const std::string me_ = ":irc.test.net ";

// ---- Users -------------------------------------------------------------------

TEST_F(Messages, PrivmsgAndNoticeReachLocalAndRemoteUsers)
{
    privmsg(alice, {"bob", "hi there"});
    notice(alice, {"BOB", "psst"});
    // "BOB" reaches bob, so nick lookup ignores case; alice gets no echo.
    EXPECT_EQ(lines(bob),
              (strings{":alice!alice@alice.host PRIVMSG bob :hi there", ":alice!alice@alice.host NOTICE bob :psst"}));
    EXPECT_EQ(lines(alice), strings{});

    privmsg(alice, {"rob", "over there"});
    notice(alice, {"rob", "n"});
    // A remote target goes out with numerics, and only to hub, the link rob sits behind.
    EXPECT_EQ(lines(hub), (strings{"ABAAB P ACAAB :over there", "ABAAB O ACAAB :n"}));
    EXPECT_EQ(lines(leaf), strings{});

    // From a server link the target is a numeric.
    send(hub, rob, "PRIVMSG", {bob->numeric, "back"});
    send(hub, rob, "PRIVMSG", {"bob", "by name"});  // not a numeric: unknown
    EXPECT_EQ(lines(bob), strings{":rob!rob@rob.remote PRIVMSG bob :back"});
    // The refusal goes back through hub with this server's numeric AB and names the lost target in
    // brackets.
    EXPECT_EQ(lines(hub), strings{"AB 401 ACAAB * :Target has left TestNet. Failed to deliver: [by name]"});
}

TEST_F(Messages, MissingTargetsAndParameters)
{
    struct tcase {
        std::string command;
        std::vector<std::string> words;
        strings replies;  // to alice
    };
    const std::vector<tcase> cases = {
        {"PRIVMSG", {"nobody", "x"}, {me_ + "401 alice nobody :No such nick"}},
        {"NOTICE", {"nobody", "x"}, {}},
        {"PRIVMSG", {"nobody,bob,", "x"}, {me_ + "401 alice nobody :No such nick"}},
        {"PRIVMSG", {"irc.test.net", "x"}, {me_ + "401 alice irc.test.net :No such nick"}},
        {"PRIVMSG", {"hub.test.net", "x"}, {me_ + "401 alice hub.test.net :No such nick"}},
        {"PRIVMSG", {"$*", "x"}, {me_ + "401 alice $* :No such nick"}},  // not an operator
        {"PRIVMSG", {"@bob", "x"}, {}},
        {"PRIVMSG", {"#none", "x"}, {me_ + "403 alice #none :No such channel"}},
        {"NOTICE", {"#none", "x"}, {me_ + "403 alice #none :No such channel"}},
        {"PRIVMSG", {}, {me_ + "411 alice :No recipient given (PRIVMSG)"}},
        {"NOTICE", {"", "x"}, {me_ + "411 alice :No recipient given (NOTICE)"}},
        {"PRIVMSG", {"bob"}, {me_ + "412 alice :No text to send"}},
        {"NOTICE", {"bob", ""}, {me_ + "412 alice :No text to send"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.command + " " + (c.words.empty() ? "" : c.words[0]));
        tparams p;
        int count = 1;
        // Built by hand since the cases vary their word counts, down to none, which gives count 1
        // and the 411.
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = c.command == "NOTICE" ? idxnotice : idxprivmsg;
        cmdprivmsg(alice, alice, count, p);
        EXPECT_EQ(lines(alice), c.replies);
        // Drains what bob got so it does not spill into later checks.
        lines(bob);
    }
    // A registering connection with that nick is nobody's target.
    tuser* pending = connection("carol", 0);
    privmsg(alice, {"carol", "x"});
    EXPECT_EQ(lines(alice), strings{me_ + "401 alice carol :No such nick"});
    EXPECT_EQ(lines(pending), strings{});
}

TEST_F(Messages, RemoteSendersGetNoReplyForChannelsOrMissingParameters)
{
    send(hub, rob, "PRIVMSG", {"#none", "x"});
    send(hub, rob, "PRIVMSG", {"ACAAB"});
    send(hub, rob, "PRIVMSG", {});
    send(hub, rob, "NOTICE", {"ZZZZZ", "x"});
    // None of these answers a remote sender: missing channel, missing text or words, and a NOTICE
    // to an unknown numeric.
    EXPECT_EQ(lines(hub), strings{});
}

TEST_F(Messages, EachTargetOnceWhateverTheSpelling)
{
    tchannel* c = channel("#Chan", {{alice, 0}, {bob, 0}, {rob, 0}});
    ASSERT_NE(c, nullptr);
    // Three spellings of #Chan and three of bob collapse to one delivery each.
    privmsg(alice, {"#chan,#CHAN,#Chan,bob,BOB,bob", "once"});
    EXPECT_EQ(lines(bob),
              (strings{":alice!alice@alice.host PRIVMSG #Chan :once", ":alice!alice@alice.host PRIVMSG bob :once"}));
    // hub gets one copy for rob's membership; the message to bob stays here.
    EXPECT_EQ(lines(hub), strings{"ABAAB P #Chan :once"});
    // The list does not outlive the command.
    privmsg(alice, {"bob", "again"});
    // A new command reaches bob again, so the list of seen targets was cleared.
    EXPECT_EQ(lines(bob), strings{":alice!alice@alice.host PRIVMSG bob :again"});
}

TEST_F(Messages, NickAtServerTargets)
{
    tuser* svc = remote("svc", hub, 2);
    // svc carries umodek; the cases show it reached with any server name, and still under
    // HeadInSand.
    svc->modes |= umodek;
    struct tcase {
        bool headinsand;
        std::string item;
        strings tobob, tohub, toalice;
    };
    const std::string h = ":alice!alice@alice.host PRIVMSG ";
    const std::vector<tcase> cases = {
        {false, "bob@IRC.test.NET", {h + "bob@IRC.test.NET :x"}, {}, {}},
        {false, "rob@hub.test.net", {}, {"ABAAB P rob@hub.test.net :x"}, {}},
        {false, "rob@irc.test.net", {}, {}, {me_ + "401 alice rob@irc.test.net :No such nick"}},
        {false, "bob@", {}, {}, {me_ + "401 alice bob@ :No such nick"}},
        {false, "svc@anything", {}, {"ABAAB P svc@anything :x"}, {}},
        {true, "bob@irc.test.net", {}, {}, {me_ + "401 alice bob@irc.test.net :No such nick"}},
        {true, "svc@x", {}, {"ABAAB P svc@x :x"}, {}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.item);
        // Set per case, so the last two run with HeadInSand on.
        HeadInSand = c.headinsand;
        privmsg(alice, {c.item, "x"});
        EXPECT_EQ(lines(bob), c.tobob);
        EXPECT_EQ(lines(hub), c.tohub);
        EXPECT_EQ(lines(alice), c.toalice);
    }
}

TEST_F(Messages, AwayTargetsAnswer301ToLocalPrivmsgOnly)
{
    bob->away = "gone fishing";
    privmsg(alice, {"bob", "hello"});
    notice(alice, {"bob", "hello"});
    // Only the PRIVMSG earns a 301; the NOTICE is delivered with no away reply.
    EXPECT_EQ(lines(alice), strings{me_ + "301 alice bob :gone fishing"});
    EXPECT_EQ(lines(bob).size(), 2u);
    send(hub, rob, "PRIVMSG", {bob->numeric, "hello"});
    // No 301 goes back to a remote sender.
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(bob).size(), 1u);
}

TEST_F(Messages, RestrictPrivateEndsTheCommandAtTheFirstRefusal)
{
    RestrictPrivate = true;
    tuser* carol = local("carol");
    tuser* oper = local("oper");
    oper->modes |= umodeo;
    // alice herself and the operator pass; bob is the first refusal, so the command ends there and
    // carol gets nothing.
    privmsg(alice, {"alice,oper,bob,carol", "x"});
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host PRIVMSG alice :x",
                                     me_ + "NOTICE alice :*** private chat is disabled"}));
    EXPECT_EQ(lines(oper).size(), 1u);
    EXPECT_EQ(lines(bob), strings{});
    EXPECT_EQ(lines(carol), strings{});

    notice(alice, {"bob,carol", "x"});
    // A NOTICE is refused without any reply.
    EXPECT_EQ(lines(alice), strings{});
    EXPECT_EQ(lines(carol), strings{});

    // Operators and server links are not restricted.
    privmsg(oper, {"bob", "x"});
    send(hub, rob, "PRIVMSG", {carol->numeric, "x"});
    EXPECT_EQ(lines(bob).size(), 1u);
    EXPECT_EQ(lines(carol).size(), 1u);
}

TEST_F(Messages, RegisteredOnlyTargetsUnderQnetModes)
{
    QnetModes = true;
    bob->modes |= umodeR;
    tuser* carol = local("carol");
    privmsg(alice, {"bob,carol", "x"});
    // bob has umodeR and alice no account, so she gets 486; the command stops there and carol gets
    // nothing.
    EXPECT_EQ(lines(alice), strings{me_ + "486 alice bob :You must be authed in order to message this user"});
    EXPECT_EQ(lines(carol), strings{});
    // Having an account is enough to pass.
    alice->account = "alice";
    privmsg(alice, {"bob", "x"});
    EXPECT_EQ(lines(bob), strings{":alice!alice@alice.host PRIVMSG bob :x"});
}

TEST_F(Messages, SilencedSendersAreDroppedSilently)
{
    auto* entry = new tsilence();
    entry->mask = "alice!*@*";
    // Fills entry->parsed from the mask text.
    parsebanmask(entry->parsed, entry->mask);
    linklistadd(bob->silences, entry);
    privmsg(alice, {"bob", "x"});
    EXPECT_EQ(lines(bob), strings{});
    // The dropped message leaves both sides with nothing.
    EXPECT_EQ(lines(alice), strings{});
}

TEST_F(Messages, LastMessageTimeFollowsPrivmsgOnly)
{
    irctime = 1700000100;
    notice(alice, {"bob", "x"});
    // lastmsg stays 0 after the NOTICE and takes irctime after the PRIVMSG.
    EXPECT_EQ(alice->lastmsg, 0);
    privmsg(alice, {"bob", "x"});
    EXPECT_EQ(alice->lastmsg, 1700000100);
}

// ---- Channels ----------------------------------------------------------------

TEST_F(Messages, ChannelTextGoesToMembersButTheSenderAndDeafUsers)
{
    tuser* deaf = local("deaf");
    // With umoded, deaf gets no channel text.
    deaf->modes |= umoded;
    tuser* carol = local("carol");  // not a member
    channel("#c", {{alice, 0}, {bob, 0}, {deaf, 0}, {rob, 0}});
    privmsg(alice, {"#c", "hello all"});
    EXPECT_EQ(lines(bob), strings{":alice!alice@alice.host PRIVMSG #c :hello all"});
    EXPECT_EQ(lines(alice), strings{});
    EXPECT_EQ(lines(deaf), strings{});
    EXPECT_EQ(lines(carol), strings{});
    // hub gets one copy for rob; leaf gets none.
    EXPECT_EQ(lines(hub), strings{"ABAAB P #c :hello all"});
    EXPECT_EQ(lines(leaf), strings{});  // no members behind it

    // From the hub: local members only, never back to the hub.
    send(hub, rob, "NOTICE", {"#c", "from afar"});
    EXPECT_EQ(lines(alice), strings{":rob!rob@rob.remote NOTICE #c :from afar"});
    EXPECT_EQ(lines(hub), strings{});
}

TEST_F(Messages, LocalChannelsStayOnThisServer)
{
    tchannel* c = channel("&here", {{alice, 0}, {bob, 0}});
    // cflocal keeps the channel's text off every link.
    c->flags |= cflocal;
    ++c->linkcounts[1];  // even with a member counted behind the hub
    privmsg(alice, {"&here", "local"});
    EXPECT_EQ(lines(bob), strings{":alice!alice@alice.host PRIVMSG &here :local"});
    EXPECT_EQ(lines(hub), strings{});
}

TEST_F(Messages, ModeratedAndNoExternalChannelsRefuseWith404)
{
    tuser* voiced = local("voiced");
    tchannel* n = channel("#n", {{bob, 0}});
    // alice is no member of #n; in #m she is a member without voice.
    n->modes = cmoden;
    tchannel* m = channel("#m", {{bob, 0}, {alice, 0}, {voiced, mfvoice}});
    m->modes = cmodem;
    privmsg(alice, {"#n,#m", "x"});
    // Each refused channel gets its own 404 and the rest of the list still runs.
    EXPECT_EQ(lines(alice),
              (strings{me_ + "404 alice #n :Cannot send to channel", me_ + "404 alice #m :Cannot send to channel"}));
    EXPECT_EQ(lines(bob), strings{});
    privmsg(voiced, {"#m", "x"});
    EXPECT_EQ(lines(bob), strings{":voiced!voiced@voiced.host PRIVMSG #m :x"});

    // A remote sender refused by the channel hears it through its server.
    send(hub, rob, "PRIVMSG", {"#n", "x"});
    // A remote sender's 404 goes back through hub with numeric AB.
    EXPECT_EQ(lines(hub), strings{"AB 404 ACAAB #n :Cannot send to channel"});
    EXPECT_EQ(lines(bob), strings{});
}

TEST_F(Messages, QnetChannelModesBindLocalSendersOnly)
{
    QnetModes = true;
    tchannel* c = channel("#q", {{alice, 0}, {bob, 0}, {rob, 0}});
    struct tcase {
        std::uint32_t modes;
        std::string command, text;
        bool refused;
    };
    // Under C only ACTION passes among CTCPs and a cut-short "ACTIO" is refused; c refuses colour;
    // N refuses NOTICE only. The split literals keep the escapes at \x01 and \x03: written whole,
    // "\x01ACTION" would swallow A and C into the hex escape and "\x034red" the 4.
    const std::vector<tcase> cases = {
        {cmodeC, "PRIVMSG",
         "\x01"
         "ACTION waves\x01",
         false},
        {cmodeC, "PRIVMSG", "\x01VERSION\x01", true},
        {cmodeC, "PRIVMSG",
         "\x01"
         "ACTIO\x01",
         true},
        {cmodeC, "PRIVMSG", "plain", false},
        {cmodec, "PRIVMSG",
         "\x03"
         "4red",
         true},
        {cmodec, "PRIVMSG",
         "\x01"
         "ACTION\x01",
         false},
        {cmodeN, "NOTICE", "n", true},
        {cmodeN, "PRIVMSG", "p", false},
    };
    for (const tcase& k : cases) {
        SCOPED_TRACE(k.command + " " + k.text);
        c->modes = k.modes;
        send(alice, alice, k.command, {"#q", k.text});
        EXPECT_EQ(lines(alice), k.refused ? strings{me_ + "404 alice #q :Cannot send to channel"} : strings{});
        // bob gets alice's text only when the mode allows it.
        EXPECT_EQ(lines(bob).size(), k.refused ? 0u : 1u);
        // Other servers judge their own senders.
        send(hub, rob, k.command, {"#q", k.text});
        // rob's copy reaches both local members under every mode.
        EXPECT_EQ(lines(bob).size(), 1u);
        EXPECT_EQ(lines(alice).size(), 1u);
        // Drains what hub got from alice's send.
        lines(hub);
    }
    // Without QnetModes the modes refuse nothing.
    QnetModes = false;
    c->modes = cmodeC | cmodec | cmodeN;
    // Colour and CTCP VERSION in a NOTICE get through with all three modes set.
    notice(alice, {"#q", "\x03\x01VERSION\x01"});
    EXPECT_EQ(lines(bob).size(), 1u);
}

TEST_F(Messages, HiddenMembersAreShownBeforeTheirFirstMessage)
{
    tchannel* c = channel("#d", {{alice, 0}, {bob, 0}});
    c->modes |= cmodeD;
    tuserchan* m = finduserchan(alice, c);
    m->flags |= mfhidden;
    // hiddencount is raised by hand to match the flag set on alice.
    ++c->hiddencount;
    privmsg(alice, {"#d", "boo"});
    EXPECT_FALSE(m->flags & mfhidden);
    const strings got = lines(bob);
    ASSERT_EQ(got.size(), 2u);
    // bob first sees alice's JOIN, then her message.
    EXPECT_EQ(got[0].rfind(":alice!alice@alice.host JOIN ", 0), 0u);
    EXPECT_EQ(got[1], ":alice!alice@alice.host PRIVMSG #d :boo");
}

// ---- Channel operators' notices ----------------------------------------------

// What the WALLCHOPS row was last called with.
struct twallcall {
    tuser* link = nullptr;
    int count = 0;
    std::string target, text;
    int calls = 0;
} wallcall;

void recordwallchops(tuser* link, tuser*, int count, const tparams& params)
{
    // wallcall.calls is read before the aggregate overwrites it, so each call counts one more;
    // target is params[1] and text the last word.
    wallcall = {link, count, params[1], params[static_cast<std::size_t>(count - 1)], wallcall.calls + 1};
}

TEST_F(Messages, NoticeToAtChannelRunsWallchopsAndPrivmsgDropsIt)
{
    const std::int32_t row = findcommand("WALLCHOPS");
    ASSERT_GE(row, 0);
    // cmdtable is shared, so the row is saved here and put back at the end.
    const tcmdtable saved = cmdtable[static_cast<std::size_t>(row)];
    tcmdtable& wall = cmdtable[static_cast<std::size_t>(row)];
    wall.user = wall.server = wall.oper = recordwallchops;
    wallcall = {};
    channel("#c", {{alice, mfop}, {bob, 0}});

    notice(alice, {"@#c", "ops only"});
    EXPECT_EQ(wallcall.calls, 1);
    EXPECT_EQ(wallcall.link, alice);
    // The @ is stripped: WALLCHOPS gets "#c" and the text, count 3 with the source in slot 0.
    EXPECT_EQ(wallcall.count, 3);
    EXPECT_EQ(wallcall.target, "#c");
    EXPECT_EQ(wallcall.text, "ops only");
    // The text is cut before WALLCHOPS sees it.
    notice(alice, {"@#c", std::string(600, 'w')});
    // 474 = 503 less nick 5, user 5, host 10, target "@#c" 3 and NOTICE 6, the same rule as the
    // PRIVMSG cut further down.
    EXPECT_EQ(wallcall.text.size(), 503u - (5 + 5 + 10 + 3 + 6));
    send(hub, rob, "NOTICE", {"@#c", "from afar"});
    // A notice arriving over hub runs WALLCHOPS with hub as link.
    EXPECT_EQ(wallcall.link, hub);

    privmsg(alice, {"@#c", "x"});
    // PRIVMSG to @#c reaches neither WALLCHOPS nor anyone, and gets no reply.
    EXPECT_EQ(wallcall.calls, 3);
    EXPECT_EQ(lines(alice), strings{});
    EXPECT_EQ(lines(bob), strings{});

    // An operator-only WALLCHOPS stays so.
    wall.flags |= cmdflagoperonly;
    notice(alice, {"@#c", "x"});
    EXPECT_EQ(wallcall.calls, 3);
    // alice is no operator, so 481 and WALLCHOPS is not run.
    EXPECT_EQ(lines(alice), strings{me_ + "481 alice :Permission Denied: Insufficient privileges"});
    // Puts the real row back for later tests.
    wall = saved;
}

// ---- Server masks ------------------------------------------------------------

TEST_F(Messages, ServerMasksReachEveryClientOfMatchingServers)
{
    tuser* oper = local("oper");
    oper->modes |= umodeo;
    tuser* pending = connection("", 0);
    // The mask matches irc.test.net whatever the case.
    privmsg(oper, {"$*.TEST.net", "maintenance"});
    const std::string line = ":oper!oper@oper.host PRIVMSG $*.TEST.net :maintenance";
    // Every registered local client gets it, the sender included.
    for (tuser* u : {alice, bob, oper}) EXPECT_EQ(lines(u), strings{line});
    EXPECT_EQ(lines(pending), strings{});
    EXPECT_EQ(lines(hub), strings{"ABAAD P $*.TEST.net :maintenance"});
    // Both links get a copy carrying oper's numeric.
    EXPECT_EQ(lines(leaf), strings{"ABAAD P $*.TEST.net :maintenance"});

    notice(oper, {"$hub.*", "elsewhere"});
    // "$hub.*" misses this server, so no local client gets it, yet both links still do.
    EXPECT_EQ(lines(alice), strings{});
    EXPECT_EQ(lines(oper), strings{});
    EXPECT_EQ(lines(hub), strings{"ABAAD O $hub.* :elsewhere"});
    EXPECT_EQ(lines(leaf), strings{"ABAAD O $hub.* :elsewhere"});

    // A remote operator's mask goes on to the other links only.
    rob->modes |= umodeo;
    send(hub, rob, "NOTICE", {"$*", "all"});
    // Not sent back to hub, where it came from.
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(leaf), strings{"ACAAB O $* :all"});
    EXPECT_EQ(lines(bob), strings{":rob!rob@rob.remote NOTICE $* :all"});
}

// ---- Line length -------------------------------------------------------------

TEST_F(Messages, LocalSendersTextIsCutSoEveryLineFits512Bytes)
{
    channel("#c", {{alice, 0}, {bob, 0}, {rob, 0}});
    const std::string prefix = ":alice!alice@alice.host PRIVMSG ";
    struct tcase {
        std::string targets;
        std::size_t textlength, kept;
    };
    // Kept: 503 - (nick + user + host + targets + command) characters.
    const std::vector<tcase> cases = {
        {"bob", 600, 503 - (5 + 5 + 10 + 3 + 7)},
        {"bob", 503 - (5 + 5 + 10 + 3 + 7), 503 - (5 + 5 + 10 + 3 + 7)},
        {"bob", 504 - (5 + 5 + 10 + 3 + 7), 503 - (5 + 5 + 10 + 3 + 7)},
        {"#c", 600, 503 - (5 + 5 + 10 + 2 + 7)},
        {"bob,#c", 600, 503 - (5 + 5 + 10 + 6 + 7)},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.targets + " " + std::to_string(c.textlength));
        const std::string text(c.textlength, 'x');
        privmsg(alice, {c.targets, text});
        // raw gives bob's bytes unsplit, so the CRLF walk below checks each line.
        const std::string got = raw(bob);
        std::size_t start = 0;
        for (std::size_t end; (end = got.find("\r\n", start)) != std::string::npos; start = end + 2) {
            const std::string line = got.substr(start, end - start);
            EXPECT_LE(line.size() + 2, 512u);
            EXPECT_EQ(line.substr(line.find(" :") + 2), text.substr(0, c.kept));
        }
        // Nothing trails the last CRLF.
        EXPECT_EQ(start, got.size());
        // Other servers get the same cut text.
        for (const std::string& l : lines(hub)) EXPECT_EQ(l.substr(l.find(" :") + 2), text.substr(0, c.kept));
    }
    // The exact fit: the longest text a one-letter target allows makes 512 bytes.
    tuser* b = local("b");
    privmsg(alice, {"b", std::string(600, 'y')});
    // "b" allows 503 - 28 = 475 characters, and 35 + 475 + 2 = 512 exactly.
    EXPECT_EQ(raw(b).size(), 512u);
}

TEST_F(Messages, RemoteTextIsRelayedWholeButCutForLocalClients)
{
    // With a 60-character host rob's prefix is 82 bytes, so 480 characters plus CRLF overflow 512.
    rob->host = std::string(60, 'h');
    // lee gives leaf a member, so the relay there can be checked.
    channel("#c", {{alice, 0}, {rob, 0}, {(remote("lee", leaf, 1)), 0}});
    const std::string text(480, 'z');
    for (const std::string& target : {std::string("#c"), alice->numeric}) {
        SCOPED_TRACE(target);
        send(hub, rob, "PRIVMSG", {target, text});
        const std::string got = raw(alice);
        ASSERT_EQ(got.size(), 512u);
        EXPECT_EQ(got.substr(510), "\r\n");
        // 70 characters: ':', "rob", '!', "rob", '@', the host and the space after it.
        EXPECT_EQ(got.substr(0, 2 + 3 + 1 + 3 + 1 + 60), ":rob!rob@" + std::string(60, 'h') + " ");
    }
    // leaf gets all 480 characters.
    EXPECT_EQ(lines(leaf), strings{"ACAAB P #c :" + text});
}

// ---- Target-change limit -----------------------------------------------------

TEST_F(Messages, TwentyNewTargetsThenTheLimitRefuses)
{
    limit(alice, "10.0.0.1");
    tuser* svc = local("svc");
    svc->modes |= umodek;
    tchannel* c = channel("#c", {{alice, 0}, {bob, 0}});
    // Targets share a key now and then; these 21 have keys of their own.
    std::vector<std::uint8_t> keys{targetkey(c)};
    std::vector<tuser*> targets;
    // Names join the count and the attempt number so each created user is new; one whose key
    // repeats a taken key is skipped.
    for (int i = 0; targets.size() < 21; ++i) {
        tuser* u = local("t" + std::to_string(targets.size()) + "_" + std::to_string(i));
        if (std::find(keys.begin(), keys.end(), targetkey(u)) != keys.end()) continue;
        keys.push_back(targetkey(u));
        // Renamed once accepted, so the targets are t0 to t20 in order.
        u->setnick("t" + std::to_string(targets.size()));
        targets.push_back(u);
    }
    // Twenty new targets, each in its own command, all pass silently.
    for (int i = 0; i < 20; ++i) privmsg(alice, {targets[static_cast<std::size_t>(i)]->name, "x"});
    EXPECT_EQ(lines(alice), strings{});
    for (tuser* t : targets) lines(t);
    privmsg(alice, {"t20", "x"});
    // The 21st new target is refused and t20 gets nothing.
    EXPECT_EQ(lines(alice), strings{me_ + "439 alice t20 :Target change too fast. Please wait 130 seconds."});
    EXPECT_EQ(lines(targets[20]), strings{});
    // Known targets and services are still free; a channel is a new target.
    privmsg(alice, {"t0,t19,svc,#c", "x"});
    // t0, t19 and svc pass; #c is refused with a 439 of its own.
    EXPECT_EQ(lines(alice), strings{me_ + "439 alice #c :Target change too fast. Please wait 132 seconds."});
    EXPECT_EQ(lines(targets[0]).size(), 1u);
    EXPECT_EQ(lines(targets[19]).size(), 1u);
    EXPECT_EQ(lines(svc).size(), 1u);
    EXPECT_EQ(lines(bob), strings{});
    // Operators are exempt with OperNoTargetLimit.
    alice->modes |= umodeo;
    // OperNoTargetLimit, set in SetUp, lets the operator reach #c.
    privmsg(alice, {"#c", "x"});
    EXPECT_EQ(lines(bob).size(), 1u);
}

}  // namespace
