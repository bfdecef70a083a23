/*
 * Checks user records: creation and destruction on the global userlist, the case-folding nick
 * hash, numeric forms and lookup by numeric, name and visibility helpers, operator privileges, ban
 * targets and silence checks. The Users fixture resets the configuration globals before each test.
 * Its teardown destroys channels, then calls release from capturerows, then destroys users until
 * none remain. The client, server and remoteclient helpers build records directly. remoteclient
 * also fills the server's slot table and client count, which findbynumeric and destroyuser depend
 * on. capturerows supplies attach and lines, so tests can see what a record was sent.
 */
#include "core/vuser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vusermode.h"
#include "core/vutil.h"
#include "tests/core/testsupport.h"

namespace {

using strings = std::vector<std::string>;

class Users : public ::testing::Test, public capturerows {
protected:
    void SetUp() override
    {
        // Tests change ShortNumerics and VHostStyle, so every test starts again from extended
        // numerics and style 0.
        ShortNumerics = false;
        VHostStyle = 0;
        VhostAccountStr = ".users.example";
        VHostCryptStr = "blue lantern sky";
        MaxClients = 10;
        initconnectiontable();
    }

    // Channels are destroyed while their member users still exist. destroyuser unlinks the head of
    // userlist, so the loop ends once the list is empty.
    void TearDown() override
    {
        while (channellist) channellist->destroy();
        release();
        while (userlist) destroyuser(userlist);
        me = nullptr;
    }

    // The client is built as a registered local record that routes to itself. setnick places it in
    // the nick hash, which is what finduser and findclient search.
    static tuser* client(const std::string& nick, const std::string& user = "ident",
                         const std::string& host = "host.example.com", const std::string& address = "10.1.2.3")
    {
        tuser* u = tuser::create();
        u->username = user;
        u->host = host;
        strtobinip(address, u->ip);
        setflags(u->flags, ufregistered | uflocal);
        u->route = u;
        u->setnick(nick);
        return u;
    }

    // The mask passed to newserver decides the client slot: a client value ANDed with it gives the
    // slot index.
    static tuser* server(const std::string& name, std::int32_t numeric, std::int32_t mask)
    {
        tuser* u = tuser::create();
        newserver(u, numeric, mask, nullptr);
        u->setnick(name);
        u->route = u;
        return u;
    }

    // A remote client in slot value & mask of s, with its numeric in the form
    // in use.
    static tuser* remoteclient(const std::string& nick, tuser* s, std::uint32_t value)
    {
        tuser* u = client(nick);
        clearflags(u->flags, uflocal);
        u->server = s->server;
        u->route = s;
        // Value 69 with mask 63 gives slot 5. The numeric joins two base64 digits of the server
        // with three of the value: server 1 and value 5 give "AB" + "AAF" = "ABAAF". That is then
        // put into the form in use.
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->server->mask));
        u->numeric = normalizenumeric(inttobase64(s->server->numeric, 2) + inttobase64(value, 3));
        s->server->clients.set(u->index, u);
        ++s->server->clientcount;
        return u;
    }
};

// ---- Record life -----------------------------------------------------------

TEST_F(Users, CreateLinksNewestFirstWithACookie)
{
    // create pushes each new record onto the head of userlist.
    tuser* a = tuser::create();
    tuser* b = tuser::create();
    EXPECT_EQ(userlist, b);
    EXPECT_EQ(b->next, a);
    EXPECT_TRUE(a->name.empty());
    EXPECT_EQ(a->flags, 0u);
    for (tuser* u : {a, b}) {
        EXPECT_GE(u->pingcookie, 0);
    }
}

TEST_F(Users, DestroyUnlinksAndForgetsTheName)
{
    tuser* a = client("Alpha");
    tuser* b = client("Beta");
    // Destroying a record removes it from both the list and the nick hash.
    destroyuser(a);
    EXPECT_EQ(userlist, b);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(finduser("alpha"), nullptr);
    EXPECT_EQ(finduser("beta"), b);
}

