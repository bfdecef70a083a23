/*
 * Tests how TOPIC is decided and delivered. Lines arriving from a server go through
 * cmdtopicserver, which judges them with servertopicwins: first by channel creation stamp, then by
 * topic time, then by the text's byte order. Locally set topics go through settopic, which has a
 * line-length budget, echo rules and the reveal of a hidden member. The fixture gives alice as a
 * local channel operator of #c and bob as a member behind hub, with leaf as a second link, so each
 * test can check what alice sees and what is relayed to each link.
 */
#include "commands/client/v_topic.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Base stamp; every channel and topic time in these tests is relative to it.
constexpr std::int64_t t = 1000000000;

class Topic : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // These fix the arithmetic of the length-budget test below.
        MaxTopic = 160;
        MaxNick = 9;
        alice = local("alice");
        hub = link("hub.test.net", 2, 1);
        leaf = link("leaf.test.net", 3, 2);
        bob = remote("bob", hub, 1);  // ACAAB
        // #c is created at t with alice as operator and bob as a plain member.
        c = channel("#c", {{alice, mfop}, {bob, 0}}, t);
        drain();
    }

    // Builds a server TOPIC line: p[0] holds the source's numeric and the words follow in order.
    // count includes p[0], so {"#c", "x"} gives count 3. The line is handed to cmdtopicserver as
    // if it arrived from hub.
    void servertopic(tuser* source, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = source->numeric;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdtopicserver(hub, source, count, p);
    }

    tuser* alice = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* bob = nullptr;
    tchannel* c = nullptr;
};

TEST_F(Topic, ServerTopicsWinByTimestamps)
{
    // The stored channel stamp and topic time, the words after the source, and whether the carried
    // text should replace "old".
    struct tcase {
        std::int64_t channelts;
        std::int64_t storedtime;
        std::initializer_list<std::string> line;
        bool accepted;
    };
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    // Four words carry channel stamp, topic time and text, three carry a topic time and text, and
    // two carry text alone. For example, the third case keeps the same channel stamp, and the
    // carried t + 500 is newer than the stored t + 400, so "x" is taken.
    const tcase cases[] = {
        {t, t + 600, {"#c", n(t), n(t + 500), "x"}, false},       // ours is newer
        {t, t + 500, {"#c", n(t), n(t + 500), "x"}, false},       // as new
        {t, t + 400, {"#c", n(t), n(t + 500), "x"}, true},        // theirs is newer
        {t + 100, t + 600, {"#c", n(t), n(t + 500), "x"}, true},  // their channel is older
        {t - 100, t + 600, {"#c", n(t), "0", "x"}, false},        // our channel is older
        {t - 100, t + 600, {"#c", n(t), "junk", "x"}, false},
        {t, t + 600, {"#c", n(t + 700), "x"}, true},  // a topic time alone
        {t, t + 600, {"#c", n(t + 500), "x"}, false},
        {t, t + 600, {"#c", "x"}, true},                     // no numbers at all
        {t, t + 600, {"#c", "-1", n(t + 500), "x"}, false},  // a negative channel stamp is none
    };
    for (const tcase& k : cases) {
        // State is reset on every pass, and drain clears what an accepted line relayed so the next
        // case starts empty.
        c->creationts = k.channelts;
        c->topic = "old";
        c->topictime = k.storedtime;
        servertopic(bob, k.line);
        EXPECT_EQ(c->topic, k.accepted ? "x" : "old")
            << k.line.size() << " words, channel " << k.channelts << ", stored " << k.storedtime;
        drain();
    }
}

