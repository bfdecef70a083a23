// ISON, USERHOST and USERIP against the channel fixture: who is listed,
// the entry forms per viewer, the five-word limit, SecretUserip, and long
// replies split into lines that fit.
#include "commands/client/v_userquery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

using lines_t = std::vector<std::string>;

namespace {

// Rows in the command table, passed with each handler.
constexpr std::int32_t rowison = 17;
constexpr std::int32_t rowuserhost = 24;
constexpr std::int32_t rowuserip = 46;

// The items of 303/302/340 lines, in order.
std::vector<std::string> items(const lines_t& got)
{
    // Takes each line's text after its first " :" and splits it on spaces, stopping at the first
    // empty word that nexttoken yields.
    std::vector<std::string> result;
    for (const std::string& line : got) {
        const std::string rest = line.substr(line.find(" :") + 2);
        std::size_t pos = 0;
        for (std::string w = nexttoken(rest, ' ', pos); !w.empty(); w = nexttoken(rest, ' ', pos)) result.push_back(w);
    }
    return result;
}

}  // namespace

class UserQueryTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // USERIP starts open to all, and TearDown turns it off again.
        SecretUserip = false;
        alice = local("alice");
        bob = local("bob");
        hub = link("hub.test", 2, 1);
        carol = remote("carol", hub, 1);
        // Real addresses that USERIP shows only where the host is not hidden from the viewer.
        strtobinip("10.1.2.3", alice->ip);
        strtobinip("10.9.9.9", carol->ip);
        drain();
    }
    void TearDown() override
    {
        SecretUserip = false;
        ChannelFixture::TearDown();
    }

    lines_t run(tcmdhandler handler, std::int32_t row, tuser* source, const std::vector<std::string>& words)
    {
        runcommand(handler, row, source, source, words);
        return lines(source);
    }

    tuser* alice = nullptr;
    tuser* bob = nullptr;
    tuser* hub = nullptr;
    tuser* carol = nullptr;
};

TEST_F(UserQueryTest, IsonListsOnlineClientsAsStored)
{
    tuser* pending = connection("dave", 0);  // still registering
    (void)pending;
    struct tcase {
        std::vector<std::string> words;
        std::string expected;
    };
    // Words are also split on spaces inside one argument. Nicks match whatever their case but are
    // answered as stored ("CAROL" gives carol), and servers, registering connections and unknown
    // nicks give an empty 303. An empty word or no word gives 461.
    const std::vector<tcase> cases = {
        {{"x", "bob", "y"}, ":irc.test.net 303 alice :bob"},
        {{"x bob y"}, ":irc.test.net 303 alice :bob"},
        {{"CAROL", "BoB  ALICE"}, ":irc.test.net 303 alice :carol bob alice"},
        {{"hub.test", "dave", "nobody"}, ":irc.test.net 303 alice :"},
        {{""}, ":irc.test.net 461 alice ISON :Not enough parameters"},
        {{}, ":irc.test.net 461 alice ISON :Not enough parameters"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.expected);
        EXPECT_EQ(run(cmdison, rowison, alice, t.words), lines_t{t.expected});
    }
}

TEST_F(UserQueryTest, UserhostEntriesPerViewer)
{
    // Bob is an away operator, which marks his entry with "*" and "-". Carol and alice have hidden
    // hosts, and carol also has the virtual user "c".
    bob->modes |= umodeo;
    bob->away = "gone";
    carol->virthost = "carol.cloak";
    carol->virtuser = "c";
    setflags(carol->flags, ufhosthidden);
    alice->virthost = "alice.cloak";
    setflags(alice->flags, ufhosthidden);

    struct tcase {
        tuser* asker;
        std::vector<std::string> words;
        std::string expected;
    };
    // Counting the empty word between two spaces, "x  y z bob" is five words and bob is answered,
    // while "x  y z w bob" is six and bob is dropped.
    const std::vector<tcase> cases = {
        // An away operator; a virtual host to others, the real one to itself.
        {alice,
         {"bob", "carol", "alice"},
         ":irc.test.net 302 alice :bob*=-bob@bob.host carol=+c@carol.cloak alice=+alice@alice.host"},
        {bob, {"alice"}, ":irc.test.net 302 bob :alice=+alice@alice.cloak"},
        // Five words at most, unknown nicks and empty words included.
        {alice, {"x", "y", "z", "w", "v", "bob"}, ":irc.test.net 302 alice :"},
        {alice, {"x y", "z", "bob", "carol"}, ":irc.test.net 302 alice :bob*=-bob@bob.host carol=+c@carol.cloak"},
        {alice, {"x  y z bob"}, ":irc.test.net 302 alice :bob*=-bob@bob.host"},
        {alice, {"x  y z w bob"}, ":irc.test.net 302 alice :"},
        {alice, {}, ":irc.test.net 461 alice USERHOST :Not enough parameters"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.expected);
        EXPECT_EQ(run(cmduserhost, rowuserhost, t.asker, t.words), lines_t{t.expected});
    }
}

