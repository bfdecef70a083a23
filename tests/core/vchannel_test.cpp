/*
 * Exercises the channel layer through a fixture that builds local clients, server links and remote
 * clients, then checks each piece in turn: the name hash and its Latin-1 and rfc1459 case folding,
 * the membership lists kept on both the user and the channel, invites, bans with their
 * per-membership cache and covering rules, who may speak in or see a channel, and the timestamp
 * rule for server joins. Most tests are tables of rows run through one call, so each row is a
 * worked case of the rule. Tests that change globals such as keepemptychannels or burstingservers
 * set them back before any later step depends on the default.
 */
#include "core/vchannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vhooks.h"
#include "core/vusermode.h"
#include "tests/core/chantestfixture.h"

namespace {

using Channels = ChannelFixture;
using strings = std::vector<std::string>;

// Walks the whole global list rather than using findchannel, so it still sees a channel that has
// already left the name hash. The cost is linear in the number of channels.
bool inchannellist(const tchannel* c)
{
    for (const tchannel* n = channellist; n; n = nextchannel(n))
        if (n == c) return true;
    return false;
}

// ---- Records and the name hash ---------------------------------------------

TEST_F(Channels, NameHashFindsThroughTheCaseMappingAndFollowsRenames)
{
    // Counts are taken relative to this value, so the test holds whatever channels the fixture
    // already made.
    const std::int32_t before = channelcount;
    tchannel* c = newchannel();
    EXPECT_EQ(channelcount, before + 1);
    // A new record goes to the head of channellist.
    EXPECT_EQ(channellist, c);
    setchannelname(c, "#Foo{x}");
    EXPECT_TRUE(c->flags & cfinhash);
    // Braces and brackets fold together under the rfc1459 mapping, so "#FOO[X]" finds "#Foo{x}".
    // The stored name keeps its original spelling.
    EXPECT_EQ(findchannel("#FOO[X]"), c);
    EXPECT_EQ(findchannel("#foo{x}"), c);
    EXPECT_EQ(findchannel("#foo"), nullptr);
    EXPECT_EQ(c->name, "#Foo{x}");

    // A rename must drop the old hash key; otherwise the old name would still find the record.
    setchannelname(c, "#bar");
    EXPECT_EQ(findchannel("#Foo{x}"), nullptr);
    EXPECT_EQ(findchannel("#BAR"), c);

    // An empty name takes the record out of the hash and clears cfinhash, so destroy has no hash
    // entry left to remove.
    setchannelname(c, "");
    EXPECT_FALSE(c->flags & cfinhash);
    EXPECT_EQ(findchannel("#bar"), nullptr);
    c->destroy();
    EXPECT_EQ(channelcount, before);
    EXPECT_EQ(channellist, nullptr);
}

// Each row is checked on its own: the name is "#" plus the single input byte. 'A' and '[' pass
// through unchanged, because the rfc1459 fold happens later, at lookup.
TEST_F(Channels, ChannelNameMapLowersOnlyTheLatin1Capitals)
{
    // Byte by byte: the two capital ranges move 0x20 up; the times sign, the
    // small letters, sharp s and ASCII stay.
    struct row {
        unsigned char in;
        unsigned char out;
    };
    for (const row& r : std::vector<row>{{0xC0, 0xE0},
                                         {0xC4, 0xE4},
                                         {0xD6, 0xF6},
                                         {0xD7, 0xD7},
                                         {0xD8, 0xF8},
                                         {0xDE, 0xFE},
                                         {0xDF, 0xDF},
                                         {0xBF, 0xBF},
                                         {0xE4, 0xE4},
                                         {0xFF, 0xFF},
                                         {'A', 'A'},
                                         {'[', '['}}) {
        std::string name = "#" + std::string(1, static_cast<char>(r.in));
        channamemap(name);
        EXPECT_EQ(name, "#" + std::string(1, static_cast<char>(r.out))) << int(r.in);
    }
}

// For a local client's name, findnamedchannel first applies channamemap and then the rfc1459
// compare. Names from remote users, from servers or with no source get only the rfc1459 compare.
// That is why alice can never name the capital-form channel, and why bob's capital spelling of the
// small channel finds nothing.
TEST_F(Channels, NamedChannelMapsOnlyWhatThisServersClientsWrite)
{
    tuser* alice = local("alice");
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* bob = remote("bob", hub, 1);
    tchannel* small = channel("#\xE4pfel");    // as JOIN stores "#\xC4pfel"
    tchannel* capital = channel("#\xC4rger");  // made by a server, kept as it came

    struct row {
        const tuser* source;
        std::string name;
        tchannel* found;
    };
    const std::vector<row> rows = {
        {alice, "#\xC4PFEL", small},                                 // mapped, then the rfc1459 case
        {alice, "#\xE4pfel", small}, {alice, "#\xC4rger", nullptr},  // a client never reaches the capital form
        {bob, "#\xC4pfel", nullptr},                                 // server lines are looked up byte-exact
        {bob, "#\xE4PFEL", small},   {bob, "#\xC4RGER", capital},     {hub, "#\xC4rger", capital},
        {hub, "#\xE4rger", nullptr}, {nullptr, "#\xC4rger", capital},
    };
    for (const row& r : rows)
        EXPECT_EQ(findnamedchannel(r.source, r.name), r.found) << (r.source ? r.source->name : "none") << " " << r.name;
}

// One destroy must unlink every membership on both sides, reset each user's chancount, and drop
// bans, invites and the hash entry.
TEST_F(Channels, DestroyRemovesMembersBansInvitesAndTheHashEntry)
{
    tuser* alice = local("alice");
    tuser* bob = local("bob");
    tchannel* c = channel("#c", {{alice, mfop}, {bob, 0}});
    // ASSERT, because the checks below are about a channel that really holds a ban.
    ASSERT_TRUE(addban(alice, c, "*!*@x", false));
    addinvite(bob, c);
    c->destroy();
    EXPECT_EQ(findchannel("#c"), nullptr);
    EXPECT_EQ(channellist, nullptr);
    EXPECT_EQ(alice->channels, nullptr);
    EXPECT_EQ(alice->chancount, 0);
    EXPECT_EQ(bob->channels, nullptr);
    EXPECT_EQ(bob->invites, nullptr);
}

TEST_F(Channels, DestroyMovesListCursorsBeforeTheChannelLeavesTheList)
{
    // These are static because the hook is a captureless lambda. It can reach statics but cannot
    // capture locals.
    static bool wasinlist = false;
    static tchannel* told = nullptr;
    hooks.listchanneldeleted = [](tchannel* c) {
        told = c;
        wasinlist = inchannellist(c);
    };
    tchannel* c = channel("#c");
    c->destroy();
    EXPECT_EQ(told, c);
    // The hook has to run while the channel is still linked. Anything it moves (list cursors) must
    // not point at a record that has already been unlinked.
    EXPECT_TRUE(wasinlist);
}

// Three verdicts per name. The last two rows put the length limit at 200 bytes: "#" plus 199 is
// accepted, "#" plus 200 is refused.
TEST_F(Channels, NameChecks)
{
    struct row {
        std::string name;
        bool valid;
        bool validnew;
        bool validnewrelaxed;
    };
    const std::vector<row> rows = {
        {"#ok", true, true, true},
        {"&ok", true, true, true},
        {"", false, false, false},
        {"ok", false, false, false},
        {"+ok", false, false, false},
        {"#a b", false, false, false},
        {"#a,b", false, false, false},
        {std::string("#a\x07") + "b", false, false, false},
        {std::string("#a\0b", 4), false, false, false},
        {"#a\x01"
         "b",
         true, false, true},  // a control byte only new channels refuse
        {"#a\x1f", true, false, true},
        {"#\xe4\xf6", true, true, true},  // Latin-1 letters
        {"#" + std::string(199, 'x'), true, true, true},
        {"#" + std::string(200, 'x'), false, false, false},
    };
    for (const row& r : rows) {
        // Reset on each row, because the previous iteration left the flag set to true.
        RelaxedChannelChars = false;
        EXPECT_EQ(validchannelname(r.name), r.valid) << r.name;
        EXPECT_EQ(validnewchannelname(r.name), r.validnew) << r.name;
        RelaxedChannelChars = true;
        EXPECT_EQ(validnewchannelname(r.name), r.validnewrelaxed) << r.name;
    }
}

// ---- Memberships -----------------------------------------------------------

TEST_F(Channels, MembershipsAreSeenFromBothSides)
{
    // The hub is linked with 1 as its last argument. Alice, a local client, is counted in
    // linkcounts slot 0 and bob, behind the hub, in slot 1.
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* alice = local("alice");
    tuser* bob = remote("bob", hub, 1);
    tchannel* c = channel("#c");
    tuserchan* ma = adduserchan(alice, c);
    tuserchan* mb = adduserchan(bob, c);

    EXPECT_EQ(c->membercount, 2);
    EXPECT_EQ(c->members, mb);  // newest first
    EXPECT_EQ(nextmember(mb), ma);
    EXPECT_EQ(alice->channels, ma);
    EXPECT_EQ(alice->chancount, 1);
    EXPECT_EQ(ma->channel, c);
    EXPECT_EQ(mb->user, bob);
    // Only local members are in the local list, pointing back at the membership.
    ASSERT_NE(c->localmembers, nullptr);
    EXPECT_EQ(c->localmembers->user(), alice);
    EXPECT_EQ(c->localmembers->membership, ma);
    EXPECT_EQ(nextlocal(c->localmembers), nullptr);
    EXPECT_EQ(mb->localnode, nullptr);
    EXPECT_EQ(c->linkcounts[0], 1);
    EXPECT_EQ(c->linkcounts[1], 1);

    EXPECT_EQ(finduserchan(alice, c), ma);
    EXPECT_TRUE(ismember(bob, c));
    // A null user or a null channel yields null rather than a lookup.
    EXPECT_EQ(finduserchan(nullptr, c), nullptr);
    EXPECT_EQ(finduserchan(alice, nullptr), nullptr);

    deluserchan(bob, c);
    EXPECT_FALSE(ismember(bob, c));
    EXPECT_EQ(bob->chancount, 0);
    EXPECT_EQ(c->membercount, 1);
    EXPECT_EQ(c->linkcounts[1], 0);
    deluserchan(bob, c);  // not a member: nothing
    EXPECT_EQ(c->membercount, 1);
}

// alice sits in 9 channels while #big has 6 members, so her lookup walks the channel's list.
// crowd[1] sits in 1 channel, so its lookup walks the user's list. Both paths must find the same
// membership.
TEST_F(Channels, FindUserChanAgreesWhicheverListItWalks)
{
    tuser* alice = local("alice");
    std::vector<tuser*> crowd;
    for (int i = 0; i < 5; ++i) crowd.push_back(local("u" + std::to_string(i)));
    // alice in many small channels, and one big channel with everyone.
    std::vector<tchannel*> small;
    for (int i = 0; i < 8; ++i) small.push_back(channel("#s" + std::to_string(i), {{alice, 0}}));
    tchannel* big = channel("#big");
    for (tuser* u : crowd) adduserchan(u, big);
    tuserchan* m = adduserchan(alice, big);
    tchannel* other = channel("#other", {{crowd[0], 0}});

    EXPECT_GT(alice->chancount, big->membercount);  // walks the channel's list
    EXPECT_EQ(finduserchan(alice, big), m);
    EXPECT_LT(crowd[1]->chancount, big->membercount);  // walks the user's list
    EXPECT_NE(finduserchan(crowd[1], big), nullptr);
    EXPECT_EQ(finduserchan(alice, other), nullptr);
    EXPECT_EQ(finduserchan(crowd[1], other), nullptr);
    EXPECT_NE(finduserchan(alice, small[7]), nullptr);
}

// Removing the last member destroys the channel unless keepemptychannels is set. freeemptychannels
// does nothing while burstingservers is nonzero; otherwise it frees only the channels that have no
// members.
TEST_F(Channels, LastMemberLeavingDestroysUnlessKept)
{
    tuser* alice = local("alice");
    tchannel* c = channel("#c", {{alice, 0}});
    deluserchan(alice, c);
    EXPECT_EQ(findchannel("#c"), nullptr);

    c = channel("#kept", {{alice, 0}});
    keepemptychannels = true;
    deluserchan(alice, c);
    keepemptychannels = false;
    EXPECT_TRUE(inchannellist(c));
    EXPECT_EQ(c->membercount, 0);

    burstingservers = 1;
    freeemptychannels();
    EXPECT_EQ(findchannel("#kept"), c);
    burstingservers = 0;
    tchannel* full = channel("#full", {{alice, 0}});
    freeemptychannels();
    EXPECT_EQ(findchannel("#kept"), nullptr);
    EXPECT_EQ(findchannel("#full"), full);
}

// The deaf member (umoded) adds no count, so two members give slot 3 a count of 1. Once a counter
// reaches linkcountceiling it stays there: neither +1 nor -1 moves it. An index past the slots,
// such as 99, is ignored.
TEST_F(Channels, LinkCountersSkipDeafUsersAndStickAtTheCeiling)
{
    tuser* hub = link("hub.test.net", 2, 3);
    tuser* bob = remote("bob", hub, 1);
    tuser* deaf = remote("deaf", hub, 2);
    deaf->modes |= umoded;
    tchannel* c = channel("#c", {{bob, 0}, {deaf, 0}});
    EXPECT_EQ(c->linkcounts[3], 1);

    c->linkcounts[3] = linkcountceiling - 1;
    addlinkcount(c, 3, 1);
    EXPECT_EQ(c->linkcounts[3], linkcountceiling);
    addlinkcount(c, 3, 1);
    addlinkcount(c, 3, -1);
    EXPECT_EQ(c->linkcounts[3], linkcountceiling);
    addlinkcount(c, 99, 1);  // no such slot: ignored
}

// The hidden membership of b in #ab still counts as shared, and the answer is the same from either
// side. b and x share nothing, even though a is in both of their channels.
TEST_F(Channels, ShareChannelCountsHiddenMemberships)
{
    tuser* a = local("a");
    tuser* b = local("b");
    tuser* x = local("x");
    channel("#ab", {{a, 0}, {b, mfhidden}});
    channel("#x", {{x, 0}, {a, 0}});
    EXPECT_TRUE(sharechannel(a, b));
    EXPECT_TRUE(sharechannel(b, a));
    EXPECT_FALSE(sharechannel(b, x));
}

// With delayed join on, removing the last hidden member brings hiddencount to 0 and clears +d.
// Only local members are told, by a MODE line from this server; nothing goes to the hub.
TEST_F(Channels, RemovingAHiddenMemberClearsModeDForLocalClientsOnly)
{
    DelayedJoin = true;
    setchanmodeswitches();
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* alice = local("alice");
    tuser* bob = local("bob");
    tchannel* c = channel("#c", {{alice, mfop}, {bob, mfhidden}});
    c->hiddencount = 1;
    c->modes = cmoded;
    deluserchan(bob, c);
    EXPECT_EQ(c->hiddencount, 0);
    EXPECT_FALSE(c->modes & cmoded);
    EXPECT_EQ(lines(alice), (strings{":irc.test.net MODE #c -d"}));
    EXPECT_TRUE(lines(hub).empty());
}

// #two loses its only member and is destroyed. #one keeps bob. The invite is removed from both
// alice's list and #three's list.
TEST_F(Channels, UserExitLeavesEveryChannelAndDropsItsInvites)
{
    tuser* alice = local("alice");
    tuser* bob = local("bob");
    tchannel* one = channel("#one", {{alice, 0}, {bob, 0}});
    tchannel* two = channel("#two", {{alice, 0}});
    tchannel* three = channel("#three", {{bob, 0}});
    addinvite(alice, three);
    removeuserfromchannels(alice);
    EXPECT_EQ(alice->channels, nullptr);
    EXPECT_EQ(alice->chancount, 0);
    EXPECT_EQ(alice->invites, nullptr);
    EXPECT_EQ(three->invites, nullptr);
    EXPECT_EQ(one->membercount, 1);
    EXPECT_EQ(findchannel("#two"), nullptr);
    (void)two;
}

// ---- Invites ---------------------------------------------------------------

TEST_F(Channels, InvitesAreKeptOnBothSides)
{
    // Each invite is stored on both the user and the channel. delinvite on an invite that is
    // already gone does nothing, and destroying a channel drops the user's side of its invite.
    tuser* alice = local("alice");
    tchannel* c = channel("#c");
    tchannel* d = channel("#d");
    EXPECT_FALSE(isinvited(alice, c));
    addinvite(alice, c);
    addinvite(alice, d);
    EXPECT_TRUE(isinvited(alice, c));
    EXPECT_EQ(c->invites->user, alice);
    delinvite(alice, c);
    EXPECT_FALSE(isinvited(alice, c));
    EXPECT_TRUE(isinvited(alice, d));
    EXPECT_EQ(c->invites, nullptr);
    delinvite(alice, c);  // none left: nothing
    d->destroy();
    EXPECT_EQ(alice->invites, nullptr);
}

// ---- Bans ------------------------------------------------------------------

TEST_F(Channels, BansMatchByNickUserAndHost)
{
    // Every row gets a fresh channel holding only its own mask, set by this server, so earlier
    // bans cannot decide a later row. The rows show that the nick compares without case, that the
    // host part takes wildcards, and that the IP matches both exactly and by CIDR prefix.
    tuser* alice = local("alice");
    alice->username = "ali";
    alice->host = "box.example.org";
    strtobinip("10.1.2.3", alice->ip);
    struct row {
        const char* mask;
        bool banned;
    };
    const std::vector<row> rows = {
        {"alice!*@*", true},    {"ALICE!*@*", true},           {"bob!*@*", false},        {"*!ali@*", true},
        {"*!other@*", false},   {"*!*@box.example.org", true}, {"*!*@*.org", true},       {"*!*@*.net", false},
        {"*!*@10.1.2.3", true}, {"*!*@10.0.0.0/8", true},      {"*!*@11.0.0.0/8", false}, {"a*!al?@*.example.*", true},
    };
    for (const row& r : rows) {
        tchannel* c = channel("#c");
        ASSERT_TRUE(addban(me, c, r.mask, false)) << r.mask;
        EXPECT_EQ(isbanned(alice, c), r.banned) << r.mask;
        c->destroy();
    }
}

// When isbanned gets a membership, it stores its answer there (mfbancached, mfbanned) and reuses
// it until clearbancache drops the channel's cache. Without a membership the answer is computed
// each time. A nick change only takes effect once clearuserbancache drops that user's cached
// answers.
TEST_F(Channels, BanResultIsCachedUntilTheCacheIsCleared)
{
    tuser* alice = local("alice");
    tchannel* c = channel("#c", {{alice, 0}});
    tuserchan* m = finduserchan(alice, c);
    EXPECT_FALSE(isbanned(alice, c, m));
    EXPECT_TRUE(m->flags & mfbancached);
    ASSERT_TRUE(addban(me, c, "alice!*@*", false));
    EXPECT_FALSE(isbanned(alice, c, m));  // still the cached answer
    EXPECT_TRUE(isbanned(alice, c));      // without a membership nothing is cached
    clearbancache(c);
    EXPECT_TRUE(isbanned(alice, c, m));
    EXPECT_TRUE(m->flags & mfbanned);

    alice->setnick("alicia");
    clearuserbancache(alice);
    EXPECT_FALSE(isbanned(alice, c, m));
}

// findban wants the same mask apart from case. findcoveringban wants a ban that matches the given
// mask, so a mask wider than every ban finds none.
TEST_F(Channels, FindBanIgnoresCaseAndCoveringBanParsesMasks)
{
    tchannel* c = channel("#c");
    ASSERT_TRUE(addban(me, c, "*!*@Host.Example", false));
    EXPECT_NE(findban(c, "*!*@host.example"), nullptr);
    EXPECT_EQ(findban(c, "*!*@other"), nullptr);
    EXPECT_NE(findcoveringban(c, "nick!user@host.example"), nullptr);
    EXPECT_EQ(findcoveringban(c, "*!*@*.example"), nullptr);
}

// The wider mask replaces both narrower ones, leaving other.net and itself, newest at the head.
// The removals go only to local members, as one MODE line, newest first. A later mask that an
// existing ban already covers is refused without any line.
TEST_F(Channels, AWiderBanReplacesTheNarrowerOnesForLocalMembersOnly)
{
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* alice = local("alice");
    tchannel* c = channel("#c", {{alice, mfop}, {remote("bob", hub, 1), 0}});
    ASSERT_TRUE(addban(alice, c, "*!*@a.example.org", false));
    ASSERT_TRUE(addban(alice, c, "*!*@b.example.org", false));
    ASSERT_TRUE(addban(alice, c, "*!*@other.net", false));
    // Discards the lines queued while the three starting bans were set.
    drain();

    EXPECT_TRUE(addban(alice, c, "*!*@*.example.org", false));
    EXPECT_EQ(c->bancount, 2);
    EXPECT_EQ(c->bans->mask, "*!*@*.example.org");
    EXPECT_EQ(c->bans->setter, "alice");
    EXPECT_EQ(c->bans->time, irctime);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host MODE #c -bb *!*@b.example.org *!*@a.example.org"}));
    EXPECT_TRUE(lines(hub).empty());

    // The narrower mask again: covered, silently nothing.
    EXPECT_FALSE(addban(alice, c, "*!*@a.example.org", false));
    EXPECT_EQ(c->bancount, 2);
    EXPECT_TRUE(lines(alice).empty());
}

// The MaxBans limit applies only to local clients, who get numeric 478. Remote users and servers
// may push the list past it, here to 5.
TEST_F(Channels, AFullBanListRefusesClientsButNotServers)
{
    MaxBans = 3;
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* alice = local("alice");
    tuser* bob = remote("bob", hub, 1);
    tchannel* c = channel("#c", {{alice, mfop}});
    for (const char* m : {"*!*@one", "*!*@two", "*!*@three"}) ASSERT_TRUE(addban(alice, c, m, false));
    drain();

    EXPECT_FALSE(addban(alice, c, "*!*@four", false));
    EXPECT_EQ(c->bancount, 3);
    EXPECT_EQ(lines(alice), (strings{":irc.test.net 478 alice #c *!*@four :Channel ban/ignore list is full"}));

    EXPECT_TRUE(addban(bob, c, "*!*@four", false));
    EXPECT_TRUE(addban(hub, c, "*!*@five", false));
    EXPECT_EQ(c->bancount, 5);
    EXPECT_TRUE(lines(hub).empty());  // no reply towards servers
}

// Room is judged after covered bans are taken out. "*!*@*.w" covers nothing, so the full list
// refuses it whole. "*!*@*.x" covers a.x, which frees one place, so it is taken.
TEST_F(Channels, ARefusedBanRemovesNothing)
{
    MaxBans = 3;
    tuser* alice = local("alice");
    tchannel* c = channel("#c", {{alice, mfop}});
    for (const char* m : {"*!*@a.x", "*!*@b.y", "*!*@c.z"}) ASSERT_TRUE(addban(alice, c, m, false));
    drain();

    // Covers nothing: the list stays full and whole.
    EXPECT_FALSE(addban(alice, c, "*!*@*.w", false));
    EXPECT_EQ(c->bancount, 3);
    EXPECT_NE(findban(c, "*!*@a.x"), nullptr);
    EXPECT_EQ(lines(alice).size(), 1u);  // the 478 alone, no "-b"

    // Covers one: after its removal the list has room, so it is taken.
    EXPECT_TRUE(addban(alice, c, "*!*@*.x", false));
    EXPECT_EQ(c->bancount, 3);
    EXPECT_EQ(findban(c, "*!*@a.x"), nullptr);
    EXPECT_EQ(lines(alice), (strings{":alice!alice@alice.host MODE #c -b *!*@a.x"}));
}

// With the last argument true, the setter is the source's server, or this server under HeadInSand.
// With false it is the user's nick, even under HeadInSand.
TEST_F(Channels, BanSetterNamesTheServerInTheOpmodeFormAndUnderHeadInSand)
{
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* oper = remote("oper", hub, 1);
    tchannel* c = channel("#c");
    ASSERT_TRUE(addban(oper, c, "*!*@one", false));
    EXPECT_EQ(c->bans->setter, "oper");
    ASSERT_TRUE(addban(oper, c, "*!*@two", true));
    EXPECT_EQ(c->bans->setter, "hub.test.net");
    HeadInSand = true;
    ASSERT_TRUE(addban(oper, c, "*!*@three", true));
    EXPECT_EQ(c->bans->setter, "irc.test.net");
    ASSERT_TRUE(addban(oper, c, "*!*@four", false));
    EXPECT_EQ(c->bans->setter, "oper");
}

// ---- Speaking and seeing ---------------------------------------------------

TEST_F(Channels, WhoMaySpeak)
{
    // A ban stops only local non-op users: remote members and remote outsiders still speak. +n
    // shuts out outsiders and +m shuts out members without voice or halfop. Services (umodek) and
    // servers pass both modes.
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* loc = local("loc");
    tuser* rem = remote("rem", hub, 1);
    tuser* service = remote("service", hub, 2);
    service->modes |= umodek;

    struct row {
        const char* what;
        std::uint32_t modes;
        tuser* who;
        bool member;
        std::uint32_t flags;
        bool banned;
        bool may;
    };
    const std::vector<row> rows = {
        {"remote outsider", 0, rem, false, 0, false, true},
        {"remote outsider, banned", 0, rem, false, 0, true, true},
        {"local outsider", 0, loc, false, 0, false, true},
        {"local outsider, banned", 0, loc, false, 0, true, false},
        {"outsider, +n", cmoden, rem, false, 0, false, false},
        {"outsider, +m", cmodem, loc, false, 0, false, false},
        {"member, +n", cmoden, loc, true, 0, false, true},
        {"member, +m", cmodem, loc, true, 0, false, false},
        {"voiced, +m", cmodem, loc, true, mfvoice, false, true},
        {"halfop, +m", cmodem, rem, true, mfhalfop, false, true},
        {"local member, banned", 0, loc, true, 0, true, false},
        {"local op, banned", 0, loc, true, mfop, true, true},
        {"remote member, banned", 0, rem, true, 0, true, true},
        {"service, +nm", cmoden | cmodem, service, false, 0, true, true},
        {"server, +nm", cmoden | cmodem, hub, false, 0, false, true},
    };
    for (const row& r : rows) {
        tchannel* c = channel("#c");
        c->modes = r.modes;
        if (r.member) adduserchan(r.who, c)->flags = r.flags;
        if (r.banned) addban(me, c, "*!*@*", false);
        EXPECT_EQ(cansendtochan(r.who, c), r.may) << r.what;
        // Keeping empty channels lets deluserchan run whether or not the row made a member. The
        // record is then destroyed by hand, so each row starts fresh.
        keepemptychannels = true;
        deluserchan(r.who, c);
        keepemptychannels = false;
        c->destroy();
    }
}

// On a cflocal channel a user of another server is refused even when opped.
TEST_F(Channels, LocalChannelsRefuseUsersOfOtherServers)
{
    tuser* hub = link("hub.test.net", 2, 1);
    tuser* rem = remote("rem", hub, 1);
    tuser* loc = local("loc");
    tchannel* c = channel("&c", {{rem, mfop}, {loc, 0}});
    c->flags |= cflocal;
    EXPECT_FALSE(cansendtochan(rem, c));
    EXPECT_TRUE(cansendtochan(loc, c));
}

// Both +s and +p hide the channel from non-members. Under +n alone it is visible to them.
TEST_F(Channels, SecretAndPrivateChannelsAreSeenByMembersOnly)
{
    tuser* in = local("in");
    tuser* out = local("out");
    for (std::uint32_t modes : {cmodes, cmodep}) {
        tchannel* c = channel("#c", {{in, 0}});
        c->modes = modes;
        EXPECT_TRUE(canseechannel(in, c));
        EXPECT_FALSE(canseechannel(out, c));
        c->modes = cmoden;
        EXPECT_TRUE(canseechannel(out, c));
        c->destroy();
    }
}

// ---- The server JOIN timestamp ---------------------------------------------

TEST_F(Channels, ServerJoinTimestampNeverLeavesAChannelAtZero)
{
    // A new channel takes the given ts, or remotejoints if there is none. A channel stamped
    // remotejoints takes any given ts, however old. Otherwise the lower ts wins, but a ts older
    // than an hour before now is refused. The call returns true when a new channel has no ts, when
    // the stamped value is kept against a missing, newer or too-old ts, and when an existing
    // channel gets no ts. In no case does creationts end at 0.
    const std::int64_t now = irctime;
    struct row {
        const char* what;
        bool created;
        std::int64_t channelts;  // before the line, for an existing channel
        std::int64_t ts;
        bool deop;
        std::int64_t after;
    };
    const std::vector<row> rows = {
        {"new, with ts", true, 0, now - 10, false, now - 10},
        {"new, without ts", true, 0, 0, true, remotejoints},
        {"stamped channel, without ts", false, remotejoints, 0, true, remotejoints},
        {"stamped channel, with ts", false, remotejoints, now - 10, false, now - 10},
        {"stamped channel, old ts", false, remotejoints, now - 7200, false, now - 7200},
        {"older channel", false, now - 100, now - 10, true, now - 100},
        {"equal", false, now - 100, now - 100, false, now - 100},
        {"younger channel", false, now - 10, now - 100, false, now - 100},
        {"ts older than an hour", false, now, now - 3601, true, now},
        {"existing, without ts", false, now - 100, 0, true, now - 100},
    };
    for (const row& r : rows) {
        tchannel* c = channel("#c");
        c->creationts = r.channelts;
        EXPECT_EQ(serverjointimestamp(c, r.created, r.ts), r.deop) << r.what;
        EXPECT_EQ(c->creationts, r.after) << r.what;
        EXPECT_NE(c->creationts, 0) << r.what;
        c->destroy();
    }
}

}  // namespace
