#include "core/vcommand.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

// Handler headers: each command family adds its include here.
#include "commands/client/v_away.h"
#include "commands/client/v_join.h"
#include "commands/client/v_kick.h"
#include "commands/client/v_list.h"
#include "commands/client/v_map.h"
#include "commands/client/v_message.h"
#include "commands/client/v_mode.h"
#include "commands/client/v_motd.h"
#include "commands/client/v_names.h"
#include "commands/client/v_nick.h"
#include "commands/client/v_ping.h"
#include "commands/client/v_serverinfo.h"
#include "commands/client/v_topic.h"
#include "commands/client/v_user.h"
#include "commands/client/v_userquery.h"
#include "commands/client/v_wallops.h"
#include "commands/client/v_who.h"
#include "commands/client/v_whois.h"
#include "commands/client/v_whowas.h"
#include "commands/server/v_burst.h"
#include "commands/server/v_connect.h"
#include "commands/server/v_control.h"
#include "commands/server/v_eob.h"
#include "commands/server/v_gline.h"
#include "commands/server/v_kill.h"
#include "commands/server/v_oper.h"
#include "commands/server/v_opmode.h"
#include "commands/server/v_rping.h"
#include "commands/server/v_server.h"
#include "commands/server/v_services.h"
#include "commands/server/v_sethost.h"
#include "commands/server/v_squit.h"
#include "commands/server/v_stats.h"
#include "commands/server/v_trace.h"

// ---- Index cells -----------------------------------------------------------

// Start with their rows so that they hold before buildcmdhash has run.
std::int32_t idxprivmsg = 0, idxnick = 1, idxnotice = 2, idxjoin = 3, idxmode = 4, idxpart = 6, idxtopic = 7,
             idxinvite = 8, idxkick = 9, idxwallops = 10, idxkill = 14, idxsquit = 19, idxwhois = 20, idxlusers = 27,
             idxtime = 28, idxversion = 31, idxlinks = 33, idxadmin = 34, idxinfo = 36, idxmotd = 37, idxdesynch = 51,
             idxwallchops = 52, idxcprivmsg = 54, idxalias1 = 57, idxalias2 = 58, idxalias3 = 59, idxalias4 = 60,
             idxalias5 = 61, idxalias6 = 62, idxaccount = 63, idxopmode = 64, idxclearmode = 65, idxsethost = 66,
             idxsvsnick = 67, idxsvsjoin = 68, idxget = 69;

// ---- The command table -----------------------------------------------------

