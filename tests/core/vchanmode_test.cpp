/*
 * Tests channel modes: the mode letter tables and texts, the MODE parser, the reversing of a
 * refused server MODE, and the burst sent to a linked server. Each test builds users and channels
 * on the fixture, runs one command, and compares the lines captured on each connection with the
 * expected protocol text. Client lines use nick!user@host sources, and server lines use numerics
 * with the channel timestamp at the end. drain is called between steps, and later checks expect
 * only the new lines.
 */
#include "core/vchanmode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// ---- Tables and texts ------------------------------------------------------

class ChannelModeTexts : public ChannelFixture {};

// The defaults give "biklmnoprstv". The letter lists are rebuilt only by setchanmodeswitches, so
// right after the switches change they still read the old value. With QnetModes, DelayedJoin and
// HalfOp on and u21011features off, the letters c, C, d, D, h, N and u appear and r goes.
TEST_F(ChannelModeTexts, AnnouncedLettersFollowTheSettings)
{
    EXPECT_EQ(allchanmodes(), "biklmnoprstv");
    EXPECT_EQ(isupportchanmodes(), "b,k,l,rimnpst");
    EXPECT_EQ(isupportprefix(), "(ov)@+");

    QnetModes = true;
    DelayedJoin = true;
    HalfOp = true;
    u21011features = false;
    EXPECT_EQ(allchanmodes(), "biklmnoprstv");  // cached until the rehash
    setchanmodeswitches();
    EXPECT_EQ(allchanmodes(), "bcCdDhiklmnNopstuv");
    EXPECT_EQ(isupportchanmodes(), "b,k,l,cCNuDdimnpst");
    EXPECT_EQ(isupportprefix(), "(ohv)@%+");
}

// The second argument picks how parameters are shown: 0 gives letters only, 1 adds the key and the
// limit, and 2 shows the key as "*". A non-empty result starts with a blank, and a channel with no
// modes gives "".
TEST_F(ChannelModeTexts, ModeStringShowsTheKeyOnlyWhenAsked)
{
    tchannel* c = channel("#c");
    EXPECT_EQ(chanmodestring(c, 1), "");
    c->modes = cmodet | cmodes | cmoden;
    EXPECT_EQ(chanmodestring(c, 1), " +nst");
    c->key = "k1";
    c->limit = 5;
    EXPECT_EQ(chanmodestring(c, 0), " +nstkl");
    EXPECT_EQ(chanmodestring(c, 1), " +nstkl k1 5");
    EXPECT_EQ(chanmodestring(c, 2), " +nstkl * 5");
    c->modes = 0;
    c->key.clear();
    EXPECT_EQ(chanmodestring(c, 1), " +l 5");
}

// The flag says whether the mode is being set. Only l depends on it, because -l takes no
// parameter.
TEST_F(ChannelModeTexts, WhichLettersTakeAParameter)
{
    for (char c : std::string("bkohv")) {
        EXPECT_TRUE(modehasparam(c, true)) << c;
        EXPECT_TRUE(modehasparam(c, false)) << c;
    }
    EXPECT_TRUE(modehasparam('l', true));
    EXPECT_FALSE(modehasparam('l', false));
    for (char c : std::string("imnpstrcCNuDdx")) EXPECT_FALSE(modehasparam(c, true)) << c;
}

// Leading colons are dropped. The key is cut at a blank, a comma or a control byte (0x01, 0x7f)
// and then to 23 characters. Inner colons and bytes above 0x7f are kept.
TEST_F(ChannelModeTexts, KeysAreCleanedForServerLines)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"secret", "secret"},
        {":secret", "secret"},
        {"::x", "x"},
        {":", ""},
        {"a b", "a"},
        {"a,b", "a"},
        {"a\x01"
         "b",
         "a"},
        {"a\x7f", "a"},
        {"in:side", "in:side"},
        {"\xe4\xf6", "\xe4\xf6"},
        {std::string(30, 'k'), std::string(23, 'k')},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(cleanchannelkey(in), out) << in;
}

// ---- The parser ------------------------------------------------------------

