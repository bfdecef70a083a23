/*
 * Answers STATS requests. cmdstats checks the parameters, hands a request naming a server to
 * remotequery and refuses letters in SecretStats to users without privseehidden. It then passes a
 * single letter to sendletter and ends with 219 echoing the request. Most helpers walk conflines
 * through forlines, which filters by the line's kind letter, and format fields with orstar and
 * nums. Other helpers read the connection table, the listeners, the command counters, the
 * line-length histogram, the traffic counters and the server list. Every reply goes out through
 * sendfromme with the numeric offset by 1000. Nothing is changed.
 */
#include "commands/server/v_stats.h"

#include <malloc.h>

#include <cmath>
#include <string>
#include <string_view>

#include "commands/client/v_serverinfo.h"
#include "commands/server/v_gline.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vircdunit.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vtraffic.h"
#include "core/vuser.h"

namespace {

// The static "*" lets a reference be returned for the empty case without a dangling temporary.
const std::string& orstar(const std::string& text)
{
    static const std::string star = "*";
    return text.empty() ? star : text;
}

std::string nums(const tconfline& c) { return inttostr(c.num4) + " " + inttostr(c.num5); }

// Every line of conflines whose kind is one of kinds, in list order.
template <class F>
void forlines(std::string_view kinds, F&& f)
{
    for (const tlinklist* n = conflines; n; n = n->next) {
        const auto* c = static_cast<const tconfline*>(n);
        if (kinds.find(c->kind) != std::string_view::npos) f(*c);
    }
}

// Adds 1000 to the numeric, as the direct sendfromme calls in this file do (1242, 1250).
void reply(tuser* user, int numeric, const std::string& text) { sendfromme(user, 1000 + numeric, text); }

void statslinks(tuser* user)
{
    // C and N lines share one reply, each shown with its own kind letter and with fields 1 and 2
    // hidden as "* *".
    forlines("CN", [&](const tconfline& c) {
        reply(user, 213, std::string(1, c.kind) + " * * " + c.field3 + " " + nums(c));
    });
}

void statshubs(tuser* user)
{
    forlines("H",
             [&](const tconfline& c) { reply(user, 244, "H " + orstar(c.field1) + " * " + c.field3 + " " + nums(c)); });
}

// Field 2 of an I line is a connection limit or a password; only a limit is shown.
void statsaccess(tuser* user)
{
    forlines("I", [&](const tconfline& c) {
        std::int32_t limit, bits;
        // An empty field shows "0". A field that parses as a count prefix is shown as it is.
        // Anything else, such as a password, becomes "*". limit and bits are outputs that are not
        // used.
        std::string f2 = c.field2.empty() ? "0" : parsecountprefix(c.field2, limit, bits) ? c.field2 : "*";
        reply(user, 215, "I " + c.field1 + " " + f2 + " " + c.field3 + " " + nums(c));
    });
}

void statshistogram(tuser* user)
{
    // linestats[0] holds the total; buckets 1 to 512 follow, so linestats needs at least 513
    // entries.
    reply(user, 249,
          ":Histogram of message lengths (" + inttostr(static_cast<std::int64_t>(linestats[0])) + " messages)");
    // Row r covers lengths r*16+1 to r*16+16; row 2, for example, covers 33 to 48. Labels are
    // padded to four characters: "1:" becomes "  1:", while "497:" stays as it is.
    for (int r = 0; r < 32; ++r) {
        std::string row = inttostr(r * 16 + 1) + ":";
        if (row.size() < 4) row.insert(0, 4 - row.size(), ' ');
        for (int i = r * 16 + 1; i <= r * 16 + 16; ++i) {
            row += ' ';
            row += inttostr(static_cast<std::int64_t>(linestats[static_cast<std::size_t>(i)]));
        }
        reply(user, 249, ":" + row);
    }
}

void statsklines(tuser* user, const std::string& filter)
{
    // An empty filter or "*" lists every K line; otherwise the filter is matched against who@host,
    // where who is field3 or "*".
    const bool all = filter.empty() || filter == "*";
    for (const tlinklist* n = klines; n; n = n->next) {
        const auto* k = static_cast<const tconfline*>(n);
        const std::string& who = orstar(k->field3);
        if (!all && !matchmask(filter, who + "@" + k->field1)) continue;
        std::string reason = orstar(k->field2);
        // Spaces become '_' so that the reason stays one word in the reply.
        for (char& ch : reason)
            if (ch == ' ') ch = '_';
        reply(user, 216, "K " + k->field1 + " " + reason + " " + who + " " + nums(*k));
    }
}

void statsconnections(tuser* user)
{
    reply(user, 211, ":name class sendQ MaxSendQ Pingfreq");
    // Only rows in use that have a user are shown; a user without a name shows as "*".
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        const tconnection& row = conntable[static_cast<std::size_t>(i)];
        if (!row.inuse || !row.user) continue;
        reply(user, 211,
              ":" + orstar(row.user->name) + " " + inttostr(row.classnum) + " " + inttostr(row.sendq) + " " +
                  inttostr(row.maxsendq) + " " + inttostr(row.pingfreq));
    }
}

