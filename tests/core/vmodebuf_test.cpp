/*
 * Tests the mode buffer, which gathers one command's channel mode changes and sends them as MODE
 * lines to members and as M or OM lines to server links. A caller opens it with modebufbegin,
 * giving a source, a channel and audience flags. It then queues changes through the simple,
 * member, parameter and value calls or a mode diff, and modebufend sends what is left. For each
 * queue call the first argument is the sign (1 adds, 0 removes), and the second says whether the
 * change also goes to servers. The tests check ordering, cancelling, line splitting, routing by
 * source and the nesting of begin and end.
 */
#include "core/vmodebuf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Sets up two server links, local alice (the only op) and carol, and bob behind hub, all on #c;
// server lines name alice as ABAAB and bob as ACAAB.
class ModeBuffer : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        alice = local("alice");
        carol = local("carol");
        bob = remote("bob", hub, 1);
        c = channel("#c", {{alice, mfop}, {carol, 0}, {bob, 0}});
        ma = finduserchan(alice, c);
        mc = finduserchan(carol, c);
        mb = finduserchan(bob, c);
    }

    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* alice = nullptr;
    tuser* carol = nullptr;
    tuser* bob = nullptr;
    tchannel* c = nullptr;
    tuserchan* ma = nullptr;
    tuserchan* mc = nullptr;
    tuserchan* mb = nullptr;
    // Sends each change both to channel members and to server links.
    static constexpr std::uint32_t both = modebuftoservers | modebuftoclients;
};

