/*
 * Exercises the user-mode code against a small two-server network: this server, a hub on link slot
 * 1, one local client and one client behind the hub. The UserModes fixture resets the mode-related
 * settings and counters before each test, records what the SETHOST and DESYNCH handlers are given,
 * and offers helpers that feed MODE lines to setusermodes as they arrive either from a client or
 * over the hub link. The tests check the mode and notice-mask text, the parser's permission rules
 * and replies, virtual and set hosts with their quit-and-rejoin, the nick and server introduction
 * lines, and the peak-connection notice.
 */
#include "core/vusermode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vserver.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/ipaddr.h"
#include "tests/core/chantestfixture.h"

namespace {

using strings = std::vector<std::string>;

// What the SETHOST hooks were asked to do.
std::vector<std::tuple<tuser*, std::string, std::string, tuser*, std::int32_t>> sethostchecks;
// Filled by the clearsethost hook that SetUp installs, and emptied in SetUp so each test starts
// with none.
std::vector<tuser*> clearedsethosts;

// The texts this server's DESYNCH handler was given.
std::vector<std::string> desynchs;
// Stands in for the server-side DESYNCH handler during a test; params[1] holds the notice text, so
// only that is kept.
void recorddesynch(tuser*, tuser*, int, const tparams& params) { desynchs.push_back(params[1]); }
// Row of cmdtable whose server handler SetUp swaps for recorddesynch; TearDown restores it so
// later tests see the real handler.
constexpr std::size_t desynchrow = 51;

// A parsed MODE line: params[0] the source, then the words; count as the
// dispatcher gives it (index 0 included).
struct modeline {
    tparams params{};
    int count = 0;
    // Example: {"nick", "+i"} gives params "src", "nick", "+i" and count 3, so params[1] is always
    // the target as setusermodes expects.
    modeline(std::initializer_list<std::string> words)
    {
        params[0] = "src";
        count = 1;
        for (const std::string& w : words) params[count++] = w;
    }
};

// This server (irc.test.net, AB) with the hub (hub.test.net, AC) on link
// slot 1, our client nick (ABAAB) and the hub's client remote (ACAAB).
class UserModes : public ChannelFixture {
protected:
    // The settings and counters below are globals that outlive a test, so each one is set here
    // rather than trusted from the last test.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        VHostStyle = 0;
        SetHost = false;
        SecretNotices = true;
        OperModek = false;
        UserModeHacking = false;
        // This becomes the mask an operator gets from a bare "+s" (see the NoticeMasks cases).
        SnoDefaultOper = 1919;
        VHostCryptStr = "blue lantern sky";
        VhostAccountStr = ".users.example";
        VHostQuitReason = "Registered";
        opercount = 0;
        invisiblecount = 0;
        starttime = 1690000000;
        // Recomputes the announced letters from the settings just made;
        // AnnouncedLettersFollowTheSettings shows the list stays cached until this is called
        // again.
        setusermodeswitches();
        // Hooks are cleared first so only the two recording hooks below are active.
        hooks = thooks{};
        hooks.sethostcheck = [](tuser* t, const std::string& a, const std::string& b, tuser* setter,
                                std::int32_t count) { sethostchecks.emplace_back(t, a, b, setter, count); };
        hooks.clearsethost = [](tuser* u) { clearedsethosts.push_back(u); };
        sethostchecks.clear();
        clearedsethosts.clear();
        desynchs.clear();
        // The old handler must be saved before the swap, or TearDown could not put it back.
        saveddesynch = cmdtable[desynchrow].server;
        cmdtable[desynchrow].server = recorddesynch;

        me->realname = "Test server";
        // The hub must exist before remote is made, because client() places remote clients behind
        // hubuser.
        hubuser = link("hub.test.net", 2, 1);
        hubuser->realname = "Hub server";
        hubuser->hops = 1;
        hub = hubuser->server;
        nick = client("nick", "10.0.0.1");
        remote = client("remote", "192.168.1.20", 1);
    }

    void TearDown() override
    {
        cmdtable[desynchrow].server = saveddesynch;
        hooks = thooks{};
        ChannelFixture::TearDown();
    }

    // A client user@host.example at address: the hub's with client number
    // value, ours when value is 0.
    tuser* client(const std::string& name, const std::string& address, std::uint32_t value = 0)
    {
        // A nonzero value puts the client behind the hub with that client number; 0 makes a local
        // one.
        tuser* u = value ? ChannelFixture::remote(name, hubuser, value) : local(name);
        u->username = "user";
        u->host = "host.example";
        // The binary address is what cryptiphost and sendnickintro read, so tests that care about
        // it reset it with strtobinip.
        strtobinip(address, u->ip);
        return u;
    }

