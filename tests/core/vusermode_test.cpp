#include "core/vusermode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/vconfig.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/ipaddr.h"

namespace {

// ---- What the seams were asked to do ---------------------------------------

struct replyrec {
    tuser* target;
    std::int32_t code;
    std::string text;
};

std::vector<replyrec> replies;
std::vector<std::pair<tuser*, std::string>> lines;       // sendline
std::vector<std::pair<tuser*, std::string>> toservers;   // sendtoservers (source, line)
std::vector<std::pair<tuser*, std::string>> tocommon;    // sendtocommonchannels
std::vector<std::tuple<tuser*, tchannel*, std::string>> tochannels;
std::vector<std::string> desynchs;
std::vector<std::pair<std::uint32_t, std::string>> notices;
std::vector<std::tuple<tchannel*, std::int32_t, std::int32_t>> linkcounts;
std::vector<std::tuple<tuser*, std::string, std::string, tuser*, std::int32_t>> sethostchecks;
std::vector<tuser*> clearedsethosts;
int bancacheclears = 0;

// Memberships handed out for every user; channels are opaque to this unit,
// so any distinct addresses stand for them.
struct fakechannel {
    std::string name;
};
fakechannel one{"#one"}, two{"#two"}, three{"#three"};
tchannel* chan(fakechannel& c) { return reinterpret_cast<tchannel*>(&c); }
std::vector<tmembershipinfo> memberships;

void installseams()
{
    serverseams = tserverseams();
    serverseams.sendline = [](tuser* u, const std::string& l) { lines.emplace_back(u, l); };
    serverseams.sendsnotice = [](std::uint32_t m, const std::string& t) { notices.emplace_back(m, t); };
    usermodeseams = tusermodeseams();
    usermodeseams.sendfromme = [](tuser* t, std::int32_t code, const std::string& text) {
        replies.push_back({t, code, text});
    };
    usermodeseams.sendtoservers = [](tuser* s, const std::string& l) { toservers.emplace_back(s, l); };
    usermodeseams.sendtocommonchannels = [](tuser* u, const std::string& l) { tocommon.emplace_back(u, l); };
    usermodeseams.sendtochannelbut = [](tuser* except, tchannel* c, const std::string& l) {
        tochannels.emplace_back(except, c, l);
    };
    usermodeseams.senddesynchfromme = [](const std::string& t) { desynchs.push_back(t); };
    usermodeseams.formemberships = [](tuser*, const std::function<void(const tmembershipinfo&)>& visit) {
        for (const tmembershipinfo& m : memberships) visit(m);
    };
    usermodeseams.addlinkcount = [](tchannel* c, std::int32_t slot, std::int32_t delta) {
        linkcounts.emplace_back(c, slot, delta);
    };
    usermodeseams.clearuserbancache = [](tuser*) { ++bancacheclears; };
    usermodeseams.sethostcheck = [](tuser* t, const std::string& a, const std::string& b, tuser* setter,
                                    std::int32_t count) { sethostchecks.emplace_back(t, a, b, setter, count); };
    usermodeseams.clearsethost = [](tuser* u) { clearedsethosts.push_back(u); };
}

void clearrecords()
{
    replies.clear();
    lines.clear();
    toservers.clear();
    tocommon.clear();
    tochannels.clear();
    desynchs.clear();
    notices.clear();
    linkcounts.clear();
    sethostchecks.clear();
    clearedsethosts.clear();
    bancacheclears = 0;
}

bool nothingsent()
{
    return replies.empty() && lines.empty() && toservers.empty() && tocommon.empty() &&
           tochannels.empty() && desynchs.empty() && notices.empty();
}

// A parsed MODE line: params[0] the source, then the words; count as the
// dispatcher gives it (index 0 included).
struct modeline {
    tparams params{};
    int count = 0;
    modeline(std::initializer_list<std::string> words)
    {
        params[0] = "src";
        count = 1;
        for (const std::string& w : words) params[count++] = w;
    }
};

class UserModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        ShortNumerics = false;
        VHostStyle = 0;
        SetHost = false;
        HeadInSand = false;
        SecretNotices = true;
        OperModek = false;
        QnetModes = false;
        UserModeHacking = false;
        SnoDefaultOper = 1919;
        VHostCryptStr = "blue lantern sky";
        VhostAccountStr = ".users.example";
        VHostQuitReason = "Registered";
        opercount = 0;
        invisiblecount = 0;
        starttime = 1690000000;
        setusermodeswitches();
        installseams();
        clearrecords();
        memberships.clear();

