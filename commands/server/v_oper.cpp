/*
 * Lets a local client become an operator by matching an O or o configuration line. cmdoper walks
 * the configuration lines in order and takes the first one whose name matches, whose class has
 * room, whose mask matches the client's user, host and address, and whose password checks. On a
 * match, makeoper changes the user's modes, tells the user and the servers, announces it and moves
 * the connection into the line's class. A failure only announces and answers with a numeric.
 */
#include "commands/server/v_oper.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/vbanmask.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vpasshash.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

bool isoperline(const tconfline& line) { return line.kind == 'O' || line.kind == 'o'; }

// The index of classcount for a class number; 0 (never counted) outside it.
std::size_t classindex(std::int32_t cls) { return (cls >= 0 && cls <= 99) ? static_cast<std::size_t>(cls) : 0; }

// The class of the line is full and the connection is not already in it.
bool classfull(const tconfline& line, const tconnection* conn)
{
    // No Y line, or a Y limit of 0, means the class has no limit.
    const tconfline* yline = findyline(line.num5);
    const std::int32_t limit = yline ? yline->num4 : 0;
    if (limit == 0) return false;
    // A connection already in the class does not count against it: with a limit of 5 and
    // classcount at 5, a member still passes.
    if (conn && conn->classnum == line.num5) return false;
    return classcount[classindex(line.num5)] >= limit;
}

// "nick (user@host)" or "nick[user@host]" as the operator notices show a user.
std::string describe(const tuser* user, char open, char close)
{
    std::string s = user->name;
    if (open == '(') s += ' ';
    s += open;
    s += user->username;
    s += '@';
    s += user->host;
    s += close;
    return s;
}

// A notice to the operators here, or to the whole network as a desynch
// notice when GlobalOperFailed is on.
void announce(const std::string& text)
{
    if (GlobalOperFailed)
        senddesynchfromme(text);
    else
        sendsnotice(snogeneral, text);
}

// Takes the class of the chosen line, with its send-queue and ping limits.
void moveclass(tconnection* conn, std::int32_t cls)
{
    if (!conn) return;
    // Only classes 1 to 99 are counted, so a move from 3 to 7 takes one from classcount[3] and
    // adds one to classcount[7]. Without a Y line the send-queue and ping limits stay as they
    // were.
    if (conn->classnum >= 1 && conn->classnum <= 99) --classcount[static_cast<std::size_t>(conn->classnum)];
    conn->classnum = cls;
    if (cls >= 1 && cls <= 99) ++classcount[static_cast<std::size_t>(cls)];
    if (const tconfline* yline = findyline(cls)) {
        conn->maxsendq = yline->num5;
        conn->pingfreq = classpingfreq(*yline);
    }
}

void makeoper(tuser* user, const tconfline& line, const std::string& name, tconnection* conn)
{
    // The count is taken out before the modes change and put back after, so opercount follows what
    // isglobaloper reports afterwards and a repeated OPER is never counted twice.
    if (isglobaloper(user)) --opercount;
    const std::uint32_t oldmodes = user->modes;
    // Each line kind sets its own mode and clears the other: an o line gives O, an O line gives o.
    if (line.kind == 'o') {
        clearflags(user->modes, umodeo);
        setflags(user->modes, umodeO);
    } else {
        clearflags(user->modes, umodeO);
        setflags(user->modes, umodeo);
    }
    setflags(user->modes, umodew | umodes | umodeg);
    setsnomask(user, static_cast<std::uint32_t>(SnoDefaultOper));

    const std::string shown = umodediffstr(oldmodes, user->modes, false);
    if (!shown.empty()) sendline(user, clientprefix(user, "MODE") + user->name + " :" + shown);
    const std::string told = umodediffstr(oldmodes, user->modes, true);
    if (!told.empty()) sendtoservers(user, p10prefix(user, "M") + user->name + " :" + told);

    const std::string text = describe(user, '(', ')') + " is now operator (" + std::string(1, line.kind) + ")";
    announce(GlobalOperFailed ? text + " using UID " + name : text);
    sendnumeric(user, 381);
    if (isglobaloper(user)) ++opercount;
    moveclass(conn, line.num5);
}

}  // namespace

void cmdoper(tuser* link, tuser* source, int count, const tparams& params)
{
    if (isserver(link)) return;
    if (count < 3 || params[2].empty()) {
        errneedmoreparams(source, curcmd);
        return;
    }
    const std::string& name = params[1];
    const std::string& password = params[2];
    tconnection* conn = connectionrow(source->connindex);
    // A row held by another user is dropped; with no connection, classfull treats the class as not
    // yet joined and moveclass does nothing.
    if (conn && conn->user != source) conn = nullptr;

    tbanmask target;
    makebantarget(target, source->username, source->host, source->ip);

    bool hostmatched = false;
    const tconfline* chosen = nullptr;
    for (tlinklist* n = conflines; n; n = n->next) {
        const auto& line = *static_cast<const tconfline*>(n);
        if (!isoperline(line) || !ircequal(line.field3, name)) continue;
        // A line whose class is full is skipped before the host check, so it never sets
        // hostmatched.
        if (classfull(line, conn)) continue;
        if (!banmaskmatch(line.mask, target)) continue;
        // hostmatched is set even when the password then fails, and the first line whose password
        // checks ends the search.
        hostmatched = true;
        if (checkpass(password, line.field2)) {
            chosen = &line;
            break;
        }
    }

    if (!chosen) {
        // The name given is shown, never the password.
        announce("Failed OPER attempt by " + describe(source, '[', ']') + " using UID " + name);
        // 464 when some line matched the host but no password checked, otherwise 491.
        sendnumeric(source, hostmatched ? 464 : 491);
        return;
    }
    makeoper(source, *chosen, name, conn);
}