    // A MODE from the local client for itself.
    void clientmode(std::initializer_list<std::string> words, tuser* who = nullptr)
    {
        // With no who given, the local client nick is both sender and source, as when a client
        // sends MODE itself.
        who = who ? who : nick;
        modeline m(words);
        // finduser returns null for an unknown nick such as "ghost"; setusermodes answers that
        // with 401 (see OtherTargetsAndMissingTargets).
        setusermodes(finduser(m.params[1]), who, who, m.count, m.params);
    }

    // A MODE that came in over the hub link from source.
    void servermode(tuser* source, std::initializer_list<std::string> words)
    {
        modeline m(words);
        // hubuser is passed as the link the line came over, so the parser treats the change as
        // coming from a server and sends it on past every link except that one.
        setusermodes(finduser(m.params[1]), hubuser, source, m.count, m.params);
    }

    // True only when no socket has anything queued; used where a change must be refused silently
    // or must not happen at all.
    bool nothingsent() const
    {
        for (const auto& s : sockets)
            if (!s->out.empty()) return false;
        return true;
    }

    // Every membership of u with a valid cached ban result.
    static void cachebans(tuser* u)
    {
        // Sets both the cached and banned flags on every membership, so a later clear can be seen.
        for (tuserchan* m = u->channels; m; m = nextchannelof(m)) setflags(m->flags, mfbancached | mfbanned);
    }
    // True only when no membership keeps either ban flag, that is, the cached result was thrown
    // away.
    static bool bancachecleared(const tuser* u)
    {
        for (const tuserchan* m = u->channels; m; m = nextchannelof(m))
            if (m->flags & (mfbancached | mfbanned)) return false;
        return true;
    }

    tuser* hubuser = nullptr;
    tserver* hub = nullptr;
    tuser* nick = nullptr;
    tuser* remote = nullptr;

private:
    tcmdhandler saveddesynch = nullptr;
};

// ---- Mode texts ------------------------------------------------------------

TEST_F(UserModes, AnnouncedLettersFollowTheSettings)
{
    // QnetModes is off, so R is missing from the list.
    EXPECT_EQ(usermodelist(), "dgikoswx");
    QnetModes = true;
    EXPECT_EQ(usermodelist(), "dgikoswx");  // cached until the rehash
    setusermodeswitches();
    EXPECT_EQ(usermodelist(), "dgikoRswx");
}

TEST_F(UserModes, ModeStrings)
{
    // Each case: modes, whether O is hidden, expected text. The letters come out in getumodestr's
    // own order, not bit order, and with a leading space.
    const std::vector<std::tuple<std::uint32_t, bool, std::string>> cases = {
        {0, false, ""},
        {umodeO, false, " +O"},
        {umodeO, true, " +"},
        {umodei | umodew | umodeO, false, " +iOw"},
        {umodei | umodew | umodeO, true, " +iw"},
        {umodeg | umodex | umodeR | umoded | umodek | umodes | umodeo, true, " +oskdRxg"},
        {umodeh, true, " +"},  // the set host has no letter here
    };
    // The same user is reused with only its modes replaced.
    for (const auto& [modes, hide, text] : cases) {
        nick->modes = modes;
        EXPECT_EQ(getumodestr(nick, hide), text) << modes;
    }
}

TEST_F(UserModes, ModeDifferences)
{
    // Each case: old modes, new modes, hide flag, expected diff. Removals come before additions,
    // e.g. i|o to o|x gives "-i+x", and there is no leading space.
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
    // The numbers are streamed as well so a failing case can be told apart.
    for (const auto& [from, to, hide, text] : cases) EXPECT_EQ(umodediffstr(from, to, hide), text) << from << " " << to;
}

// ---- The parser: what a client may do --------------------------------------