        me = tuser::create();
        me->setnick("me.test.net");
        me->realname = "Test server";
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        me->route = me;
        linkslots[0] = me->server;

        hubuser = tuser::create();
        hubuser->setnick("hub.test.net");
        hubuser->realname = "Hub server";
        hubuser->hops = 1;
        hub = newserver(hubuser, 2, 4095, me->server);
        hub->slot = 1;
        hubuser->route = hubuser;
        setflags(hubuser->flags, uflocal);
        linkslots[1] = hub;
        highestlinkslot = 1;

        nick = client("nick", me->server, 1, "10.0.0.1");
        remote = client("remote", hub, 1, "192.168.1.20");
    }

    void TearDown() override
    {
        for (tlinklist* n = userlist; n;) {
            auto* u = static_cast<tuser*>(n);
            n = n->next;
            if (isclient(u)) destroyuser(u);
        }
        while (userlist) destroyuser(userlist);
        me = nullptr;
        serverlist = nullptr;
        serversbynumeric.fill(nullptr);
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        servercount = 0;
        serverseams = tserverseams();
        usermodeseams = tusermodeseams();
    }

    static tuser* client(const std::string& name, tserver* s, std::uint32_t value,
                         const std::string& address)
    {
        tuser* u = tuser::create();
        u->setnick(name);
        u->username = "user";
        u->host = "host.example";
        strtobinip(address, u->ip);
        setflags(u->flags, ufregistered);
        u->server = s;
        const bool local = s == me->server;
        if (local) setflags(u->flags, uflocal);
        u->route = local ? u : s->user->route;
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(s->numeric, 2) + inttobase64(value, 3));
        s->clients[u->index] = u;
        ++s->clientcount;
        return u;
    }

    // A MODE from the local client for itself.
    void clientmode(std::initializer_list<std::string> words, tuser* who = nullptr)
    {
        who = who ? who : nick;
        modeline m(words);
        setusermodes(finduser(m.params[1]), who, who, m.count, m.params);
    }

    // A MODE that came in over the hub link from source.
    void servermode(tuser* source, std::initializer_list<std::string> words)
    {
        modeline m(words);
        setusermodes(finduser(m.params[1]), hubuser, source, m.count, m.params);
    }

    tuser* hubuser = nullptr;
    tserver* hub = nullptr;
    tuser* nick = nullptr;
    tuser* remote = nullptr;
};

// ---- Mode texts ------------------------------------------------------------

TEST_F(UserModes, AnnouncedLettersFollowTheSettings)
{
    EXPECT_EQ(usermodelist(), "dgikoswx");
    QnetModes = true;
    EXPECT_EQ(usermodelist(), "dgikoswx");  // cached until the rehash
    setusermodeswitches();
    EXPECT_EQ(usermodelist(), "dgikoRswx");
}

TEST_F(UserModes, ModeStrings)
{
    const std::vector<std::tuple<std::uint32_t, bool, std::string>> cases = {
        {0, false, ""},
        {umodeO, false, " +O"},
        {umodeO, true, " +"},
        {umodei | umodew | umodeO, false, " +iOw"},
        {umodei | umodew | umodeO, true, " +iw"},
        {umodeg | umodex | umodeR | umoded | umodek | umodes | umodeo, true, " +oskdRxg"},
        {umodeh, true, " +"},  // the set host has no letter here
    };
    for (const auto& [modes, hide, text] : cases) {
        nick->modes = modes;
        EXPECT_EQ(getumodestr(nick, hide), text) << modes;
    }
}

TEST_F(UserModes, ModeDifferences)
{
    const std::vector<std::tuple<std::uint32_t, std::uint32_t, bool, std::string>> cases = {
        {umodei, umodei, false, ""},
        {0, umodei | umodew, false, "+iw"},
        {umodei | umodew, 0, false, "-iw"},
        {umodei | umodeo, umodeo | umodex, false, "-i+x"},
        {umodeO, 0, false, "-O"},
        {umodeO, 0, true, ""},
        {umodeO | umodei, umodeo, true, "-i+o"},
        {0, umodeh, false, ""},
    };
    for (const auto& [from, to, hide, text] : cases)
        EXPECT_EQ(umodediffstr(from, to, hide), text) << from << " " << to;
}

// ---- The parser: what a client may do --------------------------------------