TEST_F(ModeBuffer, ChangesOfOneCommandGoOutAsOneLinePerAudienceRemovalsFirst)
{
    // The -p is queued second yet comes first in the line, and the parameters follow their letters
    // in order: bob for o, then the mask for b.
    modebufbegin(alice, c, both);
    modebufsimplemode(1, true, 's');
    modebufsimplemode(0, true, 'p');
    modebufmembermode(1, true, 'o', mb);
    modebufparammode(1, true, 'b', "*!*@x");
    modebufsimplemode(1, true, 'n');
    EXPECT_TRUE(lines(carol).empty());  // nothing before the close
    modebufend(false);

    const strings client = {":alice!alice@alice.host MODE #c -p+sobn bob *!*@x"};
    EXPECT_EQ(lines(alice), client);
    EXPECT_EQ(lines(carol), client);
    // On server links bob appears by his numeric, not his nick.
    EXPECT_EQ(lines(hub), (strings{"ABAAB M #c -p+sobn ACAAB *!*@x 1600000000"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAB M #c -p+sobn ACAAB *!*@x 1600000000"}));
}

// bob's change came in over hub, so hub gets no copy and only leaf does.
TEST_F(ModeBuffer, ServerLinesSkipTheLinkTheSourceCameFrom)
{
    modebufbegin(bob, c, both);
    modebufsimplemode(1, true, 'm');
    modebufend(false);
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote MODE #c +m"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_EQ(lines(leaf), (strings{"ACAAB M #c +m 1600000000"}));
}

TEST_F(ModeBuffer, ClientOnlyChangesAndModeDNeverReachServers)
{
    modebufbegin(alice, c, both);
    modebufsimplemode(1, false, 'i');  // this change for clients only
    modebufsimplemode(1, true, 'd');   // asked for servers, but d is local
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c +id"}));
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(ModeBuffer, ALocalChannelNeverProducesServerLines)
{
    // With cflocal set, no server line is made even though the servers flag is passed.
    tchannel* amp = channel("&l", {{alice, mfop}});
    amp->flags |= cflocal;
    modebufbegin(alice, amp, both);
    modebufsimplemode(1, true, 't');
    modebufend(false);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host MODE &l +t"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());
}

// Each change here is undone by the next one, so nothing is sent to anyone.
TEST_F(ModeBuffer, AChangeAndItsOppositeCancel)
{
    modebufbegin(alice, c, both);
    modebufmembermode(1, true, 'o', mb);
    modebufmembermode(0, true, 'o', mb);
    modebufsimplemode(1, true, 'm');
    modebufsimplemode(0, true, 'm');
    modebufparammode(1, true, 'b', "*!*@Host");
    modebufparammode(0, true, 'b', "*!*@host");  // one ban whatever its case
    modebufend(false);
    EXPECT_TRUE(lines(carol).empty());
    EXPECT_TRUE(lines(hub).empty());
}

// A value mode cancels only when the value comes back to what it was; else
// the later change replaces the earlier one.
TEST_F(ModeBuffer, KeyAndLimitCancelOnlyWhenTheValueComesBack)
{
    // before is the value in force just before this step; the buffer compares the final value
    // against the first step's before.
    struct step {
        int sign;
        char letter;
        std::string param;
        std::string before;
    };
    struct row {
        const char* what;
        std::vector<step> steps;
        std::string sent;  // modes text of the client line, empty: none
    };
    // Example: limit 5 raised to 10 then removed ends unlike the 5 it began with, so "-l" is sent.
    // Key unset, set to a, then b, then removed ends as it began, so nothing is sent.
    const std::vector<row> rows = {
        {"limit set and removed on a channel without one", {{1, 'l', "10", ""}, {0, 'l', "", "10"}}, ""},
        {"limit raised and removed on a channel with 5", {{1, 'l', "10", "5"}, {0, 'l', "", "10"}}, "-l"},
        {"limit removed and set back", {{0, 'l', "", "5"}, {1, 'l', "5", ""}}, ""},
        {"limit removed and set to another", {{0, 'l', "", "5"}, {1, 'l', "7", ""}}, "+l 7"},
        {"key set and removed on a channel without one", {{1, 'k', "new", ""}, {0, 'k', "new", "new"}}, ""},
        {"key replaced and removed", {{1, 'k', "new", "old"}, {0, 'k', "new", "new"}}, "-k new"},
        {"key removed and set back", {{0, 'k', "a", "a"}, {1, 'k', "a", ""}}, ""},
        {"key removed and another set", {{0, 'k', "a", "a"}, {1, 'k', "b", ""}}, "+k b"},
        {"key replaced twice and removed", {{1, 'k', "a", ""}, {1, 'k', "b", "a"}, {0, 'k', "b", "b"}}, ""},
    };
    // Each row opens and closes its own buffer, so no change carries over between rows.
    for (const row& r : rows) {
        modebufbegin(alice, c, both);
        for (const step& s : r.steps) modebufvaluemode(s.sign, true, s.letter, s.param, s.before);
        modebufend(false);
        const strings expected = r.sent.empty() ? strings{} : strings{":alice!alice@alice.host MODE #c " + r.sent};
        EXPECT_EQ(lines(carol), expected) << r.what;
        const strings toservers = r.sent.empty() ? strings{} : strings{"ABAAB M #c " + r.sent + " 1600000000"};
        EXPECT_EQ(lines(hub), toservers) << r.what;
    }
}

TEST_F(ModeBuffer, AKeyRemovalWithoutAKnownPastNeverCancelsWrongly)
{
    // Callers that do not say what was in force: a "-l" after "+l" is kept.
    modebufbegin(alice, c, both);
    // modebufparammode gives no earlier value, so the later "-l" replaces the "+l" and only "-l"
    // is sent.
    modebufparammode(1, true, 'l', "10");
    modebufparammode(0, true, 'l', "");
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -l"}));

    // A removed key names the key in force: setting it back cancels.
    modebufbegin(alice, c, both);
    modebufparammode(0, true, 'k', "secret");
    modebufparammode(1, true, 'k', "secret");
    modebufend(false);
    EXPECT_TRUE(lines(carol).empty());
}

// Seven bans and a +n. Six parameters fill the first line, so the seventh ban and the +n go on a
// second line.
TEST_F(ModeBuffer, SixParametersPerLine)
{
    modebufbegin(alice, c, both);
    for (int i = 1; i <= 7; ++i) modebufparammode(1, true, 'b', "*!*@h" + std::to_string(i));
    modebufsimplemode(1, true, 'n');
    modebufend(false);
    EXPECT_EQ(lines(carol),
              (strings{":alice!alice@alice.host MODE #c +bbbbbb *!*@h1 *!*@h2 *!*@h3 *!*@h4 *!*@h5 *!*@h6",
                       ":alice!alice@alice.host MODE #c +bn *!*@h7"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAB M #c +bbbbbb *!*@h1 *!*@h2 *!*@h3 *!*@h4 *!*@h5 *!*@h6 1600000000",
                                   "ABAAB M #c +bn *!*@h7 1600000000"}));
}

TEST_F(ModeBuffer, LinesBreakBeforeTheyPass510Bytes)
{
    // The 181-byte channel name and six 68-byte masks cannot fit on one line, even with at most
    // six parameters.
    tchannel* longc = channel("#" + std::string(180, 'x'), {{alice, mfop}, {bob, 0}});
    std::vector<std::string> masks;
    for (int i = 0; i < 6; ++i) masks.push_back("*!*@" + std::string(60, static_cast<char>('a' + i)) + ".org");
    modebufbegin(alice, longc, both);
    modebufparammode(0, true, 'b', "*!*@gone");
    for (const std::string& m : masks) modebufparammode(1, true, 'b', m);
    modebufend(false);

    // Checks both the client form and the server form of the output.
    for (tuser* u : {alice, hub}) {
        const strings got = lines(u);
        ASSERT_GE(got.size(), 2u);
        std::string seen;
        for (const std::string& l : got) {
            EXPECT_LE(l.size(), 510u) << l;
            const std::size_t namepos = l.find(longc->name + " ");
            ASSERT_NE(namepos, std::string::npos);
            // Every line begins with a sign and carries its own parameters.
            const std::string rest = l.substr(namepos + longc->name.size() + 1);
            EXPECT_TRUE(rest[0] == '+' || rest[0] == '-') << l;
            seen += rest + "\n";
        }
        // The removal comes first, then the masks appear in the order they were queued, across
        // however many lines.
        std::size_t pos = seen.find("*!*@gone");
        EXPECT_NE(pos, std::string::npos);
        for (const std::string& m : masks) {
            std::size_t next = seen.find(m);
            ASSERT_NE(next, std::string::npos) << m;
            EXPECT_GT(next, pos);
            pos = next;
        }
    }
}

// With ResendModes on, taking +o from a member who still has +v sends "+v bob" again to clients,
// but not to servers.
TEST_F(ModeBuffer, ResendModesShowsTheLowerModeAgainToClientsOnly)
{
    mb->flags = mfop | mfvoice;
    modebufbegin(alice, c, both);
    modebufmembermode(0, true, 'o', mb);
    // The member's flags are changed after each queue call, as they would be by the time the
    // buffer closes.
    mb->flags = mfvoice;
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -o+v bob bob"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAB M #c -o ACAAB 1600000000"}));

    // Taking the voice away in the same change drops the resent "+v".
    mb->flags = mfop | mfvoice;
    modebufbegin(alice, c, both);
    modebufmembermode(0, true, 'o', mb);
    mb->flags = mfvoice;
    modebufmembermode(0, true, 'v', mb);
    mb->flags = 0;
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -ov bob bob"}));

    // A member that keeps a higher mode gets nothing resent.
    mb->flags = mfop | mfvoice;
    modebufbegin(alice, c, both);
    modebufmembermode(0, true, 'v', mb);
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -v bob"}));

    // With ResendModes off, the lost op is sent alone.
    ResendModes = false;
    mb->flags = mfop | mfvoice;
    modebufbegin(alice, c, both);
    modebufmembermode(0, true, 'o', mb);
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -o bob"}));
}

// An opmode shows this source's server as the sender to clients, and travels to links as OM from
// the oper's numeric ACAAH.
TEST_F(ModeBuffer, OpmodeShowsTheServerAndTravelsAsOM)
{
    tuser* oper = remote("oper", hub, 7);
    modebufbegin(oper, c, both | modebufopmode);
    modebufsimplemode(1, true, 'i');
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":hub.test.net MODE #c +i"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAH OM #c +i 1600000000"}));

    // With HeadInSand the clients see irc.test.net instead of the real server name, while the OM
    // line is unchanged.
    HeadInSand = true;
    modebufbegin(oper, c, both | modebufopmode);
    modebufsimplemode(0, true, 'i');
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":irc.test.net MODE #c -i"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAH OM #c -i 1600000000"}));

    // A client source stays itself under HeadInSand; a server source does not.
    modebufbegin(hub, c, both);
    modebufsimplemode(1, true, 'm');
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":irc.test.net MODE #c +m"}));
    EXPECT_EQ(lines(leaf), (strings{"AC M #c +m 1600000000"}));
}

