/*
 * Tests the KICK and INVITE handlers against one channel, #c, whose five members sit on this
 * server, behind hub and behind leaf. They check which users and links get each line, which kicks
 * are reported to watcher as HACK notices, and which kicks are undone instead of carried out. run
 * builds the parameter block the way the dispatcher does, and lines() reads what one user or link
 * has been sent. SetUp drains everything sent during setup, so each test's first read holds only
 * its own output. In the expected lines, AB is this server, AC the hub and AD the leaf.
 */
#include "commands/client/v_kick.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/vsend.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// Puts all five users on #c with alice as operator, at stamp 1000000000. watcher gets the HACK
// notices, and each remote user sits behind hub or leaf.
class KickInvite : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        MaxTopic = 160;
        NoThrottle = true;
        alice = local("alice");  // ABAAB
        carol = local("carol");  // ABAAC
        watcher = local("watcher");
        setsnomask(watcher, snohack2 | snohack3 | snohack4);
        hub = link("hub.test.net", 2, 1);    // AC
        leaf = link("leaf.test.net", 3, 2);  // AD
        bob = remote("bob", hub, 1);         // ACAAB
        erin = remote("erin", hub, 2);       // ACAAC
        dave = remote("dave", leaf, 1);      // ADAAB
        c = channel("#c", {{alice, mfop}, {carol, 0}, {bob, 0}, {erin, 0}, {dave, 0}}, 1000000000);
        drain();
    }

    // A handler call as the dispatcher makes it: params[0] the source.
    void run(void (*handler)(tuser*, tuser*, int, const tparams&), tuser* link, tuser* source,
             std::initializer_list<std::string> words)
    {
        tparams p;
        // Links send numerics and local clients send names, so slot 0 follows the kind of link.
        p[0] = isserver(link) ? source->numeric : source->name;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        handler(link, source, count, p);
    }

    // Builds the expected server notice as watcher receives it.
    std::string notice(const std::string& text) { return ":irc.test.net NOTICE * :*** Notice -- " + text; }

    tuser* alice = nullptr;
    tuser* carol = nullptr;
    tuser* watcher = nullptr;
    tuser* hub = nullptr;
    tuser* leaf = nullptr;
    tuser* bob = nullptr;
    tuser* erin = nullptr;
    tuser* dave = nullptr;
    tchannel* c = nullptr;
};

TEST_F(KickInvite, ARemoteNonOperatorsKickAcrossLinksIsUndoneOnItsLink)
{
    // bob on hub has no status but kicks dave, who is behind leaf. The kick is not carried out.
    // hub gets dave's J back and a MODE from AB that removes bob's op and restores dave's voice
    // and op at the channel stamp. leaf and local members see nothing.
    finduserchan(dave, c)->flags = mfvoice | mfop;
    run(cmdkick, hub, bob, {"#c", "ADAAB", "bye"});
    EXPECT_EQ(lines(hub), (strings{"ADAAB J #c", "AB M #c -o+vo ACAAB ADAAB ADAAB 1000000000"}));
    EXPECT_EQ(lines(watcher), (strings{notice("HACK(2) bob KICK #c dave (bye)")}));
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_TRUE(lines(alice).empty());
    ASSERT_TRUE(ismember(dave, c));
    EXPECT_EQ(finduserchan(dave, c)->flags, mfvoice | mfop);
}