// servertopicwins(stored, carried) is true when the carried claim should replace the stored one.
TEST(ServerTopicWins, DecidesByChannelThenTopicTimeThenText)
{
    struct tcase {
        ttopicclaim stored;
        ttopicclaim carried;
        bool wins;
    };
    // When the times tie, texts are compared as unsigned bytes, so a proper prefix sorts first
    // ("ab" before "abc", "" before "x"), and an equal text never wins.
    const tcase cases[] = {
        // The sender's channel is older: its topic wins whatever the times.
        {{t + 100, t + 600, "m"}, {t, t + 500, "z"}, true},
        {{t + 100, t + 500, "a"}, {t, t + 500, "z"}, true},
        // The newer topic wins.
        {{t, t + 600, "z"}, {t, t + 500, "a"}, false},
        {{t, t + 400, "z"}, {t, t + 500, "z"}, true},
        // One time: the text that sorts first wins, an equal one changes nothing.
        {{t, t + 500, "m"}, {t, t + 500, "a"}, true},
        {{t, t + 500, "m"}, {t, t + 500, "z"}, false},
        {{t, t + 500, "m"}, {t, t + 500, "m"}, false},
        {{t, t + 500, "r3 s1 side"}, {t, t + 500, "r3 S3 side"}, true},  // bytes, not case-folded
        {{t, t + 500, "r3 S3 side"}, {t, t + 500, "r3 s1 side"}, false},
        {{t, t + 500, "\xe9t\xe9"}, {t, t + 500, "z"}, true},  // unsigned: 0xe9 sorts after "z"
        {{t, t + 500, "z"}, {t, t + 500, "\xe9t\xe9"}, false},
        {{t, t + 500, "abc"}, {t, t + 500, "ab"}, true},
        {{t, t + 500, "ab"}, {t, t + 500, "abc"}, false},
        {{t, t + 500, "x"}, {t, t + 500, ""}, true},
        {{0, t + 500, "m"}, {0, t + 500, "a"}, true},
        // Our channel is older: a tie won by the text or a newer topic does not change it.
        {{t - 100, t + 500, "m"}, {t, t + 500, "a"}, false},
        {{t - 100, t + 400, "m"}, {t, t + 500, "a"}, false},
        // No topic time carried: only the channels count.
        {{t, t + 600, "m"}, {t, 0, "z"}, true},
        {{t - 100, t + 600, "m"}, {t, 0, "z"}, false},
        {{0, t + 600, "m"}, {t, 0, "z"}, true},
        {{t, t + 600, "m"}, {0, 0, "z"}, true},
    };
    for (const tcase& k : cases) {
        EXPECT_EQ(servertopicwins(k.stored, k.carried), k.wins)
            << "stored " << k.stored.channelts << " " << k.stored.topictime << " \"" << k.stored.text << "\", carried "
            << k.carried.channelts << " " << k.carried.topictime << " \"" << k.carried.text << "\"";
    }
}