TEST_F(UserModes, ClientSettingInvisibleTellsServersAndItself)
{
    clientmode({"nick", "+i"});
    EXPECT_EQ(nick->modes, umodei);
    EXPECT_EQ(invisiblecount, 1);
    ASSERT_EQ(toservers.size(), 1u);
    EXPECT_EQ(toservers[0].first, nick);
    EXPECT_EQ(toservers[0].second, "ABAAB M nick :+i");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, nick);
    EXPECT_EQ(lines[0].second, ":nick!user@host.example MODE nick :+i");
    EXPECT_TRUE(replies.empty());

    clearrecords();
    clientmode({"nick", "-i+i-i"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(invisiblecount, 0);
    EXPECT_EQ(toservers.size(), 1u);
    EXPECT_EQ(toservers[0].second, "ABAAB M nick :-i");
}

TEST_F(UserModes, ClientCannotMakeItselfAnOperatorButCanStopBeingOne)
{
    clientmode({"nick", "+oO"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(opercount, 0);
    EXPECT_TRUE(nothingsent());

    nick->modes = umodeo;
    opercount = 1;
    clientmode({"nick", "-o"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(opercount, 0);

    nick->modes = umodeO;
    clearrecords();
    clientmode({"nick", "-O"});
    EXPECT_EQ(nick->modes, 0u);
    // Mode O is never heard of on the network; the client sees it go.
    EXPECT_TRUE(toservers.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, ":nick!user@host.example MODE nick :-O");
}

TEST_F(UserModes, UnknownAndSwitchedOffLettersGetOneReplyEach)
{
    struct unknowncase {
        std::string modes;
        std::size_t replies501;
        std::uint32_t result;
    };
    const std::vector<unknowncase> cases = {
        {"+z", 1, 0},
        {"+zqw", 2, umodew},
        {"+x", 1, 0},   // VHostStyle 0
        {"+h", 1, 0},   // SetHost off
        {"+R", 1, 0},   // QnetModes off
        {"+r", 1, 0},
    };
    for (const unknowncase& c : cases) {
        nick->modes = 0;
        clearrecords();
        clientmode({"nick", c.modes});
        EXPECT_EQ(nick->modes, c.result) << c.modes;
        ASSERT_EQ(replies.size(), c.replies501) << c.modes;
        for (const replyrec& r : replies) {
            EXPECT_EQ(r.target, nick);
            EXPECT_EQ(r.code, 1501);
            EXPECT_EQ(r.text, ":Unknown MODE flag");
        }
    }
    QnetModes = true;
    setusermodeswitches();
    nick->modes = 0;
    clearrecords();
    clientmode({"nick", "+R"});
    EXPECT_EQ(nick->modes, umodeR);
    EXPECT_TRUE(replies.empty());
}

TEST_F(UserModes, OtherTargetsAndMissingTargets)
{
    clientmode({"remote", "+i"});
    EXPECT_EQ(remote->modes, 0u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].target, nick);
    EXPECT_EQ(replies[0].code, 1502);
    EXPECT_EQ(replies[0].text, ":Cant change mode for other users");

    clearrecords();
    clientmode({"ghost", "+i"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 1401);
    EXPECT_EQ(replies[0].text, "ghost :No such nick");

    // A server relaying a change for a vanished nick is not answered.
    clearrecords();
    servermode(remote, {"ghost", "+i"});
    EXPECT_TRUE(nothingsent());
}

TEST_F(UserModes, QueryWithoutModeString)
{
    nick->modes = umodei | umodew | umodeO;
    clientmode({"nick"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 1221);
    EXPECT_EQ(replies[0].text, "+iOw");

    nick->modes = 0;
    clearrecords();
    clientmode({"nick", ""});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, "+");

    // With s and a mask other than the default, 008 follows.
    nick->modes = umodes;
    nick->snomask = snodefaultuser;
    clearrecords();
    clientmode({"nick"});
    EXPECT_EQ(replies.size(), 1u);
    nick->snomask = 0x4A5;
    clearrecords();
    clientmode({"nick"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].code, 1008);
    EXPECT_EQ(replies[1].text, "1189 :: Server notice mask (0x4A5)");
}

struct snocase {
    std::uint32_t modes;       // the client's modes before (o marks an operator)
    std::uint32_t mask;        // its notice mask before
    bool secret;               // SecretNotices
    std::string modestring;
    std::string param;         // empty: none given
    std::uint32_t newmask;
    bool hass;
    bool tells008;
};

class NoticeMasks : public UserModes, public ::testing::WithParamInterface<snocase> {};

TEST_P(NoticeMasks, ParameterAndPermissions)
{
    const snocase& c = GetParam();
    SecretNotices = c.secret;
    nick->modes = c.modes;
    nick->snomask = c.mask;
    if (c.param.empty())
        clientmode({"nick", c.modestring});
    else
        clientmode({"nick", c.modestring, c.param});
    EXPECT_EQ(nick->snomask, c.newmask);
    EXPECT_EQ((nick->modes & umodes) != 0, c.hass);
    const bool told = !replies.empty() && replies.back().code == 1008;
    EXPECT_EQ(told, c.tells008);
    if (c.tells008) {
        EXPECT_EQ(replies.back().text, inttostr(c.newmask) + " :: Server notice mask (0x" +
                                           inttohex(c.newmask, 0) + ")");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeMasks,
    ::testing::Values(
        // Non-operators cannot take notices while they are secret.
        snocase{0, 0, true, "+s", "", 0, false, false},
        snocase{0, 0, true, "+s", "1", 0, false, false},
        // Without secrecy they get the default, never the operator-only bits.
        snocase{0, 0, false, "+s", "", 1541, true, false},
        snocase{0, 0, false, "+s", "16385", 1, true, false},
        snocase{0, 0, false, "+s", "+24576", 0, false, false},
        // Operators: the default, additions, removals and replacement.
        snocase{umodeo, 0, true, "+s", "", 1919, true, false},
        snocase{umodeo | umodes, 1, true, "+s", "+4", 5, true, true},
        snocase{umodeo | umodes, 5, true, "+s", "-4", 1, true, true},
        snocase{umodeo | umodes, 5, true, "+s", "16384", 16384, true, true},
        snocase{umodeo | umodes, 5, true, "+s", "5", 5, true, false},
        // Under "-s" the signs swap and a plain number removes.
        snocase{umodeo | umodes, 5, true, "-s", "+4", 1, true, true},
        snocase{umodeo | umodes, 1, true, "-s", "-4", 5, true, true},
        snocase{umodeo | umodes, 5, true, "-s", "4", 1, true, true},
        snocase{umodeo | umodes, 5, true, "-s", "", 0, false, false},
        snocase{umodes, 1541, true, "-s", "", 0, false, false},
        // Something that is not a decimal number reads as 0.
        snocase{umodeo | umodes, 5, true, "+s", "12x", 0, false, false},
        snocase{umodeo | umodes, 5, true, "+s", "$1F", 0, false, false},
        snocase{umodeo | umodes, 5, true, "+s", "00000000041", 4, true, true}));

TEST_F(UserModes, SecretNoticeRefusalSendsNothing)
{
    clientmode({"nick", "+s"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(nick->snomask, 0u);
    EXPECT_TRUE(nothingsent());
}

TEST_F(UserModes, DesynchNoticesAndServiceMode)
{
    clientmode({"nick", "+gk"});
    EXPECT_EQ(nick->modes, 0u);  // g is secret, k needs an operator and OperModek

    nick->modes = umodeo;
    clientmode({"nick", "+gk"});
    EXPECT_EQ(nick->modes, umodeo | umodeg);
    EXPECT_TRUE(desynchs.empty());

    OperModek = true;
    clientmode({"nick", "+k"});
    EXPECT_EQ(nick->modes, umodeo | umodeg | umodek);
    ASSERT_EQ(desynchs.size(), 1u);
    EXPECT_EQ(desynchs[0], "oper nick (user@host.example) sets mode +k");
    clientmode({"nick", "+k"});
    EXPECT_EQ(desynchs.size(), 1u);
}

TEST_F(UserModes, DeafModeMovesTheLinkCounters)
{
    memberships = {{chan(one), &one.name, false, false, false, true},
                   {chan(two), &two.name, true, false, false, false}};
    clientmode({"nick", "+d"});
    EXPECT_EQ(nick->modes, umoded);
    const std::vector<std::tuple<tchannel*, std::int32_t, std::int32_t>> down = {
        {chan(one), 0, -1}, {chan(two), 0, -1}};
    EXPECT_EQ(linkcounts, down);

    linkcounts.clear();
    clientmode({"nick", "+d"});
    EXPECT_TRUE(linkcounts.empty());

    // A remote user counts on its own link's slot.
    remote->modes = umoded;
    servermode(remote, {"remote", "-d"});
    const std::vector<std::tuple<tchannel*, std::int32_t, std::int32_t>> up = {
        {chan(one), 1, 1}, {chan(two), 1, 1}};
    EXPECT_EQ(linkcounts, up);
    EXPECT_EQ(remote->modes, 0u);
}

// ---- The parser: changes from servers --------------------------------------

TEST_F(UserModes, ServerMayGiveOperatorAndIsNeverAnswered)
{
    servermode(remote, {"remote", "+oz"});
    EXPECT_EQ(remote->modes, umodeo);
    EXPECT_EQ(opercount, 1);
    EXPECT_TRUE(replies.empty());  // no 501 for a remote source
    ASSERT_EQ(toservers.size(), 1u);
    EXPECT_EQ(toservers[0].first, remote);
    EXPECT_EQ(toservers[0].second, "ACAAB M remote :+o");
    EXPECT_TRUE(lines.empty());  // the target is not ours

    servermode(remote, {"remote", "+o"});
    EXPECT_EQ(opercount, 1);
}

TEST_F(UserModes, ServersChangingOthersNeedHackingAndAUline)
{
    servermode(hubuser, {"nick", "+i"});
    EXPECT_EQ(nick->modes, 0u);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].target, hubuser);
    EXPECT_EQ(replies[0].code, 1502);

    UserModeHacking = true;
    clearrecords();
    servermode(hubuser, {"nick", "+i"});
    EXPECT_EQ(nick->modes, 0u);  // not U-lined

    hub->flags |= sfuline;
    clearrecords();
    servermode(hubuser, {"nick", "+i"});
    EXPECT_EQ(nick->modes, umodei);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, ":hub.test.net MODE nick :+i");
    EXPECT_EQ(toservers[0].second, "AC M nick :+i");

    HeadInSand = true;
    clearrecords();
    servermode(hubuser, {"nick", "+w"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, ":me.test.net MODE nick :+w");
}

// ---- Mode x and virtual hosts ----------------------------------------------

TEST_F(UserModes, VirtualHostStyles)
{
    nick->account = "acct";
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {0, "acct", ""},
        {1, "acct", "acct.users.example"},
        {1, "", ""},
        {2, "", "9eYhN9.Phy3kR.virtual"},
        {3, "", ".users.example"},
        {4, "acct", ""},
    };
    for (const auto& [style, account, host] : cases) {
        VHostStyle = style;
        nick->account = account;
        EXPECT_EQ(getvirtualhost(nick), host) << style;
    }
}

TEST_F(UserModes, CryptedHostsAreTheSameOnEveryServerWithTheSameSecret)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"10.0.0.1", "blue lantern sky", "9eYhN9.Phy3kR.virtual"},
        {"10.0.0.1", "other secret", "RH493n.ZHoss3.virtual"},
        {"192.168.1.20", "blue lantern sky", "AGJut4.epQRuj.virtual"},
        {"10.0.0.6", "blue lantern sky", "J1dTT7.LgIZ0u.virtual"},  // "]" becomes "0"
        {"::1", "blue lantern sky", "oSvxiA.pYQyMv.virtual"},         // hashed as "0::1"
    };
    for (const auto& [address, secret, host] : cases) {
        VHostCryptStr = secret;
        strtobinip(address, nick->ip);
        EXPECT_EQ(cryptiphost(nick), host) << address;
    }
}

TEST_F(UserModes, ModeXHidesTheHostAndOnlyAServerMayRemoveIt)
{
    VHostStyle = 2;
    clientmode({"nick", "+x"});
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_EQ(nick->virthost, "9eYhN9.Phy3kR.virtual");
    EXPECT_TRUE(nick->flags & ufhosthidden);
    ASSERT_EQ(tocommon.size(), 1u);
    EXPECT_EQ(tocommon[0].second, ":nick!user@host.example QUIT :Registered");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code, 1396);
    EXPECT_EQ(replies[0].text, "9eYhN9.Phy3kR.virtual :is now your hidden host");
    EXPECT_EQ(toservers.back().second, "ABAAB M nick :+x");

    clearrecords();
    clientmode({"nick", "-x"});
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_TRUE(nothingsent());

    clearrecords();
    clientmode({"nick", "+x"});
    EXPECT_TRUE(nothingsent());

    remote->modes = umodex;
    remote->virthost = "AGJut4.epQRuj.virtual";
    setflags(remote->flags, ufhosthidden);
    servermode(remote, {"remote", "-x"});
    EXPECT_EQ(remote->modes, 0u);
    EXPECT_TRUE(remote->virthost.empty());
    EXPECT_FALSE(remote->flags & ufhosthidden);
    ASSERT_EQ(tocommon.size(), 1u);
    EXPECT_EQ(tocommon[0].second, ":remote!user@AGJut4.epQRuj.virtual QUIT :Host change");
    EXPECT_TRUE(replies.empty());  // 396 only to our own users
}

TEST_F(UserModes, ModeXWithoutAVirtualHostHidesNothing)
{
    VHostStyle = 1;  // needs an account
    clientmode({"nick", "+x"});
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_TRUE(nick->virthost.empty());
    EXPECT_FALSE(nick->flags & ufhosthidden);
    EXPECT_TRUE(tocommon.empty());

    // The account arriving later brings the host.
    nick->account = "acct";
    applyvirtualhost(nick);
    EXPECT_EQ(nick->virthost, "acct.users.example");
}

TEST_F(UserModes, SetHostWinsOverModeX)
{
    VHostStyle = 2;
    nick->modes = umodeh;
    nick->virthost = "set.host";
    setflags(nick->flags, ufhosthidden);
    clientmode({"nick", "+x"});
    EXPECT_EQ(nick->virthost, "set.host");
    EXPECT_TRUE(tocommon.empty());
    EXPECT_GE(bancacheclears, 1);
}

TEST_F(UserModes, SetHostModeGoesThroughTheSethostRules)
{
    clientmode({"nick", "+h", "vuser", "vhost"});
    EXPECT_TRUE(sethostchecks.empty());  // SetHost off: unknown letter

    SetHost = true;
    clientmode({"nick", "+h", "vuser", "vhost"});
    ASSERT_EQ(sethostchecks.size(), 1u);
    EXPECT_EQ(sethostchecks[0], std::make_tuple(nick, std::string("vuser"), std::string("vhost"), nick, 3));
    clientmode({"nick", "+h", "only.host"});
    ASSERT_EQ(sethostchecks.size(), 2u);
    EXPECT_EQ(std::get<1>(sethostchecks[1]), "only.host");
    EXPECT_EQ(std::get<4>(sethostchecks[1]), 2);

    clientmode({"nick", "-h"});
    EXPECT_TRUE(clearedsethosts.empty());
    nick->modes = umodeh;
    clientmode({"nick", "-h"});
    ASSERT_EQ(clearedsethosts.size(), 1u);
    EXPECT_EQ(nick->modes & umodeh, 0u);
}

// ---- Host changes ----------------------------------------------------------

TEST_F(UserModes, HostChangeWithTheSameValuesDoesNothing)
{
    nick->virthost = "v.host";
    memberships = {{chan(one), &one.name, false, false, false, true}};
    EXPECT_FALSE(rejoinafterhostchange(nick, "", "v.host", "Host change"));
    EXPECT_TRUE(nothingsent());
    EXPECT_TRUE(tochannels.empty());
}

TEST_F(UserModes, HostChangeQuitsAndRejoinsVisibleChannels)
{
    memberships = {{chan(one), &one.name, false, true, false, true},
                   {chan(two), &two.name, true, false, false, true},
                   {chan(three), &three.name, false, false, false, false}};
    EXPECT_TRUE(rejoinafterhostchange(nick, "newuser", "new.host", "Host change"));
    EXPECT_EQ(nick->virtuser, "newuser");
    EXPECT_EQ(nick->virthost, "new.host");
    EXPECT_TRUE(nick->flags & ufhosthidden);
    ASSERT_EQ(tocommon.size(), 1u);
    EXPECT_EQ(tocommon[0].second, ":nick!user@host.example QUIT :Host change");
    const std::vector<std::tuple<tuser*, tchannel*, std::string>> expected = {
        {nick, chan(one), ":nick!newuser@new.host JOIN :#one"},
        {nick, chan(one), ":me.test.net MODE #one +vo nick nick"},
        {nick, chan(three), ":nick!newuser@new.host JOIN :#three"},
    };
    EXPECT_EQ(tochannels, expected);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text, "newuser@new.host :is now your hidden host");
    EXPECT_EQ(bancacheclears, 1);

    // Back to the real host: the shown user changes again, so it is named.
    clearrecords();
    memberships.clear();
    EXPECT_TRUE(rejoinafterhostchange(nick, "", "", "Host change"));
    EXPECT_FALSE(nick->flags & ufhosthidden);
    EXPECT_EQ(tocommon[0].second, ":nick!newuser@new.host QUIT :Host change");
    EXPECT_EQ(replies[0].text, "user@host.example :is now your hidden host");

    clearrecords();
    EXPECT_TRUE(rejoinafterhostchange(nick, "", "other.host", "Host change"));
    EXPECT_EQ(replies[0].text, "other.host :is now your hidden host");
}