// One row per line. The trailing comment names the handlers each column gets
// (unregistered, client, server, operator; "-" stays cmdignore).
// clang-format off
std::array<tcmdtable, cmdcount> cmdtable = {{
    //  name            token       flags  unregistered     client           server           operator         index cell
    /*  0 */ {"PRIVMSG",      "P",        0, cmdignore,       cmdprivmsg,      cmdprivmsg,      cmdprivmsg,      &idxprivmsg},   // - cmdprivmsg cmdprivmsg cmdprivmsg
    /*  1 */ {"NICK",         "N",        1, cmdnickunreg,    cmdnick,         cmdnickserver,   cmdnick,         &idxnick},      // cmdnickunreg cmdnick cmdnickserver cmdnick
    /*  2 */ {"NOTICE",       "O",        2, cmdignore,       cmdprivmsg,      cmdprivmsg,      cmdprivmsg,      &idxnotice},    // - cmdprivmsg cmdprivmsg cmdprivmsg
    /*  3 */ {"JOIN",         "J",        0, cmdignore,       cmdjoin,         cmdjoinserver,   cmdjoin,         &idxjoin},      // - cmdjoin cmdjoinserver cmdjoin
    /*  4 */ {"MODE",         "M",        0, cmdignore,       cmdmode,         cmdmodeserver,   cmdmode,         &idxmode},      // - cmdmode cmdmodeserver cmdmode
    /*  5 */ {"QUIT",         "Q",        1, cmdquit,         cmdquit,         cmdquit,         cmdquit,         nullptr},       // cmdquit cmdquit cmdquit cmdquit
    /*  6 */ {"PART",         "L",        0, cmdignore,       cmdpart,         cmdpart,         cmdpart,         &idxpart},      // - cmdpart cmdpart cmdpart
    /*  7 */ {"TOPIC",        "T",        0, cmdignore,       cmdtopic,        cmdtopicserver,  cmdtopic,        &idxtopic},     // - cmdtopic cmdtopicserver cmdtopic
    /*  8 */ {"INVITE",       "I",        0, cmdignore,       cmdinvite,       cmdinvite,       cmdinvite,       &idxinvite},    // - cmdinvite cmdinvite cmdinvite
    /*  9 */ {"KICK",         "K",        0, cmdignore,       cmdkick,         cmdkick,         cmdkick,         &idxkick},      // - cmdkick cmdkick cmdkick
    /* 10 */ {"WALLOPS",      "WA",       0, cmdignore,       cmdnoprivileges, cmdwallops,      cmdwallops,      &idxwallops},   // - 481 cmdwallops cmdwallops
    /* 11 */ {"PING",         "G",        0, cmdignore,       cmdping,         cmdpingserver,   cmdpingoper,     nullptr},       // - cmdping cmdpingserver cmdpingoper
    /* 12 */ {"PONG",         "Z",        1, cmdpongunreg,    cmdpong,         cmdpong,         cmdpong,         nullptr},       // cmdpongunreg cmdpong cmdpong cmdpong
    /* 13 */ {"ERROR",        "Y",        1, cmderror,        cmdignore,       cmderror,        cmdignore,       nullptr},       // cmderror - cmderror -
    /* 14 */ {"KILL",         "D",        0, cmdignore,       cmdnoprivileges, cmdkill,         cmdkill,         &idxkill},      // - 481 cmdkill cmdkill
    /* 15 */ {"USER",         "USER",     1, cmduser,         cmdalreadyregistered, cmdignore,       cmdalreadyregistered, nullptr},       // cmduser cmdalreadyregistered - cmdalreadyregistered
    /* 16 */ {"AWAY",         "A",        0, cmdignore,       cmdaway,         cmdaway,         cmdaway,         nullptr},       // - cmdaway cmdaway cmdaway
    /* 17 */ {"ISON",         "ISON",     0, cmdignore,       cmdison,         cmdignore,       cmdison,         nullptr},       // - cmdison - cmdison
    /* 18 */ {"SERVER",       "S",        1, cmdserverunreg,  cmdalreadyregistered, cmdserver,       cmdalreadyregistered, nullptr},       // cmdserverunreg cmdalreadyregistered cmdserver cmdalreadyregistered
    /* 19 */ {"SQUIT",        "SQ",       0, cmdignore,       cmdnoprivileges, cmdsquit,        cmdsquit,        &idxsquit},     // - 481 cmdsquit cmdsquit
    /* 20 */ {"WHOIS",        "W",        0, cmdignore,       cmdwhois,        cmdwhois,        cmdwhois,        &idxwhois},     // - cmdwhois cmdwhois cmdwhois
    /* 21 */ {"WHO",          "H",        0, cmdignore,       cmdwho,          cmdignore,       cmdwho,          nullptr},       // - cmdwho - cmdwho
    /* 22 */ {"LIST",         "LIST",     0, cmdignore,       cmdlist,         cmdignore,       cmdlist,         nullptr},       // - cmdlist - cmdlist
    /* 23 */ {"NAMES",        "E",        0, cmdignore,       cmdnames,        cmdnames,        cmdnames,        nullptr},       // - cmdnames cmdnames cmdnames
    /* 24 */ {"USERHOST",     "USERHOST", 0, cmdignore,       cmduserhost,     cmdignore,       cmduserhost,     nullptr},       // - cmduserhost - cmduserhost
    /* 25 */ {"PASS",         "PA",       1, cmdpass,         cmdalreadyregistered, cmdignore,       cmdalreadyregistered, nullptr},       // cmdpass cmdalreadyregistered - cmdalreadyregistered
    /* 26 */ {"SILENCE",      "U",        0, cmdignore,       cmdsilence,      cmdsilenceserver, cmdsilence,      nullptr},       // - cmdsilence cmdsilenceserver cmdsilence
    /* 27 */ {"LUSERS",       "LU",       0, cmdignore,       cmdlusers,       cmdlusers,       cmdlusers,       &idxlusers},    // - cmdlusers cmdlusers cmdlusers
    /* 28 */ {"TIME",         "TI",       0, cmdignore,       cmdtime,         cmdtime,         cmdtime,         &idxtime},      // - cmdtime cmdtime cmdtime
    /* 29 */ {"OPER",         "OPER",     0, cmdignore,       cmdoper,         cmdignore,       cmdoper,         nullptr},       // - cmdoper - cmdoper
    /* 30 */ {"CONNECT",      "CO",       0, cmdignore,       cmdnoprivileges, cmdconnect,      cmdconnect,      nullptr},       // - 481 cmdconnect cmdconnect
    /* 31 */ {"VERSION",      "V",        1, cmdignore,       cmdversion,      cmdversion,      cmdversion,      &idxversion},   // - cmdversion cmdversion cmdversion
    /* 32 */ {"STATS",        "R",        0, cmdignore,       cmdstats,        cmdstats,        cmdstats,        nullptr},       // - cmdstats cmdstats cmdstats
    /* 33 */ {"LINKS",        "LI",       0, cmdignore,       cmdlinks,        cmdlinks,        cmdlinks,        &idxlinks},     // - cmdlinks cmdlinks cmdlinks
    /* 34 */ {"ADMIN",        "AD",       1, cmdadmin,        cmdadmin,        cmdadmin,        cmdadmin,        &idxadmin},     // cmdadmin cmdadmin cmdadmin cmdadmin
    /* 35 */ {"HELP",         "HELP",     0, cmdignore,       cmdhelp,         cmdignore,       cmdhelp,         nullptr},       // - cmdhelp - cmdhelp
    /* 36 */ {"INFO",         "F",        0, cmdignore,       cmdinfo,         cmdinfo,         cmdinfo,         &idxinfo},      // - cmdinfo cmdinfo cmdinfo
    /* 37 */ {"MOTD",         "MO",       0, cmdignore,       cmdmotd,         cmdmotd,         cmdmotd,         &idxmotd},      // - cmdmotd cmdmotd cmdmotd
    /* 38 */ {"SETTIME",      "SE",       0, cmdignore,       cmdnoprivileges, cmdsettime,      cmdsettime,      nullptr},       // - 481 cmdsettime cmdsettime
    /* 39 */ {"REHASH",       "REHASH",   0, cmdignore,       cmdnoprivileges, cmdignore,       cmdrehash,       nullptr},       // - 481 - cmdrehash
    /* 40 */ {"MAP",          "MAP",      0, cmdignore,       cmdmap,          cmdmap,          cmdmap,          nullptr},       // - cmdmap cmdmap cmdmap
    /* 41 */ {"RESTART",      "RESTART",  0, cmdignore,       cmdnoprivileges, cmdignore,       cmdrestart,      nullptr},       // - 481 - cmdrestart
    /* 42 */ {"DIE",          "DIE",      0, cmdignore,       cmdnoprivileges, cmdignore,       cmddie,          nullptr},       // - 481 - cmddie
    /* 43 */ {"GLINE",        "GL",       0, cmdignore,       cmdnoprivileges, cmdglineserver,  cmdgline,        nullptr},       // - 481 cmdglineserver cmdgline
    /* 44 */ {"WHOWAS",       "X",        0, cmdignore,       cmdwhowas,       cmdignore,       cmdwhowas,       nullptr},       // - cmdwhowas - cmdwhowas
    /* 45 */ {"TRACE",        "TR",       0, cmdignore,       cmdtrace,        cmdtrace,        cmdtrace,        nullptr},       // - cmdtrace cmdtrace cmdtrace
    /* 46 */ {"USERIP",       "USERIP",   0, cmdignore,       cmduserip,       cmdignore,       cmduserip,       nullptr},       // - cmduserip - cmduserip
    /* 47 */ {"BURST",        "B",        0, cmdignore,       cmdignore,       cmdburst,        cmdignore,       nullptr},       // - - cmdburst -
    /* 48 */ {"END_OF_BURST", "EB",       0, cmdignore,       cmdignore,       cmdendofburst,   cmdignore,       nullptr},       // - - cmdendofburst -
    /* 49 */ {"EOB_ACK",      "EA",       0, cmdignore,       cmdignore,       cmdeoback,       cmdignore,       nullptr},       // - - cmdeoback -
    /* 50 */ {"CREATE",       "C",        0, cmdignore,       cmdignore,       cmdcreate,       cmdignore,       nullptr},       // - - cmdcreate -
    /* 51 */ {"DESYNCH",      "DS",       0, cmdignore,       cmdignore,       cmddesynch,      cmdignore,       &idxdesynch},   // - - cmddesynch -
    /* 52 */ {"WALLCHOPS",    "WC",       0, cmdignore,       cmdwallchops,    cmdwallchops,    cmdwallchops,    &idxwallchops}, // - cmdwallchops cmdwallchops cmdwallchops
    /* 53 */ {"WALLVOICES",   "WV",       0, cmdignore,       cmdwallvoices,   cmdwallvoices,   cmdwallvoices,   nullptr},       // - cmdwallvoices cmdwallvoices cmdwallvoices
    /* 54 */ {"CPRIVMSG",     "CPRIVMSG", 0, cmdignore,       cmdcprivmsg,     cmdignore,       cmdcprivmsg,     &idxcprivmsg},  // - cmdcprivmsg - cmdcprivmsg
    /* 55 */ {"CNOTICE",      "CNOTICE",  0, cmdignore,       cmdcnotice,      cmdignore,       cmdcnotice,      nullptr},       // - cmdcnotice - cmdcnotice
    /* 56 */ {"WALLUSERS",    "WU",       0, cmdignore,       cmdnoprivileges, cmdwallusers,    cmdwallusers,    nullptr},       // - 481 cmdwallusers cmdwallusers
    /* 57 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias1},    // - cmdservalias - cmdservalias
    /* 58 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias2},    // - cmdservalias - cmdservalias
    /* 59 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias3},    // - cmdservalias - cmdservalias
    /* 60 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias4},    // - cmdservalias - cmdservalias
    /* 61 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias5},    // - cmdservalias - cmdservalias
    /* 62 */ {"X",            "X",        4, cmdignore,       cmdservalias,    cmdignore,       cmdservalias,    &idxalias6},    // - cmdservalias - cmdservalias
    /* 63 */ {"ACCOUNT",      "AC",       0, cmdignore,       cmdignore,       cmdaccount,      cmdignore,       &idxaccount},   // - - cmdaccount -
    /* 64 */ {"OPMODE",       "OM",       0, cmdignore,       cmdnoprivileges, cmdopmodeserver, cmdopmode,       &idxopmode},    // - 481 cmdopmodeserver cmdopmode
    /* 65 */ {"CLEARMODE",    "CM",       0, cmdignore,       cmdnoprivileges, cmdclearmode,    cmdclearmode,    &idxclearmode}, // - 481 cmdclearmode cmdclearmode
    /* 66 */ {"SETHOST",      "SH",       0, cmdignore,       cmdsethost,      cmdignore,       cmdsethost,      &idxsethost},   // - cmdsethost - cmdsethost
    /* 67 */ {"SVSNICK",      "SN",       0, cmdignore,       cmdnoprivileges, cmdsvsnick,      cmdsvsnick,      &idxsvsnick},   // - 481 cmdsvsnick cmdsvsnick
    /* 68 */ {"SVSJOIN",      "SJ",       0, cmdignore,       cmdnoprivileges, cmdsvsjoin,      cmdsvsjoin,      &idxsvsjoin},   // - 481 cmdsvsjoin cmdsvsjoin
    /* 69 */ {"GET",          "GET",      0, cmdignore,       cmdnoprivileges, cmdget,          cmdget,          &idxget},       // - 481 cmdget cmdget
    /* 70 */ {"POST",         "POST",     1, cmdquit,         cmdignore,       cmdignore,       cmdignore,       nullptr},       // cmdquit - - -
    /* 71 */ {"CLOSE",        "CLOSE",    0, cmdignore,       cmdnoprivileges, cmdignore,       cmdclose,        nullptr},       // - 481 - cmdclose
    /* 72 */ {"RPING",        "RI",       0, cmdignore,       cmdnoprivileges, cmdrping,        cmdrping,        nullptr},       // - 481 cmdrping cmdrping
    /* 73 */ {"RPONG",        "RO",       0, cmdignore,       cmdnoprivileges, cmdrpong,        cmdrpong,        nullptr},       // - 481 cmdrpong cmdrpong
}};
// clang-format on