class ChannelModes : public ChannelFixture {
protected:
    // The expected lines show the numerics: ABAAB for alice, ABAAC for carol and ACAAB for bob.
    // Bob's numeric starts with AC because he sits behind the hub. Alice is the only operator;
    // carol watches the client side and the hub watches the server side.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        hub = link("hub.test.net", 2, 1);
        alice = local("alice");  // channel operator
        carol = local("carol");
        bob = remote("bob", hub, 1);
        c = channel("#c", {{alice, mfop}, {carol, 0}, {bob, 0}});
    }

    strings aliceline(const std::string& modes) { return {":alice!alice@alice.host MODE #c " + modes}; }
    // The server form of a MODE ends with the channel timestamp, 1600000000 here.
    strings serverline(const std::string& source, const std::string& modes)
    {
        return {source + " M #c " + modes + " 1600000000"};
    }

    tuser* hub = nullptr;
    tuser* alice = nullptr;
    tuser* carol = nullptr;
    tuser* bob = nullptr;
    tchannel* c = nullptr;
};

// "+n" on a channel that already has n, together with "-m" on one without m, is no change at all,
// so nothing is sent. Setting s while p is set removes p in the same line, and the other way
// round.
TEST_F(ChannelModes, SimpleModesChangeOnceAndSecretReplacesPrivate)
{
    mode(alice, alice, c, {"+nt"});
    EXPECT_EQ(c->modes, cmoden | cmodet);
    EXPECT_EQ(lines(carol), aliceline("+nt"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "+nt"));

    mode(alice, alice, c, {"+n-m"});  // nothing changes
    EXPECT_TRUE(lines(carol).empty());

    mode(alice, alice, c, {"+p"});
    drain();
    mode(alice, alice, c, {"+s"});
    EXPECT_EQ(c->modes & (cmodep | cmodes), cmodes);
    EXPECT_EQ(lines(carol), aliceline("-p+s"));
    mode(alice, alice, c, {"+p"});
    EXPECT_EQ(c->modes & (cmodep | cmodes), cmodep);
    EXPECT_EQ(lines(carol), aliceline("-s+p"));
}

// Each unknown or disabled letter from a client gets its own 472 reply, and the rest of the line
// still runs. D is disabled because DelayedJoin is off in the fixture.
TEST_F(ChannelModes, DisabledAndUnknownLettersAnswer472FromClientsOnly)
{
    mode(alice, alice, c, {"+cxD", "ignored"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 472 alice c :is unknown mode char to me",
                                     ":irc.test.net 472 alice x :is unknown mode char to me",
                                     ":irc.test.net 472 alice D :is unknown mode char to me"}));
    EXPECT_EQ(c->modes, 0u);

    // Removing a disabled mode is always accepted; d is never set by MODE.
    c->modes = cmodeD | cmodec;
    mode(alice, alice, c, {"-Dc+d"});
    EXPECT_EQ(c->modes, 0u);
    EXPECT_EQ(lines(alice), aliceline("-Dc"));
    drain();

    // The same letter from a server is ignored silently, and no reply is sent back over the link.
    mode(hub, hub, c, {"+x"});
    EXPECT_TRUE(lines(hub).empty());
    EXPECT_TRUE(lines(alice).empty());
}

// Members are named by nick in client lines and by numeric on the hub. An unknown nick gets 401,
// and a user who is not a member gets 441.
TEST_F(ChannelModes, MemberModesAndTheirRefusals)
{
    mode(alice, alice, c, {"+ov", "bob", "carol"});
    EXPECT_TRUE(finduserchan(bob, c)->flags & mfop);
    EXPECT_TRUE(finduserchan(carol, c)->flags & mfvoice);
    EXPECT_EQ(lines(carol), aliceline("+ov bob carol"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "+ov ACAAB ABAAC"));
    drain();

    tuser* dave = local("dave");
    mode(alice, alice, c, {"+oo", "nobody", "dave"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 401 alice nobody :No such nick",
                                     ":irc.test.net 441 alice dave #c :They aren't on that channel"}));

    // A half-operator may voice, not op.
    tuserchan* mc = finduserchan(carol, c);
    mc->flags = mfhalfop;
    adduserchan(dave, c);
    // The 482 for the refused +o comes out before the echo of the +v that was accepted.
    mode(carol, carol, c, {"+vo", "dave", "dave"});
    EXPECT_EQ(lines(carol), (strings{":irc.test.net 482 carol #c :You're not channel operator",
                                     ":carol!carol@carol.host MODE #c +v dave"}));
    drain();

    // h is unknown while HalfOp is off, and still takes its parameter.
    mode(alice, alice, c, {"+hv", "dave", "carol"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 472 alice h :is unknown mode char to me",
                                     ":alice!alice@alice.host MODE #c +v carol"}));
}

