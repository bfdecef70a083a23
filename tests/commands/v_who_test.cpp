// WHO: what operators see beyond ordinary users, the limits of one WHO, the
// marks it leaves behind, and the columns of remote and hidden users.
#include "commands/client/v_who.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

class Who : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // These settings are globals that outlive a test, so each test resets them; the limit test
        // turns OperNoWhoLimit on.
        OperNoWhoLimit = false;
        SecretUserip = false;
        HeadInSandName = "hidden.example.net";
        alice = local("alice");
        oper = local("oper");
        oper->modes |= umodeo;
        hub = link("hub.test.net", 2, 1);
        rob = remote("rob", hub, 1);
        // Operators see this hop count; the HeadInSand test expects an ordinary asker to get 3
        // instead.
        rob->hops = 2;
        rob->realname = "Rob Remote";
        ASSERT_TRUE(strtobinip("10.1.2.3", rob->ip));
    }

    void TearDown() override
    {
        ChannelFixture::TearDown();
        HeadInSand = false;
    }

    // Runs one WHO typed by asker on its own connection: params[0] is asker's name, words fill
    // params[1] on, count is one more than the words, and the result is every line asker received,
    // which also empties its capture.
    strings who(tuser* asker, std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = asker->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        cmdwho(asker, asker, count, p);
        return lines(asker);
    }

    // The nick column of the 354 lines of a "%n" query, and the end lines.
    strings nicks(tuser* asker, std::initializer_list<std::string> words)
    {
        strings out;
        for (const std::string& l : who(asker, words)) {
            const std::string head = ":irc.test.net 354 " + asker->name + " ";
            // A 354 line keeps what follows the asker's name; any other line, in practice the 315,
            // keeps what follows the space after its numeric, which starts at index 14 after
            // ":irc.test.net ", so ":irc.test.net 315 alice * :End of /WHO list." becomes "alice *
            // :End of /WHO list.".
            out.push_back(l.rfind(head, 0) == 0 ? l.substr(head.size()) : l.substr(l.find(' ', 14) + 1));
        }
        return out;
    }

    // Reports whether any user on the global userlist still carries ufnamesmark or ufwhomark, so
    // tests can check that a WHO removed every mark it set.
    static bool anymarks()
    {
        for (const tlinklist* n = userlist; n; n = n->next)
            if (static_cast<const tuser*>(n)->flags & (ufnamesmark | ufwhomark)) return true;
        return false;
    }

    tuser* alice = nullptr;
    tuser* oper = nullptr;
    tuser* hub = nullptr;
    tuser* rob = nullptr;
};