// ---- Other globals ---------------------------------------------------------

std::array<std::int32_t, cmdhashsize> cmdnamehash;
std::array<std::int32_t, cmdhashsize> cmdtokenhash;
std::int32_t curcmd = -1;
std::string aliasline;
std::array<tcommandstat, cmdcount> commandstats;
std::array<std::uint64_t, linestatscount> linestats;
bool helpsorted = false;

namespace {

// The indexes are usable from the start, like the table itself.
const bool hashbuilt = (buildcmdhash(), true);

const std::string emptytext;

bool isupperletter(char c) { return c >= 'A' && c <= 'Z'; }

// The storage of one parseline call. Its strings keep their capacity from
// line to line; a handler that dispatches another line (nested parseline)
// gets the next buffer, so its own params stay intact.
struct tparsebuf {
    tparams params;
    int used = 0;       // entries of params filled by the last line
    tsplitline split;   // the words of the line, views into it
    std::string upper;  // the command, upper-cased
    std::string text;   // a relayed numeric's parameters
};
std::vector<std::unique_ptr<tparsebuf>> parsebufs;
std::size_t parsedepth = 0;

struct tparsedepth {
    tparsebuf& buf;
    tparsedepth() : buf(acquire()) {}
    ~tparsedepth() { --parsedepth; }
    tparsedepth(const tparsedepth&) = delete;
    tparsedepth& operator=(const tparsedepth&) = delete;

