#include "core/vregister.h"

#include "core/vbanmask.h"
#include "core/vchanmode.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vnumeric.h"
#include "core/vpasshash.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vusermode.h"
#include "core/vutil.h"

std::int32_t lastclientnumeric = 0;

namespace {

constexpr std::uint32_t readytoregister = ufnickgiven | ufusergiven | ufidentdone | ufdnsdone | ufpongdone;
constexpr std::uint32_t lookupsdone = ufidentdone | ufdnsdone;
constexpr std::int32_t clientnumericmask = 0x3FFFF;
constexpr std::int32_t shortclientnumericmask = 4095;
constexpr std::size_t maxnicklength = 30;
constexpr std::int32_t maxlimitcount = 99;
constexpr std::int32_t maxprefixbits = 128;
// Class limits without a Y line.
constexpr std::int32_t noclasspingfreq = 90;
constexpr std::int32_t noclassmaxsendq = 80000;
// A client's kernel send buffer. Left to itself the kernel grows it to
// megabytes, and a client that never reads would swallow that much beyond
// its class's send queue before being dropped. Server links keep the grown one.
constexpr int clientsendbuffer = 65536;

const char* const createdtext = ":This server was created Tue Jul 13 2004 at 20:36:17 GMT";
const char* const serverfull = "The server is full. Try again later or try another server.";

// ASCII only: names are bytes, whatever the locale says.
bool asciiletter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciidigit(char c) { return c >= '0' && c <= '9'; }
bool asciiupper(char c) { return c >= 'A' && c <= 'Z'; }
bool asciialnum(char c) { return asciiletter(c) || asciidigit(c); }
char asciilower(char c) { return asciiupper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes a nick may begin with besides letters.
bool isnickspecial(char c)
{
    switch (c) {
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
    case '`':
    case '_': return true;
    default: return false;
    }
}

bool isnickspecialupper(char c)
{
    switch (c) {
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '_': return true;
    default: return false;
    }
}

template <typename First>
bool nickshape(std::string_view nick, First firstok)
{
    if (nick.empty() || nick.size() > maxnicklength || !firstok(nick[0])) return false;
    for (std::size_t i = 1; i < nick.size(); ++i) {
        const char c = nick[i];
        if (!firstok(c) && !asciidigit(c) && c != '-') return false;
    }
    return true;
}

// Decimal digits only, value at most max; empty texts and texts of more
// than 10 digits fail.
bool smalldecimal(std::string_view text, std::int32_t max, std::int32_t& value)
{
    if (text.empty() || text.size() > 10) return false;
    std::int64_t v = 0;
    for (const char c : text) {
        if (!asciidigit(c)) return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

bool connectionrowok(const tuser* user)
{
    const tconnection* row = connectionrow(user->connindex);
    return row && row->inuse && row->user == user;
}

void quit(tuser* user, const char* reason)
{
    user->quitreason = reason;
    destroyuser(user);
}

// ":me <numeric> * <nick> :<text>": the nick is refused and the connection
// waits for another NICK.
void refusenick(tuser* user, std::int32_t code)
{
    std::string line = clientprefix(me, commandname(code));
    line += "* ";
    line += user->name;
    line += ' ';
    line += rpl(code);
    sendline(user, line);
}

// "nick[user@host]" for the registration notices.
std::string noticeident(const tuser* user, const std::string& username, const std::string& host)
{
    return user->name + "[" + username + "@" + host + "]";
}

// The first I line whose address mask covers the user (field 1, against
// its address only) or whose host mask matches it (field 3).
const tconfline* findiline(const tuser* user)
{
    // The host text is a placeholder: a host-name pattern in field 1 matches
    // only it, so field 1 tests the address.
    tbanmask target;
    makebantarget(target, user->username, "x", user->ip);
    std::string userhost;
    for (tlinklist* n = conflines; n; n = n->next) {
        const auto* line = static_cast<const tconfline*>(n);
        if (line->kind != 'I') continue;
        if (banmaskmatch(line->mask, target)) return line;
        if (line->field3.find('@') == std::string::npos) {
            if (matchmask(line->field3, user->host)) return line;
        } else {
            if (userhost.empty()) userhost = user->username + "@" + user->host;
            if (matchmask(line->field3, userhost)) return line;
        }
    }
    return nullptr;
}

// Stage 1 for a link this server dialled: its half of the handshake.
void sendlinkhandshake(tuser* user)
{
    sendline(user, "PASS :" + user->password);
    // The link password has served its purpose.
    user->password.clear();
    user->password.shrink_to_fit();
    sendline(user, handshakeserverline(uniquelinkts()));
}

// The admission checks made only once per connection; false when the user
// was refused (and destroyed).
bool admit(tuser* user, tconnection& row)
{
    // 1. The user name as it will be shown.
    const std::string given = user->username.substr(0, useridlen);
    const std::string cleaned = makeuserid(given);
    if (cleaned != given) sendsnotice(snorejected, "Invalid userid from " + noticeident(user, given, user->host));
    user->username = cleaned;
    setflags(user->flags, ufuseridchecked);

    // 2. The access line.
    const tconfline* iline = findiline(user);
    if (!iline) {
        quit(user, "No Authorization");
        return false;
    }

    // 3. Without an ident answer an "@" line marks the name as unverified.
    const bool wantsident =
        iline->field1.find('@') != std::string::npos || iline->field3.find('@') != std::string::npos;
    if (!row.identok && wantsident) user->username = ("~" + user->username).substr(0, useridlen);

    // 4. Bans.
    std::string reason;
    if (bannedclient(user, reason)) {
        sendfromme(user, 1465, ":*** " + reason + ".");
        quit(user, "K-lined");
        return false;
    }

    // 5. Password, unless field 2 is a connection limit.
    std::int32_t limit;
    std::int32_t bits;
    const bool islimit = parsecountprefix(iline->field2, limit, bits);
    if (!islimit && !constanttimeequal(user->password, iline->field2)) {
        sendnumeric(user, 464);
        quit(user, "Bad Password");
        return false;
    }
    // Kept only for the automatic set host: registerclient clears it.

    // 6. Class.
    const std::int32_t cls = iline->num5;
    const bool classindexed = cls >= 1 && cls <= 99;
    const tconfline* yline = findyline(cls);
    if (yline && classindexed && yline->num4 > 0 && classcount[static_cast<std::size_t>(cls)] >= yline->num4) {
        quit(user, "Sorry, your connection class is full - try again later or try another server");
        return false;
    }

    // 7. Connections per address or per prefix.
    if (islimit && bits < 0) {
        const std::int32_t have = user->ipcheck ? user->ipcheck->clients : 0;
        if (limit > 0 && limit < 100 && have > limit) {
            sendsnotice(snorejected,
                        "Too many connections from same IP for " + noticeident(user, user->username, ipstr(user->ip)));
            quit(user, "Too many connections from your host");
            return false;
        }
    } else if (islimit && limit > 0) {
        if (countprefixclients(user->ip, bits) >= limit) {
            sendsnotice(snorejected, "Too many connections from same prefix for " +
                                         noticeident(user, user->username, ipstr(user->ip)));
            quit(user, "Too many connections from your prefix");
            return false;
        }
    }

    // 8. The class's limits.
    row.classnum = cls;
    if (classindexed) ++classcount[static_cast<std::size_t>(cls)];
    if (yline) {
        row.pingfreq = classpingfreq(*yline);
        row.maxsendq = yline->num5;
    } else {
        row.pingfreq = noclasspingfreq;
        row.maxsendq = noclassmaxsendq;
    }
    if (row.socket) row.socket->setsendbuffer(clientsendbuffer);

    // 9.
    if (!Penalty) setflags(user->flags, ufnopenalty);
    return true;
}

// A free number in this server's client table, from lastclientnumeric on;
// -1 when every number is taken.
std::int32_t findclientnumber()
{
    const tserver* own = me->server;
    const auto mask = static_cast<std::uint32_t>(own->mask);
    std::int32_t n = lastclientnumeric & clientnumericmask;
    for (std::int32_t tries = 0; tries <= clientnumericmask; ++tries) {
        if (!own->clients.find(static_cast<std::uint32_t>(n) & mask)) return n;
        n = nextusernumeric(n);
    }
    return -1;
}

void sendmotd(tuser* user)
{
    if (hooks.sendmotdonconnect) hooks.sendmotdonconnect(user);
}

// Stage 2: the connection becomes a registered client.
void registerclient(tuser* user, tconnection& row)
{
    // 1.
    if (localusercount >= maxlocalclients) {
        quit(user, serverfull);
        return;
    }

    // 2. Once per connection.
    if (!(user->flags & ufuseridchecked) && !admit(user, row)) return;

    // 3. Every time: the nick may have changed since.
    if (!validnick(user->name)) {
        refusenick(user, 1432);
        return;
    }
    const tuser* holder = finduser(user->name);
    const bool reserved = isreservednick(ircupper(user->name));
    if ((holder && holder != user) || reserved) {
        refusenick(user, 1433);
        return;
    }

    // 4. The numeric.
    const std::int32_t n = findclientnumber();
    if (n < 0) {
        quit(user, serverfull);
        return;
    }
    tserver* own = me->server;
    lastclientnumeric = nextusernumeric(n);
    user->numeric = normalizenumeric(numericext(me->numeric) + inttobase64(static_cast<std::uint32_t>(n), 3));
    user->index = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) & static_cast<std::uint32_t>(own->mask));
    own->clients.set(static_cast<std::size_t>(user->index), user);
    ++own->clientcount;

    // 5.
    setflags(user->flags, ufregistered);
    user->setnick(std::string(user->name));
    --unknowncount;
    if (++localusercount > maxlocalusers) maxlocalusers = localusercount;
    if (++globalusercount > maxglobalusers) maxglobalusers = globalusercount;
    checkmaxconnections();

    // 6. The time spent registering is not idle time of the client.
    user->signon = irctime;
    user->nickts = irctime;
    user->lastmsg = irctime;
    user->floodclock = unixtime;
    clearflags(user->flags, ufpingsent);
    row.lastactive = unixtime;

    // 7. Automatic modes; operator and service status come only through
    // their own commands.
    for (const tusermodetable& mode : usermodetable) {
        if (mode.disabled || AutoUserMode.find(mode.letter) == std::string::npos) continue;
        if (mode.bit & (umodeo | umodeO | umodek)) continue;
        user->modes |= mode.bit;
    }
    if (user->modes & umodei) ++invisiblecount;

    // 8.-10.
    sendtoservers(user, sendnickintro(user));
    sendsnotice(snoclients, "Client connecting: " + user->name + " (" + user->username + "@" + user->host + ") [" +
                                ipstr(user->ip) + "]");
    setsnomask(user, 0);

    // 11. Welcome.
    sendfromme(user, 1001, rpl2(1001, user->name, user->username + "@" + user->host));
    sendfromme(user, 1002, std::string(":Your host is ") + me->name + ", running version " + serverversion);
    sendfromme(user, 1003, createdtext);
    sendfromme(user, 1004, me->name + " " + serverversion + " " + usermodelist() + " " + allchanmodes());

    // 12.-15.
    if (Send005) sendisupport(user);
    // The LUSERS reply through its row, so the core needs no handler name.
    if (const tcmdtable& lusers = cmdtable[static_cast<std::size_t>(idxlusers)]; !(lusers.flags & cmdflagoperonly)) {
        static const tparams noparams;
        lusers.user(user, user, 0, noparams);
    }
    sendmotd(user);
    ipchecknotice(user);

    // 16.
    const std::string modes = getumodestr(user, true);
    if (!modes.empty()) sendline(user, clientprefix(user, "MODE") + user->name + modes);

    // 17.
    if (hooks.sethostauto) hooks.sethostauto(user);
    // The PASS text has served registration and the automatic set host.
    user->password.clear();
    user->password.shrink_to_fit();
    applyvirtualhost(user);
}

// One 005 line: the tokens, the optional token when the whole line still
// fits a client line, and the reply text.
void sendisupportline(tuser* user, std::string tokens, std::string_view optional)
{
    const std::string text = rpl(1005);
    const std::size_t fixed = 1 + me->name.size() + 5 + user->name.size() + 1;  // ":me 005 nick "
    if (!optional.empty() && fixed + tokens.size() + optional.size() + 1 + text.size() <= maxclientline)
        tokens += optional;
    tokens += ' ';
    tokens += text;
    sendfromme(user, 1005, tokens);
}

}  // namespace

// ---- Registration ----------------------------------------------------------

std::string handshakeserverline(std::int64_t linkts)
{
    const auto mask = static_cast<std::uint32_t>(me->server->mask);
    const std::string numeric = normalizenumeric(numericext(me->numeric) + inttobase64(mask, 3));
    // Real peers expect the flags word; this server's own reader takes it too.
    return "SERVER " + me->name + " 1 " + inttostr(starttime) + " " + inttostr(linkts) + " J10 " + numeric +
           (Hub ? " +h :" : " + :") + me->realname;
}

void tryregister(tuser* user)
{
    if (!user || !me || !me->server || (user->flags & ufdestroying) || !connectionrowok(user)) return;
    tconnection& row = *connectionrow(user->connindex);

    // Stage 1: the lookups are over; input may be read from now on.
    if (hasflags(user->flags, lookupsdone) && !(user->flags & ufreading)) {
        if (isoutgoing(user)) sendlinkhandshake(user);
        setflags(user->flags, ufreading);
        // The lines that waited may complete (or end) the registration.
        processlines(user);
        if (!row.inuse || row.user != user || registeringflood(user)) return;
    }

    if (!hasflags(user->flags, readytoregister) || !isunregistered(user) || isoutgoing(user)) return;
    registerclient(user, row);
}

void sendisupport(tuser* user)
{
    std::string first;
    if (!HeadInSand) first = "MAP ";
    first += "SILENCE=15 WHOX WALLCHOPS WALLVOICES USERIP CPRIVMSG CNOTICE MODES=6 MAXCHANNELS=";
    first += inttostr(MaxJoins);
    first += " MAXBANS=";
    first += inttostr(MaxBans);
    sendisupportline(user, std::move(first), {});

    std::string second = "NICKLEN=" + inttostr(MaxNick) + " TOPICLEN=" + inttostr(MaxTopic) +
                         " AWAYLEN=" + inttostr(AwayLen) + " KICKLEN=" + inttostr(MaxTopic) +
                         " CHANTYPES=#& PREFIX=" + isupportprefix() + " CHANMODES=" + isupportchanmodes() +
                         " CASEMAPPING=rfc1459";
    // A network name too long for the line is left out rather than cut.
    sendisupportline(user, std::move(second), NetworkName.empty() ? std::string() : " NETWORK=" + NetworkName);
}

std::int32_t nextusernumeric(std::int32_t n)
{
    const bool shortpossible = ShortNumerics && localusercount < 3072 && me && me->server && me->server->numeric < 64;
    return (n + 1) & (shortpossible ? shortclientnumericmask : clientnumericmask);
}

// ---- Checks ----------------------------------------------------------------

bool parsecountprefix(std::string_view text, std::int32_t& count, std::int32_t& bits)
{
    count = -1;
    bits = -1;
    if (text.empty()) {
        count = 0;
        return true;
    }
    const std::size_t slash = text.find('/');
    std::int32_t n;
    if (!smalldecimal(text.substr(0, slash), maxlimitcount, n)) return false;
    std::int32_t b = -1;
    if (slash != std::string_view::npos && !smalldecimal(text.substr(slash + 1, 100), maxprefixbits, b)) return false;
    count = n;
    bits = b;
    return true;
}

bool validnick(std::string_view nick)
{
    return nickshape(nick, [](char c) { return asciiletter(c) || isnickspecial(c); });
}

bool validnickupper(std::string_view nick)
{
    return nickshape(nick, [](char c) { return asciiupper(c) || isnickspecialupper(c); });
}

namespace {

bool hostshape(std::string_view name, bool star)
{
    if (name.empty() || name.size() >= 64) return false;
    for (const char c : name)
        if (!asciialnum(c) && c != '-' && c != '.' && !(star && c == '*')) return false;
    return true;
}

}  // namespace

const char* servernameproblem(std::string_view name)
{
    if (name.empty()) return "server name is empty";
    if (name.find('.') == std::string_view::npos) return "server name must contain a dot";
    if (name.size() >= 64) return "server name is longer than 63 bytes";
    if (!hostshape(name, true)) return "server name may hold only letters, digits, \"-\" and \".\"";
    return nullptr;
}

bool validservername(std::string_view name) { return !servernameproblem(name); }

bool validhostname(std::string_view name) { return hostshape(name, false); }

bool useridbyte(char c) { return asciialnum(c) || c == '-' || c == '_' || c == '.'; }

std::string makeuserid(std::string_view text)
{
    std::string s(text.substr(0, useridlen));
    const bool tilde = !s.empty() && s[0] == '~';
    if (tilde) s = s.substr(1, useridlen - 1);
    // Nothing usable (empty, or "~" alone): a placeholder that is a name.
    if (s.empty()) return "_";

    if (!asciialnum(s.front())) s.front() = '_';
    if (!asciialnum(s.back())) s.back() = '_';
    bool innercapital = false;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char& c = s[i];
        if (!useridbyte(c)) c = '_';
        if (asciiupper(c)) innercapital = true;
    }
    if (innercapital && !asciiupper(s.front()))
        for (char& c : s) c = asciilower(c);
    return tilde ? "~" + s : s;
}