// A member with user mode k keeps its op against a client (484). The trailing true makes this an
// opmode, which removes it anyway.
TEST_F(ChannelModes, ServicesKeepTheirOpsExceptAgainstServersAndOpmode)
{
    tuser* service = remote("service", hub, 9);
    service->modes |= umodek;
    adduserchan(service, c)->flags = mfop;
    mode(alice, alice, c, {"-o", "service"});
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 484 alice service #c :Cannot kill, kick or deop channel service"}));
    EXPECT_TRUE(finduserchan(service, c)->flags & mfop);

    mode(alice, alice, c, {"-o", "service"}, true);
    EXPECT_FALSE(finduserchan(service, c)->flags & mfop);
}

// The mode word is p[2] and the seven nicks are p[3] to p[9]; the count is 7 + 3 = 10. The local
// client's line applies only the first six +o.
TEST_F(ChannelModes, ALocalClientUsesAtMostSixParameters)
{
    std::vector<tuser*> users;
    std::vector<std::string> words = {"+ooooooo"};
    for (int i = 0; i < 7; ++i) {
        tuser* u = local("u" + std::to_string(i));
        adduserchan(u, c);
        users.push_back(u);
        words.push_back(u->name);
    }
    tparams p;
    p[1] = "#c";
    for (std::size_t i = 0; i < words.size(); ++i) p[i + 2] = words[i];
    channelmode(c, alice, alice, static_cast<int>(words.size()) + 2, p, false);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(finduserchan(users[i], c)->flags & mfop) << i;
    EXPECT_FALSE(finduserchan(users[6], c)->flags & mfop);
    EXPECT_EQ(lines(carol), aliceline("+oooooo u0 u1 u2 u3 u4 u5"));

    // A server is not held to six.
    tparams q = p;
    q[2] = "-ooooooo";
    for (std::size_t i = 0; i < 7; ++i) q[i + 3] = users[i]->numeric;
    channelmode(c, hub, hub, static_cast<int>(words.size()) + 2, q, false);
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(finduserchan(users[i], c)->flags & mfop) << i;
}

// ":my key,x" is cleaned to "my". A client cannot replace a set key (467), and a -k with the wrong
// key is dropped without a reply. Opmode and servers can replace the key. A -k is matched without
// regard to case, and the echo shows the key that was stored.
TEST_F(ChannelModes, KeysFromClientsServersAndOpmode)
{
    mode(alice, alice, c, {"+k", ":my key,x"});
    EXPECT_EQ(c->key, "my");
    EXPECT_EQ(lines(carol), aliceline("+k my"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "+k my"));
    drain();

    mode(alice, alice, c, {"+k", "other"});
    EXPECT_EQ(c->key, "my");
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 467 alice #c :Channel key already set"}));

    mode(alice, alice, c, {"-k", "wrong"});  // silently ignored
    EXPECT_EQ(c->key, "my");
    EXPECT_TRUE(lines(alice).empty());

    mode(alice, alice, c, {"+k", "other"}, true);
    EXPECT_EQ(c->key, "other");
    EXPECT_EQ(lines(carol), (strings{":irc.test.net MODE #c +k other"}));
    mode(hub, hub, c, {"+k", "fromhub"});
    EXPECT_EQ(c->key, "fromhub");
    drain();

    mode(alice, alice, c, {"-k", "FROMHUB"});
    EXPECT_EQ(c->key, "");
    EXPECT_EQ(lines(carol), aliceline("-k fromhub"));

    // A key that cleans to nothing, or a missing parameter, changes nothing and sends nothing.
    mode(alice, alice, c, {"+k", ":"});  // nothing left of the key
    mode(alice, alice, c, {"+k"});       // no parameter
    EXPECT_EQ(c->key, "");
    EXPECT_TRUE(lines(carol).empty());
}

