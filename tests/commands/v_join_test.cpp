// JOIN, CREATE and PART against the channel fixture: local clients and
// server links whose sockets keep every line.
#include "commands/client/v_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/server/v_gline.h"
#include "core/vcommand.h"
#include "core/vipcheck.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

// Rows of cmdtable. Row 50 is the one runcommand is given for CREATE. Row 51's server handler is
// swapped for capturedesynch while these tests run.
constexpr std::int32_t rowcreate = 50;
constexpr std::int32_t rowdesynch = 51;
// Collects params[1] of each call to row 51. Tests can then read the text of operator-override
// reports directly.
std::vector<std::string> desynchs;
void capturedesynch(tuser*, tuser*, int, const tparams& params) { desynchs.push_back(params[1]); }

}  // namespace

class JoinTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // ChannelMode nt gives new channels +n and +t. CreatorGetsOpsDefaultModesAndTheWholeReply
        // relies on that, along with the other limits set here.
        ChannelMode = "nt";
        MaxJoins = 10;
        MaxTopic = 160;
        RestrictCreate = 0;
        OperJoinOverride = true;
        NoThrottle = true;
        forcedjoin = false;
        // glineinit runs in both SetUp and TearDown, around the entries that
        // BadChannelsRefuseUsersButNotOperators links into glinelist.
        glineinit();
        // The handler is saved so TearDown can put it back. Otherwise cmdtable would keep
        // capturedesynch beyond this fixture.
        savedesynch = cmdtable[rowdesynch].server;
        cmdtable[rowdesynch].server = capturedesynch;
        desynchs.clear();
        alice = local("alice");
        bob = local("bob");
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        // Drops the lines produced while building users and links, so each test's first lines()
        // call holds only its own output.
        drain();
    }
    void TearDown() override
    {
        cmdtable[rowdesynch].server = savedesynch;
        glineinit();
        ChannelFixture::TearDown();
    }

    // join and part go through runcommand with their command row, as a dispatched command would.
    static void join(tuser* u, const std::vector<std::string>& words) { runcommand(cmdjoin, idxjoin, u, u, words); }
    static void part(tuser* l, tuser* u, const std::vector<std::string>& words)
    {
        runcommand(cmdpart, idxpart, l, u, words);
    }
    // J or C from the hub for source.
    void serverjoin(tuser* source, bool create, const std::vector<std::string>& words)
    {
        if (create)
            runcommand(cmdcreate, rowcreate, hub, source, words);
        else
            runcommand(cmdjoinserver, idxjoin, hub, source, words);
    }

    tcmdhandler savedesynch = nullptr;
    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

// The lookup by #new finds #New, and the stored name keeps its case. The stamp 1700000000 in the
// hub lines equals irctime, as the creationts check shows. C goes first, then M with the default
// modes.
TEST_F(JoinTest, CreatorGetsOpsDefaultModesAndTheWholeReply)
{
    join(alice, {"#New"});
    tchannel* c = findchannel("#new");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "#New");
    EXPECT_EQ(c->creationts, irctime);
    EXPECT_EQ(c->modes, cmoden | cmodet);
    EXPECT_TRUE(ischanop(alice, c));
    EXPECT_EQ(lines(alice), (lines_t{":alice!alice@alice.host JOIN :#New", ":irc.test.net 353 alice = #New :@alice",
                                     ":irc.test.net 366 alice #New :End of /NAMES list."}));
    EXPECT_EQ(lines(hub), (lines_t{"ABAAB C #New 1700000000", "ABAAB M #New +nt 1700000000"}));
}

// With no stamp passed, channel() creates #c at 1600000000, and that stamp is carried in the J
// sent to the hub. The names list marks carol with + and alice with @.
TEST_F(JoinTest, JoinerSeesTopicAndNamesAndMembersSeeTheJoin)
{
    tchannel* c = channel("#c", {{alice, mfop}, {carol, mfvoice}});
    c->topic = "hello there";
    c->topicsetter = "alice";
    c->topictime = 1650000000;
    join(bob, {"#c"});
    EXPECT_FALSE(ischanop(bob, c));
    EXPECT_EQ(lines(bob),
              (lines_t{":bob!bob@bob.host JOIN :#c", ":irc.test.net 332 bob #c :hello there",
                       ":irc.test.net 333 bob #c alice 1650000000", ":irc.test.net 353 bob = #c :bob +carol @alice",
                       ":irc.test.net 366 bob #c :End of /NAMES list."}));
    EXPECT_EQ(lines(alice), (lines_t{":bob!bob@bob.host JOIN :#c"}));
    EXPECT_EQ(lines(hub), (lines_t{"ABAAC J #c 1600000000"}));
}