TEST_F(Topic, ATieOfTopicTimesGoesToTheTextThatSortsFirst)
{
    // Both lines carry the same topic time as the stored one, so only the text decides.
    const std::string topictime = std::to_string(t + 500);
    c->topic = "m";
    c->topicsetter = "alice";
    c->topictime = t + 500;
    servertopic(bob, {"#c", std::to_string(t), topictime, "z"});
    // "z" sorts after "m", so the topic is kept and nobody is told.
    EXPECT_EQ(c->topic, "m");
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(leaf).empty());

    servertopic(bob, {"#c", std::to_string(t), topictime, "a"});
    // "a" sorts first and wins. The setter becomes bob, the tied time is kept, alice sees it, and
    // the relay goes to leaf but not back to hub.
    EXPECT_EQ(c->topic, "a");
    EXPECT_EQ(c->topicsetter, "bob");
    EXPECT_EQ(c->topictime, t + 500);
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote TOPIC #c :a"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB T #c 1000000000 1000000500 :a"}));

    // The winner coming back along another path is not passed on again.
    servertopic(hub, {"#c", std::to_string(t), topictime, "a"});
    // The second "a" equals the stored text, so nothing changes and nothing is relayed.
    EXPECT_EQ(c->topicsetter, "bob");
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(Topic, ATieIsJudgedOnTheTextAsItWouldBeStored)
{
    // With MaxTopic 3, a carried "abcz" is compared as its cut "abc".
    MaxTopic = 3;
    const std::string topictime = std::to_string(t + 500);
    c->topictime = t + 500;

    // A longer text whose cut is the stored topic changes nothing.
    c->topic = "abc";
    servertopic(bob, {"#c", std::to_string(t), topictime, "abcz"});
    EXPECT_EQ(c->topic, "abc");
    EXPECT_TRUE(lines(leaf).empty());

    // A topic kept from a longer MaxTopic loses to a cut that sorts first,
    // and that cut stands against the same line again.
    c->topic = "abcd";
    // The cut "abc" is a prefix of the stored "abcd" and so sorts first; it replaces it, and the
    // relay carries the cut text.
    servertopic(bob, {"#c", std::to_string(t), topictime, "abcz"});
    EXPECT_EQ(c->topic, "abc");
    EXPECT_EQ(lines(leaf), (strings{"ACAAB T #c 1000000000 1000000500 :abc"}));
    // The same line now ties with the stored "abc" and relays nothing.
    servertopic(bob, {"#c", std::to_string(t), topictime, "abcz"});
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(Topic, AnAcceptedServerTopicIsStoredShownAndPassedOn)
{
    // A two-word line carries no topic time, so the stored time is irctime, and the relay adds the
    // channel stamp and that time.
    irctime = t + 1000;
    servertopic(bob, {"#c", "news"});
    EXPECT_EQ(c->topic, "news");
    EXPECT_EQ(c->topicsetter, "bob");
    EXPECT_EQ(c->topictime, t + 1000);
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote TOPIC #c :news"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB T #c 1000000000 1000001000 :news"}));
    EXPECT_TRUE(lines(hub).empty());

    // The same text again from a server goes through like any other.
    servertopic(bob, {"#c", "1000002000", "news"});
    // The three-word form stores its carried time, 1000002000, which is t + 2000.
    EXPECT_EQ(c->topictime, t + 2000);
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote TOPIC #c :news"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB T #c 1000000000 1000002000 :news"}));
}

TEST_F(Topic, WithHeadInSandAServersTopicComesFromThisServer)
{
    // With HeadInSand on, a server-set topic is stored and shown under this server's name, while
    // leaf still gets its relay line.
    HeadInSand = true;
    servertopic(hub, {"#c", "hidden"});
    EXPECT_EQ(c->topicsetter, "irc.test.net");
    EXPECT_EQ(lines(alice), (strings{":irc.test.net TOPIC #c :hidden"}));
    EXPECT_EQ(lines(leaf).size(), 1u);

    HeadInSand = false;
    servertopic(hub, {"#c", "shown"});
    EXPECT_EQ(c->topicsetter, "hub.test.net");
    EXPECT_EQ(lines(alice), (strings{":hub.test.net TOPIC #c :shown"}));
}

TEST_F(Topic, LocalChannelTopicsStayHere)
{
    // A cflocal channel: the topic is shown to members here and sent to no link, and a server line
    // for it leaves the topic as it was.
    tchannel* amp = channel("&here", {{alice, mfop}});
    amp->flags |= cflocal;
    drain();
    settopic(alice, amp, 0, "local");
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host TOPIC &here :local"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(leaf).empty());

    servertopic(bob, {"&here", "remote"});
    EXPECT_EQ(amp->topic, "local");
}

TEST_F(Topic, TheLineBudgetCountsTheSettersFullName)
{
    MaxTopic = 500;
    const std::string name = "#" + std::string(19, 'n');
    tchannel* wide = channel(name, {{alice, mfop}});
    const std::string text(480, 't');

    // A short full name still reserves MaxNick + 62: 510 - 71 - 20 - 10.
    settopic(alice, wide, 0, text);
    // The 10 is ":" plus " TOPIC " plus " :", and the 20 is the channel name, so 510 - 71 - 20 -
    // 10 = 409.
    EXPECT_EQ(wide->topic.size(), 409u);

    // A longer one takes its own length.
    alice->host = std::string(63, 'h');  // alice!alice@hhh...: 75 bytes
    settopic(alice, wide, 0, text);
    // 510 - 75 - 20 - 10 = 405. The first queued line is the earlier echo, and the second reaches
    // exactly 510 bytes: 1 + 75 + 7 + 20 + 2 + 405.
    EXPECT_EQ(wide->topic.size(), 405u);
    const strings got = lines(alice);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].size(), 510u);

    // A MaxTopic below the budget cuts first, so the topic is 160 bytes.
    MaxTopic = 160;
    settopic(alice, wide, 0, text);
    EXPECT_EQ(wide->topic, std::string(160, 't'));
}

TEST_F(Topic, ALocalClientsUnchangedTopicIsEchoedToItOnly)
{
    tuser* carol = local("carol");
    adduserchan(carol, c);
    // The first setting at t + 5 is drained, so only the reaction to the identical second one is
    // checked.
    settopic(alice, c, t + 5, "same");
    drain();
    settopic(alice, c, t + 9, "same");
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host TOPIC #c :same"}));
    EXPECT_TRUE(lines(carol).empty());
    EXPECT_TRUE(lines(hub).empty());
    // The unchanged text keeps its original time rather than taking t + 9.
    EXPECT_EQ(c->topictime, t + 5);
}

TEST_F(Topic, SettingRevealsAHiddenMember)
{
    tuser* carol = local("carol");
    tuserchan* m = adduserchan(carol, c);
    // A hidden member with the channel's hidden count kept in step.
    m->flags = mfhidden;
    c->hiddencount = 1;
    drain();
    settopic(carol, c, 0, "here I am");
    EXPECT_FALSE(m->flags & mfhidden);
    const strings got = lines(alice);
    ASSERT_FALSE(got.empty());
    // Setting the topic first reveals carol through a JOIN, then shows the TOPIC line.
    EXPECT_EQ(got.front(), ":carol!carol@carol.host JOIN :#c");
    EXPECT_EQ(got.back(), ":carol!carol@carol.host TOPIC #c :here I am");
}

}  // namespace