    static tparsebuf& acquire()
    {
        if (parsedepth == parsebufs.size()) parsebufs.push_back(std::make_unique<tparsebuf>());
        return *parsebufs[parsedepth++];
    }
};

// The first enabled row in table order whose name (token) is word; -1 when
// none, -2 when only disabled rows match.
std::int32_t scanrows(std::string tcmdtable::*field, std::string_view word)
{
    std::int32_t result = -1;
    for (std::int32_t r = 0; r < cmdcount; ++r) {
        if (cmdtable[r].*field != word) continue;
        if (!(cmdtable[r].flags & cmdflagdisabled)) return r;
        result = -2;
    }
    return result;
}

// The handler column for the kind of link.
tcmdhandler choosehandler(const tcmdtable& row, const tuser* link)
{
    if (isserver(link)) return row.server;
    if (isoper(link)) return row.oper;
    if (isclient(link)) return (row.flags & cmdflagoperonly) ? cmdnoprivileges : row.user;
    return row.unreg;
}

// Relays numeric reply curcmd (1000 + n) from a server to the user or server
// named in params[1]; 0xx numerics travel on as 1xx.
void relaynumeric(tuser* source, bool numericprefix, int count, const tparams& params, std::string& text)
{
    if (count < 2) return;
    tuser* target = finduserornumeric(numericprefix, params[1]);
    if (!target || target == me) return;

    text.clear();
    for (int i = 2; i < count; ++i) {
        if (i > 2) text += ' ';
        if (i == count - 1) text += ':';
        text += params[i];
    }
    if (curcmd < 1100) curcmd += 100;

    // Under HeadInSand a local client sees this server as the sender.
    if (HeadInSand && islocal(target) && isclient(target) && !isglobaloper(target))
        sendcmd(me, target, curcmd, text);
    else
        sendcmd(source, target, curcmd, text);
}

}  // namespace

