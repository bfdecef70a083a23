/*
 * Handles the three commands that end links or report trouble on them. SQUIT finds its target: an
 * operator gives a name or a mask that matches one server, and a server gives an exact name with
 * an optional link timestamp. It then checks privilege and the timestamp, reports unusual squits
 * to operators, sends SQ onward and destroys the target through destroyuser. ERROR sets the link's
 * quit reason from the peer's text when none is set, then destroys the link. DESYNCH passes its
 * text on as DS to the other servers and as WALLOPS to local clients with mode g. Nothing is kept
 * between calls.
 */
#include "commands/server/v_squit.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vcommand.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vusermode.h"

namespace {

// The peer's text without the head of a closing line: "Closing Link: nick[host]
// (reason)" becomes "(reason)".
std::string errortext(const std::string& text)
{
    // Text without a '(' comes back whole. Example: "Closing Link: bob[a.b] (Ping timeout)" passes
    // the head test, the ']' before the '(' is found, one space is skipped and "(Ping timeout)" is
    // returned.
    const std::size_t paren = text.find('(');
    if (paren == std::string::npos) return text;
    static constexpr std::string_view head = "CLOSING LINK";
    // The head test ignores case through ircupper; a text shorter than the head yields a shorter
    // substring, which never matches.
    if (ircupper(std::string_view(text).substr(0, head.size())) != head) return text;
    // Searching backwards from the '(' takes only a ']' that comes before the reason, so brackets
    // inside the reason are not used.
    const std::size_t bracket = text.rfind(']', paren);
    if (bracket == std::string::npos) return text;
    std::size_t from = bracket + 1;
    // Exactly one space after the ']' is dropped; more spaces stay in the result.
    if (from < text.size() && text[from] == ' ') ++from;
    return text.substr(from);
}

// The server an operator names: the one whose name equals text, else the
// only one it matches as a mask. Null for none or several.
tuser* findsquittarget(const std::string& text)
{
    // The exact name is tried first, so a server whose name is also a mask for others still
    // resolves to itself.
    tuser* named = finduser(text);
    if (named && isserver(named)) return named;
    tuser* found = nullptr;
    for (tlinklist* n = serverlist; n; n = n->next) {
        tuser* u = static_cast<tserver*>(n)->user;
        // Records without a user are skipped; a second match makes the mask ambiguous and returns
        // null at once.
        if (!u || !matchmask(text, u->name)) continue;
        if (found) return nullptr;
        found = u;
    }
    return found;
}

// Parses a decimal link timestamp, giving -1 for empty text, any non-digit, or a value past the
// limit. The limit is checked before multiplying, so v*10+9 stays far inside 64 bits. Text "0"
// gives 0, which cmdsquit treats as no timestamp at all.
std::int64_t linkts(std::string_view text)
{
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        if (v > 1000000000000LL) return -1;
        v = v * 10 + (c - '0');
    }
    return text.empty() ? -1 : v;
}

// The SQ of target to each direct link but the two given.
void squittolinks(const std::string& line, const tuser* except1, const tuser* except2)
{
    // Slot 0 is never used, and both bounds are checked so the loop stays inside linkslots even if
    // highestlinkslot runs past its end.
    for (std::int32_t i = 1; i <= highestlinkslot && i < linkslotcount; ++i) {
        const tserver* s = linkslots[static_cast<std::size_t>(i)];
        if (!s || !s->user || s->user == except1 || s->user == except2) continue;
        sendline(s->user, line);
    }
}

}  // namespace