TEST_F(KickInvite, ARemoteNonOperatorsKickBehindItsOwnLinkIsReportedAndDone)
{
    // erin is behind the same link as the kicker. The kick is reported as HACK(3), carried out,
    // shown to local members and passed to leaf.
    run(cmdkick, hub, bob, {"#c", "ACAAC", "bye"});
    EXPECT_EQ(lines(watcher), (strings{notice("HACK(3) bob KICK #c erin (bye)")}));
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote KICK #c erin :bye"}));
    EXPECT_EQ(lines(leaf), (strings{"ACAAB K #c ACAAC :bye"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_FALSE(ismember(erin, c));
}

TEST_F(KickInvite, AServerKickOfALocalUserIsReportedAndAnsweredWithItsPart)
{
    // A kick by the server itself of a local user is reported as HACK(4) and shown with the
    // server's name. carol's L goes back to hub, and the K goes on to leaf from AC.
    run(cmdkick, hub, hub, {"#c", "ABAAC", "server says"});
    EXPECT_EQ(lines(watcher), (strings{notice("HACK(4) hub.test.net KICK #c carol (server says)")}));
    EXPECT_EQ(lines(alice), (strings{":hub.test.net KICK #c carol :server says"}));
    EXPECT_EQ(lines(carol), (strings{":hub.test.net KICK #c carol :server says"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAC L #c"}));
    EXPECT_EQ(lines(leaf), (strings{"AC K #c ABAAC :server says"}));
    EXPECT_FALSE(ismember(carol, c));

    // The victim's own server needs no report; HeadInSand shows this server.
    HeadInSand = true;
    run(cmdkick, hub, hub, {"#c", "ACAAB", "own"});
    EXPECT_TRUE(lines(watcher).empty());
    EXPECT_EQ(lines(alice), (strings{":irc.test.net KICK #c bob :own"}));
    EXPECT_FALSE(ismember(bob, c));
}

TEST_F(KickInvite, ARemoteOperatorsKickNeedsNoReport)
{
    // With bob opped, the kick is plain. alice is removed, and her L goes back to hub.
    finduserchan(bob, c)->flags = mfop;
    run(cmdkick, hub, bob, {"#c", "ABAAB", "op"});
    EXPECT_TRUE(lines(watcher).empty());
    EXPECT_EQ(lines(alice), (strings{":bob!bob@bob.remote KICK #c alice :op"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAB L #c"}));
    EXPECT_FALSE(ismember(alice, c));
}

TEST_F(KickInvite, AHiddenMemberIsKickedInFrontOfItselfAndTheKickerOnly)
{
    // With carol hidden, the KICK reaches only alice and carol. frank does not see it, and
    // hiddencount drops back to 0.
    tuserchan* m = finduserchan(carol, c);
    m->flags = mfhidden;
    c->hiddencount = 1;
    tuser* frank = local("frank");
    adduserchan(frank, c);
    drain();
    run(cmdkick, alice, alice, {"#c", "carol", "shh"});
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host KICK #c carol :shh"}));
    EXPECT_EQ(lines(carol), (strings{":alice!alice@alice.host KICK #c carol :shh"}));
    EXPECT_TRUE(lines(frank).empty());
    EXPECT_FALSE(ismember(carol, c));
    EXPECT_EQ(c->hiddencount, 0);
}

TEST_F(KickInvite, AHalfOperatorKicksOnlyMembersWithoutStatus)
{
    HalfOp = true;
    setchanmodeswitches();
    finduserchan(carol, c)->flags = mfhalfop;
    struct tcase {
        tuser* victim;
        std::uint32_t flags;
        bool kicked;
    };
    // carol as half operator kicks bob, who has no status, and erin, who has voice, but not dave,
    // who has op: 482. With no reason given, the victim's nick becomes the reason.
    for (const tcase& k : {tcase{bob, 0, true}, tcase{erin, mfvoice, true}, tcase{dave, mfop, false}}) {
        finduserchan(k.victim, c)->flags = k.flags;
        run(cmdkick, carol, carol, {"#c", k.victim->name});
        EXPECT_EQ(ismember(k.victim, c), !k.kicked) << k.victim->name;
        const strings got = lines(carol);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], k.kicked ? ":carol!carol@carol.host KICK #c " + k.victim->name + " :" + k.victim->name
                                   : ":irc.test.net 482 carol #c :You're not channel operator");
    }
    // A target that is itself a half operator is refused as well.
    tuser* gina = remote("gina", hub, 3);
    adduserchan(gina, c)->flags = mfhalfop;
    drain();
    run(cmdkick, carol, carol, {"#c", "gina"});
    EXPECT_EQ(lines(carol), (strings{":irc.test.net 482 carol #c :You're not channel operator"}));
    EXPECT_TRUE(ismember(gina, c));
}

TEST_F(KickInvite, AServiceCannotBeKickedByAClient)
{
    // umodek on bob makes a client's kick fail with 484, and he stays.
    bob->modes |= umodek;
    run(cmdkick, alice, alice, {"#c", "bob"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 484 alice bob #c :Cannot kill, kick or deop channel service"}));
    EXPECT_TRUE(ismember(bob, c));
}

TEST_F(KickInvite, ReasonsAreCutToKicklenAndLinesToWhatALinkTakes)
{
    // A local kicker's reason is cut to MaxTopic (the announced KICKLEN).
    run(cmdkick, alice, alice, {"#c", "bob", std::string(300, 'r')});
    EXPECT_EQ(lines(hub), (strings{"ABAAB K #c ACAAB :" + std::string(160, 'r')}));
    drain();

    // With a large MaxTopic and a long channel name, no line passes 510.
    MaxTopic = 1000;
    const std::string name = "#" + std::string(200, 'x');
    tchannel* wide = channel(name, {{alice, mfop}, {carol, 0}, {erin, 0}});
    drain();
    run(cmdkick, alice, alice, {name, "erin", std::string(600, 'r')});
    for (tuser* u : {alice, carol, hub, leaf}) {
        const strings got = lines(u);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 510u) << u->name;
        EXPECT_EQ(got[0].substr(got[0].size() - 10), std::string(10, 'r'));
    }
    EXPECT_FALSE(ismember(erin, wide));

    // A remote kicker's reason comes as its server cut it.
    run(cmdkick, hub, bob, {"#c", "ACAAC", std::string(300, 'q')});
    EXPECT_EQ(lines(leaf), (strings{"ACAAB K #c ACAAC :" + std::string(300, 'q')}));
}

TEST_F(KickInvite, AServerThatInvitesAsItselfLosesItsLink)
{
    // hub inviting as itself drops the link with bob and erin. #c keeps alice, carol and dave, and
    // no invite is recorded.
    run(cmdinvite, hub, hub, {"carol", "#c"});
    // The fixture's link records are not all in the nick hash, so the
    // records are looked for in userlist.
    const tuser* gone[] = {hub, bob, erin};
    for (const tlinklist* n = userlist; n; n = n->next)
        for (const tuser* u : gone) EXPECT_NE(static_cast<const tuser*>(n), u);
    EXPECT_EQ(c->membercount, 3);
    EXPECT_FALSE(isinvited(carol, c));
    // Cleared because the records are gone, so no later use reaches them.
    hub = bob = erin = nullptr;
}

TEST_F(KickInvite, InvitesOfRemoteTargetsTravelAndAreNotRecorded)
{
    deluserchan(dave, c);
    drain();
    run(cmdinvite, alice, alice, {"dave", "#c"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 341 alice dave #c"}));
    EXPECT_EQ(lines(leaf), (strings{"ABAAB I dave :#c"}));
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_FALSE(isinvited(dave, c));

    tchannel* amp = channel("&here", {{alice, mfop}});
    amp->flags |= cflocal;
    // For a & channel, alice still gets 341, but nothing leaves this server.
    run(cmdinvite, alice, alice, {"dave", "&here"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 341 alice dave &here"}));
    EXPECT_TRUE(lines(leaf).empty());

    // A remote inviter's invite of a local user is recorded here.
    tchannel* d = channel("#d", {{dave, mfop}});
    // dave invites carol from leaf. carol gets the INVITE, it is recorded, and nothing is sent
    // back.
    run(cmdinvite, leaf, dave, {"carol", "#d"});
    EXPECT_EQ(lines(carol), (strings{":dave!dave@dave.remote INVITE carol :#d"}));
    EXPECT_TRUE(isinvited(carol, d));
    EXPECT_TRUE(lines(leaf).empty());
}

TEST_F(KickInvite, ErrorsForAMissingTargetGoOnlyToTheLinkItself)
{
    // An unknown numeric target and an unknown nick target are dropped without a reply. Only the
    // unknown channel is answered, with 403 from AB to bob through hub.
    run(cmdkick, hub, bob, {"#c", "ZZAAA", "x"});
    run(cmdkick, hub, bob, {"#none", "ABAAB", "x"});
    run(cmdinvite, hub, bob, {"nobody", "#c"});
    // The missing channel is answered to the source wherever it is.
    EXPECT_EQ(lines(hub), (strings{"AB 403 ACAAB #none :No such channel"}));
    EXPECT_TRUE(lines(alice).empty());
    EXPECT_TRUE(lines(watcher).empty());
}

}  // namespace