TEST_F(UserModes, ClientSettingInvisibleTellsServersAndItself)
{
    // The hub gets the server form with our client's numeric; the client gets the full-prefix
    // form.
    clientmode({"nick", "+i"});
    EXPECT_EQ(nick->modes, umodei);
    EXPECT_EQ(invisiblecount, 1);
    EXPECT_EQ(lines(hubuser), (strings{"ABAAB M nick :+i"}));
    EXPECT_EQ(lines(nick), (strings{":nick!user@host.example MODE nick :+i"}));

    // Starting from +i, "-i+i-i" ends with i off, and only the net change "-i" goes out, not each
    // step.
    clientmode({"nick", "-i+i-i"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(invisiblecount, 0);
    EXPECT_EQ(lines(hubuser), (strings{"ABAAB M nick :-i"}));
}

TEST_F(UserModes, ClientCannotMakeItselfAnOperatorButCanStopBeingOne)
{
    // A client's own "+oO" is dropped with no 501 and no output anywhere, unlike an unknown
    // letter.
    clientmode({"nick", "+oO"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(opercount, 0);
    EXPECT_TRUE(nothingsent());

    nick->modes = umodeo;
    // The counter is set by hand to match the mode set by hand, so the -o can be seen to take it
    // down.
    opercount = 1;
    clientmode({"nick", "-o"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(opercount, 0);

    nick->modes = umodeO;
    // Clears output left from the earlier steps so only the -O reply is checked.
    drain();
    clientmode({"nick", "-O"});
    EXPECT_EQ(nick->modes, 0u);
    // Mode O is never heard of on the network; the client sees it go.
    EXPECT_TRUE(lines(hubuser).empty());
    EXPECT_EQ(lines(nick), (strings{":nick!user@host.example MODE nick :-O"}));
}

TEST_F(UserModes, UnknownAndSwitchedOffLettersGetOneReplyEach)
{
    struct unknowncase {
        std::string modes;
        std::size_t replies501;
        std::uint32_t result;
    };
    // "+zqw" shows each unknown letter gets its own 501 while the known w still takes effect, and
    // its MODE reply comes after the 501s.
    const std::vector<unknowncase> cases = {
        {"+z", 1, 0}, {"+zqw", 2, umodew}, {"+x", 1, 0},  // VHostStyle 0
        {"+h", 1, 0},                                     // SetHost off
        {"+R", 1, 0},                                     // QnetModes off
        {"+r", 1, 0},
    };
    const std::string unknown = ":irc.test.net 501 nick :Unknown MODE flag";
    for (const unknowncase& c : cases) {
        nick->modes = 0;
        clientmode({"nick", c.modes});
        EXPECT_EQ(nick->modes, c.result) << c.modes;
        // One copy of the 501 text per unknown letter, then the +w echo when a letter was
        // accepted.
        strings expected(c.replies501, unknown);
        if (c.result) expected.push_back(":nick!user@host.example MODE nick :+w");
        EXPECT_EQ(lines(nick), expected) << c.modes;
    }
    QnetModes = true;
    // R is only accepted once the switches are recomputed after QnetModes changes.
    setusermodeswitches();
    nick->modes = 0;
    clientmode({"nick", "+R"});
    EXPECT_EQ(nick->modes, umodeR);
    EXPECT_EQ(lines(nick), (strings{":nick!user@host.example MODE nick :+R"}));
}

TEST_F(UserModes, OtherTargetsAndMissingTargets)
{
    clientmode({"remote", "+i"});
    EXPECT_EQ(remote->modes, 0u);
    // Changing another user's mode is refused with 502 and the target's modes stay as they were.
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 502 nick :Cant change mode for other users"}));

    clientmode({"ghost", "+i"});
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 401 nick ghost :No such nick"}));

    // A server relaying a change for a vanished nick is not answered.
    servermode(remote, {"ghost", "+i"});
    // A relayed change for a missing nick gets neither a 401 nor anything else.
    EXPECT_TRUE(nothingsent());
}

TEST_F(UserModes, QueryWithoutModeString)
{
    nick->modes = umodei | umodew | umodeO;
    clientmode({"nick"});
    // The 221 reply shows O to the user itself, unlike the text sent to the network.
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 221 nick +iOw"}));

    nick->modes = 0;
    // An empty mode string is treated like no mode string: a 221 reply.
    clientmode({"nick", ""});
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 221 nick +"}));

    // With s and a mask other than the default, 008 follows.
    nick->modes = umodes;
    setsnomask(nick, snodefaultuser);
    clientmode({"nick"});
    // With the mask equal to snodefaultuser only the 221 line is sent.
    EXPECT_EQ(lines(nick).size(), 1u);
    // 0x4A5 is 1189, the decimal shown in the expected 008 line.
    setsnomask(nick, 0x4A5);
    clientmode({"nick"});
    EXPECT_EQ(lines(nick),
              (strings{":irc.test.net 221 nick +s", ":irc.test.net 008 nick 1189 :: Server notice mask (0x4A5)"}));
}

// One NoticeMasks case: the client's state before, the MODE words sent, and what the mask, the s
// mode and the 008 reply should be after.
struct snocase {
    std::uint32_t modes;  // the client's modes before (o marks an operator)
    std::uint32_t mask;   // its notice mask before
    bool secret;          // SecretNotices
    std::string modestring;
    std::string param;  // empty: none given
    std::uint32_t newmask;
    // Whether the client has mode s afterwards.
    bool hass;
    // Whether the last line sent to the client is a 008 notice-mask reply.
    bool tells008;
};

class NoticeMasks : public UserModes, public ::testing::WithParamInterface<snocase> {};

TEST_P(NoticeMasks, ParameterAndPermissions)
{
    const snocase& c = GetParam();
    SecretNotices = c.secret;
    nick->modes = c.modes;
    setsnomask(nick, c.mask);
    // An empty param means the MODE line has no mask word at all, not an empty one.
    if (c.param.empty())
        clientmode({"nick", c.modestring});
    else
        clientmode({"nick", c.modestring, c.param});
    EXPECT_EQ(nick->snomask, c.newmask);
    EXPECT_EQ((nick->modes & umodes) != 0, c.hass);
    const strings got = lines(nick);
    // rfind with position 0 only matches at the start, so this tests whether the last line begins
    // with the 008 prefix.
    const bool told = !got.empty() && got.back().rfind(":irc.test.net 008 nick ", 0) == 0;
    EXPECT_EQ(told, c.tells008);
    if (c.tells008) {
        // The 008 line shows the mask both in decimal and, in brackets, as hex.
        EXPECT_EQ(got.back(), ":irc.test.net 008 nick " + inttostr(c.newmask) + " :: Server notice mask (0x" +
                                  inttohex(c.newmask, 0) + ")");
    }
}

// Builds the gtest name from the case fields so each instantiated case has its own name.
std::string casename(const snocase& c)
{
    const std::string who = std::string(c.modes & umodeo ? "oper" : "user") + (c.modes & umodes ? "WithS" : "");
    return paramname({who, "mask" + inttostr(c.mask), c.secret ? "secret" : "open",
                      c.modestring == "+s" ? "setting_s" : "unsetting_s",
                      c.param.empty() ? "noparam" : "param" + c.param});
}
// Lets gtest print a failing case by that same name instead of as raw bytes.
void PrintTo(const snocase& c, std::ostream* out) { *out << casename(c); }

// Worked examples from the cases: "+4" on mask 1 gives 1|4 = 5; "-4" on mask 5 gives 1; a plain
// "16384" replaces 5 outright; "5" on mask 5 changes nothing, so no 008 is sent.
INSTANTIATE_TEST_SUITE_P(Cases, NoticeMasks,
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
                             snocase{umodeo | umodes, 5, true, "+s", "00000000041", 4, true, true}),
                         [](const ::testing::TestParamInfo<snocase>& info) { return casename(info.param); });

// A non-operator's "+s" under SecretNotices is dropped quietly: no 501 and no 221 or 008.
TEST_F(UserModes, SecretNoticeRefusalSendsNothing)
{
    clientmode({"nick", "+s"});
    EXPECT_EQ(nick->modes, 0u);
    EXPECT_EQ(nick->snomask, 0u);
    EXPECT_TRUE(nothingsent());
}

TEST_F(UserModes, DesynchNoticesAndServiceMode)
{
    // Both letters are refused for a non-operator, and no reply is sent for either.
    clientmode({"nick", "+gk"});
    EXPECT_EQ(nick->modes, 0u);  // g is secret, k needs an operator and OperModek

    nick->modes = umodeo;
    clientmode({"nick", "+gk"});
    // Only g is taken: k also needs OperModek, which is still off here.
    EXPECT_EQ(nick->modes, umodeo | umodeg);
    EXPECT_TRUE(desynchs.empty());

    OperModek = true;
    clientmode({"nick", "+k"});
    EXPECT_EQ(nick->modes, umodeo | umodeg | umodek);
    // The DESYNCH text names the operator, its user@host and the letter it set.
    EXPECT_EQ(desynchs, (strings{"oper nick (user@host.example) sets mode +k"}));
    clientmode({"nick", "+k"});
    // A second +k is no change, so no second DESYNCH notice is sent.
    EXPECT_EQ(desynchs.size(), 1u);
}

TEST_F(UserModes, DeafModeMovesTheLinkCounters)
{
    // linkcounts[0] counts members on our own server and linkcounts[1] those on the hub's link
    // slot; each channel starts with one of each.
    tchannel* one = channel("#one", {{nick, mfop}, {remote, 0}});
    tchannel* two = channel("#two", {{nick, mfhidden}, {remote, 0}});
    for (tchannel* c : {one, two}) {
        ASSERT_EQ(c->linkcounts[0], 1);
        ASSERT_EQ(c->linkcounts[1], 1);
    }

    // +d takes our client out of slot 0 in both channels, including #two where its membership is
    // hidden.
    clientmode({"nick", "+d"});
    EXPECT_EQ(nick->modes, umoded);
    for (tchannel* c : {one, two}) {
        EXPECT_EQ(c->linkcounts[0], 0) << c->name;
        EXPECT_EQ(c->linkcounts[1], 1) << c->name;
    }
    // Repeating +d must not take the count down a second time.
    clientmode({"nick", "+d"});
    EXPECT_EQ(one->linkcounts[0], 0);

    // A remote user counts on its own link's slot.
    servermode(remote, {"remote", "+d"});
    EXPECT_EQ(one->linkcounts[1], 0);
    // -d puts the remote user back in its link's slot, leaving every count as it was after our
    // client went deaf.
    servermode(remote, {"remote", "-d"});
    EXPECT_EQ(remote->modes, 0u);
    for (tchannel* c : {one, two}) {
        EXPECT_EQ(c->linkcounts[0], 0) << c->name;
        EXPECT_EQ(c->linkcounts[1], 1) << c->name;
    }
}

// ---- The parser: changes from servers --------------------------------------

TEST_F(UserModes, ServerMayGiveOperatorAndIsNeverAnswered)
{
    // A second link, so it can be seen that the change goes on to it but not back to the hub.
    tuser* other = link("other.test.net", 4, 2);
    // z is unknown, yet a server source gets no 501; o, which a client may not set, is accepted
    // from a server.
    servermode(remote, {"remote", "+oz"});
    EXPECT_EQ(remote->modes, umodeo);
    EXPECT_EQ(opercount, 1);
    // No 501 for a remote source, and the change goes on past its link only.
    EXPECT_TRUE(lines(hubuser).empty());
    EXPECT_EQ(lines(other), (strings{"ACAAB M remote :+o"}));
    EXPECT_TRUE(lines(nick).empty());  // the target is not ours

    // A repeated +o is no change, so opercount must stay 1.
    servermode(remote, {"remote", "+o"});
    EXPECT_EQ(opercount, 1);
}

TEST_F(UserModes, ServersChangingOthersNeedHackingAndAUline)
{
    tuser* other = link("other.test.net", 4, 2);
    servermode(hubuser, {"nick", "+i"});
    EXPECT_EQ(nick->modes, 0u);
    // Without UserModeHacking the server gets a 502 in the server form, addressed by numerics.
    EXPECT_EQ(lines(hubuser), (strings{"AB 502 AC :Cant change mode for other users"}));

    UserModeHacking = true;
    servermode(hubuser, {"nick", "+i"});
    // UserModeHacking alone is not enough; the source server must also be U-lined. The drain
    // removes the reply from this step.
    EXPECT_EQ(nick->modes, 0u);  // not U-lined
    drain();

    hub->flags |= sfuline;
    servermode(hubuser, {"nick", "+i"});
    EXPECT_EQ(nick->modes, umodei);
    // The local client sees the change come from the hub's name, while the other link gets it in
    // server form from the hub's numeric.
    EXPECT_EQ(lines(nick), (strings{":hub.test.net MODE nick :+i"}));
    EXPECT_EQ(lines(other), (strings{"AC M nick :+i"}));
    EXPECT_TRUE(lines(hubuser).empty());

    HeadInSand = true;
    servermode(hubuser, {"nick", "+w"});
    // With HeadInSand the client sees this server's name as the source instead of the hub's.
    EXPECT_EQ(lines(nick), (strings{":irc.test.net MODE nick :+w"}));
}

// ---- Mode x and virtual hosts ----------------------------------------------

TEST_F(UserModes, VirtualHostStylesAndNeverALeadingDot)
{
    // Each case: VHostStyle, account, VhostAccountStr and the expected host. Style 1 joins account
    // and suffix as they are, then a leading dot is dropped; style 3 uses the suffix alone with
    // its leading dots dropped, so "..." leaves nothing.
    const std::vector<std::tuple<int, std::string, std::string, std::string>> cases = {
        // style, account, VhostAccountStr, host
        {0, "acct", ".users.example", ""},
        {1, "acct", ".users.example", "acct.users.example"},
        {1, "", ".users.example", ""},
        {1, "acct", "users.example.net", "acctusers.example.net"},
        {1, ".dot", ".users.example.net", "dot.users.example.net"},
        {2, "", ".users.example", "9eYhN9.Phy3kR.virtual"},
        {3, "", ".users.example", "users.example"},
        {3, "acct", "..hidden.example", "hidden.example"},
        {3, "acct", "hidden.example", "hidden.example"},
        {3, "acct", "...", ""},  // no host: mode x changes nothing
        {4, "acct", ".users.example", ""},
    };
    for (const auto& [style, account, suffix, host] : cases) {
        VHostStyle = style;
        nick->account = account;
        VhostAccountStr = suffix;
        EXPECT_EQ(getvirtualhost(nick), host) << style << " " << account << " " << suffix;
    }
}

TEST_F(UserModes, CryptedHostsAreTheSameOnEveryServerWithTheSameSecret)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"10.0.0.1", "blue lantern sky", "9eYhN9.Phy3kR.virtual"},
        {"10.0.0.1", "other secret", "RH493n.ZHoss3.virtual"},
        {"192.168.1.20", "blue lantern sky", "AGJut4.epQRuj.virtual"},
        {"10.0.0.6", "blue lantern sky", "J1dTT7.LgIZ0u.virtual"},  // "]" becomes "0"
        {"::1", "blue lantern sky", "oSvxiA.pYQyMv.virtual"},       // hashed as "0::1"
    };
    // The same user is reused with only the secret and the address changed.
    for (const auto& [address, secret, host] : cases) {
        VHostCryptStr = secret;
        strtobinip(address, nick->ip);
        EXPECT_EQ(cryptiphost(nick), host) << address;
    }
}

TEST_F(UserModes, ModeXHidesTheHostAndOnlyAServerMayRemoveIt)
{
    VHostStyle = 2;
    tuser* watcher = client("watcher", "10.0.0.9");
    channel("#c", {{nick, 0}, {watcher, 0}});
    channel("#r", {{remote, 0}, {watcher, 0}});
    // With style 2 the host is the crypted one, so +x hides it without any account.
    clientmode({"nick", "+x"});
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_EQ(nick->virthost, "9eYhN9.Phy3kR.virtual");
    EXPECT_TRUE(nick->flags & ufhosthidden);
    // Watchers in a shared channel see a QUIT with VHostQuitReason under the old host, then a JOIN
    // under the new one.
    EXPECT_EQ(lines(watcher),
              (strings{":nick!user@host.example QUIT :Registered", ":nick!user@9eYhN9.Phy3kR.virtual JOIN :#c"}));
    // The 396 reply comes before the MODE echo, and the echo already carries the hidden host.
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 396 nick 9eYhN9.Phy3kR.virtual :is now your hidden host",
                                    ":nick!user@9eYhN9.Phy3kR.virtual MODE nick :+x"}));
    EXPECT_EQ(lines(hubuser), (strings{"ABAAB M nick :+x"}));

    clientmode({"nick", "-x"});
    // A client cannot drop x: the -x is ignored and nothing is sent.
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_TRUE(nothingsent());

    // x is already set, so a second +x is no change and sends nothing.
    clientmode({"nick", "+x"});
    EXPECT_TRUE(nothingsent());

    // The remote user's hidden state is set by hand, since only a server-sent -x can undo it.
    remote->modes = umodex;
    remote->virthost = "AGJut4.epQRuj.virtual";
    setflags(remote->flags, ufhosthidden);
    servermode(remote, {"remote", "-x"});
    EXPECT_EQ(remote->modes, 0u);
    EXPECT_TRUE(remote->virthost.empty());
    EXPECT_FALSE(remote->flags & ufhosthidden);
    // This time the QUIT reason is "Host change" rather than VHostQuitReason.
    EXPECT_EQ(lines(watcher),
              (strings{":remote!user@AGJut4.epQRuj.virtual QUIT :Host change", ":remote!user@host.example JOIN :#r"}));
    EXPECT_TRUE(lines(hubuser).empty());  // 396 only to our own users
}