TEST_F(UserQueryTest, UseripHidesHiddenHostsFromEveryoneButTheUser)
{
    carol->virthost = "carol.cloak";
    carol->virtuser = "c";
    setflags(carol->flags, ufhosthidden);
    alice->virthost = "alice.cloak";
    setflags(alice->flags, ufhosthidden);
    strtobinip("10.0.0.2", bob->ip);
    bob->modes |= umodeo;

    struct tcase {
        tuser* asker;
        std::vector<std::string> words;
        std::string expected;
    };
    const std::vector<tcase> cases = {
        {alice, {"carol", "alice"}, ":irc.test.net 340 alice :carol=+c@127.0.0.1 alice=+alice@10.1.2.3"},
        {bob, {"carol alice"}, ":irc.test.net 340 bob :carol=+c@127.0.0.1 alice=+alice@127.0.0.1"},
        {alice, {"bob"}, ":irc.test.net 340 alice :bob*=+bob@10.0.0.2"},
        {alice, {}, ":irc.test.net 461 alice USERIP :Not enough parameters"},
    };
    for (const tcase& t : cases) {
        SCOPED_TRACE(t.expected);
        EXPECT_EQ(run(cmduserip, rowuserip, t.asker, t.words), lines_t{t.expected});
    }
}

TEST_F(UserQueryTest, SecretUseripRefusesNonOperatorsBeforeTheParameterCheck)
{
    // Refused with 481 before the parameter check, so even an empty USERIP gets 481 rather than
    // 461.
    SecretUserip = true;
    const std::string denied = ":irc.test.net 481 alice :Permission Denied: Insufficient privileges";
    EXPECT_EQ(run(cmduserip, rowuserip, alice, {}), lines_t{denied});
    EXPECT_EQ(run(cmduserip, rowuserip, alice, {"carol"}), lines_t{denied});
    bob->modes |= umodeO;
    // An umodeO operator gets the answer; carol has no virtual user in this test, so her own
    // username and address are shown.
    EXPECT_EQ(run(cmduserip, rowuserip, bob, {"carol"}), lines_t{":irc.test.net 340 bob :carol=+carol@10.9.9.9"});
}

TEST_F(UserQueryTest, LongRepliesAreSplitIntoLinesThatFit)
{
    // An asker with a 30-character nick and 16 online 29-character nicks:
    // one line would be 50 + 16 * 30 - 1 = 529 bytes.
    tuser* asker = local(std::string(30, 'q'));
    std::vector<std::string> nicks;
    std::string words;
    for (int i = 0; i < 16; ++i) {
        // Each nick is 29 bytes, "n", 26 'x', a distinct letter and "z", and each is given its own
        // numeric on hub.
        std::string nick = "n" + std::string(26, 'x') + static_cast<char>('a' + i) + "z";
        remote(nick, hub, static_cast<std::uint32_t>(10 + i));
        nicks.push_back(nick);
        words += nick + " ";
    }
    drain();
    const lines_t got = run(cmdison, rowison, asker, {words});
    ASSERT_EQ(got.size(), 2u);
    // The 50 of the header count is ":irc.test.net 303 " (18 bytes), the 30-byte nick and " :".
    const std::string head = ":irc.test.net 303 " + asker->name + " :";
    for (const std::string& line : got) {
        // Each line plus CRLF fits 512 bytes, repeats the header and has no trailing space, and
        // together the lines keep every nick in order.
        EXPECT_LE(line.size() + 2, 512u);
        EXPECT_EQ(line.compare(0, head.size(), head), 0);
        EXPECT_NE(line.back(), ' ');
    }
    EXPECT_EQ(items(got), nicks);

    // USERHOST entries of the longest kind do not fit one line either.
    std::vector<std::string> five;
    for (int i = 0; i < 5; ++i) {
        tuser* u = findclient(nicks[static_cast<std::size_t>(i)]);
        // Each entry becomes 29 + 2 + 10 + 1 + 63 = 105 bytes. Five entries with their four spaces
        // come to 529, which with the 50-byte header is past 510.
        u->username = std::string(10, 'u');
        u->host = std::string(63, 'h');
        five.push_back(u->name + "=+" + u->username + "@" + u->host);
    }
    const lines_t hosts = run(cmduserhost, rowuserhost, asker, {nicks[0], nicks[1], nicks[2], nicks[3], nicks[4]});
    ASSERT_EQ(hosts.size(), 2u);
    for (const std::string& line : hosts) EXPECT_LE(line.size() + 2, 512u);
    EXPECT_EQ(items(hosts), five);
}
