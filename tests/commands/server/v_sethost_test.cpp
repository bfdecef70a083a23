/*
 * Tests the virtual-host feature: the validvhost character check, applysethost and clearsethost
 * called directly, the SETHOST command through cmdsethost against S: lines built in memory, "+h"
 * modes arriving from server links through setusermodes, and sethostauto at registration. The
 * fixture links a hub and a leaf, seats a voiced local user in a channel with another local user
 * and a remote user, and gives a watcher the general notice mask. Each test then compares the
 * lines queued for those users and links. lines() returns only what was queued since the last
 * read, which the loop in the invalid-value test depends on. SetUp installs the two hooks and
 * fixes every switch; TearDown undoes them and frees the S: lines so nothing carries into the next
 * test.
 */
#include "commands/server/v_sethost.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vusermode.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Letters, digits, dot and the punctuation \[]^|{}_-~ pass, and 63 characters is the longest
// accepted. An empty string, a grave, an @, a blank, a colon or a dollar each fail.
TEST(ValidVhost, LettersDigitsAndTheNickPunctuationUpTo63)
{
    struct tcase {
        std::string text;
        bool valid;
    };
    const tcase cases[] = {
        {"host.example", true},
        {"a\\b[c]d^e|f{g}h_i-j~k.l", true},
        {std::string(63, 'a'), true},
        {std::string(64, 'a'), false},
        {"", false},
        {"grave`host", false},
        {"user@host", false},
        {"blank host", false},
        {"colon:host", false},
        {"dollar$host", false},
    };
    // The streamed text names the failing case in the assertion message.
    for (const tcase& c : cases) EXPECT_EQ(validvhost(c.text), c.valid) << c.text;
}

class SetHostTest : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // Known switches for every test: SETHOST on and open to users, no freeform, no automatic
        // host, no services hacking, VHostStyle 0; each test flips only what it needs.
        SetHost = true;
        SetHostUser = true;
        SetHostFreeform = false;
        SetHostAuto = false;
        UserModeHacking = false;
        VHostStyle = 0;
        // Puts the module's functions in the core hook table so core paths reach them; TearDown
        // sets both back to nullptr.
        hooks.sethostcheck = sethostcheck;
        hooks.clearsethost = clearsethost;
        alice = local("alice");  // ABAAB
        friendly = local("friend");
        hub = link("hub.test.net", 2, 1);  // AC
        leaf = link("leaf.test.net", 3, 2);
        bob = remote("bob", hub, 1);  // ACAAB
        // alice holds voice so the host-change tests can check that her rejoin gives the +v back.
        c = channel("#c", {{alice, mfvoice}, {friendly, 0}, {bob, 0}});
        watcher = local("watcher");
        // The watcher receives the general notices, which is where freeform and forced SETHOSTs
        // are announced.
        setsnomask(watcher, snogeneral);
        // Empties the queues of everything SetUp produced, so each test starts with silent users
        // and links.
        drain();
    }

    void TearDown() override
    {
        hooks.sethostcheck = nullptr;
        hooks.clearsethost = nullptr;
        freeconflist(conflines);
        // Resets the switches that tests turn on, since they are globals shared with later tests.
        SetHost = SetHostUser = SetHostFreeform = SetHostAuto = UserModeHacking = false;
        VHostStyle = 0;
        ChannelFixture::TearDown();
    }

    // S:<host>:<password>:<host mask>:<user mask>, added after the lines so far.
    static void sline(const std::string& host, const std::string& password, const std::string& hostmask,
                      const std::string& usermask = "")
    {
        // addconfline appends, so the order of sline calls is the order of the lines in the file.
        tconfline* line = addconfline(conflines, 'S', host, password, hostmask, usermask, "");
        // The mask is user@host with an empty part read as "*". For example, hostmask "*.host" and
        // no user mask give "*@*.host", and alice.host matches it.
        parsebanmask(line->mask, (usermask.empty() ? "*" : usermask) + "@" + (hostmask.empty() ? "*" : hostmask));
    }

    void sethost(tuser* u, std::initializer_list<std::string> list)
    {
        // Lays out parameters as a client sends them: p[0] is the sender, the words follow from
        // p[1], and count is the number of filled slots. {"a.example", "b"} gives count 3.
        tparams p;
        p[0] = u->name;
        int count = 1;
        for (const std::string& w : list) p[static_cast<std::size_t>(count++)] = w;
        curcmd = idxsethost;
        cmdsethost(u, u, count, p);
    }

    tuser* alice = nullptr;
    tuser* friendly = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* bob = nullptr;
    tchannel* c = nullptr;
};