TEST_F(Users, DestroyWhileDestroyingDoesNothing)
{
    tuser* a = client("Alpha");
    // With ufdestroying set, destroyuser returns without doing anything. The flag is cleared
    // afterwards so teardown can still destroy the record.
    setflags(a->flags, ufdestroying);
    destroyuser(a);
    EXPECT_EQ(userlist, a);
    EXPECT_EQ(finduser("alpha"), a);
    clearflags(a->flags, ufdestroying);
}

TEST_F(Users, DestroyFreesSilences)
{
    tuser* a = client("Alpha");
    for (const char* m : {"*!*@a", "*!*@b"}) {
        auto* s = new tsilence;
        s->mask = m;
        parsebanmask(s->parsed, m);
        linklistadd(a->silences, s);
    }
    destroyuser(a);  // leak checkers see the entries go
    EXPECT_EQ(userlist, nullptr);
}

TEST_F(Users, TimesHoldDatesPast2038)
{
    // Every time field is 64-bit: a date after January 2038 keeps its value.
    constexpr std::int64_t later = 4102444800;  // 2100-01-01
    tuser* a = client("Alpha");
    a->signon = later;
    a->nickts = later + 1;
    a->lastmsg = later + 2;
    a->floodclock = later + 3;
    a->nickclock = later + 4;
    EXPECT_EQ(a->signon, later);
    EXPECT_EQ(a->nickts, later + 1);
    EXPECT_EQ(a->lastmsg, later + 2);
    EXPECT_EQ(a->floodclock, later + 3);
    EXPECT_EQ(a->nickclock, later + 4);
}

// ---- Nick hash -------------------------------------------------------------

TEST_F(Users, NickHashFoldsRfc1459)
{
    // Folding treats [ and { as equal, and also ~ and ^ as shown below. "A{b|" has one more
    // character, so it is a different nick. nickunavailable reports any nick already in the hash.
    tuser* u = client("A[B");
    EXPECT_EQ(finduser("a{b"), u);
    EXPECT_EQ(finduser("A[B"), u);
    EXPECT_EQ(finduser("a{B"), u);
    EXPECT_EQ(finduser("A{b|"), nullptr);
    EXPECT_TRUE(nickunavailable("a{b"));
    EXPECT_FALSE(nickunavailable("a{c"));
    EXPECT_TRUE(u->flags & ufinhash);
}

TEST_F(Users, SetNickMovesTheEntry)
{
    tuser* u = client("Old~Nick");
    u->setnick("New");
    EXPECT_EQ(finduser("old^nick"), nullptr);
    EXPECT_EQ(finduser("NEW"), u);
    // An empty nick takes the record out of the hash and clears ufinhash. A later setnick puts it
    // back.
    u->setnick("");
    EXPECT_EQ(finduser("new"), nullptr);
    EXPECT_FALSE(u->flags & ufinhash);
    u->setnick("Back");
    EXPECT_EQ(finduser("back"), u);
}

TEST_F(Users, RenameRemovesOwnEntryOfTwoEqualNicks)
{
    // Two records under one key, as during a nick collision: the newer is
    // found; renaming the older must not take the newer's entry.
    tuser* older = client("Nick");
    // The newer record goes in ahead of the older one under the shared key, so lookups find the
    // newer record.
    tuser* newer = client("NICK");
    EXPECT_EQ(finduser("nick"), newer);
    older->setnick("Other");
    EXPECT_EQ(finduser("nick"), newer);
    EXPECT_EQ(finduser("other"), older);

    // The same when the record leaving goes by its destruction.
    tuser* third = client("n{ck");
    // "n{ck" and "N[CK" fold to the same key. Destroying third must remove third's own entry, not
    // the first entry that matches the key.
    older->setnick("N[CK");  // now ahead of third in the bucket
    destroyuser(third);
    EXPECT_EQ(finduser("N[CK"), older);
    destroyuser(older);
    EXPECT_EQ(finduser("n{ck"), nullptr);
    EXPECT_EQ(finduser("nick"), newer);
}