TEST_F(UserModes, ModeXWithoutAVirtualHostHidesNothing)
{
    VHostStyle = 1;  // needs an account
    tuser* watcher = client("watcher", "10.0.0.9");
    channel("#c", {{nick, 0}, {watcher, 0}});
    clientmode({"nick", "+x"});
    // x is still recorded even though style 1 finds no host without an account.
    EXPECT_EQ(nick->modes, umodex);
    EXPECT_TRUE(nick->virthost.empty());
    EXPECT_FALSE(nick->flags & ufhosthidden);
    EXPECT_TRUE(lines(watcher).empty());

    // The account arriving later brings the host.
    nick->account = "acct";
    // Once an account is known, applyvirtualhost gives the host that the earlier +x could not.
    applyvirtualhost(nick);
    EXPECT_EQ(nick->virthost, "acct.users.example");
}

TEST_F(UserModes, SetHostWinsOverModeX)
{
    VHostStyle = 2;
    tuser* watcher = client("watcher", "10.0.0.9");
    channel("#c", {{nick, 0}, {watcher, 0}});
    cachebans(nick);
    // A set host is already in place and marked hidden before +x is sent.
    nick->modes = umodeh;
    nick->virthost = "set.host";
    setflags(nick->flags, ufhosthidden);
    // The +x must leave the set host alone: no new host and no quit-and-rejoin for watchers.
    clientmode({"nick", "+x"});
    EXPECT_EQ(nick->virthost, "set.host");
    EXPECT_TRUE(lines(watcher).empty());
    // Yet the ban cache is still dropped, since the bans may match the crypted host.
    EXPECT_TRUE(bancachecleared(nick));  // the bans may match the crypted host
}