// ---- applysethost ----------------------------------------------------------

TEST_F(SetHostTest, TheServersGetTheValueAsCutNotAsGiven)
{
    // The user part is cut to 10 characters. The host keeps what fits in 62 beside it: 62 - 10 =
    // 52 of the 70 h's. Both links receive the cut value.
    ASSERT_TRUE(applysethost(alice, "averyveryverylonguser@" + std::string(70, 'h'), true));
    EXPECT_EQ(alice->virtuser, "averyveryv");
    EXPECT_EQ(alice->virthost, std::string(52, 'h'));  // 62 - 10
    const std::string line = "ABAAB M alice +h averyveryv@" + std::string(52, 'h');
    EXPECT_EQ(lines(hub), (strings{line}));
    EXPECT_EQ(lines(leaf), (strings{line}));

    // Users sharing a channel see the quit and the rejoin with the voice.
    EXPECT_EQ(lines(friendly),
              (strings{":alice!alice@alice.host QUIT :Host change",
                       ":alice!averyveryv@" + std::string(52, 'h') + " JOIN :#c", ":irc.test.net MODE #c +v alice"}));
    EXPECT_EQ(lines(alice),
              (strings{":irc.test.net 396 alice averyveryv@" + std::string(52, 'h') + " :is now your hidden host"}));
}

TEST_F(SetHostTest, AHostAloneKeepsTheRealUserAndIsCutToFit)
{
    // With no user part, virtuser stays empty and the real username sets the limit. false means
    // the change is not sent to the links.
    ASSERT_TRUE(applysethost(alice, std::string(70, 'h'), false));
    EXPECT_TRUE(alice->virtuser.empty());
    EXPECT_EQ(alice->virthost, std::string(57, 'h'));  // 62 - strlen("alice")
    EXPECT_TRUE(lines(hub).empty());                   // not asked to propagate
}

TEST_F(SetHostTest, AnInvalidValueIsRefusedAndChangesNothing)
{
    // An empty host after @, a blank, a grave in the user part, and a second @: each gets only a
    // 550 back to the sender.
    for (const std::string value : {"user@", "bad host", "us`er@host.ok", "user@ho@st"}) {
        EXPECT_FALSE(applysethost(alice, value, true)) << value;
        EXPECT_EQ(lines(alice), (strings{":irc.test.net 550 alice " + value + " :Invalid username/hostmask"}));
    }
    EXPECT_TRUE(alice->virthost.empty());
    EXPECT_FALSE(alice->flags & ufhosthidden);
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(friendly).empty());
}

TEST_F(SetHostTest, ClearingGivesBackTheModeXHost)
{
    // VHostStyle 3 with +x: clearing falls back to the host from VhostAccountStr instead of
    // leaving virthost empty.
    VHostStyle = 3;
    VhostAccountStr = "hidden.example";
    alice->modes |= umodex | umodeh;
    applysethost(alice, "set.example", false);
    // Drops the output of setting the host so only the line from clearing is compared.
    drain();
    clearsethost(alice);
    EXPECT_EQ(alice->virthost, "hidden.example");
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice -h"}));
}

// ---- SETHOST with S: lines ---------------------------------------------------

