// SILENCE and AWAY: mask coverage of the silence list, the server forms that
// keep the lists in step, and which away changes reach which servers.
#include "commands/client/v_away.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Gives one local user, alice, and two links, hub and leaf, each with one remote user behind it.
// Every server line can then be checked on the link it should reach and on the one it should skip.
class Away : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // Each test starts at 160, and TextIsCutToAwayLen lowers it to 5.
        AwayLen = 160;
        alice = local("alice");
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        rob = remote("rob", hub, 1);
        lea = remote("lea", leaf, 1);
    }

    // Fills the parameters the way the handlers expect: slot 0 holds the source numeric and the
    // words follow from slot 1. count is the number of filled slots, so two words give count 3.
    static void run(tcmdhandler handler, tuser* link, tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = source->numeric;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        handler(link, source, count, p);
    }

    // Walks the silence list from head to tail. The tables below give lists newest first, so the
    // head holds the most recent mask.
    static strings masks(const tuser* u)
    {
        strings out;
        for (const tlinklist* n = u->silences; n; n = n->next) out.push_back(static_cast<const tsilence*>(n)->mask);
        return out;
    }

    tuser* alice = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* rob = nullptr;  // behind hub
    tuser* lea = nullptr;  // behind leaf
};

TEST_F(Away, SilenceMasksCoverEachOther)
{
    struct tcase {
        strings before;  // added in this order
        std::string add;
        bool added;
        strings after;  // newest first
    };
    const std::vector<tcase> cases = {
        {{}, "bob", true, {"bob!*@*"}},
        {{}, "*@host.example", true, {"*!*@host.example"}},
        {{"*!*@*"}, "bob!*@*", false, {"*!*@*"}},
        {{"bob!*@*", "*!*@a.example", "x!y@z"}, "*!*@*", true, {"*!*@*"}},
        {{"*!*@a.example"}, "*!*@b.example", true, {"*!*@b.example", "*!*@a.example"}},
        {{"*!*@10.0.0.0/8"}, "*!*@10.1.2.3", false, {"*!*@10.0.0.0/8"}},
        {{"*!*@10.1.2.3"}, "*!*@10.0.0.0/8", true, {"*!*@10.0.0.0/8"}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.add);
        // Each case uses a new user, who is given a quit reason and destroyed at the end, so one
        // case's list never leaks into the next.
        tuser* u = local("u");
        for (const std::string& m : c.before) ASSERT_TRUE(addsilence(u, m));
        EXPECT_EQ(addsilence(u, c.add), c.added);
        EXPECT_EQ(masks(u), c.after);
        u->quitreason = "done";
        destroyuser(u);
    }
}

TEST_F(Away, DeleteRemovesEveryCoveredEntry)
{
    for (const char* m : {"a!*@*", "b!*@x", "*!*@c.example"}) addsilence(alice, m);
    // delsilence returns false when no entry is covered. *!*@x removes b!*@x because it covers
    // that entry, and * covers every entry.
    EXPECT_FALSE(delsilence(alice, "z!*@*"));
    EXPECT_TRUE(delsilence(alice, "*!*@x"));
    EXPECT_EQ(masks(alice), (strings{"*!*@c.example", "a!*@*"}));
    EXPECT_TRUE(delsilence(alice, "*"));
    EXPECT_EQ(masks(alice), strings{});
}

// Adding a mask is answered to alice only. Removing one is answered to her and also sent to both
// links as a U line with target *.
TEST_F(Away, LocalSilenceTellsServersOfDeletionsOnly)
{
    run(cmdsilence, alice, alice, {"+*!*@a.example"});
    EXPECT_EQ(lines(alice), strings{":alice!alice@alice.host SILENCE +*!*@a.example"});
    EXPECT_EQ(lines(hub), strings{});
    run(cmdsilence, alice, alice, {"-*!*@a.example"});
    EXPECT_EQ(lines(alice), strings{":alice!alice@alice.host SILENCE -*!*@a.example"});
    EXPECT_EQ(lines(hub), strings{"ABAAB U * :-*!*@a.example"});
    EXPECT_EQ(lines(leaf), strings{"ABAAB U * :-*!*@a.example"});
    // The list of a remote user holds what this server learned.
    addsilence(rob, "x!*@*");
    run(cmdsilence, alice, alice, {"rob"});
    EXPECT_EQ(lines(alice),
              (strings{":irc.test.net 271 alice rob x!*@*", ":irc.test.net 272 alice rob :End of Silence List"}));
}

