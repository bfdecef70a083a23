#include "commands/client/v_names.h"

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vuser.h"

namespace {

// Longest 353 line before its line end, counted in the client form.
constexpr std::size_t namesfill = 509;

// While NAMES 0 runs: members of listed channels get ufnamesmark and no
// channel sends its own 366.
bool listingall = false;

// The member filter of a listing kind.
bool namesfilter(const tuserchan* m, const tuser* asker, int kind)
{
    if (kind == nameskindall) return true;
    const bool visible = !(m->flags & mfhidden) || m->user == asker;
    return kind == nameskindhidden ? !visible : visible;
}

// The one status character of the highest membership mode, or none.
char statusprefix(std::uint32_t flags)
{
    if (flags & mfop) return '@';
    if (flags & mfhalfop) return '%';
    if (flags & mfvoice) return '+';
    return 0;
}

bool connectiondead(const tuser* user)
{
    const tuser* r = user->route;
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
    ~tlistingall() { listingall = false; }
    tlistingall(const tlistingall&) = delete;
    tlistingall& operator=(const tlistingall&) = delete;
};

}  // namespace

bool sendnameschannel(tuser* asker, tchannel* channel, int kind)
{
    if (!channel) return false;
    const bool askerismember = ismember(asker, channel);
    if ((chanissecret(channel) || chanisprivate(channel)) && !askerismember) return false;

    const char type = chanissecret(channel) ? '@' : chanisprivate(channel) ? '*' : '=';

    std::string prefix;
    prefix.reserve(namesfill + 3);
    appendreplyhead(prefix, asker, kind == nameskindhidden ? 1355 : 1353);
    prefix += ' ';
    prefix += type;
    prefix += ' ';
    prefix += channel->name;
    prefix += " :";

    // Counted as the client form, so a remote asker's lines fit there too.
    std::size_t base = me->name.size() + asker->name.size() + channel->name.size() + 11;
    if (prefix.size() > base) base = prefix.size();

    std::string line = prefix;
    std::size_t current = base;
    bool first = true;
    for (tuserchan* m = channel->members; m; m = nextmember(m)) {
        tuser* member = m->user;
        if (listingall) setflags(member->flags, ufnamesmark);
        if (!askerismember && (member->modes & umodei)) continue;
        if (!namesfilter(m, asker, kind)) continue;

        const char status = statusprefix(m->flags);
        const std::size_t entry = member->name.size() + (status ? 1 : 0);
        // The blank before an entry counts too: no line passes namesfill.
        if (!first && current + 1 + entry > namesfill) {
            sendline(asker, line);
            line = prefix;
            current = base;
            first = true;
        }
        if (!first) {
            line += ' ';
            ++current;
        }
        first = false;
        if (status) line += status;
        line += member->name;
        current += entry;
    }
    sendline(asker, line);

    if (!listingall) sendnumeric(asker, 366, channel->name);
    return true;
}

void sendnamesnochannel(tuser* asker)
{
    std::string prefix;
    appendreplyhead(prefix, asker, 1353);
    prefix += " = * :";
    std::string line = prefix;
    bool empty = true;
    for (tlinklist* n = userlist; n; n = n->next) {
        tuser* u = static_cast<tuser*>(n);
        if (isclient(u) && !(u->modes & umodei) && !(u->flags & ufnamesmark)) {
            if (!empty && line.size() + 1 + u->name.size() > namesfill) {
                sendline(asker, line);
                line = prefix;
                empty = true;
            }
            if (!empty) line += ' ';
            line += u->name;
            empty = false;
        }
        clearflags(u->flags, ufnamesmark);
    }
    if (!empty) sendline(asker, line);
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
        if (isserver(link)) return;
        tlistingall listing;
        for (tchannel* c = channellist; c; c = nextchannel(c)) {
            sendnameschannel(source, c, kind);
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