TEST_F(SetHostTest, AnSLineWithItsPasswordGivesTheHost)
{
    sline("vhost.example", "sesame", "*.host");
    // The host name matches regardless of case, as the second call shows; a wrong password still
    // gets 551, the same as no line at all.
    sethost(alice, {"VHOST.example", "wrong"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 551 alice VHOST.example :sethost not found"}));
    EXPECT_FALSE(alice->modes & umodeh);

    sethost(alice, {"VHOST.example", "sesame"});
    EXPECT_TRUE(alice->modes & umodeh);
    EXPECT_EQ(alice->virthost, "vhost.example");  // the line's spelling
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice +h alice@vhost.example"}));
    EXPECT_TRUE(lines(watcher).empty());  // no notice for an S: line
}

TEST_F(SetHostTest, TheLineWrittenFirstGivesTheSpellingAndALineWithoutPasswordTakesAny)
{
    // Two lines for one host differing in case: the first written gives the spelling. Their empty
    // password accepts any password.
    sline("First.Example", "", "*");
    sline("FIRST.EXAMPLE", "", "*");
    sline("other.example", "x", "*.nowhere");  // does not match alice
    alice->username = "~alice";
    sethost(alice, {"first.example", "anything"});
    EXPECT_EQ(alice->virthost, "First.Example");
    EXPECT_EQ(alice->virtuser, "alice");  // the "~" goes

    // The password is right, but the line's host mask *.nowhere does not cover alice.host, so no
    // line is found.
    sethost(alice, {"other.example", "x"});
    EXPECT_EQ(lines(alice).back(), ":irc.test.net 551 alice other.example :sethost not found");
}

TEST_F(SetHostTest, UsersNeedSetHostUserAndBothParameters)
{
    // With SetHostUser off a non-operator gets 481 even with both parameters. Once it is on, a
    // single parameter gets 461.
    SetHostUser = false;
    sethost(alice, {"a.example", "b"});
    SetHostUser = true;
    sethost(alice, {"a.example"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 481 alice :Permission Denied: Insufficient privileges",
                                     ":irc.test.net 461 alice SETHOST :Not enough parameters"}));
}

TEST_F(SetHostTest, UndoWithoutModeHChangesNothingAndWithItRestores)
{
    // undo without +h is silent: nothing to the user and nothing to the links.
    sethost(alice, {"undo"});
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(hub).empty());

    sline("vhost.example", "", "*");
    // The line has no password, so "0" is accepted like anything else.
    sethost(alice, {"vhost.example", "0"});
    drain();
    // undo drops +h, clears the virtual host and the hidden flag, tells the links -h and reports
    // the real host in 396.
    sethost(alice, {"undo"});
    EXPECT_FALSE(alice->modes & umodeh);
    EXPECT_TRUE(alice->virthost.empty());
    EXPECT_FALSE(alice->flags & ufhosthidden);
    EXPECT_EQ(lines(hub), (strings{"ABAAB M alice -h"}));
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 396 alice alice.host :is now your hidden host"}));
}

// ---- Free form -------------------------------------------------------------

TEST_F(SetHostTest, FreeFormForGlobalOperatorsIsAnnouncedUnlessAnSLineOffersTheHost)
{
    // Freeform with alice a global operator; SetHostUser is off to show that the operator path
    // does not depend on it.
    SetHostFreeform = true;
    SetHostUser = false;
    alice->modes |= umodeo;
    sline("Offered.Example", "secret", "*");

    // From an operator with freeform on, two parameters read as user and host rather than host and
    // password. No S: line offers free.example, so the watcher gets a notice.
    sethost(alice, {"vu", "free.example"});
    EXPECT_EQ(alice->virtuser, "vu");
    EXPECT_EQ(alice->virthost, "free.example");
    EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- SETHOST (vu@free.example) by "
                                       "(alice!alice@alice.host): using freeform"}));

    // One parameter: the user part stays; an offered host needs no password.
    sethost(alice, {"offered.example"});
    EXPECT_EQ(alice->virtuser, "vu");
    EXPECT_EQ(alice->virthost, "Offered.Example");
    EXPECT_TRUE(lines(watcher).empty());
}