TEST_F(JoinTest, ModeTestsRefuseInOrderAndKeysMatchAnyPosition)
{
    struct tcase {
        const char* what;
        std::uint32_t modes;
        std::string key;
        std::int32_t limit;
        bool ban;
        std::string account;
        std::vector<std::string> words;
        std::string reply;  // empty: joined
    };
    // The keyword list is comma separated, and a key anywhere in it opens +k, but only with the
    // exact case. A limit of 1 with one member already in refuses, while a limit of 2 leaves room.
    // The last row sets both +i and a key, and 475 is answered, so the key is tested before the
    // invite mode.
    const std::vector<tcase> cases = {
        {"+r without account", cmoder, "", 0, false, "", {"#c"}, ":irc.test.net 477 bob #c :Cannot join channel (+r)"},
        {"+r with account", cmoder, "", 0, false, "bobacct", {"#c"}, ""},
        {"wrong key", 0, "sesame", 0, false, "", {"#c", "nope"}, ":irc.test.net 475 bob #c :Cannot join channel (+k)"},
        {"no key", 0, "sesame", 0, false, "", {"#c"}, ":irc.test.net 475 bob #c :Cannot join channel (+k)"},
        {"key in second place", 0, "sesame", 0, false, "", {"#c", "x,sesame"}, ""},
        {"key case differs",
         0,
         "sesame",
         0,
         false,
         "",
         {"#c", "SESAME"},
         ":irc.test.net 475 bob #c :Cannot join channel (+k)"},
        {"invite only", cmodei, "", 0, false, "", {"#c"}, ":irc.test.net 473 bob #c :Cannot join channel (+i)"},
        {"full", 0, "", 1, false, "", {"#c"}, ":irc.test.net 471 bob #c :Cannot join channel (+l)"},
        {"room left", 0, "", 2, false, "", {"#c"}, ""},
        {"banned", 0, "", 0, true, "", {"#c"}, ":irc.test.net 474 bob #c :Cannot join channel (+b)"},
        {"key before invite", cmodei, "k", 0, false, "", {"#c"}, ":irc.test.net 475 bob #c :Cannot join channel (+k)"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.what);
        tchannel* c = channel("#c", {{alice, mfop}});
        c->modes = t.modes;
        c->key = t.key;
        c->limit = t.limit;
        if (t.ban) {
            ASSERT_TRUE(addban(alice, c, "*!*@bob.host", false));
        }
        bob->account = t.account;
        // Drained so that lines(bob) holds only this join. On refusal, alice must see nothing at
        // all.
        drain();
        join(bob, t.words);
        const lines_t got = lines(bob);
        if (t.reply.empty()) {
            EXPECT_TRUE(ismember(bob, c));
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], ":bob!bob@bob.host JOIN :#c");
        } else {
            EXPECT_FALSE(ismember(bob, c));
            EXPECT_EQ(got, lines_t{t.reply});
            EXPECT_EQ(lines(alice), lines_t{});
        }
        // Destroyed so the next row builds #c from scratch, without this row's modes, key, limit
        // or ban.
        c->destroy();
    }
}

// Every check is set here: +i, +r, +k, +l with a full channel, and a ban. The invite alone lets
// bob in, and it is spent by the join. No desynch text is produced, because an invite is not an
// override.
TEST_F(JoinTest, InviteBypassesEveryTestAndIsUsedUp)
{
    tchannel* c = channel("#c", {{alice, mfop}});
    c->modes = cmodei | cmoder;
    c->key = "k";
    c->limit = 1;
    ASSERT_TRUE(addban(alice, c, "*!*@bob.host", false));
    addinvite(bob, c);
    drain();
    join(bob, {"#c"});
    EXPECT_TRUE(ismember(bob, c));
    EXPECT_FALSE(isinvited(bob, c));
    EXPECT_TRUE(desynchs.empty());
}