TEST_F(Away, ServerSilenceLinesAreAppliedAndPassedOn)
{
    struct tcase {
        std::vector<std::string> words;  // of rob's U line from hub
        strings tohub, toleaf;
        strings robmasks;
    };
    // The target decides where the line goes. A target of * passes on to leaf, but not back to
    // hub, where it came from. A local target such as alice stops here, though the mask is still
    // added to rob's list. A target behind leaf goes on with that target's numeric. A leading -
    // removes the mask. A line with only one word changes nothing.
    const std::vector<tcase> cases = {
        {{"*", "m1!*@*"}, {}, {"ACAAB U * :m1!*@*"}, {"m1!*@*"}},
        {{alice->numeric, "m2!*@*"}, {}, {}, {"m2!*@*", "m1!*@*"}},  // a local target: no further
        {{lea->numeric, "m3!*@*"}, {}, {"ACAAB U ADAAB :m3!*@*"}, {"m3!*@*", "m2!*@*", "m1!*@*"}},
        {{"*", "-m2!*@*"}, {}, {"ACAAB U * :-m2!*@*"}, {"m3!*@*", "m1!*@*"}},
        {{"*"}, {}, {}, {"m3!*@*", "m1!*@*"}},  // too few: ignored
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.words.back());
        tparams p;
        p[0] = rob->numeric;
        int count = 1;
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        cmdsilenceserver(hub, rob, count, p);
        EXPECT_EQ(lines(hub), c.tohub);
        EXPECT_EQ(lines(leaf), c.toleaf);
        EXPECT_EQ(masks(rob), c.robmasks);
    }
    // Entries from servers are not counted against the limit.
    for (int i = 0; i < 20; ++i) run(cmdsilenceserver, hub, rob, {"*", "n" + std::to_string(i) + "!*@*"});
    EXPECT_EQ(masks(rob).size(), 22u);
}

TEST_F(Away, EveryChangeOfTheTextReachesTheOtherServers)
{
    struct tcase {
        std::string text;  // empty: AWAY without text
        std::string toservers;
        strings reply;
    };
    const std::string marked = ":irc.test.net 306 alice :You have been marked as being away";
    const std::string unmarked = ":irc.test.net 305 alice :You are no longer marked as being away";
    // The rows run in order against the same alice. AWAY with no text while she is not away sends
    // nothing. Setting a text sends an A line and a 306. Repeating the same text sends nothing. A
    // different text is sent again with a 306. Clearing sends an A line with an empty text and a
    // 305.
    const std::vector<tcase> cases = {
        {"", "", {}},
        {"lunch", "ABAAB A :lunch", {marked}},
        {"lunch", "", {}},
        {"dinner", "ABAAB A :dinner", {marked}},  // one text over another is news too
        {"", "ABAAB A ", {unmarked}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.text.empty())
            run(cmdaway, alice, alice, {});
        else
            run(cmdaway, alice, alice, {c.text});
        // Both links must get the identical line, or nothing at all.
        const strings sent = c.toservers.empty() ? strings{} : strings{c.toservers};
        EXPECT_EQ(lines(hub), sent);
        EXPECT_EQ(lines(leaf), sent);
        EXPECT_EQ(lines(alice), c.reply);
        EXPECT_EQ(alice->away, c.text);
    }
    // A remote user's change goes on to the other servers only, unanswered.
    run(cmdaway, hub, rob, {"away"});
    run(cmdaway, hub, rob, {"elsewhere"});
    EXPECT_EQ(lines(hub), strings{});
    EXPECT_EQ(lines(leaf), (strings{"ACAAB A :away", "ACAAB A :elsewhere"}));
    EXPECT_EQ(rob->away, "elsewhere");
}

TEST_F(Away, TextIsCutToAwayLen)
{
    // abcdefgh is stored and sent as abcde.
    AwayLen = 5;
    run(cmdaway, alice, alice, {"abcdefgh"});
    EXPECT_EQ(alice->away, "abcde");
    EXPECT_EQ(lines(hub), strings{"ABAAB A :abcde"});
    // Discards the 306 from the first change, so the check below sees only what the second change
    // produces.
    lines(alice);
    // abcdexyz is also cut to abcde, which matches the stored text, so nothing is sent.
    run(cmdaway, alice, alice, {"abcdexyz"});  // the same once cut
    EXPECT_EQ(lines(alice), strings{});
    EXPECT_EQ(lines(hub), strings{});
}

}  // namespace