TEST_F(SetHostTest, WithoutFreeFormAGlobalOperatorUsesTheSLinesLikeAnyone)
{
    // Without freeform an operator's lone host is not enough and gets 461, as a user's would.
    alice->modes |= umodeo;
    sline("virt.example", "pw", "*");
    sethost(alice, {"virt.example"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 461 alice SETHOST :Not enough parameters"}));
    EXPECT_FALSE(alice->modes & umodeh);

    // The user part is the real username, and an S: line match raises no notice.
    sethost(alice, {"virt.example", "pw"});
    EXPECT_TRUE(alice->modes & umodeh);
    EXPECT_EQ(alice->virtuser, "alice");
    EXPECT_EQ(alice->virthost, "virt.example");
    EXPECT_TRUE(lines(watcher).empty());
}

// ---- "+h" from the servers ---------------------------------------------------

TEST_F(SetHostTest, ARemoteSetHostIsRelayedAsApplied)
{
    // A mode line as the hub relays it: bob's numeric, his nick, the mode, and the user@host
    // argument, count 4.
    tparams p;
    p[0] = bob->numeric;
    p[1] = "bob";
    p[2] = "+h";
    p[3] = "averyveryverylonguser@remote.example";
    setusermodes(bob, hub, bob, 4, p);
    EXPECT_TRUE(bob->modes & umodeh);
    // The user part is cut to 10 as in applysethost. The cut value goes on to the leaf and is not
    // echoed back to the hub it came from.
    EXPECT_EQ(bob->virtuser, "averyveryv");
    EXPECT_EQ(lines(leaf), (strings{"ACAAB M bob +h averyveryv@remote.example"}));
    EXPECT_TRUE(lines(hub).empty());
}

TEST_F(SetHostTest, ServicesMayForceAHostWithUserModeHacking)
{
    // UserModeHacking with a U-lined hub lets that server force +h on a local user. SetHostUser
    // being off does not stop it, and the notice names the server and marks the change as a hack.
    UserModeHacking = true;
    SetHostUser = false;
    hub->server->flags |= sfuline;
    tparams p;
    p[0] = hub->numeric;
    p[1] = "alice";
    p[2] = "+h";
    p[3] = "forced.example";
    setusermodes(alice, hub, hub, 4, p);
    EXPECT_TRUE(alice->modes & umodeh);
    EXPECT_EQ(alice->virthost, "forced.example");
    EXPECT_EQ(lines(watcher), (strings{":irc.test.net NOTICE * :*** Notice -- SETHOST (alice@forced.example) on "
                                       "(alice!alice@alice.host) by hub.test.net (hack)"}));
}

// ---- At registration -------------------------------------------------------

TEST_F(SetHostTest, TheAutomaticHostNeedsARestrictedLineAndTheMatchingPass)
{
    SetHostAuto = true;
    sline("open.example", "", "*");  // open to all without password: never automatic
    // Neither a password nor a host mask restricts this line, so sethostauto passes it over.
    sethostauto(alice);
    EXPECT_FALSE(alice->modes & umodeh);

    sline("pass.example", "pw", "*");
    sline("local.example", "", "*.host");  // nearest the end of the file: tried first
    friendly->password = "pw";
    // friendly's password fits pass.example, but local.example is tried first; its host mask
    // *.host is enough restriction even without a password.
    sethostauto(friendly);
    EXPECT_EQ(friendly->virthost, "local.example");

    // Starts again with only the password line, so the outcome rests on alice's password alone.
    freeconflist(conflines);
    sline("pass.example", "pw", "*");
    alice->password = "wrong";
    sethostauto(alice);
    EXPECT_FALSE(alice->modes & umodeh);
    alice->password = "pw";
    sethostauto(alice);
    EXPECT_EQ(alice->virthost, "pass.example");
    EXPECT_TRUE(alice->modes & umodeh);
}

}  // namespace