// ---- Introduction lines ----------------------------------------------------

TEST_F(UserModes, NickIntroductionLines)
{
    tuser* a = client("alice", me->server, 2, "10.0.0.1");
    a->nickts = 1700000000;
    a->username = "al";
    a->host = "a.example";
    a->realname = "Alice Liddell";
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example AKAAAB ABAAC :Alice Liddell");

    a->modes = umodeO;
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example + AKAAAB ABAAC :Alice Liddell");

    a->modes = umodei | umodew | umodeO | umodeh;
    a->account = "acct";
    a->virtuser = "vu";
    a->virthost = "v.host";
    EXPECT_EQ(sendnickintro(a),
              "AB N alice 1 1700000000 al a.example +iwrh acct vu@v.host AKAAAB ABAAC :Alice Liddell");

    a->modes = 0;
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example +r acct AKAAAB ABAAC :Alice Liddell");

    a->account.clear();
    a->modes = umodeh;
    a->virtuser.clear();
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example +h al@v.host AKAAAB ABAAC :Alice Liddell");

    // A remote user behind the hub, with an IPv6 address.
    tuser* b = client("bob", hub, 7, "2001:db8::1");
    b->hops = 2;
    b->nickts = 1600000000;
    b->realname = "";
    EXPECT_EQ(sendnickintro(b),
              "AC N bob 3 1600000000 user host.example AgAQ24AAAAAAAAAAAAAAAAAB ACAAH :");
}