// forcedjoin is cleared right after the join so that no other call runs as forced. Even with
// MaxJoins 0, bob joins the +i channel and creates #d.
TEST_F(JoinTest, ForcedJoinCountsAsInvitedAndIgnoresMaxJoins)
{
    MaxJoins = 0;
    tchannel* c = channel("#c", {{alice, mfop}});
    c->modes = cmodei;
    forcedjoin = true;
    join(bob, {"#c,#d"});
    forcedjoin = false;
    EXPECT_TRUE(ismember(bob, c));
    EXPECT_TRUE(ismember(bob, findchannel("#d")));
}

// Two modes are overridden in one join, and they produce a single desynch text naming both as +il.
TEST_F(JoinTest, OperatorOverrideOfInviteAndLimitGivesOneDesynchText)
{
    bob->modes |= umodeo;
    tchannel* c = channel("#c", {{alice, mfop}});
    c->modes = cmodei;
    c->limit = 1;
    join(bob, {"#c", "OVERRIDE"});
    EXPECT_TRUE(ismember(bob, c));
    EXPECT_EQ(desynchs, (std::vector<std::string>{"HACK: bob JOIN #c, overriding modes +il"}));
}

// Each refused override is answered first with its own reason, 481 or a disabled notice. The
// ordinary 473 for +i still follows it.
TEST_F(JoinTest, OverrideRefusalsStillSendTheModeNumeric)
{
    tchannel* c = channel("#c", {{alice, mfop}});
    c->modes = cmodei;
    // Not an operator: 481, then 473.
    join(bob, {"#c", "OVERRIDE"});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 481 bob :Permission Denied: Insufficient privileges",
                                   ":irc.test.net 473 bob #c :Cannot join channel (+i)"}));
    // An operator, but OperJoinOverride is off.
    bob->modes |= umodeo;
    OperJoinOverride = false;
    join(bob, {"#c", "OVERRIDE"});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net NOTICE bob :function disabled",
                                   ":irc.test.net 473 bob #c :Cannot join channel (+i)"}));
    EXPECT_FALSE(ismember(bob, c));
    EXPECT_TRUE(desynchs.empty());
}

// On a & channel, the override report goes to local watchers as a HACK(4) server notice, here
// alice with umodes and snohack4. The desynch row is not called, and the hub gets nothing.
TEST_F(JoinTest, LocalChannelOverrideIsAHack4NoticeAndNeverReachesServers)
{
    alice->modes |= umodeO | umodes;
    setsnomask(alice, snohack4);
    tchannel* c = channel("&loc", {{bob, mfop}});
    setflags(c->flags, cflocal);
    c->modes = cmodei;
    drain();
    join(alice, {"&loc", "OVERRIDE"});
    EXPECT_TRUE(ismember(alice, c));
    const lines_t got = lines(alice);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], ":irc.test.net NOTICE * :*** Notice -- HACK(4): alice JOIN &loc, overriding modes +i");
    EXPECT_EQ(lines(hub), lines_t{});
    EXPECT_TRUE(desynchs.empty());

    // A new local channel sends nothing to servers either.
    join(bob, {"&other"});
    EXPECT_NE(findchannel("&other"), nullptr);
    EXPECT_EQ(lines(hub), lines_t{});
}

// #x is joined before 0, then left by the 0 along with #a. alice was its only member, so #x no
// longer exists. The PART reason is Left all channels. The hub gets J 0 before the C for #b, which
// follows the 0.
TEST_F(JoinTest, JoinZeroLeavesEverythingAndJoinsOnlyWhatFollows)
{
    tchannel* a = channel("#a", {{alice, 0}, {bob, 0}});
    drain();
    join(alice, {"#x,0,#b"});
    EXPECT_FALSE(ismember(alice, a));
    EXPECT_EQ(findchannel("#x"), nullptr);
    EXPECT_NE(findchannel("#b"), nullptr);
    EXPECT_EQ(lines(bob), (lines_t{":alice!alice@alice.host PART #a :Left all channels"}));
    const lines_t tohub = lines(hub);
    ASSERT_GE(tohub.size(), 2u);
    EXPECT_EQ(tohub[0], "ABAAB J 0");
    EXPECT_EQ(tohub[1], "ABAAB C #b 1700000000");

    // "0" alone from a user without channels still tells the servers.
    join(bob, {"#b"});
    join(bob, {"0"});
    drain();
    tuser* dave = local("dave");
    join(dave, {"0"});
    EXPECT_EQ(lines(hub), (lines_t{"ABAAD J 0"}));
}