TEST_F(Users, FindClientSkipsServersAndUnregistered)
{
    // Server names share the hash. findclient returns only registered records that are not
    // servers.
    tuser* s = server("irc.example.com", 1, 63);
    EXPECT_EQ(finduser("IRC.example.COM"), s);
    EXPECT_EQ(findclient("irc.example.com"), nullptr);

    tuser* u = tuser::create();
    u->setnick("pending");
    EXPECT_EQ(finduser("pending"), u);
    EXPECT_EQ(findclient("pending"), nullptr);
    setflags(u->flags, ufregistered);
    EXPECT_EQ(findclient("PENDING"), u);
}

TEST_F(Users, ReservedNicksAreUnavailableInAnyCase)
{
    // Reserved names in unicks are compared with the same folding as nicks.
    auto* reserved = new tstringlinklist;
    reserved->s = "NICK[SERV]";
    linklistadd(unicks, reserved);
    EXPECT_TRUE(nickunavailable("nick{serv}"));
    EXPECT_TRUE(nickunavailable("NICK[SERV]"));
    EXPECT_FALSE(nickunavailable("chanserv"));
    linklistdel(unicks, reserved);
    delete reserved;
    EXPECT_FALSE(nickunavailable("nick{serv}"));
}

// ---- Numerics --------------------------------------------------------------

TEST_F(Users, NumericForms)
{
    // The extended form has two server digits and three client digits; the short form has one and
    // two. Shortening drops only leading A digits: "BXCD" is read as 1 + 3 digits, and its client
    // part "XCD" cannot lose a digit, so it stays "ABXCD". A six-digit input gives an empty
    // result.
    struct {
        const char* in;
        const char* ext;
        const char* shortform;
    } cases[] = {
        {"B", "AB", "B"},
        {"AB", "AB", "B"},
        {"XB", "XB", "XB"},
        {"BCD", "ABACD", "BCD"},
        {"BACD", "ABACD", "BCD"},
        {"BXCD", "ABXCD", "ABXCD"},
        {"ABACD", "ABACD", "BCD"},
        {"ABXCD", "ABXCD", "ABXCD"},
        {"XBACD", "XBACD", "XBACD"},
        {"", "", ""},
        {"ABCDEF", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(numericext(c.in), c.ext);
        ShortNumerics = false;
        EXPECT_EQ(normalizenumeric(c.in), c.ext);
        ShortNumerics = true;
        EXPECT_EQ(normalizenumeric(c.in), c.shortform);
    }
}

TEST_F(Users, FindByNumericExtendedForm)
{
    tuser* s = server("irc.example.com", 1, 63);  // "AB"
    tuser* u = remoteclient("remote", s, 5);
    EXPECT_EQ(u->numeric, "ABAAF");

    struct {
        const char* numeric;
        tuser* found;
    } cases[] = {
        {"ABAAF", u},        {"BAF", u},  // 1 + 2
        {"BAAF", u},                      // 1 + 3
        {"AB", s},           {"B", s},
        {"ABABF", nullptr},                        // lands on slot 5 (69 & 63) but is another numeric
        {"ABAAG", nullptr},                        // empty slot
        {"ACAAF", nullptr},                        // no such server
        {"AB\\AF", nullptr},                       // not base64
        {"A\\", nullptr},    {"ABAAFA", nullptr},  // no such length
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numeric);
        EXPECT_EQ(findbynumeric(c.numeric), c.found);
    }
    // With true the argument is looked up as a numeric, and with false as a nick.
    EXPECT_EQ(finduserornumeric(true, "ABAAF"), u);
    EXPECT_EQ(finduserornumeric(false, "ABAAF"), nullptr);
    EXPECT_EQ(finduserornumeric(false, "Remote"), u);
}

TEST_F(Users, FindByNumericShortForm)
{
    ShortNumerics = true;
    tuser* s = server("irc.example.com", 1, 4095);
    tuser* u = remoteclient("remote", s, 5);
    EXPECT_EQ(s->numeric, "B");
    EXPECT_EQ(u->numeric, "BAF");
    EXPECT_EQ(findbynumeric("BAF"), u);
    EXPECT_EQ(findbynumeric("ABAAF"), u);
    EXPECT_EQ(findbynumeric("B"), s);

    // A client value that the short form cannot hold stays extended.
    tuser* wide = remoteclient("wide", s, 64 * 64 + 7);
    EXPECT_EQ(wide->numeric, "ABBAH");
    EXPECT_EQ(findbynumeric("ABBAH"), wide);
    EXPECT_EQ(findbynumeric("BBAH"), wide);
}

