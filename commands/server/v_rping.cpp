#include "commands/server/v_rping.h"

#include <charconv>
#include <cmath>

#include "core/vcommand.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vuser.h"

namespace {

const std::string nocomment = "none";
constexpr std::string_view rpingtoken = "RI";
constexpr std::string_view rpongtoken = "RO";

bool isoperhere(const tuser* u) { return islocal(u) && isclient(u); }

// The server a name or numeric finds (by name from a client of this
// server), or null.
tuser* findrpingserver(const tuser* link, std::string_view text)
{
    tuser* s = findtargetserver(text, !isserver(link));
    return s && isserver(s) ? s : nullptr;
}

// 402 for the text, to an operator of this server only.
void nosuchserver(const tuser* source, const std::string& text)
{
    if (isoperhere(source)) sendnumeric(source, 402, text);
}

// The words of the four-word lines: a, b, the stamp or milliseconds, " :" comment.
std::string words(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                  std::string_view comment)
{
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size() + comment.size() + 6);
    s += a;
    s += ' ';
    s += b;
    s += ' ';
    s += c;
    if (!d.empty()) {
        s += ' ';
        s += d;
    }
    s += " :";
    s += comment;
    return s;
}

// The ping from this server to target for oper, stamped now.
void sendping(const tuser* target, const tuser* oper, const std::string& comment)
{
    const double now = unixtimefloat();
    const auto seconds = static_cast<std::int64_t>(now);
    const auto micro = static_cast<std::int64_t>((now - static_cast<double>(seconds)) * 1000000.0);
    sendline(target, p10prefix(me, rpingtoken) +
                         words(target->numeric, oper->numeric, inttostr(seconds), inttostr(micro), comment));
}

bool parseint64(std::string_view text, std::int64_t& value)
{
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

std::string rpingmilliseconds(std::string_view seconds, std::string_view microseconds, double now)
{
    std::int64_t s = 0;
    std::int64_t us = 0;
    if (!parseint64(seconds, s) || !parseint64(microseconds, us)) return "0";
    const double ms = (now - (static_cast<double>(s) + static_cast<double>(us) / 1000000.0)) * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return "0";
    return inttostr(static_cast<std::int64_t>(ms));
}

// RPING: 461, 402 or ":trying to ping myself" to the operator; otherwise a
// request, ping or answer line toward its server.
void cmdrping(tuser* link, tuser* source, int count, const tparams& params)
{
    // A ping line: target numeric, operator numeric, seconds, microseconds, comment.
    if (count > 5 && isserver(link)) {
        const tuser* target = findbynumeric(params[1]);
        if (!target || !isserver(target)) return;
        if (target == me) {
            sendline(source, p10prefix(me, rpongtoken) + words(source->name, params[2], params[3], params[4],
                                                               params[static_cast<std::size_t>(count - 1)]));
        } else {
            sendline(target, p10prefix(source, rpingtoken) + words(params[1], params[2], params[3], params[4],
                                                                   params[static_cast<std::size_t>(count - 1)]));
        }
        return;
    }

    // 1.
    if (count < 2 || params[1].empty()) {
        if (isoperhere(source)) errneedmoreparams(source, curcmd);
        return;
    }

    // 2.
    tuser* start = me;
    const std::string* comment = &nocomment;
    if (count >= 4) {
        start = findrpingserver(link, params[2]);
        if (!start) {
            nosuchserver(source, params[2]);
            return;
        }
        comment = &params[3];
    } else if (count == 3) {
        if (tuser* s = findrpingserver(link, params[2]))
            start = s;
        else
            comment = &params[2];
    }

    // 3.
    if (start != me) {
        sendline(start, p10prefix(source, rpingtoken) + params[1] + " " + start->numeric + " :" + *comment);
        return;
    }

    // 4.
    const tuser* target = findtargetserver(params[1], true);
    if (!target || !isserver(target)) {
        nosuchserver(source, params[1]);
        return;
    }
    if (target == me) {
        if (isoperhere(source)) sendfromme(source, idxnotice, ":trying to ping myself");
        return;
    }
    sendping(target, source, *comment);
}

// RPONG: an answer (relayed toward the start server, or turned into the
// result there) or a result (toward the operator).
void cmdrpong(tuser*, tuser* source, int count, const tparams& params)
{
    if (count < 5) return;
    std::string servername;
    const tuser* oper = nullptr;
    const tuser* sender = nullptr;
    std::string ms;
    const std::string& comment = params[static_cast<std::size_t>(count - 1)];

    if (count > 5) {
        // 1. An answer: start server name, operator numeric, seconds, microseconds.
        const tuser* start = findtargetserver(params[1], true);
        if (!start || !isserver(start)) return;
        if (start != me) {
            sendline(start,
                     p10prefix(source, rpongtoken) + words(start->name, params[2], params[3], params[4], comment));
            return;
        }
        servername = source->name;
        oper = findbynumeric(params[2]);
        sender = me;
        ms = rpingmilliseconds(params[3], params[4], unixtimefloat());
    } else {
        // 2. A result: operator numeric, target name, milliseconds.
        servername = params[2];
        oper = findbynumeric(params[1]);
        sender = source;
        ms = params[3];
    }

    // 3.-4.
    if (!oper || !isclient(oper)) return;
    if (islocal(oper)) {
        sendline(oper, clientprefix(sender, "RPONG") + oper->name + " " + servername + " " + ms + " :" + comment);
    } else {
        sendline(oper, p10prefix(sender, rpongtoken) + words(oper->numeric, servername, ms, "", comment));
    }
}