TEST_F(JoinTest, NamesAreCutAndLatinCapitalsStoredSmall)
{
    // Joined with the capital bytes and looked up with the small ones shown. The stored name, read
    // from channellist, is the small form.
    join(alice, {"#\xC4pfel\xD7\xDE"});
    EXPECT_NE(findchannel("#\xE4pfel\xD7\xFE"), nullptr);
    EXPECT_EQ(channellist->name, "#\xE4pfel\xD7\xFE");

    // ChanNameLen 5 counts the leading #, so #abcdefgh is stored as #abcd.
    ChanNameLen = 5;
    join(alice, {"#abcdefgh"});
    EXPECT_NE(findchannel("#abcd"), nullptr);
}

TEST_F(JoinTest, BadNamesGet403AndTheRestIsJoined)
{
    // The list holds a name without a prefix, one with a control byte, an empty entry and one with
    // a space. Only #ok is created, as channelcount 1 shows, and the first reply is the 403 for
    // nohash.
    join(alice, {"nohash,#a\x01"
                 "b,#ok,,#a b"});
    EXPECT_EQ(lines(alice)[0], ":irc.test.net 403 alice nohash :No such channel");
    EXPECT_EQ(findchannel("#a\x01"
                          "b"),
              nullptr);
    EXPECT_NE(findchannel("#ok"), nullptr);
    EXPECT_EQ(channelcount, 1);

    // An empty channel word is answered with 461.
    join(bob, {""});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 461 bob JOIN :Not enough parameters"}));
}

TEST_F(JoinTest, TooManyChannelsEndsTheCommand)
{
    // With MaxJoins 2, #a and #b are joined. #c gets 405 as the last line, and #d is never tried.
    MaxJoins = 2;
    join(alice, {"#a,#b,#c,#d"});
    EXPECT_EQ(alice->chancount, 2);
    EXPECT_EQ(findchannel("#d"), nullptr);
    lines_t got = lines(alice);
    EXPECT_EQ(got.back(), ":irc.test.net 405 alice #c :you have joined too many channels");
    // Operators are not limited; an already joined channel is skipped silently.
    alice->modes |= umodeO;
    join(alice, {"#a,#c"});
    EXPECT_EQ(alice->chancount, 3);
}

TEST_F(JoinTest, RestrictCreate)
{
    // Value 1 refuses to create: 403, and no channel is made.
    RestrictCreate = 1;
    join(alice, {"#a"});
    EXPECT_EQ(lines(alice), (lines_t{":irc.test.net 403 alice #a :No such channel"}));
    EXPECT_EQ(findchannel("#a"), nullptr);

    // Value 2 creates the channel without ops. The hub is told -o for the creator's numeric along
    // with +nt, and the 353 lists alice without @.
    RestrictCreate = 2;
    drain();
    join(alice, {"#a"});
    tchannel* c = findchannel("#a");
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(ischanop(alice, c));
    EXPECT_EQ(lines(hub), (lines_t{"ABAAB C #a 1700000000", "ABAAB M #a -o+nt ABAAB 1700000000"}));
    EXPECT_EQ(lines(alice)[1], ":irc.test.net 353 alice = #a :alice");

    // Operators keep their status.
    bob->modes |= umodeo;
    join(bob, {"#b"});
    EXPECT_TRUE(ischanop(bob, findchannel("#b")));
}