TEST_F(Users, DestroyedClientLeavesItsSlot)
{
    tuser* s = server("irc.example.com", 1, 63);
    tuser* u = remoteclient("remote", s, 5);
    // Destruction empties the client's slot and lowers the server's clientcount.
    destroyuser(u);
    EXPECT_EQ(findbynumeric("ABAAF"), nullptr);
    EXPECT_EQ(s->server->clientcount, 0);
}

TEST_F(Users, DestroyedServerTakesItsClients)
{
    tuser* s = server("irc.example.com", 1, 63);
    remoteclient("one", s, 1);
    remoteclient("two", s, 2);
    tuser* local = client("local");
    // Destroying a server also destroys the clients in its slots. Local clients are left alone.
    destroyuser(s);
    EXPECT_EQ(userlist, local);
    EXPECT_EQ(local->next, nullptr);
    EXPECT_EQ(finduser("one"), nullptr);
    EXPECT_EQ(findbynumeric("AB"), nullptr);
}

// ---- Predicates and names --------------------------------------------------

TEST_F(Users, RouteIsServerLink)
{
    tuser* s = server("irc.example.com", 1, 63);
    tuser* remote = remoteclient("remote", s, 1);
    tuser* local = client("local");
    tuser* link = tuser::create();
    setflags(link->flags, ufoutgoing | ufidentdone);
    tuser* behind = tuser::create();
    behind->route = link;

    // routeisserverlink looks at the record's route, link. Its check passes only once ufdnsdone
    // has joined ufoutgoing and ufidentdone.
    EXPECT_TRUE(routeisserverlink(remote));
    EXPECT_TRUE(routeisserverlink(s));
    EXPECT_FALSE(routeisserverlink(local));
    EXPECT_FALSE(routeisserverlink(behind));  // lookups not done
    setflags(link->flags, ufdnsdone);
    EXPECT_TRUE(routeisserverlink(behind));
}

TEST_F(Users, FullNameUsesShownParts)
{
    // getfullname uses the virtual user and host once they are set. A server gives only its name,
    // and an unregistered record gives only its nick.
    tuser* u = client("nick", "ident", "real.host");
    EXPECT_EQ(getfullname(u), "nick!ident@real.host");
    u->virthost = "hidden.host";
    u->virtuser = "shown";
    EXPECT_EQ(getshownhost(u), "hidden.host");
    EXPECT_EQ(getshownuser(u), "shown");
    EXPECT_EQ(getfullname(u), "nick!shown@hidden.host");

    tuser* s = server("irc.example.com", 1, 63);
    EXPECT_EQ(getfullname(s), "irc.example.com");
    tuser* pending = tuser::create();
    pending->setnick("pending");
    pending->username = "x";
    EXPECT_EQ(getfullname(pending), "pending");
}

TEST_F(Users, CanSeeUser)
{
    tuser* viewer = client("viewer");
    tuser* target = client("target");
    EXPECT_TRUE(canseeuser(viewer, target));
    // umodei hides the target from others, but a user can always see itself.
    setflags(target->modes, umodei);
    EXPECT_FALSE(canseeuser(viewer, target));
    EXPECT_TRUE(canseeuser(target, target));

    // A shared channel shows an invisible user, even a hidden membership.
    tchannel* c = newchannel();
    setchannelname(c, "#c");
    adduserchan(target, c);
    adduserchan(client("other"), c);
    // Sharing the channel with someone else does not help. Only the viewer's own membership does,
    // even when that membership is flagged hidden.
    EXPECT_FALSE(canseeuser(viewer, target));
    adduserchan(viewer, c)->flags = mfhidden;
    EXPECT_TRUE(canseeuser(viewer, target));
}

// ---- Privileges ------------------------------------------------------------