// A limit of 0 or a non-number is refused without a reply. In "+llv" the first limit, 10, is used
// and 20 is dropped, so "carol" still goes to v. Setting the same limit again sends nothing. "-l"
// takes no parameter, so "carol" goes to v there too.
TEST_F(ChannelModes, LimitsTakeTheFirstAcceptedValue)
{
    mode(alice, alice, c, {"+l", "0"});
    mode(alice, alice, c, {"+l", "many"});
    EXPECT_EQ(c->limit, 0);
    EXPECT_TRUE(lines(carol).empty());

    mode(alice, alice, c, {"+llv", "10", "20", "carol"});
    EXPECT_EQ(c->limit, 10);
    EXPECT_EQ(lines(carol), aliceline("+lv 10 carol"));

    mode(alice, alice, c, {"+l", "10"});
    EXPECT_TRUE(lines(carol).empty());
    mode(alice, alice, c, {"-lv", "carol"});  // -l takes no parameter
    EXPECT_EQ(c->limit, 0);
    EXPECT_EQ(lines(carol), aliceline("-lv carol"));
}

// With a limit of 5 before, the net effect is a removal and "-l" is sent. With no limit before, +l
// and -l cancel and nothing is sent.
TEST_F(ChannelModes, RaisingAndRemovingALimitInOneCommandIsSent)
{
    c->limit = 5;
    mode(alice, alice, c, {"+l-l", "10"});
    EXPECT_EQ(c->limit, 0);
    EXPECT_EQ(lines(carol), aliceline("-l"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "-l"));

    // Without a limit before, the two cancel.
    mode(alice, alice, c, {"+l-l", "10"});
    EXPECT_EQ(c->limit, 0);
    EXPECT_TRUE(lines(carol).empty());
    EXPECT_TRUE(lines(hub).empty());
}

// The key starts as "old", becomes "new", and is then removed by a -k that matches it. The result
// goes out as "-k new", and the hub gets it as OM.
TEST_F(ChannelModes, KeyReplacedByOpmodeAndRemovedIsSent)
{
    c->key = "old";
    mode(alice, alice, c, {"+k-k", "new", "new"}, true);
    EXPECT_EQ(c->key, "");
    EXPECT_EQ(lines(carol), (strings{":irc.test.net MODE #c -k new"}));
    EXPECT_EQ(lines(hub), (strings{"ABAAB OM #c -k new 1600000000"}));
}

// A bare nick is completed to "carol!*@*". The second isbanned call checks that adding a ban
// clears the remembered "not banned" result. The 80-character host mask is cut to 67 characters.
// The removal matches without regard to case and echoes the text as given; an unknown mask is
// dropped. bancount is 1 because the long mask remains.
TEST_F(ChannelModes, BansAreCompletedCutAndRemovedByAnyCase)
{
    tuserchan* mc = finduserchan(carol, c);
    EXPECT_FALSE(isbanned(carol, c, mc));

    mode(alice, alice, c, {"+b", "carol"});
    ASSERT_NE(c->bans, nullptr);
    EXPECT_EQ(c->bans->mask, "carol!*@*");
    EXPECT_EQ(lines(carol), aliceline("+b carol!*@*"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "+b carol!*@*"));
    EXPECT_TRUE(isbanned(carol, c, mc));  // the cached "no" was dropped

    std::string longmask = "*!*@" + std::string(80, 'h');
    mode(alice, alice, c, {"+b", longmask});
    EXPECT_EQ(c->bans->mask, longmask.substr(0, 67));
    drain();

    mode(alice, alice, c, {"-bb", "CAROL!*@*", "not!*@there"});
    EXPECT_EQ(findban(c, "carol!*@*"), nullptr);
    EXPECT_EQ(c->bancount, 1);
    EXPECT_EQ(lines(carol), aliceline("-b CAROL!*@*"));
    EXPECT_FALSE(isbanned(carol, c, mc));
}

