#include "commands/client/v_ping.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/vcommand.h"
#include "core/vnumeric.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

// The PING is answered: the connection is active again.
void pingsatisfied(tuser* link)
{
    if (tconnection* row = connectionrow(link->connindex); row && row->user == link) row->lastactive = unixtime;
    clearflags(link->flags, ufpingsent);
}

// ":me PONG me :<text>". A long text is cut with the line, which never
// exceeds a client line.
void pongtoclient(tuser* source, const std::string& text)
{
    std::string line;
    line.reserve(2 * me->name.size() + text.size() + 9);
    line += ':';
    line += me->name;
    line += " PONG ";
    line += me->name;
    line += " :";
    line += text;
    sendline(source, line);
}

// A time in seconds written as a decimal fraction: optional "-", digits,
// optional "." and digits. No exponent, no blanks, nothing after it.
bool parseseconds(std::string_view text, double& value)
{
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    return error == std::errc() && end == last && std::isfinite(value);
}

// Whole milliseconds between two times, truncated toward zero; times too far
// apart for 64 bits give the nearest limit.
std::int64_t millisecondsbetween(double from, double to)
{
    const double ms = std::trunc((to - from) * 1000.0);
    constexpr double limit = 9223372036854774784.0;  // the largest double below 2^63
    if (!(ms < limit)) return std::numeric_limits<std::int64_t>::max();
    if (!(ms > -limit)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// Exactly six decimals after a "." whatever the locale.
std::string sixdecimals(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return error == std::errc() ? std::string(buffer, end) : std::string("0.000000");
}

}  // namespace

// PONG <cookie> before registration: 461, 513.
void cmdpongunreg(tuser* link, tuser*, int count, const tparams& params)
{
    if (needmoreparams(link, curcmd, 1, count, params)) return;
    if (!(link->flags & ufnickgiven)) return;
    const std::string cookie = inttostr(link->pingcookie);
    if (params[1] != cookie) {
        sendfromme(link, 1513, rpl1(1513, cookie));
        return;
    }
    setflags(link->flags, ufpongdone);
    tryregister(link);
}

// PONG <server> from a client: 461; Z from a server link.
void cmdpong(tuser* link, tuser*, int count, const tparams& params)
{
    if (isserver(link)) {
        pingsatisfied(link);
        return;
    }
    if (needmoreparams(link, curcmd, 1, count, params)) return;
    if (ircequal(params[1], me->name)) pingsatisfied(link);
}

// PING <text> from a client: 461.
void cmdping(tuser*, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    pongtoclient(source, params[1]);
}

// PING <text> [<server>] from an operator: 461, 402.
void cmdpingoper(tuser*, tuser* source, int count, const tparams& params)
{
    if (needmoreparams(source, curcmd, 1, count, params)) return;
    if (count > 2 && !params[2].empty() && params[2] != me->name) {
        const tuser* found = finduser(params[2]);
        if (found == me) {
            pongtoclient(source, params[1]);
        } else if (found && isserver(found)) {
            sendline(found, p10prefix(source, "G") + source->name + " :" + params[2]);
        } else {
            errnosuchserver(source, params[2]);
        }
        return;
    }
    pongtoclient(source, params[1]);
}

// G from a server link: timed, addressed or plain.
void cmdpingserver(tuser* link, tuser* source, int count, const tparams& params)
{
    if (count < 2 || params[1].empty()) return;

    if (count >= 5) {
        double sent = 0;
        if (!parseseconds(params[3], sent)) return;
        const double now = unixtimefloat();
        sendline(source, p10prefix(me, "Z") + me->numeric + " " + params[1] + " " + params[3] + " " +
                             inttostr(millisecondsbetween(sent, now)) + " " + sixdecimals(now));
        return;
    }

    if (count > 2 && !params[2].empty() && params[2] != me->name) {
        // A ping for an unknown server, or for one behind the link it came
        // on (a server pinging us by its own name), is answered here:
        // relayed back to its sender it would never get its PONG.
        const tuser* found = finduser(params[2]);
        if (found && found != me && !(isserver(found) && found->route == link)) {
            if (isserver(found))
                sendline(found, p10prefix(source, "G") + params[1] + " :" + params[2]);
            else
                sendnumeric(source, 402);
            return;
        }
    }
    sendline(source, p10prefix(me, "Z") + me->numeric + " :" + params[1]);
}