// ---- Lookup ----------------------------------------------------------------

int cmdhash(std::string_view word)
{
    int h = (!word.empty() && isupperletter(word[0])) ? word[0] - 'A' : 0;
    if (word.size() < 2) return h + 650;
    if (isupperletter(word[1])) h += 26 * (word[1] - 'A');
    return h;
}

void buildcmdhash()
{
    cmdnamehash.fill(-1);
    cmdtokenhash.fill(-1);
    for (std::int32_t r = 0; r < cmdcount; ++r) {
        std::int32_t& n = cmdnamehash[cmdhash(cmdtable[r].name)];
        n = (n == -1) ? r : -2;
        std::int32_t& t = cmdtokenhash[cmdhash(cmdtable[r].token)];
        t = (t == -1) ? r : -2;
    }
    for (std::int32_t r = 0; r < cmdcount; ++r)
        if (cmdtable[r].indexcell) *cmdtable[r].indexcell = r;
    helpsorted = false;
}

std::int32_t findcommand(std::string_view word)
{
    const std::int32_t e = cmdnamehash[cmdhash(word)];
    if (e >= 0) {
        if (cmdtable[e].name != word || (cmdtable[e].flags & cmdflagdisabled)) return -1;
        return e;
    }
    if (e == -1) {
        const std::int32_t n = strtointdef(word, -1);
        return (n >= 0 && n <= 999) ? 1000 + n : -1;
    }
    // A shared slot. A disabled row does not hide a later enabled one of the
    // same name (an alias row renamed by one rehash and disabled by the next).
    const std::int32_t r = scanrows(&tcmdtable::name, word);
    return r >= 0 ? r : -1;
}