// With MaxBans at 1, the second ban gets 478 while m, later in the same word, is still set.
TEST_F(ChannelModes, ABanOverTheLimitIsRefusedAndTheWalkGoesOn)
{
    MaxBans = 1;
    mode(alice, alice, c, {"+bbm", "*!*@one", "*!*@two"});
    EXPECT_EQ(c->bancount, 1);
    EXPECT_TRUE(c->modes & cmodem);
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 478 alice #c *!*@two :Channel ban/ignore list is full",
                                     ":alice!alice@alice.host MODE #c +bm *!*@one"}));
}

// The final parameter is cut at its first blank, so "bob extra" names bob and "+m +t" sets only m.
TEST_F(ChannelModes, TheLastParameterEndsAtItsFirstBlank)
{
    mode(alice, alice, c, {"+o", "bob extra"});
    EXPECT_TRUE(finduserchan(bob, c)->flags & mfop);
    mode(alice, alice, c, {"+m +t"});
    EXPECT_EQ(c->modes, cmodem);
}

// Servers name members by numeric. The unknown "XXXXX" gets no 401 towards bob's link, and a
// second +k from a server replaces the key.
TEST_F(ChannelModes, ServerModesUseNumericsAndGetNoReplies)
{
    mode(hub, bob, c, {"+ov", "ABAAC", "XXXXX"});
    EXPECT_TRUE(finduserchan(carol, c)->flags & mfop);
    EXPECT_EQ(lines(carol), (strings{":bob!bob@bob.remote MODE #c +o carol"}));
    EXPECT_TRUE(lines(bob->route).empty());  // no 401 towards servers
    mode(hub, bob, c, {"+k", "x"});
    mode(hub, bob, c, {"+k", "y"});  // a server replaces the key
    EXPECT_EQ(c->key, "y");
}

// Members are marked hidden by hand here. The fixture's mode call does not do it.
TEST_F(ChannelModes, DelayedJoinHidesAndRevealsMembers)
{
    DelayedJoin = true;
    setchanmodeswitches();
    mode(alice, alice, c, {"+D"});
    EXPECT_TRUE(c->modes & cmodeD);
    drain();

    tuser* dave = local("dave");
    tuserchan* md = adduserchan(dave, c);
    md->flags = mfhidden;
    c->hiddencount = 1;

    // Removing D while a member is hidden turns on d, for local clients only.
    mode(alice, alice, c, {"-D"});
    EXPECT_EQ(c->modes & (cmodeD | cmoded), cmoded);
    EXPECT_EQ(lines(carol), aliceline("-D+d"));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "-D"));
    drain();

    // Voicing the hidden member shows its JOIN to the others, then d goes.
    mode(alice, alice, c, {"+v", "dave"});
    EXPECT_FALSE(md->flags & mfhidden);
    EXPECT_EQ(c->hiddencount, 0);
    EXPECT_EQ(c->modes & cmoded, 0u);
    EXPECT_EQ(lines(carol), (strings{":dave!dave@dave.host JOIN :#c", ":alice!alice@alice.host MODE #c -d+v dave"}));
    EXPECT_EQ(lines(dave), (strings{":alice!alice@alice.host MODE #c -d+v dave"}));
    EXPECT_EQ(lines(hub), serverline("ABAAB", "+v ABAAD"));
}

// ---- Bouncing a refused server MODE ----------------------------------------

class BounceModes : public ChannelModes {
protected:
    // Builds the parameters as a server MODE from source would carry them. bouncechannelmode sends
    // back the reverse of each change; deop also takes op from the sender.
    void bounce(tuser* source, std::initializer_list<std::string> words, bool deop = false)
    {
        int count = 0;
        const tparams p = modeparams(source, c, words, count);
        bouncechannelmode(c, source, count, p, deop);
    }
};