// With modebuftosourceonly the line goes only to the link that is the source, from this server's
// own numeric AB, and members get nothing.
TEST_F(ModeBuffer, ToTheSourceOnlySendsFromThisServerToThatLink)
{
    modebufbegin(hub, c, modebuftoservers | modebuftosourceonly);
    modebufmembermode(0, true, 'o', mb);
    modebufend(true);
    EXPECT_EQ(lines(hub), (strings{"AB M #c -o ACAAB 1600000000"}));
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_TRUE(lines(carol).empty());
}

TEST_F(ModeBuffer, NestedLevelsFlushAtTheOutermostCloseAndAnotherChannelFlushesFirst)
{
    // The inner begin and end add to the outer level; only the outer close sends, with alice as
    // source and both audiences.
    modebufbegin(alice, c, both);
    modebufbegin(carol, c, modebuftoclients);  // inner level: outer source and audiences stay
    modebufsimplemode(1, true, 'm');
    modebufend(false);
    EXPECT_TRUE(lines(carol).empty());
    modebufsimplemode(1, true, 't');
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c +mt"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAB M #c +mt 1600000000"}));
    drain();

    tchannel* other = channel("#other", {{alice, mfop}});
    modebufbegin(alice, c, both);
    modebufsimplemode(1, true, 'i');
    modebufbegin(alice, other, both);  // #c goes out now
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c +i"}));
    modebufsimplemode(1, true, 'n');
    modebufend(false);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host MODE #c +i", ":alice!alice@alice.host MODE #other +n"}));
    // After the outermost close the buffer holds no channel, so later calls are no-ops until the
    // next begin.
    EXPECT_EQ(modebuf.channel, nullptr);
    modebufend(false);                // closed: nothing happens
    modebufsimplemode(1, true, 's');  // closed: not queued
    EXPECT_EQ(modebuf.lists[modebufclientadditions], nullptr);
}

// Destroying the channel while it is buffered sends its pending changes at once and clears the
// buffer, so the later modebufend finds nothing open.
TEST_F(ModeBuffer, ADestroyedChannelIsFlushedFirst)
{
    tchannel* doomed = channel("#doomed", {{alice, mfop}});
    modebufbegin(alice, doomed, both);
    modebufsimplemode(1, true, 'm');
    doomed->destroy();
    EXPECT_EQ(modebuf.channel, nullptr);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host MODE #doomed +m"}));
    modebufend(false);
}

TEST_F(ModeBuffer, ModeDiffQueuesEveryChangedRowInTableOrder)
{
    modebufbegin(alice, c, both);
    // Going from n, t, p to i, t, s, r: t is unchanged and dropped, n and p are removed, and r, i,
    // s are added. The output follows the mode table's order, not the order of the bits.
    modebufmodediff(cmoden | cmodet | cmodep, cmodei | cmodet | cmodes | cmoder, true);
    modebufend(false);
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host MODE #c -np+ris"}));
}

}  // namespace