TEST_F(JoinTest, BadChannelsRefuseUsersButNotOperators)
{
    // Both entries carry gfbadchan, but only #spam* gets gfactive. #spammers matches it and is
    // refused with 479, while the inactive #fine does not stop the join.
    for (const char* mask : {"#spam*", "#fine"}) {
        auto* entry = new tgline;
        entry->mask = mask;
        entry->flags = gfbadchan | (mask[1] == 's' ? gfactive : 0);  // #fine is inactive
        linklistadd(glinelist, entry);
    }
    join(alice, {"#spammers,#fine"});
    EXPECT_EQ(lines(alice)[0], ":irc.test.net 479 alice #spammers :Cannot join channel (access denied on this server)");
    EXPECT_EQ(findchannel("#spammers"), nullptr);
    EXPECT_NE(findchannel("#fine"), nullptr);
    // A user with umodeO joins the listed channel anyway.
    bob->modes |= umodeO;
    join(bob, {"#spammers"});
    EXPECT_NE(findchannel("#spammers"), nullptr);
}

TEST_F(JoinTest, DefaultModesSkipDisabledRowsAndKeepSecretOverPrivate)
{
    // From psmrcd, with QnetModes off, the new channel gets only s, m and r. p gives way to s, and
    // c and d are not set.
    ChannelMode = "psmrcd";
    QnetModes = false;
    setchanmodeswitches();
    join(alice, {"#a"});
    EXPECT_EQ(findchannel("#a")->modes, cmodes | cmodem | cmoder);
}

// Under DelayedJoin and +D, bob's membership is marked mfhidden and counted in hiddencount. alice
// sees no JOIN, and only bob sees his own.
TEST_F(JoinTest, DelayedJoinHidesNewMembersFromTheOthers)
{
    DelayedJoin = true;
    setchanmodeswitches();
    tchannel* c = channel("#d", {{alice, mfop}});
    c->modes = cmodeD;
    drain();
    join(bob, {"#d"});
    tuserchan* m = finduserchan(bob, c);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->flags & mfhidden);
    EXPECT_EQ(c->hiddencount, 1);
    EXPECT_EQ(lines(alice), lines_t{});
    EXPECT_EQ(lines(bob)[0], ":bob!bob@bob.host JOIN :#d");
    // The hidden member leaves as quietly.
    part(bob, bob, {"#d", "bye"});
    EXPECT_EQ(lines(alice), lines_t{});
    EXPECT_EQ(lines(bob), (lines_t{":bob!bob@bob.host PART #d :bye"}));
}

// A reason becomes the tail of the PART and of the L line, and no reason leaves no tail. After two
// parts, only carol remains.
TEST_F(JoinTest, PartWithAndWithoutReason)
{
    tchannel* c = channel("#c", {{alice, 0}, {bob, 0}, {carol, 0}});
    drain();
    part(alice, alice, {"#c", "see you"});
    EXPECT_EQ(lines(bob), (lines_t{":alice!alice@alice.host PART #c :see you"}));
    EXPECT_EQ(lines(hub), (lines_t{"ABAAB L #c :see you"}));
    part(bob, bob, {"#c"});
    EXPECT_EQ(lines(bob), (lines_t{":bob!bob@bob.host PART #c"}));
    EXPECT_EQ(lines(hub), (lines_t{"ABAAC L #c"}));
    EXPECT_EQ(c->membercount, 1);
    // A remote member's reason goes on unchanged; the last member frees the channel.
    c->modes = cmodeu;
    part(hub, carol,
         {"#c",
          "\x03"
          "4red"});
    EXPECT_EQ(findchannel("#c"), nullptr);
}

TEST_F(JoinTest, PartReasonsThatChannelsRefuse)
{
    struct tcase {
        const char* what;
        std::uint32_t modes;
        bool banned;
        std::string reason;
        std::string shown;  // the PART line's tail after "#c"
    };
    // Members and hub see the same tail. +u drops every reason, +c only a reason with colour, and
    // +m drops the reason of a member without voice. A ban on the parter also drops it. A long
    // reason is cut to MaxTopic, 160.
    const std::vector<tcase> cases = {
        {"plain", 0, false, "bye", " :bye"},
        {"+u", cmodeu, false, "bye", ""},
        {"+c with colour", cmodec, false,
         "\x03"
         "4bye",
         ""},
        {"+c without colour", cmodec, false, "bye", " :bye"},
        {"+m without voice", cmodem, false, "bye", ""},
        {"banned", 0, true, "bye", ""},
        {"cut to MaxTopic", 0, false, std::string(200, 'x'), " :" + std::string(160, 'x')},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.what);
        tchannel* c = channel("#c", {{alice, 0}, {bob, 0}});
        c->modes = t.modes;
        if (t.banned) addban(bob, c, "*!*@alice.host", false);
        drain();
        part(alice, alice, {"#c", t.reason});
        EXPECT_EQ(lines(bob), lines_t{":alice!alice@alice.host PART #c" + t.shown});
        EXPECT_EQ(lines(hub), lines_t{"ABAAB L #c" + t.shown});
        c->destroy();
    }
}