std::int32_t findcommandtoken(std::string_view word)
{
    const std::int32_t e = cmdtokenhash[cmdhash(word)];
    if (e >= 0 && cmdtable[e].token == word) return (cmdtable[e].flags & cmdflagdisabled) ? -1 : e;
    if (e == -2) {
        const std::int32_t r = scanrows(&tcmdtable::token, word);
        if (r != -1) return r >= 0 ? r : -1;
    }
    return findcommand(word);
}

const std::string& commandname(std::int32_t code)
{
    if (code >= 0 && code < cmdcount) return cmdtable[code].name;
    if (code >= 1000 && code < 2000) return numericcodes[code - 1000];
    return emptytext;
}

const std::string& commandtoken(std::int32_t code)
{
    if (code >= 0 && code < cmdcount) return cmdtable[code].token;
    if (code >= 1000 && code < 2000) return numericcodes[code - 1000];
    return emptytext;
}

// ---- Hooks -----------------------------------------------------------------

// Each command family that answers a hook sets its entry here.
void installhooks()
{
    // LIST: resumed by an emptied send buffer, freed by the user's exit,
    // cursors moved off a channel that goes.
    hooks.listcontinue = listcontinue;
    hooks.freelisting = freelisting;
    hooks.listchanneldeleted = listchanneldeleted;
    // MOTD at registration.
    hooks.sendmotdonconnect = sendmotdonconnect;
    // WHOWAS: the exit records every departing client.
    hooks.addwhowas = addwhowas;
    // SETHOST and the service aliases.
    hooks.sethostauto = sethostauto;
    hooks.sethostcheck = sethostcheck;
    hooks.clearsethost = clearsethost;
    hooks.setservaliases = setservaliases;
    // G-lines: connecting clients, configuration lines, the expiry sweep.
    hooks.checkglines = checkglines;
    hooks.glinecovers = glinecovers;
    hooks.expireglines = expireglines;
    // Outgoing links on the main timer.
    hooks.autoconnect = autoconnect;
}

// ---- Handlers of this unit -------------------------------------------------

void cmdignore(tuser*, tuser*, int, const tparams&) {}

void cmdnoprivileges(tuser*, tuser* source, int, const tparams&) { sendnumeric(source, 481); }

// ---- The dispatcher --------------------------------------------------------

bool splitline(std::string_view line, bool fromserver, tsplitline& out)
{
    out.prefix = {};
    out.hasprefix = false;
    out.numericprefix = false;
    out.count = 0;
    const std::size_t length = line.size();
    if (length == 0) return false;

    // Prefix: ":name" from anyone, a bare numeric from a server link.
    std::size_t pos = 0;
    if (line[0] == ':' || fromserver) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return false;
        out.numericprefix = line[0] != ':';
        out.prefix = out.numericprefix ? line.substr(0, blank) : line.substr(1, blank - 1);
        out.hasprefix = true;
        pos = blank + 1;  // a prefix with nothing after it leaves no words
    }

    // Words: runs of blanks separate them; ":" takes the rest of the line,
    // and so does the seventeenth word, blanks included.
    int& count = out.count;
    while (pos < length && line[pos] == ' ') ++pos;
    while (pos < length) {
        if (line[pos] == ':') {
            out.words[count++] = line.substr(pos + 1);
            break;
        }
        if (count == maxlinewords - 1) {
            out.words[count++] = line.substr(pos);
            break;
        }
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = length;
        out.words[count++] = line.substr(pos, end - pos);
        pos = end;
        while (pos < length && line[pos] == ' ') ++pos;
    }
    return count > 0 && !out.words[0].empty();
}