TEST_F(UserModes, ServerIntroductionLines)
{
    hub->linkts = 1700000000;
    hub->flags = sfbursting | sfhub;
    EXPECT_EQ(sendserverintro(hub), "AB S hub.test.net 2 1690000000 1700000000 J10 ACA]] +h :Hub server");

    hub->flags = sfservice;
    EXPECT_EQ(sendserverintro(hub), "AB S hub.test.net 2 1690000000 1700000000 P10 ACA]] +s :Hub server");

    tuser* leafuser = tuser::create();
    leafuser->setnick("leaf.test.net");
    leafuser->hops = 2;
    leafuser->realname = "Leaf";
    tserver* leaf = newserver(leafuser, 3, 511, hub);
    leaf->linkts = 1700000001;
    EXPECT_EQ(sendserverintro(leaf), "AC S leaf.test.net 3 1690000000 1700000001 P10 ADAH] + :Leaf");

    ShortNumerics = true;
    EXPECT_EQ(sendserverintro(leaf), "AC S leaf.test.net 3 1690000000 1700000001 P10 DH] + :Leaf");
}

// ---- Connection peak -------------------------------------------------------

TEST_F(UserModes, PeakNoticeAtNewPeaksThatAreMultiplesOfTen)
{
    const std::int32_t savedlocal = localusercount;
    const std::int32_t savedservers = localservercount;
    maxconnections = 0;
    maxlocalusers = 8;
    localservercount = 1;
    struct step {
        std::int32_t users;
        std::int32_t peak;
        bool notice;
    };
    const std::vector<step> steps = {
        {8, 9, false}, {9, 10, true}, {9, 10, false}, {10, 11, false},
        {5, 11, false}, {19, 20, true}, {29, 30, true},
    };
    for (const step& s : steps) {
        notices.clear();
        localusercount = s.users;
        checkmaxconnections();
        EXPECT_EQ(maxconnections, s.peak) << s.users;
        ASSERT_EQ(notices.size(), s.notice ? 1u : 0u) << s.users;
        if (s.notice) {
            EXPECT_EQ(notices[0].first, 0x1u);
            EXPECT_EQ(notices[0].second, "Maximum connections: " + inttostr(s.peak) + " (8 clients)");
        }
    }
    localusercount = savedlocal;
    localservercount = savedservers;
}

}  // namespace