TEST_F(Users, PrivilegesByMode)
{
    // Which operator mode each privilege needs: true = mode o only.
    struct {
        std::uint32_t priv;
        bool globalonly;
    } privs[] = {
        {privkilllocal, false},     {privrehash, false},    {privrestart, true},       {privdie, true},
        {privoverridelocal, false}, {privoverride, true},   {privkill, true},          {privopmode, true},
        {privsvsjoin, true},        {privsvsnick, true},    {privconnectremote, true}, {privconnect, false},
        {privsquitlocal, false},    {privsquit, true},      {privgline, false},        {privglineremote, true},
        {privglineforce, true},     {privlistsecret, true}, {privshowasoper, false},   {privseeopers, false},
        {privmasssend, false},      {privseehidden, false},
    };
    // umodeo grants every listed privilege, umodeO grants only those not marked global-only, and a
    // server holds all of them.
    tuser* plain = client("plain");
    tuser* global = client("global");
    setflags(global->modes, umodeo);
    tuser* local = client("local");
    setflags(local->modes, umodeO);
    tuser* s = server("irc.example.com", 1, 63);
    for (const auto& p : privs) {
        SCOPED_TRACE(p.priv);
        EXPECT_FALSE(haspriv(plain, p.priv));
        EXPECT_TRUE(haspriv(global, p.priv));
        EXPECT_EQ(haspriv(local, p.priv), !p.globalonly);
        EXPECT_TRUE(haspriv(s, p.priv));
    }
}

TEST_F(Users, OperStatusVisible)
{
    tuser* plain = client("plain");
    tuser* oper = client("oper");
    setflags(oper->modes, umodeo);
    tuser* localoper = client("localoper");
    setflags(localoper->modes, umodeO);
    tuser* s = server("irc.example.com", 1, 63);

    // The result follows the second argument: true when it has o or O or is a server, false for a
    // plain target whatever the first argument is.
    EXPECT_FALSE(operstatusvisible(oper, plain));
    EXPECT_FALSE(operstatusvisible(s, plain));
    EXPECT_TRUE(operstatusvisible(plain, oper));
    EXPECT_TRUE(operstatusvisible(plain, localoper));
    EXPECT_TRUE(operstatusvisible(plain, s));
}

// ---- Ban targets and silence -----------------------------------------------

bool banned(const tuser* u, const std::string& masktext)
{
    // Builds the target from the user, parses the mask, and matches the mask against the target.
    tbanmask_user t;
    makeuserbantarget(t, u);
    tbanmask mask;
    parsebanmask(mask, masktext);
    return matchuserbantarget(mask, t, masktext);
}

TEST_F(Users, BanTargetRealForm)
{
    tuser* u = client("nick", "ident", "host.example.com", "10.1.2.3");
    tbanmask_user t;
    makeuserbantarget(t, u);
    EXPECT_EQ(t.user, "nick!ident");
    EXPECT_EQ(t.host, "host.example.com");
    EXPECT_EQ(t.prefixlen, 32);
    EXPECT_TRUE(t.alt1.empty());
    EXPECT_TRUE(t.alt2.empty());

    EXPECT_TRUE(banned(u, "nick!*@*"));
    EXPECT_TRUE(banned(u, "*!ident@*.example.com"));
    EXPECT_TRUE(banned(u, "*!*@10.0.0.0/8"));
    // The user part and the address must both match.
    EXPECT_FALSE(banned(u, "*!other@10.0.0.0/8"));
    EXPECT_FALSE(banned(u, "other!*@*"));
}

TEST_F(Users, BanOnHiddenHostMatchesWithoutModeX)
{
    // Under style 2, cryptiphost yields the hidden host. A ban on that host matches even though
    // the user has not hidden its host.
    VHostStyle = 2;
    tuser* u = client("nick", "ident", "host.example.com", "10.1.2.3");
    std::string crypted = cryptiphost(u);
    ASSERT_FALSE(crypted.empty());
    EXPECT_TRUE(banned(u, "*!*@" + crypted));
    EXPECT_TRUE(banned(u, "nick!ident@" + crypted));
    EXPECT_FALSE(banned(u, "*!*@other.virtual"));

    // With the host hidden, the host in force is the one compared.
    u->virthost = "current.virtual";
    setflags(u->flags, ufhosthidden);
    EXPECT_TRUE(banned(u, "*!*@current.virtual"));
    EXPECT_FALSE(banned(u, "*!*@" + crypted));
}