// +o carol becomes -o, -v bob becomes +v, +i and +m become -i and -m, and -n becomes +n. Removals
// are grouped before additions. The sender's timestamp 1500000000 is replaced by the channel's
// own, the line goes only to the hub, and no local state changes.
TEST_F(BounceModes, TheReverseGoesBackToTheSendersLinkOnlyWithTheTimestampKept)
{
    tuser* leaf = link("leaf.test.net", 3, 2);
    tuserchan* mb = finduserchan(bob, c);
    mb->flags = mfvoice;
    c->modes = cmoden;
    bounce(hub, {"+o-v+im-n", "ABAAC", "ACAAB", "1500000000"});
    EXPECT_EQ(lines(hub), (strings{"AB M #c -oim+vn ABAAC ACAAB 1600000000"}));
    EXPECT_TRUE(lines(leaf).empty());
    EXPECT_TRUE(lines(carol).empty());
    EXPECT_EQ(c->creationts, 1600000000);
    EXPECT_EQ(c->modes, cmoden);
    EXPECT_EQ(mb->flags, mfvoice);
}

// Their "*!*@*.narrow" covers our "*!*@a.narrow", so theirs is removed and ours is sent again.
// Their "+b *!*@keep" matches a ban we already have, so it is not reversed. The key goes back to
// "ours", our "*!*@keep" is restored against their -b, and their -l is answered with "l 5".
TEST_F(BounceModes, BansKeysAndLimitsAreRestored)
{
    addban(me, c, "*!*@keep", false);
    addban(me, c, "*!*@a.narrow", false);
    c->key = "ours";
    c->limit = 5;
    drain();
    bounce(hub, {"+bbk-bl", "*!*@*.narrow", "*!*@keep", "theirs", "*!*@keep", "1"});
    // Their wider ban goes, our narrower one comes back; the covered "+b" is
    // left; the key is ours again; "-l" puts our limit back.
    EXPECT_EQ(lines(hub), (strings{"AB M #c -b+bkbl *!*@*.narrow *!*@a.narrow ours *!*@keep 5 1600000000"}));

    // With no key or limit of ours, their +k is reversed with their own text, and +l becomes -l
    // with no parameter.
    c->key.clear();
    c->limit = 0;
    bounce(hub, {"+kl", "theirs", "9", "1"});
    EXPECT_EQ(lines(hub), (strings{"AB M #c -kl theirs 1600000000"}));
}

// With deop set, the sender bob (ACAAB) loses op on the other side, ahead of the reversed -m.
TEST_F(BounceModes, AClientWithoutOpsLosesItsOpOnTheOtherSide)
{
    bounce(bob, {"+m", "1"}, true);
    EXPECT_EQ(lines(hub), (strings{"AB M #c -om ACAAB 1600000000"}));
}

// ---- The burst -------------------------------------------------------------

class Burst : public ChannelFixture {
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        hub = link("hub.test.net", 2, 1);
        peer = link("peer.test.net", 3, 2);
    }
    tuser* hub = nullptr;
    tuser* peer = nullptr;
};

// A channel with no members, modes or bans still gets one line: source, B, name and creation time.
TEST_F(Burst, AnEmptyChannelIsNameAndTimestampOnly)
{
    channel("#empty", {}, 1234567890);
    burstchannels(peer);
    EXPECT_EQ(raw(peer), "AB B #empty 1234567890\n");
}

// The mode word leaves out d, which is this server's own. Members come in groups: plain, :v, :o,
// :ov. A suffix is written only on the first member of its group, and the hidden op t is sent as a
// plain :o. Bans follow ":%", newest first, and the cflocal "&local" channel is not sent.
TEST_F(Burst, TheFirstLineCarriesModesMembersByGroupAndBans)
{
    tuser* a = local("a");
    tuser* b = local("b");
    tuser* r = remote("r", hub, 1);
    tuser* s = remote("s", hub, 2);
    tuser* t = remote("t", hub, 3);
    tchannel* c = channel("#c", {{a, mfop}, {b, 0}, {r, mfvoice}, {s, mfop | mfvoice}, {t, mfop | mfhidden}});
    c->modes = cmoden | cmodet | cmoded;  // d is this server's own
    c->hiddencount = 1;
    c->key = "k1";
    c->limit = 5;
    addban(me, c, "*!*@b1", false);
    addban(me, c, "*!*@b2", false);
    tchannel* amp = channel("&local", {{a, 0}});
    amp->flags |= cflocal;
    drain();

    burstchannels(peer);
    EXPECT_EQ(raw(peer), "AB B #c 1600000000 +ntkl k1 5 ABAAC,ACAAB:v,ACAAD:o,ABAAB,ACAAC:ov :%*!*@b2 *!*@b1\n");
}