// An unknown channel gets 403 and a channel bob is not on gets 442, both in list order.
TEST_F(JoinTest, PartErrors)
{
    channel("#c", {{alice, 0}});
    part(bob, bob, {"#nosuch,#c"});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 403 bob #nosuch :No such channel",
                                   ":irc.test.net 442 bob #c :You're not on that channel"}));
    // From a server: nothing back; a non-member's PART is passed on.
    tuser* leaf = link("leaf.test", 3, 2);
    drain();
    part(hub, carol, {"#nosuch,#c"});
    EXPECT_EQ(lines(hub), lines_t{});
    EXPECT_EQ(lines(leaf), (lines_t{"ACAAB L #c"}));
    part(bob, bob, {""});
    EXPECT_EQ(lines(bob), (lines_t{":irc.test.net 461 bob PART :Not enough parameters"}));
}

TEST_F(JoinTest, PartFindsAChannelByTheNameItWasJoinedWith)
{
    // Joined as the capital form and parted with it. The PART shows the stored small form, and
    // alice was alone, so the channel is freed.
    join(alice, {"#\xC4"});
    drain();
    part(alice, alice, {"#\xC4"});
    EXPECT_EQ(lines(alice), (lines_t{":alice!alice@alice.host PART #\xE4"}));
    EXPECT_EQ(channelcount, 0);
}

// ---- The server forms --------------------------------------------------------

TEST_F(JoinTest, ServerCreateGivesOpsAndIsPassedOn)
{
    // #c was made 5 seconds before irctime and the CREATE stamp is 10 seconds before. carol is
    // opped on both channels, and #c takes the older stamp. Local members see the JOIN, then a
    // MODE +o from this server. leaf gets one C line per channel, and nothing goes back to hub.
    tuser* leaf = link("leaf.test", 3, 2);
    tchannel* c = channel("#c", {{alice, 0}}, irctime - 5);
    drain();
    const std::int64_t ts = irctime - 10;
    serverjoin(carol, true, {"#c,#new", inttostr(ts)});
    EXPECT_TRUE(ischanop(carol, c));
    EXPECT_EQ(c->creationts, ts);  // older than the channel: it takes the stamp
    tchannel* n = findchannel("#new");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->creationts, ts);
    EXPECT_TRUE(ischanop(carol, n));
    EXPECT_EQ(lines(alice), (lines_t{":carol!carol@carol.remote JOIN :#c", ":irc.test.net MODE #c +o carol"}));
    EXPECT_EQ(lines(leaf), (lines_t{"ACAAB C #c " + inttostr(ts), "ACAAB C #new " + inttostr(ts)}));
    EXPECT_EQ(lines(hub), lines_t{});
}

TEST_F(JoinTest, StaleOrNewerCreateIsDeoppedOnTheLinkAndPassedOnAsJoin)
{
    tuser* leaf = link("leaf.test", 3, 2);
    alice->modes |= umodes;
    setsnomask(alice, snohack2);
    struct tcase {
        const char* what;
        std::int64_t channelts;
        std::int64_t ts;
    };
    // The first row's stamp is 3601 seconds before the 1700000000 used as irctime here, more than
    // an hour. The second row's stamp is 5 seconds newer than the existing channel's. Both rows
    // expect a deop of carol sent back to hub from this server's numeric AB. leaf gets J instead
    // of C, and a HACK(2) notice is sent.
    const std::vector<tcase> cases = {
        {"more than an hour old", 0, 1700000000 - 3601},
        {"newer than the channel", 1600000000, 1600000005},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.what);
        // A channelts of 0 means no channel exists yet, so the CREATE makes #c and it is looked up
        // afterwards.
        tchannel* c = t.channelts ? channel("#c", {{bob, mfop}}, t.channelts) : nullptr;
        drain();
        serverjoin(carol, true, {"#c", inttostr(t.ts)});
        if (!c) c = findchannel("#c");
        ASSERT_NE(c, nullptr);
        const std::string cts = inttostr(c->creationts);
        EXPECT_FALSE(ischanop(carol, c));
        EXPECT_EQ(lines(hub), (lines_t{"AB M #c -o ACAAB " + cts}));
        EXPECT_EQ(lines(leaf), (lines_t{"ACAAB J #c " + cts}));
        EXPECT_EQ(lines(alice).front(),
                  ":irc.test.net NOTICE * :*** Notice -- HACK(2): carol CREATE #c " + inttostr(t.ts));
        c->destroy();
    }
}