TEST_F(Users, BanTargetWithSetHost)
{
    // With style 3 and umodeh, alt1 comes from the virtual user and host, and alt2 joins the ident
    // with the account suffix. The real host still matches.
    VHostStyle = 3;
    tuser* u = client("nick", "ident", "host.example.com");
    setflags(u->modes, umodeh);
    setflags(u->flags, ufhosthidden);
    u->virthost = "set.host";
    u->virtuser = "setuser";
    tbanmask_user t;
    makeuserbantarget(t, u);
    EXPECT_EQ(t.alt1, "nick!setuser@set.host");
    EXPECT_EQ(t.alt2, "nick!ident@users.example");  // the suffix without its "."
    EXPECT_TRUE(banned(u, "*!setuser@set.host"));
    EXPECT_TRUE(banned(u, "*!ident@*users.example"));
    EXPECT_TRUE(banned(u, "*!ident@host.example.com"));

    VHostStyle = 0;  // the rule yields no host: no second form
    makeuserbantarget(t, u);
    EXPECT_EQ(t.alt1, "nick!setuser@set.host");
    EXPECT_TRUE(t.alt2.empty());
}

// linklistadd puts the entry at the head of the list. destroyuser later frees it.
tsilence* addsilence(tuser* u, const std::string& mask)
{
    auto* s = new tsilence;
    s->mask = mask;
    parsebanmask(s->parsed, mask);
    linklistadd(u->silences, s);
    return s;
}

TEST_F(Users, SilenceOfLocalSourceSendsNothing)
{
    tuser* target = client("target");
    tuser* source = client("source", "ident", "spam.example.com");
    // attach captures output, so the test can show that a silenced local source sends nothing to
    // either side.
    attach(target);
    attach(source);
    EXPECT_FALSE(issilenced(source, target));  // no entries
    addsilence(target, "*!*@*.example.com");
    EXPECT_TRUE(issilenced(source, target));
    EXPECT_TRUE(lines(source).empty());
    EXPECT_TRUE(lines(target).empty());
    addsilence(target, "x!*@*");
    EXPECT_TRUE(issilenced(source, target));  // any entry may match

    tuser* other = client("other", "ident", "fine.example.org");
    EXPECT_FALSE(issilenced(other, target));
}

TEST_F(Users, SilenceOfRemoteSourceTellsItsSide)
{
    tuser* s = server("irc.example.com", 1, 63);
    attach(s);
    tuser* source = remoteclient("source", s, 9);
    tuser* target = client("target");
    attach(target);
    // The numeric is set by hand because the notice names the target by it. ABAAJ is the source:
    // server AB, value 9 as AAJ.
    target->numeric = "AAAAB";
    addsilence(target, "*!*@host.example.com");
    addsilence(target, "source!*@*");  // head of the list: the one reported

    EXPECT_TRUE(issilenced(source, target));
    EXPECT_EQ(lines(s), (strings{"AAAAB U ABAAJ :source!*@*"}));

    EXPECT_TRUE(issilenced(source, target));
    EXPECT_EQ(lines(s).size(), 1u);  // once per matched message
    EXPECT_TRUE(lines(target).empty());
}

TEST_F(Users, SilenceChecksOnlyRegisteredSources)
{
    tuser* target = client("target");
    // The mask "*" matches anything, yet unregistered sources and servers are never silenced and
    // nothing is sent.
    addsilence(target, "*");
    tuser* pending = tuser::create();
    pending->setnick("pending");
    EXPECT_FALSE(issilenced(pending, target));
    tuser* s = server("irc.example.com", 1, 63);
    attach(s);
    EXPECT_FALSE(issilenced(s, target));
    EXPECT_TRUE(lines(s).empty());
}

}  // namespace