TEST_F(UserModes, SetHostModeGoesThroughTheSethostRules)
{
    // With SetHost off, h is an unknown letter and the hook is never called.
    clientmode({"nick", "+h", "vuser", "vhost"});
    EXPECT_TRUE(sethostchecks.empty());  // SetHost off: unknown letter

    SetHost = true;
    clientmode({"nick", "+h", "vuser", "vhost"});
    ASSERT_EQ(sethostchecks.size(), 1u);
    // The hook gets the target, the two words after +h, the setter, and 3 here; with only one word
    // after +h it gets 2.
    EXPECT_EQ(sethostchecks[0], std::make_tuple(nick, std::string("vuser"), std::string("vhost"), nick, 3));
    clientmode({"nick", "+h", "only.host"});
    ASSERT_EQ(sethostchecks.size(), 2u);
    EXPECT_EQ(std::get<1>(sethostchecks[1]), "only.host");
    EXPECT_EQ(std::get<4>(sethostchecks[1]), 2);

    clientmode({"nick", "-h"});
    // -h on a user without umodeh does not reach the clear hook.
    EXPECT_TRUE(clearedsethosts.empty());
    nick->modes = umodeh;
    clientmode({"nick", "-h"});
    ASSERT_EQ(clearedsethosts.size(), 1u);
    EXPECT_EQ(nick->modes & umodeh, 0u);
}