void statscommands(tuser* user)
{
    for (std::int32_t r = 0; r < cmdcount; ++r) {
        const tcommandstat& s = commandstats[static_cast<std::size_t>(r)];
        // commandstats and cmdtable share the index r. Commands never used and disabled commands
        // are left out.
        if (s.lines == 0 || (cmdtable[static_cast<std::size_t>(r)].flags & cmdflagdisabled)) continue;
        reply(user, 212,
              ":" + cmdtable[static_cast<std::size_t>(r)].name + " " + inttostr(static_cast<std::int64_t>(s.lines)) +
                  " " + inttostr(static_cast<std::int64_t>(s.bytes)));
    }
}

void statsopers(tuser* user)
{
    forlines("Oo", [&](const tconfline& c) {
        // A host field without '@' gets "*@" in front, so every O and o line shows user@host.
        const std::string host = c.field1.find('@') == std::string::npos ? "*@" + c.field1 : c.field1;
        reply(user, 243, std::string(1, c.kind) + " " + host + " * " + c.field3 + " " + nums(c));
    });
}

void statsports(tuser* user)
{
    const bool privileged = isoperorserver(user);
    forlines("P", [&](const tconfline& c) {
        // Ports whose flags contain 'H' are hidden from anyone who is neither an operator nor a
        // server.
        if (c.field3.find('H') != std::string::npos && !privileged) return;
        const listenobject* l = findlistener(listenaddr(c.field2), c.num4);
        // -1 marks a P line with no listener open at that address and port.
        const std::int32_t open = l ? l->conncount : -1;
        reply(user, 217, "P " + inttostr(c.num4) + " " + orstar(c.field1) + " " + inttostr(open) + " :" + c.field3);
    });
}

// kilobytes / seconds with one or two decimals: 1.5, 0.25, 3.0.
std::string ratetext(double kilobytes, std::int64_t seconds)
{
    // Rounds to hundredths; seconds must be positive. Worked cases: 3 K over 2 s gives 150, so
    // "1.5". 0.25 gives 25, so "0.25". 3.0 gives 300, so "3.0". The second decimal appears only
    // when it is not zero.
    const auto hundredths = static_cast<std::int64_t>(std::llround(kilobytes * 100.0 / static_cast<double>(seconds)));
    std::string text = inttostr(hundredths / 100) + ".";
    const std::int64_t cents = hundredths % 100;
    text += static_cast<char>('0' + cents / 10);
    if (cents % 10 != 0) text += static_cast<char>('0' + cents % 10);
    return text;
}

void statstraffic(tuser* user)
{
    // Within the first second the rate is taken over one second.
    const std::int64_t seconds = std::max<std::int64_t>(1, unixtime - startunixtime);
    reply(user, 200,
          ":Sent:     " + kbcounttostr(trafficout) + " K  (" + ratetext(kbcounttofloat(trafficout), seconds) + " K/s)");
    reply(user, 200,
          ":Received: " + kbcounttostr(trafficin) + " K  (" + ratetext(kbcounttofloat(trafficin), seconds) + " K/s)");
}

// Pads 0 to 9 to two digits for the minutes and seconds of the clock.
std::string twodigits(std::int64_t n) { return (n < 10 ? "0" : "") + inttostr(n); }

void statsuptime(tuser* user)
{
    const std::int64_t up = unixtime - startunixtime;
    // Hours are taken mod 24 because whole days go separately: up=90061 gives 1 day and "1:01:01".
    const std::string clock = inttostr(up / 3600 % 24) + ":" + twodigits(up / 60 % 60) + ":" + twodigits(up % 60);
    sendfromme(user, 1242, rpl2(1242, inttostr(up / 86400), clock));
    sendfromme(user, 1250, rpl2(1250, inttostr(maxconnections), inttostr(maxlocalusers)));
}

