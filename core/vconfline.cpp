#include "core/vconfline.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "core/vchanmode.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vlog.h"
#include "core/vmotdcache.h"
#include "core/vrandom.h"
#include "core/vreadtext.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vusermode.h"
#include "core/vutil.h"
#include "eventloop/dnsproto.h"

namespace {

constexpr const char* placeholdername = "irc.example.net";
constexpr const char* placeholderdesc = "<insert catchy phrase here>";
constexpr const char* allstatsletters = "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ";

// Colons outside double quotes become this byte before the line is split.
constexpr char fieldseparator = '\xff';
// A field written in quotes is cut to this length.
constexpr std::size_t quotedfieldlen = 500;

}  // namespace

std::string conffilename = "ircd.conf";
std::int32_t argnumeric = 0;
std::string argservername;
std::int32_t argport = 0;

namespace {

// "-name"'s numeric as written.
std::string argnumerictext;

// A configuration: complete lists and values of its own. The running one
// is runningconf, which the globals of the header name field by field; a
// configuration being read is put in force as a whole by commitconf or
// dropped with the object.
struct tconfset {
    townedlist<tconfline> conflines;
    townedlist<tconfline> klines;
    townedlist<tstringlinklist> unicks;
    std::string servername = placeholdername;
    std::string serverip;
    std::string serverdesc = placeholderdesc;
    std::int32_t servernumeric = 0;
    std::array<std::string, 3> adminlines;
    bool hadmline = false;
};

tconfset runningconf;

// Replaces the running configuration by set (the old one is freed).
void commitconf(tconfset& set)
{
    runningconf = std::move(set);
    if (runningconf.hadmline && me) me->realname = serverdesc.substr(0, realnamelen);
}

// The lines that stand in for a file missing at start-up: a listener on
// 6667, class 1 and one access line for everyone (3 per address). They get
// no parsed mask: the I: line admits clients through its host field.
constexpr std::array<std::array<std::string_view, 6>, 3> builtinlines = {{
    {"P", "", "", "", "6667", ""},
    {"Y", "1", "90", "0", "500", "80000"},
    {"I", "*@*", "3", "*@*", "", "1"},
}};

void addbuiltinlines(tconfset& set)
{
    for (const auto& f : builtinlines) addconfline(set.conflines.head, f[0][0], f[1], f[2], f[3], f[4], f[5]);
}

// The built-in lines as a file would hold them, for the remark that names
// them; "-port" listens in place of the P: line, so its line is named.
std::string builtinlinestext()
{
    std::string text;
    for (const auto& f : builtinlines) {
        if (!text.empty()) text += ", ";
        if (f[0] == "P" && argport != 0) {
            text += "P::::" + inttostr(argport) + " from -port";
            continue;
        }
        text += f[0];
        for (std::size_t i = 1; i < f.size(); ++i) text.append(":").append(f[i]);
        while (text.back() == ':') text.pop_back();  // empty last fields are not written
    }
    return text;
}

// Splits one line of the file into fields: a colon inside double quotes
// does not split; a field that opens with a quote loses it and is cut to
// 500 bytes; a field that ends with a quote loses that byte. Entries from
// the count on are cleared. Returns the number of fields.
int splitconfline(std::string& line, tparams& fields)
{
    bool outside = true;
    for (char& c : line) {
        if (c == '"')
            outside = !outside;
        else if (c == ':' && outside)
            c = fieldseparator;
    }
    const int count = splitfields(line, fieldseparator, fields);
    for (std::size_t i = static_cast<std::size_t>(count); i < fields.size(); ++i) fields[i].clear();
    for (int i = 0; i < count; ++i) {
        std::string& f = fields[i];
        if (!f.empty() && f.front() == '"') {
            f.erase(0, 1);
            if (f.size() > quotedfieldlen) f.resize(quotedfieldlen);
        }
    }
    for (int i = 0; i < count; ++i) {
        std::string& f = fields[i];
        if (!f.empty() && f.back() == '"') f.pop_back();
    }
    return count;
}

tconfline* addfromfields(tconfline*& list, const tparams& f)
{
    return addconfline(list, f[0][0], f[1], f[2], f[3], f[4], f[5]);
}

std::string maskpart(const std::string& text) { return text.empty() ? std::string("*") : text; }

// Takes one split line into set. Returns the text of a fatal error (the
// file must not be used), else the empty text.
// A port of a listening line: decimal digits only, 1..65535.
bool validport(std::string_view text)
{
    std::int32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// A line left out or not taken as written (the rest of the file applies).
void reportremark(const std::string& text) { lognotice(snogeneral, text); }

// A server numeric keeps its low 12 bits, so a number outside the range
// becomes another one, which may be another server's: said so, with both.
std::int32_t maskservernumeric(std::int32_t given, std::string_view source)
{
    const std::int32_t used = given & maxservernumeric;
    if (used != given)
        reportremark(std::string(source) + " numeric " + inttostr(given) + " is outside 0.." +
                     inttostr(maxservernumeric) + ": the server uses numeric " + inttostr(used));
    return used;
}

// A numeric text that is no number leaves the numeric as it was, which may
// be one drawn at random: said so, with the one used.
void reportnonumber(std::string_view text, std::string_view source, std::int32_t used)
{
    reportremark(std::string(source) + " numeric \"" + std::string(text) +
                 "\" is not a number: the server uses numeric " + inttostr(used));
}

// The numeric that text from source gives in place of current.
std::int32_t readservernumeric(std::string_view text, std::int32_t current, std::string_view source)
{
    if (const std::optional<std::int32_t> given = readint(text)) return maskservernumeric(*given, source);
    reportnonumber(text, source, current);
    return current;
}

// "-name" with a numeric that is no number leaves it to the file (or as it
// was): said at every load.
void reportargnumeric(const tconfset& set)
{
    if (!argnumerictext.empty() && !readint(argnumerictext)) reportnonumber(argnumerictext, "-name", set.servernumeric);
}

std::string takeconfline(tconfset& set, const tparams& f, int count)
{
    switch (f[0][0]) {
    case 'A': set.adminlines = {f[1], f[2], f[3]}; break;
    case 'C':
    case 'I':
    case 'N':
    case 'O':
    case 'T':
    case 'o': {
        tconfline* line = addfromfields(set.conflines.head, f);
        parsebanmask(line->mask, line->field1);
        break;
    }
    case 'P':
        // A port text that reads as 0 would listen wherever the system likes.
        if (!validport(f[4])) {
            reportremark("P:line refused, port is not a number in 1..65535: \"" + f[4] + "\"");
            break;
        }
        addfromfields(set.conflines.head, f);
        break;
    case 'H':
    case 'Y': addfromfields(set.conflines.head, f); break;
    case 'K': {
        tconfline* line = addfromfields(set.klines.head, f);
        parsebanmask(line->mask, maskpart(line->field3) + "@" + line->field1);
        break;
    }
    case 'S': {
        tconfline* line = addfromfields(set.conflines.head, f);
        parsebanmask(line->mask, maskpart(line->field4) + "@" + maskpart(line->field3));
        break;
    }
    case 'U': {
        addfromfields(set.conflines.head, f);
        std::size_t pos = 0;
        for (std::string nick = nexttoken(f[2], ',', pos); !nick.empty(); nick = nexttoken(f[2], ',', pos)) {
            auto* node = new tstringlinklist;
            node->s = ircupper(nick);
            linklistadd(set.unicks.head, node);
        }
        break;
    }
    case 'M':
        if (count < 6) return "M:line has not enough fields, check colons.";
        if (f[3].empty()) return "empty server info field in M:line";
        set.servername = f[1];
        set.serverip = f[2];
        set.serverdesc = f[3];
        // A numeric given with "-name" holds for the whole run, like its name.
        if (!f[5].empty() && argnumeric == 0) set.servernumeric = readservernumeric(f[5], set.servernumeric, "M:line");
        set.hadmline = true;
        break;
    default: break;
    }
    return {};
}

// A broken file: always logged; once the server runs, operators are told
// that the configuration in force stays.
void reportbrokenconf(const std::string& error)
{
    if (!serverstarted) {
        logstartfailure(error);
        return;
    }
    writelog(error);
    sendsnotice(snogeneral, "Error in " + conffilename + ": " + error + " - old configuration kept");
}

// The server's name when the file gives none: "-name"'s, else the placeholder.
std::string standinname(const tconfset& set)
{
    if (!argservername.empty()) return "the server name is " + argservername + " from -name";
    return set.servername + " stands in for the server name";
}

// What a file's M: line, or its absence, means for the server's name: it is
// fixed at the start, so a rename waits for a restart.
void reportservername(const tconfset& set)
{
    if (!set.hadmline) {
        reportremark(conffilename + " has no M:line (M:<server name>::<description>::<numeric>): " +
                     standinname(set));
        return;
    }
    if (!serverstarted || !me || set.servername == runningconf.servername || set.servername == me->name) return;
    reportremark("M:line renames the server to " + set.servername + ": the new name takes effect at restart (" +
                 me->name + " until then)");
}

// A file without I: lines admits no client; each one would be refused with
// no word to the operator otherwise.
void reportaccess(const tconfset& set)
{
    for (const tconfline* line = set.conflines.head; line; line = static_cast<const tconfline*>(line->next))
        if (line->kind == 'I') return;
    reportremark(conffilename +
                 " has no I:line (I:<user@address mask>:<password or limit>:<user@host mask>::<class>): no client is "
                 "admitted");
}

// The connection table is made once, at the start: a MaxClients changed
// since the last load waits for a restart, said once per change.
void reportmaxclients(std::int32_t before)
{
    if (!serverstarted || MaxClients == before || localclientlimit() == maxlocalclients) return;
    reportremark("MaxClients=" + inttostr(MaxClients) + " takes effect at restart (" + inttostr(maxlocalclients) +
                 " in force)");
}

void setcmddisabled(std::int32_t row, bool disabled)
{
    if (row < 0 || row >= cmdcount) return;
    if (disabled)
        setflags(cmdtable[row].flags, cmdflagdisabled);
    else
        clearflags(cmdtable[row].flags, cmdflagdisabled);
}

// Gives this server the numeric of the M: line when it changed and is free:
// the direct links are dropped (they know the old one), the table entry
// moves, and the local clients keep their client part behind the new one.
void changeservernumeric()
{
    if (!me || !me->server) return;
    servernumeric &= maxservernumeric;
    tserver* own = me->server;
    const std::int32_t oldnumeric = own->numeric;
    if (servernumeric == oldnumeric || serversbynumeric[servernumeric]) return;

    const std::string serverext = inttobase64(static_cast<std::uint32_t>(servernumeric), 2);
    const std::string newtext = normalizenumeric(serverext);
    const std::string reason = me->name + " server numeric changed: " + me->numeric + " to " + newtext;
    for (std::int32_t i = 1; i <= highestlinkslot && i < linkslotcount; ++i) {
        tserver* link = linkslots[i];
        if (!link || !link->user || link == own) continue;
        link->user->quitreason = reason;
        destroyuser(link->user);
    }

    if (oldnumeric >= 0 && oldnumeric <= maxservernumeric && serversbynumeric[oldnumeric] == own)
        serversbynumeric[oldnumeric] = nullptr;
    serversbynumeric[servernumeric] = own;
    own->numeric = servernumeric;
    me->numeric = newtext;

    for (tuser* u = userlist; u; u = static_cast<tuser*>(u->next)) {
        if (!isclient(u) || u->server != own) continue;
        const std::string_view n = u->numeric;
        std::string clientpart;
        if (n.size() == 3)
            clientpart = "A" + std::string(n.substr(1));
        else if (n.size() == 5)
            clientpart = n.substr(2);
        else
            continue;
        u->numeric = normalizenumeric(serverext + clientpart);
    }
}

void setoperonlycommands()
{
    for (tcmdtable& row : cmdtable) clearflags(row.flags, cmdflagoperonly);
    const std::string list = "," + ircupper(OperOnlyCmds) + ",";
    for (tcmdtable& row : cmdtable)
        if (list.find("," + row.name + ",") != std::string::npos) setflags(row.flags, cmdflagoperonly);
}

tconfline* findkline(const tbanmask& target)
{
    for (tconfline* k = klines; k; k = static_cast<tconfline*>(k->next))
        if (banmaskmatch(k->mask, target)) return k;
    return nullptr;
}

// Ends every registered local client that a K: line now covers.
void klinesweep()
{
    const std::int32_t last = std::min<std::int32_t>(connhighest, static_cast<std::int32_t>(conntable.size()) - 1);
    for (std::int32_t i = 0; i <= last; ++i) {
        tconnection& row = conntable[i];
        tuser* u = row.user;
        if (!row.inuse || !u || !isclient(u)) continue;
        tbanmask target;
        makebantarget(target, u->username, u->host, u->ip);
        if (findkline(target)) {
            u->quitreason = "K-lined";
            destroyuser(u);
        }
    }
}

}  // namespace

tconfline*& conflines = runningconf.conflines.head;
tconfline*& klines = runningconf.klines.head;
tstringlinklist*& unicks = runningconf.unicks.head;
std::string& servername = runningconf.servername;
std::string& serverip = runningconf.serverip;
std::string& serverdesc = runningconf.serverdesc;
std::int32_t& servernumeric = runningconf.servernumeric;
std::array<std::string, 3>& adminlines = runningconf.adminlines;

// ---- Start-up --------------------------------------------------------------

void setargnumeric(std::string_view text)
{
    argnumerictext = text;
    argnumeric = strtointdef(text, 0);
}

void initconf()
{
    tconfset empty;
    commitconf(empty);
}

// ---- Loading ---------------------------------------------------------------

tconfline* addconfline(tconfline*& list, char kind, std::string_view field1, std::string_view field2,
                       std::string_view field3, std::string_view field4, std::string_view field5)
{
    auto* line = new tconfline;
    line->kind = kind;
    line->field1 = field1;
    line->field2 = field2;
    line->field3 = field3;
    line->field4 = field4;
    line->num4 = strtointdef(field4, 0);
    line->num5 = strtointdef(field5, 0);
    linklistadd(list, line);
    return line;
}

void freeconflist(tconfline*& list) { linklistfree(list); }

tconfload loadconf()
{
    Treadtext reader;
    const bool opened = readtextopen(reader, conffilename);
    if (!opened && serverstarted) {
        sendsnotice(snogeneral, "Error opening " + conffilename);
        return tconfload::kept;
    }

    tconfset set;
    set.serverip = serverip;
    if (argnumeric != 0)
        set.servernumeric = maskservernumeric(argnumeric, "-name");
    else if (servernumeric != 0)
        set.servernumeric = servernumeric;
    else
        set.servernumeric = static_cast<std::int32_t>(random32() & static_cast<std::uint32_t>(maxservernumeric));
    if (!opened) {
        reportremark(conffilename + " is missing: the built-in lines stand in (" + builtinlinestext() + "), and " +
                     standinname(set));
        addbuiltinlines(set);
        reportargnumeric(set);
        commitconf(set);
        return tconfload::loaded;
    }

    tparams fields;
    while (!readtexteof(reader)) {
        std::string line = readtextln(reader);
        if (line.empty() || line.front() == '#') continue;
        const int count = splitconfline(line, fields);
        if (count == 0 || fields[0].size() != 1) continue;
        const std::string error = takeconfline(set, fields, count);
        if (!error.empty()) {
            reportbrokenconf(error);
            return tconfload::broken;
        }
    }
    if (const std::string problem = readtextproblem(reader); !problem.empty()) writelog(problem);
    reportargnumeric(set);
    reportservername(set);
    reportaccess(set);
    commitconf(set);
    return tconfload::loaded;
}

// ---- Lookups ---------------------------------------------------------------

tconfline* findyline(std::int32_t cls)
{
    for (tconfline* line = conflines; line; line = static_cast<tconfline*>(line->next))
        if (line->kind == 'Y' && strtointdef(line->field1, 0) == cls) return line;
    return nullptr;
}

std::int32_t classpingfreq(const tconfline& yline)
{
    const std::int32_t seconds = strtointdef(yline.field2, 0);
    return seconds > 0 ? seconds : defaultpingfreq;
}

bool isuline(std::string_view name)
{
    const std::string upper = ircupper(name);
    for (tconfline* line = conflines; line; line = static_cast<tconfline*>(line->next))
        if (line->kind == 'U' && matchmask(line->field1, upper)) return true;
    return false;
}

bool isreservednick(std::string_view uppernick)
{
    for (tlinklist* node = unicks; node; node = node->next)
        if (ircequal(static_cast<tstringlinklist*>(node)->s, uppernick)) return true;
    return false;
}

bool bannedclient(const tuser* user, std::string& reason)
{
    tbanmask target;
    makebantarget(target, user->username, user->host, user->ip);
    if (hooks.glinecovers && hooks.glinecovers(target, reason)) return true;
    if (const tconfline* k = findkline(target)) {
        reason = k->field2;
        return true;
    }
    return false;
}

// ---- Rehash ----------------------------------------------------------------

bool rehash()
{
    const bool oldshortnumerics = ShortNumerics;
    const std::int32_t oldmaxclients = MaxClients;
    const tiniload ini = loadini();
    if (ini.kept) sendsnotice(snogeneral, "Error opening " + inifilename);
    if (!ini.problem.empty()) writelog(ini.problem);
    for (const std::string& remark : ini.remarks) reportremark(remark);
    reportmaxclients(oldmaxclients);
    if (loadconf() == tconfload::broken && !serverstarted) return false;
    const bool started = serverstarted;

    if (started) updatelisteners();

    for (tserver* s = serverlist; s; s = static_cast<tserver*>(s->next)) {
        if (!s->user) continue;
        if (isuline(s->user->name))
            setflags(s->flags, sfuline);
        else
            clearflags(s->flags, sfuline);
    }

    if (ShortNumerics != oldshortnumerics)
        for (tuser* u = userlist; u; u = static_cast<tuser*>(u->next))
            if (isclient(u) || isserver(u)) u->numeric = normalizenumeric(u->numeric);

    if (SecretStats == "0")
        SecretStats.clear();
    else if (SecretStats == "1")
        SecretStats = allstatsletters;

    changeservernumeric();

    setcmddisabled(idxsvsnick, SvsNick == 0);
    setcmddisabled(idxsvsjoin, SvsJoin == 0);
    setcmddisabled(idxsethost, !SetHost);
    if (hooks.setservaliases) hooks.setservaliases(ServAliases);
    setcmddisabled(idxaccount, !u21011features);
    setcmddisabled(idxopmode, !u21011features);
    setcmddisabled(idxclearmode, !u21011features);

    if (ReliableClock) settime(0);

    setusermodeswitches();
    setchanmodeswitches();

    randseed(RandSeed);
    clearfilecache();
    clearnameservers();

    setoperonlycommands();
    StartTargets = std::clamp<std::int32_t>(StartTargets, 1, 20);

    if (started) klinesweep();
    return true;
}