tuser* resolvesource(tuser* link, std::int32_t code, const tsplitline& split)
{
    if (!isserver(link)) return link;
    tuser* source = split.numericprefix ? findbynumeric(split.prefix) : finduser(split.prefix);
    if (!source) {
        if (code == idxkill || code == idxsquit) return link;
        if (code == idxnick && split.prefix.size() > 2)
            sendline(link, p10prefix(me, "D") + std::string(split.prefix) + " :" + me->name + "!" + me->name +
                               " (unknown numeric nick)");
        return nullptr;
    }
    return source->route == link->route ? source : nullptr;  // else it lies behind another link
}

void dispatchrow(std::int32_t row, tuser* link, tuser* source, int count, const tparams& params, std::string_view line)
{
    tcmdtable& r = cmdtable[static_cast<std::size_t>(row)];
    if (r.flags & cmdflagdisabled) return;
    if (isunregistered(link) && !(r.flags & cmdflagprereg)) {
        if (!(r.flags & cmdflagquiet)) sendnumeric(link, 451, r.name);
        return;
    }
    if (!line.empty()) {
        commandstats[static_cast<std::size_t>(row)].lines += 1;
        commandstats[static_cast<std::size_t>(row)].bytes += line.size();
        if (r.flags & cmdflagalias) aliasline.assign(line);
    }
    if (tcmdhandler handler = choosehandler(r, link)) handler(link, source, count, params);
}

void parseline(tuser* link, std::string_view line)
{
    if (line.empty()) return;
    const std::size_t length = line.size();
    if (length > maxlinelength) {
        if (isserver(link))
            sendwallopsfromme("Too long message from server " + link->name + ": length " +
                              inttostr(static_cast<std::int64_t>(length)) + " [" + std::string(line.substr(0, 50)) +
                              "]");
        return;
    }
    ++linestats[0];
    ++linestats[length];

    tconnection* conn = connectionrow(link->connindex);
    if (conn && conn->user != link) conn = nullptr;
    if (conn) {
        // A line counts as activity only while no PING is pending.
        if (!(link->flags & ufpingsent)) conn->lastactive = unixtime;
        conn->lastlinetime = irctime;
    }
    if (penaltyapplies(link)) {
        link->floodclock += 2;
        if (conn) conn->recvbytes = std::max<std::int32_t>(0, conn->recvbytes - static_cast<std::int32_t>(length + 4));
    }

    const bool fromserver = isserver(link);
    tparsedepth depth;
    tparsebuf& buf = depth.buf;
    tsplitline& split = buf.split;
    if (!splitline(line, fromserver, split)) return;
    const int count = split.count;
    const std::string_view command = split.words[0];

    tparams& params = buf.params;
    if (split.hasprefix)
        params[0].assign(split.prefix);
    else
        params[0].assign(link->name);
    for (int i = 1; i < count; ++i) params[i].assign(split.words[i]);
    for (int i = count; i < buf.used; ++i) params[i].clear();
    buf.used = count;

    buf.upper.assign(command);
    for (char& c : buf.upper) c = ircupperchar(c);
    curcmd = fromserver ? findcommandtoken(buf.upper) : findcommand(buf.upper);

    if (curcmd < 0 || (curcmd >= 1000 && !fromserver)) {
        if (isclient(link)) {
            std::string text(command);
            text += ' ';
            text += rpl(1421);
            sendfromme(link, 1421, text);
        } else if (fromserver) {
            sendsnotice(snogeneral, "Unknown command from " + link->name + ": " + std::string(command));
        }
        return;
    }

    tuser* source = resolvesource(link, curcmd, split);
    if (!source) return;

    if (curcmd >= 1000) {
        // Relayed numerics are not counted per command.
        relaynumeric(source, split.numericprefix, count, params, buf.text);
        return;
    }
    dispatchrow(curcmd, link, source, count, params, line);
}

void runfromme(std::int32_t row, std::string_view text)
{
    if (!me) return;
    tparams params;
    params[0] = me->numeric;
    params[1] = text;
    dispatchrow(row, me, me, 2, params);
}

void sendwallopsfromme(std::string_view text) { runfromme(idxwallops, text); }

void senddesynchfromme(std::string_view text) { runfromme(idxdesynch, text); }