// With d as the only mode, the mode word is left out entirely.
TEST_F(Burst, OnlyModeDMeansNoModeWord)
{
    tuser* a = local("a");
    tchannel* c = channel("#c", {{a, mfhidden}});
    c->modes = cmoded;
    burstchannels(peer);
    EXPECT_EQ(raw(peer), "AB B #c 1600000000 ABAAB\n");
}

// There are 20 plain members and then 100 ops, each with a five-character numeric. A line is
// closed once it passes 500 characters, and its last comma stays at or before 500. The :o group
// opens each later line, so ":o" sits right after the first numeric, at offset 5. The set check
// confirms that every member is sent.
TEST_F(Burst, LongMemberListsSplitAfter500AndRepeatTheSuffix)
{
    tchannel* c = channel("#big");
    std::set<std::string> numerics;
    for (std::uint32_t i = 1; i <= 120; ++i) {
        tuser* u = remote("m" + std::to_string(i), hub, i);
        adduserchan(u, c)->flags = i <= 20 ? 0 : mfop;
        numerics.insert(u->numeric);
    }
    burstchannels(peer);
    const strings got = lines(peer);
    ASSERT_GE(got.size(), 2u);
    const std::string prefix = "AB B #big 1600000000 ";
    std::set<std::string> seen;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& l = got[i];
        ASSERT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
        const std::string list = l.substr(prefix.size());
        EXPECT_EQ(list.find(' '), std::string::npos) << l;
        if (i + 1 < got.size()) {
            EXPECT_GT(l.size(), 500u) << l;
            EXPECT_LE(l.rfind(','), 500u) << l;  // within the mark before its last member
        }
        if (i > 0) {
            EXPECT_EQ(list.substr(5, 2), ":o") << l;  // the group is named again on every line
        }
        std::size_t pos = 0;
        while (pos < list.size()) {
            std::size_t end = list.find(',', pos);
            if (end == std::string::npos) end = list.size();
            seen.insert(list.substr(pos, 5));
            pos = end + 1;
        }
    }
    EXPECT_EQ(seen, numerics);
}

// Each ban is 64 characters long. No line passes 510, and later lines hold only bans, starting
// with ":%". Joined together, the lines give the masks newest first.
TEST_F(Burst, BansSplitBefore507)
{
    tuser* a = local("a");
    tchannel* c = channel("#c", {{a, 0}});
    std::vector<std::string> masks;
    for (int i = 0; i < 12; ++i) {
        masks.push_back("*!*@" + std::string(60, static_cast<char>('a' + i)));
        addban(me, c, masks.back(), false);
    }
    burstchannels(peer);
    const strings got = lines(peer);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].compare(0, 31, "AB B #c 1600000000 ABAAB :%*!*@"), 0) << got[0];
    std::string all;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_LE(got[i].size(), 510u) << got[i];
        if (i > 0) {
            EXPECT_EQ(got[i].compare(0, 23, "AB B #c 1600000000 :%*!"), 0) << got[i];
        }
        all += got[i].substr(got[i].find(":%") + 2) + " ";
    }
    std::string expected;
    for (auto it = masks.rbegin(); it != masks.rend(); ++it) expected += *it + " ";
    EXPECT_EQ(all, expected);
}

// The topic is sent only when TopicBurst is on, as a T line with the channel time, the topic time
// and the text.
TEST_F(Burst, TopicsFollowWithTopicBurst)
{
    tuser* a = local("a");
    tchannel* c = channel("#c", {{a, 0}});
    c->topic = "hello world";
    c->topictime = 1650000000;
    burstchannels(peer);
    EXPECT_EQ(lines(peer).size(), 1u);
    TopicBurst = true;
    burstchannels(peer);
    EXPECT_EQ(raw(peer), "AB B #c 1600000000 ABAAB\nAB T #c 1600000000 1650000000 :hello world\n");
}

}  // namespace