TEST_F(Who, OperatorsSeeWhatTheFlagsXAndYShow)
{
    rob->modes |= umodei | umodew | umodeg;
    rob->virthost = "cloak.example";
    rob->flags |= ufhosthidden;
    // rob is invisible, cloaked and only in a secret channel, so every way he can be hidden from
    // alice applies at once.
    tchannel* secret = channel("#secret", {{rob, mfop}});
    secret->modes |= cmodes;
    struct tcase {
        tuser* asker;
        std::vector<std::string> words;
        strings expected;
    };
    // Each case gives the target, the option word with its fields after %, and the expected lines
    // with the server prefix (and, for 354 lines, the asker) stripped; only oper with x reaches
    // rob through the channel.
    const std::vector<tcase> cases = {
        // An invisible user in a secret channel: only X shows it.
        {alice, {"#secret", "%n"}, {"315 alice #secret :End of /WHO list."}},
        {alice, {"#secret", "x%n"}, {"315 alice #secret :End of /WHO list."}},
        {oper, {"#secret", "%n"}, {"315 oper #secret :End of /WHO list."}},
        {oper, {"#secret", "x%cnf"}, {"#secret rob H@iwgx ", "315 oper #secret :End of /WHO list."}},
        // The exact nick shows the user; only an operator sees the modes.
        {alice, {"rob", "%nfih"}, {"127.0.0.1 cloak.example rob Hx ", "315 alice rob :End of /WHO list."}},
        {oper, {"rob", "%nfih"}, {"10.1.2.3 cloak.example rob Hiwgx ", "315 oper rob :End of /WHO list."}},
        {oper, {"rob", "y%h"}, {"rob.remote ", "315 oper rob :End of /WHO list."}},
        {alice, {"rob", "y%h"}, {"cloak.example ", "315 alice rob :End of /WHO list."}},
        // The real host matches for operators only (and then with X for +i).
        {alice, {"rob.remote", "hx%n"}, {"315 alice rob.remote :End of /WHO list."}},
        {oper, {"rob.remote", "hx%n"}, {"rob ", "315 oper rob.remote :End of /WHO list."}},
        {oper, {"10.1.*", "ix%n"}, {"rob ", "315 oper 10.1.* :End of /WHO list."}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.asker->name + " WHO " + c.words[0] + " " + c.words[1]);
        tparams p;
        int count = 1;
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        cmdwho(c.asker, c.asker, count, p);
        strings got;
        for (const std::string& l : lines(c.asker)) {
            const std::string head = ":irc.test.net 354 " + c.asker->name + " ";
            // Non-354 lines lose only the 14 characters of ":irc.test.net ", so unlike nicks()
            // they keep the numeric, as in "315 alice #secret ...".
            got.push_back(l.rfind(head, 0) == 0 ? l.substr(head.size()) : l.substr(14));
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Who, ClassicLineOfARemoteUserAndOfAService)
{
    channel("#pub", {{rob, mfvoice}});
    // With no options the reply is the classic 352: rob's channel, user, host, server, nick, flags
    // H+ for here and voiced, then hop count and real name.
    EXPECT_EQ(who(alice, {"rob"}),
              (strings{":irc.test.net 352 alice #pub rob rob.remote hub.test.net rob H+ :2 Rob Remote",
                       ":irc.test.net 315 alice rob :End of /WHO list."}));
    rob->modes |= umodek;  // a service shows no channel
    EXPECT_EQ(who(alice, {"rob", "%cn"})[0], ":irc.test.net 354 alice * rob ");
    rob->account = "robacct";
    EXPECT_EQ(who(alice, {"rob", "%na"})[0], ":irc.test.net 354 alice rob robacct ");
}

TEST_F(Who, HeadInSandHidesServersButNotFromOperators)
{
    HeadInSand = true;
    // Under HeadInSand the ordinary asker gets the hidden server name and hop count 3, the
    // operator the real server and rob's 2 hops.
    EXPECT_EQ(who(alice, {"rob", "%nsdl"})[0], ":irc.test.net 354 alice hidden.example.net rob 3 0 ");
    EXPECT_EQ(who(oper, {"rob", "%nsdl"})[0], ":irc.test.net 354 oper hub.test.net rob 2 0 ");
    // S is no match field for an ordinary user.
    EXPECT_EQ(who(alice, {"hub.test.net", "s%n"}), strings{":irc.test.net 315 alice hub.test.net :End of /WHO list."});
    EXPECT_EQ(who(oper, {"hub.test.net", "s%n"})[0], ":irc.test.net 354 oper rob ");
}

TEST_F(Who, OperatorFlagListsOnlyVisibleOperators)
{
    rob->modes |= umodeo;
    // With o only operators are listed, rob and oper but not alice; the last entry is what nicks()
    // keeps of the 315.
    EXPECT_EQ(nicks(alice, {"*", "o%n"}), (strings{"rob ", "oper ", "alice * :End of /WHO list."}));
    EXPECT_EQ(who(alice, {"rob", "%nf"})[0], ":irc.test.net 354 alice rob H* ");
}

TEST_F(Who, TheLimitStopsAfterOneReplyMore)
{
    // Together with alice, oper and rob this makes 303 users, so a full listing is 303 lines and
    // one 315.
    for (std::uint32_t i = 0; i < 300; ++i) remote("u" + std::to_string(i), hub, 10 + i);
    struct tcase {
        std::vector<std::string> words;
        std::size_t replies;
    };
    // Each count is one above its limit: 200 for the classic form, and for the others 2048 divided
    // by four more than the distinct field letters, as in 2048 / (4 + 4) = 256 for %nuhs and 2048
    // / (4 + 12) = 128 for the twelve letters.
    const std::vector<tcase> cases = {
        {{}, 201},              // classic: 200
        {{"*", "%nuhs"}, 257},  // 2048 div 8
        {{"*", "%nnnn"}, 410},  // a letter counts once: 2048 div 5
        {{"*", "%tcuihsnfdlar"}, 129},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.replies);
        tparams p;
        int count = 1;
        for (const std::string& w : c.words) p[static_cast<std::size_t>(count++)] = w;
        cmdwho(alice, alice, count, p);
        const strings got = lines(alice);
        // A limit above 303 is never reached, as for %nnnn (410); then every user is listed and no
        // 416 follows.
        if (c.replies <= 300) {
            ASSERT_EQ(got.size(), c.replies + 2);
            EXPECT_EQ(got[c.replies], ":irc.test.net 315 alice * :End of /WHO list.");
            EXPECT_EQ(got.back(), ":irc.test.net 416 alice WHO :Too many lines in the output, restrict your query");
        } else {
            ASSERT_EQ(got.size(), 304u);  // everyone, then 315 alone
            EXPECT_EQ(got.back(), ":irc.test.net 315 alice * :End of /WHO list.");
        }
        EXPECT_FALSE(anymarks());
    }
    // Operators may go without a limit.
    OperNoWhoLimit = true;
    // oper gets all 303 users and the 315; alice keeps the classic limit, 201 + 315 + 416 = 203
    // lines.
    EXPECT_EQ(who(oper, {}).size(), 304u);
    EXPECT_EQ(who(alice, {}).size(), 203u);
}

TEST_F(Who, NineUserMasksAreServedAndChannelsDoNotCount)
{
    std::string masks;
    for (int i = 0; i < 10; ++i) {
        remote("n" + std::to_string(i), hub, 100 + static_cast<std::uint32_t>(i));
        masks += (i ? "," : "") + std::string("n") + std::to_string(i);
    }
    channel("#c1", {{rob, 0}});
    channel("#c2", {{alice, 0}});
    // Ten masks n0 to n9 between two channels: #c1 and the first nine masks are answered and the
    // tenth ends the list, so neither n9 nor alice from #c2 appears; #c1 does not use up one of
    // the nine.
    const strings got = nicks(alice, {"#c1," + masks + ",#c2", "%n"});
    EXPECT_EQ(got, (strings{"rob ", "n0 ", "n1 ", "n2 ", "n3 ", "n4 ", "n5 ", "n6 ", "n7 ", "n8 ",
                            "alice #c1," + masks + ",#c2 :End of /WHO list."}));
}

TEST_F(Who, AUserListedOnceIsNotListedAgainInALaterChannel)
{
    rob->modes |= umodei;
    channel("#outside", {{rob, 0}});
    channel("#shared", {{rob, 0}, {alice, 0}});
    // rob is examined first in a channel alice is not on (and not listed,
    // being +i), then listed in the one she shares; once only.
    EXPECT_EQ(nicks(alice, {"#outside,#shared,rob", "%n"}),
              (strings{"alice ", "rob ", "alice #outside,#shared,rob :End of /WHO list."}));
    // The +i rob examined in #outside must not keep a mark either.
    EXPECT_FALSE(anymarks());
}

TEST_F(Who, EveryFormLeavesNoMark)
{
    tuser* ann = remote("ann", hub, 2);
    tuser* ivy = remote("ivy", hub, 3);
    ivy->modes |= umodei;
    channel("#pub", {{alice, 0}, {rob, mfop}, {ivy, 0}});
    channel("#other", {{ann, 0}, {ivy, 0}});
    tchannel* secret = channel("#secret", {{ann, 0}});
    secret->modes |= cmodes;
    std::string tenmasks;
    // Ten masks x0 to x9, so the form that stops at the tenth mask runs.
    for (int i = 0; i < 10; ++i) tenmasks += (i ? ",x" : "x") + std::to_string(i);
    const std::vector<std::vector<std::string>> forms = {
        {},
        {"0"},
        {"#pub"},
        {"#other"},
        {"#secret"},         // not listed at all
        {"rob"},             // a nick
        {"ivy"},             // an invisible one by its nick
        {"a*"},              // a mask
        {"a*,r*,#other"},    // masks and a channel
        {"#pub,#other,i*"},  // channels first
        {"*", "o"},          // examined, then skipped
        {tenmasks},          // the tenth mask ends the list
        {"*", "%n"},
    };
    // Each form runs for an ordinary user and for an operator, since they see and examine
    // different users.
    for (tuser* asker : {alice, oper}) {
        for (const auto& words : forms) {
            SCOPED_TRACE(asker->name + " WHO " + (words.empty() ? std::string() : words[0]));
            tparams p;
            int count = 1;
            for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
            cmdwho(asker, asker, count, p);
            lines(asker);
            EXPECT_FALSE(anymarks());
        }
    }
}

TEST_F(Who, AChannelWhoTouchesOnlyTheChannel)
{
    channel("#pub", {{alice, 0}, {rob, 0}});
    // A mark on a user outside the channel shows whether the WHO went there.
    tuser* outsider = remote("out", hub, 2);
    setflags(outsider->flags, ufwhomark);
    EXPECT_EQ(nicks(alice, {"#pub", "%n"}), (strings{"rob ", "alice ", "alice #pub :End of /WHO list."}));
    // Still set: the WHO did not touch users outside #pub.
    EXPECT_TRUE(outsider->flags & ufwhomark);
    clearflags(outsider->flags, ufwhomark);
    EXPECT_FALSE(anymarks());
}

}  // namespace