void statsservers(tuser* user)
{
    reply(user, 326,
          "Servername           Uplink               Flags Hops Numeric   Lag  RTT   Up Down Clients/Max Proto LinkTS  "
          "   :Info");
    for (const tlinklist* n = serverlist; n; n = n->next) {
        const auto* s = static_cast<const tserver*>(n);
        if (!s->user) continue;
        // B means bursting. A means the burst is done but not yet acknowledged by EOB. H means hub
        // and S means service. Each letter is '-' otherwise.
        const bool bursting = (s->flags & sfbursting) != 0;
        std::string flags;
        flags += bursting ? 'B' : '-';
        flags += (!bursting && !(s->flags & sfeobacked)) ? 'A' : '-';
        flags += (s->flags & sfhub) ? 'H' : '-';
        flags += (s->flags & sfservice) ? 'S' : '-';
        // This server's link timestamp is its start timestamp; shown, not stored.
        const std::int64_t linkts = s == me->server ? starttime : s->linkts;
        // A server with no known uplink shows "*".
        const std::string uplink = s->uplink && s->uplink->user ? s->uplink->user->name : std::string("*");
        reply(user, 326,
              s->user->name + " " + uplink + " " + flags + " " + inttostr(s->user->hops) + " " + s->user->numeric +
                  " " + inttostr(s->numeric) + " * * * * " + inttostr(s->clientcount) + " " + inttostr(s->mask) + " " +
                  (bursting ? "J" : "P") + inttostr(s->protocol) + " " + inttostr(linkts) + " :" + s->user->realname);
    }
}

void statsclasses(tuser* user)
{
    forlines("Y", [&](const tconfline& c) {
        // The class number comes from field1 (0 if it is not a number); only classes 0 to 99 index
        // classcount, and the rest count 0.
        const std::int32_t cls = strtointdef(c.field1, 0);
        const std::int32_t n = cls >= 0 && cls < 100 ? classcount[static_cast<std::size_t>(cls)] : 0;
        reply(user, 218, "Y " + c.field1 + " " + c.field2 + " " + c.field3 + " " + nums(c) + " " + inttostr(n));
    });
}

void sendletter(tuser* source, char letter, int count, const tparams& params)
{
    const std::string& third = count > 3 ? params[3] : std::string();
    switch (letter) {
    case 'C':
    case 'c':
    case 'N':
    case 'n': statslinks(source); break;
    case 'd':
        // Without privseehidden, 'd' answers nothing but the closing 219, not 481.
        if (haspriv(source, privseehidden)) statsmemory(source);
        break;
    case 'G':
    // With no mask given, the G-line list is shown for "*".
    case 'g': sendglinelist(source, third.empty() ? "*" : third); break;
    case 'H':
    case 'h': statshubs(source); break;
    case 'I':
    case 'i': statsaccess(source); break;
    case 'J':
    case 'j': statshistogram(source); break;
    case 'K':
    case 'k': statsklines(source, third); break;
    case 'L':
    case 'l': statsconnections(source); break;
    case 'M':
    case 'm': statscommands(source); break;
    case 'O':
    case 'o': statsopers(source); break;
    case 'P':
    case 'p': statsports(source); break;
    case 'S':
    case 's': forlines("S", [&](const tconfline& c) { reply(source, 229, "S " + c.field1); }); break;
    // Case matters here: 'T' lists T lines and 't' shows traffic. 'U' and 'u' differ the same way
    // below.
    case 'T': forlines("T", [&](const tconfline& c) { reply(source, 246, "T " + c.field1 + " " + c.field2); }); break;
    case 't': statstraffic(source); break;
    case 'U':
        forlines("U", [&](const tconfline& c) {
            reply(source, 248,
                  "U " + c.field1 + " " + (c.field2.empty() ? "<NULL>" : c.field2) + " " + c.field3 + " " + nums(c));
        });
        break;
    case 'u': statsuptime(source); break;
    case 'V':
    case 'v': statsservers(source); break;
    case 'Y':
    case 'y': statsclasses(source); break;
    // An unknown letter gets only the closing 219.
    default: break;
    }
}

}  // namespace

void cmdstats(tuser* link, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    const std::string& what = params[1];

    // When remotequery takes a request with a server parameter, nothing more is answered here.
    if (count > 2 && !params[2].empty() && remotequery(link, source, params, 2)) return;

    // Only one-letter requests are answered; any longer text gets just the 219.
    if (what.size() == 1) {
        if (SecretStats.find(what[0]) != std::string::npos && !haspriv(source, privseehidden)) {
            sendnumeric(source, 481);
            return;
        }
        sendletter(source, what[0], count, params);
    }
    sendnumeric(source, 219, what);
}

void statsmemory(tuser* user)
{
    // arena plus hblkhd is the heap taken from the system, both sbrk and mmap; subtracting
    // fordblks, the free bytes, leaves the bytes in use.
    const struct mallinfo2 heap = mallinfo2();
    const auto used = static_cast<std::int64_t>(heap.arena + heap.hblkhd - heap.fordblks);
    reply(user, 200, ":TotalAllocated " + inttostr(used));
    reply(user, 200, ":total sendQ size: " + inttostr(totalsendq) + " peak " + inttostr(peaksendq));
}