void cmdsquit(tuser* link, tuser* source, int count, const tparams& params)
{
    const bool fromserver = isserver(link);
    // A missing name answers 461 to an operator; from a server it is dropped silently.
    if (count < 2 || params[1].empty()) {
        if (!fromserver) errneedmoreparams(source, curcmd);
        return;
    }
    tuser* target = nullptr;
    std::string reason;
    std::int64_t ts = 0;
    if (!fromserver) {
        target = findsquittarget(params[1]);
        if (!target) return errnosuchserver(source, params[1]);
        // An operator who names this server gets no answer at all.
        if (target == me) return;
        // The reason is always the last parameter, so extra words before it are ignored.
        if (count >= 3) reason = params[static_cast<std::size_t>(count - 1)];
    } else {
        // A server must give at least a name and a reason; with four or more parameters, params[2]
        // is the timestamp.
        if (count < 3) return;
        // A timestamp that is no number never matches a real one.
        if (count >= 4) ts = linkts(params[2]);
        target = finduser(params[1]);
        if (!target || !isserver(target)) return;
        reason = params[static_cast<std::size_t>(count - 1)];
    }
    // privsquitlocal is enough only for a directly connected target; any other target needs
    // privsquit.
    if (!(haspriv(source, privsquitlocal) && islocal(target)) && !haspriv(source, privsquit))
        return sendnumeric(source, 481);

    // Naming this server means the link the SQUIT came in on.
    if (target == me) target = link;
    tserver* server = target->server;
    if (!server) return;

    // A timestamp of 0 (absent, or the text "0") skips the check. An unparsable one (-1) is shown
    // as the raw text in the notice.
    if (ts != 0 && ts != server->linkts) {
        sendsnotice(snonetwork, "ignoring SQUIT for " + target->name + " from " + source->name +
                                    ", wrong timestamp: " + inttostr(server->linkts) +
                                    " != " + (ts < 0 ? params[2] : inttostr(ts)) + " (" + reason + ")");
        return;
    }
    // The notice is skipped only when the squit comes from the target's own uplink, which is the
    // usual report of a split.
    if (!server->uplink || server->uplink->user != source) {
        if (isclient(source))
            sendsnotice(snonetwork, "Received SQUIT " + target->name + " from " + source->name + "[" +
                                        source->username + "@" + source->host + "]: " + reason);
        else
            sendsnotice(snonetwork, "Received SQUIT " + target->name + " from " + source->name + ": " + reason);
    }
    // A server already being split is not processed twice; sfsquitdone marks this one as handled.
    if (server->flags & sfsplit) return;

    setflags(server->flags, sfsquitdone);
    // With no reason, the source's name becomes the quit reason.
    target->quitreason = reason.empty() ? source->name : reason;

    // The SQ carries the stored link timestamp, so other servers can run the same check on it.
    const std::string sq = p10prefix(source, "SQ") + target->name + " " + inttostr(server->linkts) + " :" + reason;
    // For a direct link, the peer is told to drop this server with timestamp 0, so no timestamp
    // check applies on its side. When the SQUIT came in on that same link, the peer is not told.
    // squittolinks skips both the incoming link and the target.
    if (islocal(target)) {
        // The peer is told once, here; its closing text would be a second SQ.
        if (target != link) sendline(target, p10prefix(source, "SQ") + me->name + " 0 :" + reason);
        setflags(target->flags, ufnoclosingtext);
        squittolinks(sq, link, target);
    } else {
        sendtoservers(source, sq);
    }
    // destroyuser runs last, after the flags and the quit reason are set.
    destroyuser(target);
}

void cmderror(tuser* link, tuser*, int count, const tparams& params)
{
    // A reason set earlier is kept; without a text parameter the reason is "Received ERROR: "
    // followed by nothing.
    if (link->quitreason.empty()) {
        const std::string text = count >= 2 ? errortext(params[static_cast<std::size_t>(count - 1)]) : std::string();
        link->quitreason = "Received ERROR: " + text;
    }
    destroyuser(link);
}

void cmddesynch(tuser*, tuser* source, int count, const tparams& params)
{
    // An empty or missing text is not relayed.
    if (count < 2 || params[1].empty()) return;
    const std::string& text = params[static_cast<std::size_t>(count - 1)];
    sendtoservers(source, p10prefix(source, "DS") + ":" + text);

    const std::string line = clientprefix(source, "WALLOPS") + ":" + text;
    // The scan stops at the last used row or the table's end, whichever comes first.
    const std::int32_t last = std::min(connhighest, conntablelen - 1);
    for (std::int32_t i = 0; i <= last; ++i) {
        const tconnection& c = conntable[static_cast<std::size_t>(i)];
        if (c.inuse && c.user && isclient(c.user) && (c.user->modes & umodeg)) sendline(c.user, line);
    }
}