// ---- Host changes ----------------------------------------------------------

TEST_F(UserModes, HostChangeWithTheSameValuesDoesNothing)
{
    tuser* watcher = client("watcher", "10.0.0.9");
    channel("#one", {{nick, mfop}, {watcher, 0}});
    nick->virthost = "v.host";
    // The user part is empty and the host equals the current virtual host, so nothing changes,
    // false is returned and no lines go out.
    EXPECT_FALSE(rejoinafterhostchange(nick, "", "v.host", "Host change"));
    EXPECT_TRUE(nothingsent());
}

TEST_F(UserModes, HostChangeQuitsAndRejoinsVisibleChannels)
{
    tuser* watcher = client("watcher", "10.0.0.9");
    // #one has voice and op, #two a hidden membership, #three neither, to show which memberships
    // are rejoined and which keep their modes.
    channel("#one", {{nick, mfvoice | mfop}, {watcher, 0}});
    channel("#two", {{nick, mfhidden | mfop}, {watcher, 0}});
    channel("#three", {{nick, 0}, {watcher, 0}});
    cachebans(nick);
    // True means the shown user@host changed and the quit-and-rejoin was sent.
    EXPECT_TRUE(rejoinafterhostchange(nick, "newuser", "new.host", "Host change"));
    EXPECT_EQ(nick->virtuser, "newuser");
    EXPECT_EQ(nick->virthost, "new.host");
    EXPECT_TRUE(nick->flags & ufhosthidden);
    // One QUIT for all shared channels; the hidden membership stays hidden.
    EXPECT_EQ(lines(watcher),
              (strings{":nick!user@host.example QUIT :Host change", ":nick!newuser@new.host JOIN :#three",
                       ":nick!newuser@new.host JOIN :#one", ":irc.test.net MODE #one +vo nick nick"}));
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 396 nick newuser@new.host :is now your hidden host"}));
    // The ban cache is dropped because the bans may match the new host.
    EXPECT_TRUE(bancachecleared(nick));

    // Back to the real host: the shown user changes again, so it is named.
    EXPECT_TRUE(rejoinafterhostchange(nick, "", "", "Host change"));
    EXPECT_FALSE(nick->flags & ufhosthidden);
    EXPECT_EQ(lines(watcher).front(), ":nick!newuser@new.host QUIT :Host change");
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 396 nick user@host.example :is now your hidden host"}));

    EXPECT_TRUE(rejoinafterhostchange(nick, "", "other.host", "Host change"));
    // With only a host given, the 396 names just the host, not user@host.
    EXPECT_EQ(lines(nick), (strings{":irc.test.net 396 nick other.host :is now your hidden host"}));
}

