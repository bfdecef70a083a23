/*
 * Lists channel members for NAMES and for the member list JOIN sends. sendnameschannel writes one
 * channel's 353 or 355 lines through tlistreply and usually ends with 366. For NAMES 0, cmdnames
 * holds a tlistingall guard while it walks every channel, so each member gets ufnamesmark and no
 * channel sends its own 366. sendnamesnochannel then lists the unmarked visible clients, clears
 * all marks and sends the single 366 for "*".
 */
#include "commands/client/v_names.h"

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"

namespace {

// While NAMES 0 runs: members of listed channels get ufnamesmark and no
// channel sends its own 366.
bool listingall = false;

// The member filter of a listing kind.
bool namesfilter(const tuserchan* m, const tuser* asker, int kind)
{
    // Askers always see themselves. nameskindhidden takes the complement: a hidden member other
    // than the asker passes for 355 but is dropped for 353.
    if (kind == nameskindall) return true;
    const bool visible = !(m->flags & mfhidden) || m->user == asker;
    return kind == nameskindhidden ? !visible : visible;
}

bool connectiondead(const tuser* user)
{
    const tuser* r = user->route;
    // Checks the index before reading conntable. A row now held by another user counts as alive.
    if (!r || r->connindex < 0 || r->connindex >= conntablelen) return false;
    const tconnection& c = conntable[static_cast<std::size_t>(r->connindex)];
    return c.inuse && c.user == r && c.dead;
}

void clearnamesmarks()
{
    for (tlinklist* n = userlist; n; n = n->next) clearflags(static_cast<tuser*>(n)->flags, ufnamesmark);
}

// Ends the listing state however NAMES 0 is left.
struct tlistingall {
    tlistingall() { listingall = true; }
    // Runs on every way out of the NAMES 0 block, including the early return when the connection
    // dies.
    ~tlistingall() { listingall = false; }
    tlistingall(const tlistingall&) = delete;
    tlistingall& operator=(const tlistingall&) = delete;
};

}  // namespace

bool sendnameschannel(tuser* asker, tchannel* channel, int kind)
{
    if (!channel) return false;
    const bool askerismember = ismember(asker, channel);
    // Returns false, so cmdnames still sends a 366 for the name as given.
    if ((chanissecret(channel) || chanisprivate(channel)) && !askerismember) return false;

    std::string lead;
    lead.reserve(channel->name.size() + 4);
    lead += chanissecret(channel) ? '@' : chanisprivate(channel) ? '*' : '=';
    lead += ' ';
    lead += channel->name;
    lead += " :";
    tlistreply reply(asker, kind == nameskindhidden ? 1355 : 1353, lead);

    std::string entry;
    for (tuserchan* m = channel->members; m; m = nextmember(m)) {
        tuser* member = m->user;
        // The mark is set before the +i and filter checks, so a member skipped here is still left
        // out of the "*" list.
        if (listingall) setflags(member->flags, ufnamesmark);
        if (!askerismember && (member->modes & umodei)) continue;
        if (!namesfilter(m, asker, kind)) continue;
        entry.clear();
        if (const char status = memberstatuschar(m->flags)) entry += status;
        entry += member->name;
        reply.add(entry);
    }
    reply.finish();

    // While NAMES 0 runs, the one 366 comes from sendnamesnochannel.
    if (!listingall) sendnumeric(asker, 366, channel->name);
    return true;
}

void sendnamesnochannel(tuser* asker)
{
    tlistreply reply(asker, 1353, "= * :");
    bool listed = false;
    for (tlinklist* n = userlist; n; n = n->next) {
        tuser* u = static_cast<tuser*>(n);
        if (isclient(u) && !(u->modes & umodei) && !(u->flags & ufnamesmark)) {
            reply.add(u->name);
            listed = true;
        }
        // Clears every user's mark, listed or not, so none carries over into the next NAMES 0.
        clearflags(u->flags, ufnamesmark);
    }
    // Unlike a channel's, this list has no line when nobody is left over.
    if (listed) reply.finish();
    sendnumeric(asker, 366, "*");
}

// NAMES [-D|-D2] [<channels> [<server>]]: 353/355 lines and 366; 481 and
// 402 for the server form.
void cmdnames(tuser* link, tuser* source, int count, const tparams& params)
{
    std::string option;
    std::string list;
    std::string servername;
    if (count >= 2 && !params[1].empty()) {
        int next = 1;
        // A leading option shifts the rest: "NAMES -D #a srv" gives option "-D", list "#a" and
        // server "srv".
        if (params[1][0] == '-') {
            option = params[1];
            next = 2;
        }
        if (next < count) list = params[static_cast<std::size_t>(next)];
        if (next + 1 < count) servername = params[static_cast<std::size_t>(next + 1)];
    }

    if (!servername.empty()) {
        if (!isoper(link) && !isserver(link)) {
            sendnumeric(source, 481);
            return;
        }
        tuser* target = findtargetserver(servername, !isserver(link));
        if (!target) {
            errnosuchserver(source, servername);
            return;
        }
        if (target != me) {
            std::string line = p10prefix(source, commandtoken(curcmd));
            if (!option.empty()) line += option + " ";
            line += list + " " + target->numeric;
            sendline(target, line);
            return;
        }
    }

    const std::string upperoption = ircupper(option);
    const int kind = upperoption == "-D" ? nameskindhidden : upperoption == "-D2" ? nameskindall : nameskindvisible;
    if (list.empty()) list.push_back('*');

    if (list == "0") {
        // NAMES 0 arriving from a server link gets no reply.
        if (isserver(link)) return;
        tlistingall listing;
        for (tchannel* c = channellist; c; c = nextchannel(c)) {
            sendnameschannel(source, c, kind);
            // sendnamesnochannel will not run after this, so the marks are cleared here.
            if (connectiondead(source)) {
                clearnamesmarks();
                return;
            }
        }
        sendnamesnochannel(source);
        return;
    }

    forcommalist(list, [&](std::string_view name) {
        if (name.empty()) return true;
        tchannel* channel = findnamedchannel(source, name);
        if (!sendnameschannel(source, channel, kind)) sendnumeric(source, 366, name);
        return true;
    });
}