TEST_F(JoinTest, ServerJoinTimestampsNeverEndAtZero)
{
    // A stamp of 0 is not stored. The channel gets remotejoints instead, and carol is not opped.
    serverjoin(carol, false, {"#c", "0"});
    tchannel* c = findchannel("#c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->creationts, remotejoints);
    EXPECT_FALSE(ischanop(carol, c));

    // Another JOIN without a stamp keeps it; one with a stamp replaces it.
    tuser* dave = remote("dave", hub, 2);
    serverjoin(dave, false, {"#c"});
    EXPECT_EQ(c->creationts, remotejoints);
    tuser* erin = remote("erin", hub, 3);
    serverjoin(erin, false, {"#c", "1650000000"});
    EXPECT_EQ(c->creationts, 1650000000);
    EXPECT_EQ(c->membercount, 3);
}

// #c appears twice, but carol joins once: membercount 2, and one JOIN line to alice.
TEST_F(JoinTest, ServerJoinShowsTheJoinButNoOps)
{
    tchannel* c = channel("#c", {{alice, mfop}});
    drain();
    serverjoin(carol, false, {"#c,#c", "1600000000"});
    EXPECT_FALSE(ischanop(carol, c));
    EXPECT_EQ(c->membercount, 2);
    EXPECT_EQ(lines(alice), (lines_t{":carol!carol@carol.remote JOIN :#c"}));
}

// carol leaves both channels. #b had only her and is freed, and alice sees the Left all channels
// PART. leaf gets J 0, and hub, which sent it, gets nothing.
TEST_F(JoinTest, ServerJoinZeroLeavesEveryChannel)
{
    tuser* leaf = link("leaf.test", 3, 2);
    channel("#a", {{alice, 0}, {carol, 0}});
    channel("#b", {{carol, 0}});
    drain();
    serverjoin(carol, false, {"0"});
    EXPECT_EQ(carol->chancount, 0);
    EXPECT_EQ(findchannel("#b"), nullptr);
    EXPECT_EQ(lines(alice), (lines_t{":carol!carol@carol.remote PART #a :Left all channels"}));
    EXPECT_EQ(lines(leaf), (lines_t{"ACAAB J 0"}));
    EXPECT_EQ(lines(hub), lines_t{});
}

TEST_F(JoinTest, ProtocolErrorsCloseTheLink)
{
    struct tcase {
        const char* what;
        bool serversource;
        std::string channels;
        std::string reason;
    };
    // A server as the source, a & channel, and a name without a prefix each close the hub link,
    // with the reason written to its socket. hub and carol are removed. channellist ends empty, so
    // even #ok, joined before &loc, is gone.
    const std::vector<tcase> cases = {
        {"a server joins", true, "#c", "Server hub.test tried to join a channel"},
        {"local channel", false, "#ok,&loc", "carol tried to join &loc"},
        {"invalid name", false, "nohash", "carol tried to join nohash"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.what);
        // The socket is read from conntable before the call, because the link record is removed by
        // it.
        const capturesocket* hubsocket =
            static_cast<capturesocket*>(conntable[static_cast<std::size_t>(hub->connindex)].socket);
        serverjoin(t.serversource ? hub : carol, false, {t.channels, "1600000000"});
        EXPECT_NE(hubsocket->out.find(":" + t.reason), std::string::npos) << hubsocket->out;
        EXPECT_EQ(finduser("hub.test"), nullptr);
        EXPECT_EQ(finduser("carol"), nullptr);
        EXPECT_EQ(channellist, nullptr);
        // The link and carol are rebuilt for the next row.
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
    }
}