// ---- Introduction lines ----------------------------------------------------

TEST_F(UserModes, NickIntroductionLines)
{
    tuser* a = client("alice", "10.0.0.1");
    a->nickts = 1700000000;
    a->username = "al";
    a->host = "a.example";
    a->realname = "Alice Liddell";
    // With no modes, no mode word at all appears between the host and the encoded address.
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example AKAAAB ABAAC :Alice Liddell");

    a->modes = umodeO;
    // O alone is hidden from the network, leaving a bare "+".
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example + AKAAAB ABAAC :Alice Liddell");

    a->modes = umodei | umodew | umodeO | umodeh;
    a->account = "acct";
    a->virtuser = "vu";
    a->virthost = "v.host";
    // An account adds r and the account word; h adds the set user@host after it.
    EXPECT_EQ(sendnickintro(a),
              "AB N alice 1 1700000000 al a.example +iwrh acct vu@v.host AKAAAB ABAAC :Alice Liddell");

    a->modes = 0;
    // With modes 0 an account still brings "+r acct".
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example +r acct AKAAAB ABAAC :Alice Liddell");

    a->account.clear();
    a->modes = umodeh;
    a->virtuser.clear();
    // With virtuser empty the real username stands in front of the set host.
    EXPECT_EQ(sendnickintro(a), "AB N alice 1 1700000000 al a.example +h al@v.host AKAAAB ABAAC :Alice Liddell");

    // A remote user behind the hub, with an IPv6 address.
    tuser* b = client("bob", "2001:db8::1", 7);
    b->hops = 2;
    b->nickts = 1600000000;
    b->realname = "";
    // The hop count is one more than the user's own (2 gives 3), and the line is prefixed with the
    // hub's numeric because the user is behind it.
    EXPECT_EQ(sendnickintro(b), "AC N bob 3 1600000000 user host.example AgAQ24AAAAAAAAAAAAAAAAAB ACAAH :");
}

TEST_F(UserModes, ServerIntroductionLines)
{
    hub->linkts = 1700000000;
    hub->flags = sfbursting | sfhub;
    // While the hub is bursting the protocol word is J10; the hub flag gives +h.
    EXPECT_EQ(sendserverintro(hub), "AB S hub.test.net 2 1690000000 1700000000 J10 ACA]] +h :Hub server");

    hub->flags = sfservice;
    // Without bursting the word is P10, and the service flag gives +s.
    EXPECT_EQ(sendserverintro(hub), "AB S hub.test.net 2 1690000000 1700000000 P10 ACA]] +s :Hub server");

    tuser* leafuser = tuser::create();
    leafuser->setnick("leaf.test.net");
    leafuser->hops = 2;
    leafuser->realname = "Leaf";
    // A server behind the hub, so its introduction is prefixed with the hub's numeric.
    tserver* leaf = newserver(leafuser, 3, 511, hub);
    leaf->linkts = 1700000001;
    EXPECT_EQ(sendserverintro(leaf), "AC S leaf.test.net 3 1690000000 1700000001 P10 ADAH] + :Leaf");

    ShortNumerics = true;
    // ShortNumerics gives a shorter form of the server's numeric field.
    EXPECT_EQ(sendserverintro(leaf), "AC S leaf.test.net 3 1690000000 1700000001 P10 DH] + :Leaf");
}

// ---- Connection peak -------------------------------------------------------

TEST_F(UserModes, PeakNoticeAtNewPeaksThatAreMultiplesOfTen)
{
    tuser* oper = client("oper", "10.0.0.9");
    // The operator takes general notices so the peak notice reaches it.
    setsnomask(oper, snogeneral);
    // Both counts are globals shared with other tests, so they are saved here and restored at the
    // end.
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
    // The peak is users plus localservercount (1). 8 gives 9, no notice; 9 gives 10, a notice; 9
    // again is no new peak, so no notice; 10 gives 11, not a multiple of ten; 5 leaves the peak at
    // 11; 19 and 29 give 20 and 30, each with a notice.
    const std::vector<step> steps = {
        {8, 9, false}, {9, 10, true}, {9, 10, false}, {10, 11, false}, {5, 11, false}, {19, 20, true}, {29, 30, true},
    };
    for (const step& s : steps) {
        localusercount = s.users;
        checkmaxconnections();
        EXPECT_EQ(maxconnections, s.peak) << s.users;
        strings expected;
        if (s.notice)
            expected.push_back(":irc.test.net NOTICE * :*** Notice -- Maximum connections: " + inttostr(s.peak) +
                               " (8 clients)");
        EXPECT_EQ(lines(oper), expected) << s.users;
    }
    localusercount = savedlocal;
    localservercount = savedservers;
}

}  // namespace
