#include "core/vsend.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <vector>

#include "core/vchannel.h"
#include "core/vcmdtable.h"
#include "core/vconfig.h"
#include "core/vlog.h"
#include "core/vnumeric.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtraffic.h"
#include "core/vuser.h"
#include "eventloop/qivet.h"
#include "eventloop/vlinklist.h"

std::int32_t totalsendq = 0;
std::int32_t peaksendq = 0;
tplinklist* flushlist = nullptr;
bool flushqueued = false;

namespace {

tflushpacer flushpacer;
std::uint32_t flushround = 0;      // counts the rounds of flushall
std::int32_t flushlistlength = 0;  // nodes on flushlist

// The processor time this thread has used: a round is paced by its own
// cost, which a preemption in the middle of it does not inflate. Reading
// it is a system call, so only rounds of fewestrows rows or more read it.
tflushpacer::clock::duration processortime()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<tflushpacer::clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                    std::chrono::nanoseconds(t.tv_nsec));
}

// The task markflush queues at most once at a time. While a pause lasts it
// hands the flush to a one-shot timer instead; flushqueued stays set, so
// rows marked meanwhile wait for that timer too.
void flushtask(std::int32_t, std::int32_t)
{
    const auto wait = flushpacer.wait(tflushpacer::clock::now());
    if (wait <= tflushpacer::clock::duration::zero()) {
        flushall();
        return;
    }
    auto* timer = new tqtimer();  // the loop frees it once it has fired
    timer->interval = static_cast<std::int32_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    timer->ontimer = [](tqtimer* t) {
        t->freelater();
        flushall();
    };
}

// A flush-list entry: the slot it stands for.
class tflushnode : public tplinklist {
public:
    explicit tflushnode(std::int32_t s) : slot(s) {}
    std::int32_t slot;
};

// The node flushall steps to next; unmarkflush moves it on when it frees
// that very node (a flush may flush another row at once, see sendline).
tlinklist* flushcursor = nullptr;

// Unlinks and frees one flush-list node, keeping flushall's walk valid.
void dropflushnode(tplinklist* node)
{
    if (flushcursor == node) flushcursor = node->next;
    linklistdel(flushlist, node);
    delete node;
    --flushlistlength;
}

// Length of the line up to its first CR, LF or NUL.
std::size_t firstlineend(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\r' || c == '\n' || c == '\0') return i;
    }
    return line.size();
}

// The row that route (a directly connected user) is on, when it still is.
tconnection* routerow(const tuser* route)
{
    if (!route) return nullptr;
    tconnection* c = connectionrow(route->connindex);
    if (!c || !c->inuse || c->user != route || !c->socket) return nullptr;
    return c;
}

bool islocalclient(const tuser* u) { return islocal(u) && isclient(u); }

// getfullname(u), appended in place.
void appendfullname(std::string& line, const tuser* u)
{
    line += u->name;
    if (!isclient(u)) return;
    line += '!';
    line += getshownuser(u);
    line += '@';
    line += getshownhost(u);
}

std::size_t fullnamesize(const tuser* u)
{
    if (!isclient(u)) return u->name.size();
    return u->name.size() + getshownuser(u).size() + getshownhost(u).size() + 2;
}

// The link slot source came through: its route's server link, else 0 (this
// server and its own clients exclude no link).
std::int32_t sourcelinkslot(const tuser* source)
{
    if (!source) return 0;
    const tuser* r = source->route;
    if (!r || !isserver(r) || !r->server) return 0;
    return r->server->slot;
}

// The user of server link slot i, or null.
const tuser* linkuser(std::int32_t i)
{
    const tserver* s = linkslots[static_cast<std::size_t>(i)];
    return s ? s->user : nullptr;
}

int lastlinkslot() { return highestlinkslot < linkslotcount ? highestlinkslot : linkslotcount - 1; }

// A line from source to target starts ":<full name> <command> <nick>" towards
// a client of this server, else "<numeric> <token> <target numeric>".
bool clientform(const tuser* target) { return target->server == me->server; }

std::size_t headsize(const tuser* source, const tuser* target, std::int32_t code)
{
    if (clientform(target)) return fullnamesize(source) + commandname(code).size() + target->name.size() + 3;
    return source->numeric.size() + commandtoken(code).size() + target->numeric.size() + 2;
}

// The target as a reply names it. A connection still registering may hold
// any text as its nick (it is checked only at registration); one that could
// not stand as a single middle parameter would shift the parameters the
// client reads, so it is shown as "*", like a missing nick.
std::string_view replytargetname(const tuser* target)
{
    const std::string& name = target->name;
    if (name.empty() || name.front() == ':' || name.find(' ') != std::string::npos) return "*";
    return name;
}

void appendhead(std::string& line, const tuser* source, const tuser* target, std::int32_t code)
{
    if (clientform(target)) {
        line += ':';
        appendfullname(line, source);
        line += ' ';
        line += commandname(code);
        line += ' ';
        line += replytargetname(target);
    } else {
        line += source->numeric;
        line += ' ';
        line += commandtoken(code);
        line += ' ';
        line += target->numeric;
    }
}

// The head, then "[ ]<text>"; blankalways writes the blank before an empty
// text too.
void sendtouser(const tuser* source, const tuser* target, std::int32_t code, std::string_view text, bool blankalways)
{
    if (!source || !target || !me) return;
    std::string line;
    line.reserve(headsize(source, target, code) + text.size() + 1);
    appendhead(line, source, target, code);
    if (blankalways || !text.empty()) line += ' ';
    line += text;
    sendline(target, line);
}

}  // namespace

// ---- Prefixes --------------------------------------------------------------

std::string p10prefix(const tuser* source, std::string_view token)
{
    std::string s;
    s.reserve(source->numeric.size() + token.size() + 2);
    s += source->numeric;
    s += ' ';
    s += token;
    s += ' ';
    return s;
}

std::string clientprefix(const tuser* source, std::string_view command)
{
    std::string s;
    s.reserve(fullnamesize(source) + command.size() + 3);
    s += ':';
    appendfullname(s, source);
    s += ' ';
    s += command;
    s += ' ';
    return s;
}

// ---- Queueing --------------------------------------------------------------

namespace {

// The row of user's route when it takes another line, after the send-queue
// checks; null when the line is dropped.
tconnection* takingrow(const tuser* user)
{
    if (!user) return nullptr;
    const tuser* r = user->route;
    tconnection* c = routerow(r);
    if (!c || c->dead) return nullptr;
    const std::int32_t slot = r->connindex;

    // The limit is checked before the line is added: a queue may pass it by
    // one line, and the line that finds it passed is lost with the rest.
    // Only what the kernel will not take counts: a burst that fills the queue
    // within one pass must not drop a client that reads.
    if (c->sendq > c->maxsendq) {
        flushconnection(slot);
        if (c->sendq > c->maxsendq) {
            sendqexceeded(slot);
            return nullptr;
        }
    }
    checktotalsendq();
    return c->dead ? nullptr : c;
}

// Counts bytes just queued on row c (slot) and writes at once when a
// segment's worth is waiting.
void countqueued(tconnection* c, std::int32_t slot, std::int32_t queued)
{
    if (c->sendq == 0) markflush(slot);
    c->sendq += queued;
    totalsendq += queued;
    if (totalsendq > peaksendq) peaksendq = totalsendq;

    if (c->sendq >= immediatewrite && !c->writepending) flushconnection(slot);
}

// What of line goes to a peer, before its line end: one line only (a CR,
// LF or NUL inside would start another one at the peer), and for a client
// at most maxclientline bytes.
std::string_view wireline(std::string_view line, bool toserver)
{
    line = line.substr(0, firstlineend(line));
    return toserver ? line : line.substr(0, maxclientline);
}

// One line made ready once for many recipients, terminated for clients and
// for servers, so that each recipient costs one append.
class tframedline {
public:
    explicit tframedline(std::string_view line) : body(wireline(line, true))
    {
        const std::string_view toclient = wireline(body, false);
        client.reserve(toclient.size() + 2);
        client.append(toclient);
        client += "\r\n";
    }

    std::string_view forclient() const { return client; }
    // Made on first use: the fan-outs to channel members reach clients only.
    std::string_view forserver() const
    {
        if (server.empty()) {
            server.reserve(body.size() + 1);
            server.append(body);
            server += '\n';
        }
        return server;
    }

private:
    std::string_view body;  // the caller's line, alive while this is
    std::string client;
    mutable std::string server;
};

// sendline for a framed line.
void sendframed(const tuser* user, const tframedline& line)
{
    tconnection* c = takingrow(user);
    if (!c) return;
    const std::string_view bytes = isserver(user->route) ? line.forserver() : line.forclient();
    const auto length = static_cast<std::int32_t>(bytes.size());
    c->socket->queuedata(bytes.data(), length);
    countqueued(c, user->route->connindex, length);
}

}  // namespace

void sendline(const tuser* user, std::string_view line)
{
    tconnection* c = takingrow(user);
    if (!c) return;
    const tuser* r = user->route;
    const bool toserver = isserver(r);
    line = wireline(line, toserver);

    const std::int32_t length = static_cast<std::int32_t>(line.size());
    c->socket->queuedata(line.data(), length);
    const std::int32_t queued = toserver ? length + 1 : length + 2;
    c->socket->queuedata(toserver ? "\n" : "\r\n", queued - length);
    countqueued(c, r->connindex, queued);
}

std::int32_t queuedbytes(const tuser* user)
{
    const tconnection* c = user ? routerow(user->route) : nullptr;
    return c ? c->sendq : 0;
}

void sendqexceeded(std::int32_t slot)
{
    tconnection* c = connectionrow(slot);
    if (!c) return;
    totalsendq -= c->sendq;
    c->sendq = 0;
    if (c->socket) c->socket->clearsendbuffer();
    c->dead = true;
    markflush(slot);
}

void checktotalsendq()
{
    while (totalsendq > MaxTotalSendq) {
        std::int32_t largest = -1;
        std::int32_t largestq = 0;
        const std::int32_t last = std::min(connhighest, conntablelen - 1);
        for (std::int32_t i = 0; i <= last; ++i) {
            const tconnection& c = conntable[static_cast<std::size_t>(i)];
            if (!c.inuse || !c.user || !isclient(c.user)) continue;
            if (c.sendq > largestq) {
                largestq = c.sendq;
                largest = i;
            }
        }
        // Only server links (or registering connections) hold data: keep them.
        if (largest < 0) return;
        sendqexceeded(largest);
    }
}

void markflush(std::int32_t slot)
{
    tconnection* c = connectionrow(slot);
    if (!c) return;
    if (!flushqueued) {
        queuetask(flushtask, nullptr, 0, 0);
        flushqueued = true;
    }
    if (!c->flushnode) {
        tflushnode* node = new tflushnode(slot);
        ++flushlistlength;
        linklistadd(flushlist, node);
        c->flushnode = node;
    }
}

void unmarkflush(std::int32_t slot)
{
    tconnection* c = connectionrow(slot);
    if (!c || !c->flushnode) return;
    dropflushnode(c->flushnode);
    c->flushnode = nullptr;
}

void flushconnection(std::int32_t slot)
{
    tconnection* c = connectionrow(slot);
    if (!c) return;
    if (c->dead) {
        if (c->user) c->user->quitreason = "Max SendQ exceeded";
        scheduledestroyuser(slot);
        return;
    }
    unmarkflush(slot);
    if (c->sendq <= 0 || !c->socket) return;
    c->writepending = true;
    try {
        c->socket->send(nullptr, 0);  // a write turn; the event loop does the rest
    } catch (const std::exception& e) {
        writelog(std::string("exception in send: ") + e.what());
        sendsnotice(snogeneral,
                    "sending to connection " + inttostr(slot) + " raised exception: [" + e.what() + "] [0]");
    }
}

void tflushpacer::roundended(clock::duration work, std::int32_t written, std::int32_t rewritten,
                             clock::time_point ended)
{
    const clock::duration pause = written > 0 ? work * rewritten / (3 * written) : clock::duration::zero();
    resume = pause >= shortest ? ended + pause : clock::time_point{};
}

tflushpacer::clock::duration tflushpacer::wait(clock::time_point now) const
{
    return now < resume ? resume - now : clock::duration::zero();
}

void flushall()
{
    flushqueued = false;
    const bool timed = flushlistlength >= tflushpacer::fewestrows;
    const auto started = timed ? processortime() : tflushpacer::clock::duration::zero();
    if (++flushround == 0) flushround = 1;  // 0 stands for a row no round wrote
    std::int32_t written = 0;
    std::int32_t rewritten = 0;
    const auto flushrow = [&](std::int32_t slot, tconnection& c) {
        if (c.sendq > 0 && !c.dead) {
            ++written;
            if (c.flushround != 0 && c.flushround == flushround - 1) ++rewritten;
            c.flushround = flushround;
        }
        flushconnection(slot);
    };

    // Server links first: they carry everyone's traffic.
    for (std::int32_t i = 1; i <= lastlinkslot(); ++i) {
        const tuser* link = linkuser(i);
        if (!link) continue;
        tconnection* c = connectionrow(link->connindex);
        if (c && c->inuse && c->user == link) flushrow(link->connindex, *c);
    }

    for (tlinklist* node = flushlist; node; node = flushcursor) {
        flushcursor = node->next;
        const std::int32_t slot = static_cast<tflushnode*>(node)->slot;
        tconnection* c = connectionrow(slot);
        if (!c || c->flushnode != node) {
            dropflushnode(static_cast<tplinklist*>(node));  // its row was released meanwhile
        } else if (!c->inuse) {
            unmarkflush(slot);
        } else if (!c->user || !isserver(c->user)) {
            flushrow(slot, *c);
        }
    }
    const auto work = timed ? processortime() - started : tflushpacer::clock::duration::zero();
    flushpacer.roundended(work, written, rewritten, tflushpacer::clock::now());
}

void tsc::onsenddata(tqasio* sender, std::int32_t bytessent)
{
    if (!sender || bytessent <= 0) return;
    tconnection* c = connectionrow(sender->Tag);
    if (!c || !c->inuse || c->socket != sender) return;
    c->sendq -= bytessent;
    totalsendq -= bytessent;
    if (c->sendq <= 0) c->writepending = false;
    kbcountadd(trafficout, bytessent);
}

// ---- To one user -----------------------------------------------------------

void sendfromme(const tuser* target, std::int32_t code, std::string_view text)
{
    sendtouser(me, target, code, text, true);
}

void sendcmd(const tuser* source, const tuser* target, std::int32_t code, std::string_view text)
{
    sendtouser(source, target, code, text, false);
}

void appendreplyhead(std::string& line, const tuser* target, std::int32_t code)
{
    if (target && me) appendhead(line, me, target, code);
}

void sendnumeric(const tuser* target, std::int32_t numeric)
{
    const std::string& text = numerictext(numeric);
    std::string line;
    line.reserve(text.size() + 1);
    line += ':';
    line += text;
    sendfromme(target, 1000 + numeric, line);
}

void sendnumeric(const tuser* target, std::int32_t numeric, std::string_view params)
{
    const std::string& text = numerictext(numeric);
    std::string line;
    line.reserve(params.size() + text.size() + 2);
    line += params;
    line += " :";
    line += text;
    sendfromme(target, 1000 + numeric, line);
}

void sendauthnotice(const tuser* user, std::string_view text)
{
    if (!LookupNotice || !user || user->connindex < 0 || isoutgoing(user)) return;
    const tconnection* c = connectionrow(user->connindex);
    if (!c || c->user != user) return;
    if (c->listener && !c->listener->clients) return;
    std::string line;
    line.reserve(text.size() + 17);
    line += "NOTICE AUTH :*** ";
    line += text;
    sendline(user, line);
}

void errneedmoreparams(const tuser* user, std::int32_t code)
{
    if (!user || isserver(user) || !islocal(user)) return;
    sendnumeric(user, 461, commandname(code));
}

bool needmoreparams(const tuser* user, std::int32_t code, int index, int count, const tparams& params)
{
    if (count > index && index >= 0 && static_cast<std::size_t>(index) < params.size() &&
        !params[static_cast<std::size_t>(index)].empty())
        return false;
    errneedmoreparams(user, code);
    return true;
}

void errnosuchserver(const tuser* user, std::string_view name)
{
    if (!user) return;
    sendnumeric(user, 402, routeisserverlink(user) ? std::string_view("*") : name);
}

// ---- Replies that list many items ------------------------------------------

tlistreply::tlistreply(const tuser* target, std::int32_t code, std::string_view lead) : target(target)
{
    if (!target || !me) return;
    appendhead(line, me, target, code);
    line += ' ';
    line += lead;
    headbytes = line.size();
    // ":me CODE nick " + lead
    const std::size_t clientsize = me->name.size() + commandname(code).size() + target->name.size() + 4 + lead.size();
    headsize = std::max(clientsize, headbytes);
    linesize = headsize;
}

void tlistreply::add(std::string_view item)
{
    if (!target || !me) return;
    const std::size_t needed = item.size() + (empty ? 0 : 1);
    if (!empty && linesize + needed > listreplyfill) {
        sendline(target, line);
        line.resize(headbytes);
        linesize = headsize;
        empty = true;
    }
    if (!empty) {
        line += ' ';
        ++linesize;
    }
    line += item;
    linesize += item.size();
    empty = false;
}

void tlistreply::finish()
{
    if (target && me) sendline(target, line);
}

// ---- To channels -----------------------------------------------------------

void sendchannelcmd(const tuser* source, const tchannel* channel, std::int32_t code, std::string_view text,
                    const tuserchan* membership)
{
    if (!source) return;
    std::string line = clientprefix(source, commandname(code));
    line += text;
    if (membership && (membership->flags & mfhidden)) {
        if (islocalclient(source)) sendline(source, line);
        return;
    }
    sendtochannel(channel, line);
}

void sendtochannel(const tchannel* channel, std::string_view line)
{
    if (!channel) return;
    const tframedline framed(line);
    for (const tlocalmember* n = channel->localmembers; n; n = nextlocal(n)) sendframed(n->user(), framed);
}

void sendtochannelbut(const tuser* except, const tchannel* channel, std::string_view line)
{
    if (!channel) return;
    const tframedline framed(line);
    for (const tlocalmember* n = channel->localmembers; n; n = nextlocal(n))
        if (n->user() != except) sendframed(n->user(), framed);
}

void sendtochannelbutdeaf(const tuser* except, const tchannel* channel, std::string_view line)
{
    if (!channel) return;
    const tframedline framed(line);
    for (const tlocalmember* n = channel->localmembers; n; n = nextlocal(n)) {
        const tuser* member = n->user();
        if (member != except && !(member->modes & umoded)) sendframed(member, framed);
    }
}

void sendtochannelprivs(const tuser* except, const tchannel* channel, std::uint32_t mask, std::string_view line)
{
    if (!channel) return;
    const tframedline framed(line);
    for (const tlocalmember* n = channel->localmembers; n; n = nextlocal(n)) {
        const tuser* member = n->user();
        if (member == except || (member->modes & umoded)) continue;
        if (n->membership && (n->membership->flags & mask)) sendframed(member, framed);
    }
}

void sendtochannelservers(const tuser* source, const tchannel* channel, std::string_view line)
{
    if (!channel) return;
    const std::int32_t origin = sourcelinkslot(source);
    for (std::int32_t i = 1; i <= lastlinkslot(); ++i) {
        if (i == origin || channel->linkcounts[static_cast<std::size_t>(i)] <= 0) continue;
        if (const tuser* link = linkuser(i)) sendline(link, line);
    }
}

void sendtochannelprivservers(const tuser* source, const tchannel* channel, std::uint32_t mask, std::string_view line)
{
    if (!channel) return;
    std::array<bool, linkslotcount> marked{};
    for (const tuserchan* m = channel->members; m; m = nextmember(m)) {
        const tuser* member = m->user;
        if (!(m->flags & mask) || !member || (member->modes & umoded) || !member->server) continue;
        const std::int32_t slot = member->server->slot;
        if (slot > 0 && slot < linkslotcount) marked[static_cast<std::size_t>(slot)] = true;
    }
    const std::int32_t origin = sourcelinkslot(source);
    for (std::int32_t i = 1; i <= lastlinkslot(); ++i) {
        if (i == origin || !marked[static_cast<std::size_t>(i)]) continue;
        if (const tuser* link = linkuser(i)) sendline(link, line);
    }
}

// ---- To users sharing channels ---------------------------------------------

void sendtocommon(const tuser* user, std::string_view line)
{
    if (!user) return;
    if (islocalclient(user)) sendline(user, line);
    sendtocommonchannels(user, line);
}

void sendtocommonchannels(const tuser* user, std::string_view line)
{
    if (!user || !user->channels) return;

    if (!nextchannelof(user->channels)) {
        if (!(user->channels->flags & mfhidden)) sendtochannelbut(user, user->channels->channel, line);
        return;
    }

    // One mark per connection row, so a client sharing several channels with
    // user gets the line once. The buffer is kept between calls.
    static std::vector<bool> marks;
    marks.assign(conntable.size(), false);
    const auto slotof = [](const tuser* u) -> std::size_t {
        return u && u->connindex >= 0 ? static_cast<std::size_t>(u->connindex) : marks.size();
    };
    if (slotof(user->route) < marks.size()) marks[slotof(user->route)] = true;

    const tframedline framed(line);

    for (const tuserchan* m = user->channels; m; m = nextchannelof(m)) {
        if ((m->flags & mfhidden) || !m->channel) continue;
        for (const tlocalmember* n = m->channel->localmembers; n; n = nextlocal(n)) {
            const tuser* member = n->user();
            const std::size_t slot = slotof(member);
            if (member == user || slot >= marks.size() || marks[slot]) continue;
            marks[slot] = true;
            sendframed(member, framed);
        }
    }
}

// ---- To operators and servers ----------------------------------------------

void sendsnotice(std::uint32_t mask, std::string_view text)
{
    if (!me) return;
    std::string line;
    line.reserve(me->name.size() + text.size() + 28);
    line += ':';
    line += me->name;
    line += " NOTICE * :*** Notice -- ";
    line += text;
    // Only the few holders of notice bits, not every connection; in slot order.
    static std::vector<const tuser*> receivers;  // kept between calls
    receivers.clear();
    for (const tuser* u : snomaskholders()) {
        const tconnection* c = connectionrow(u->connindex);
        if ((u->snomask & mask) && islocal(u) && c && c->inuse && c->user == u && isclient(u)) receivers.push_back(u);
    }
    std::sort(receivers.begin(), receivers.end(),
              [](const tuser* a, const tuser* b) { return a->connindex < b->connindex; });
    for (const tuser* u : receivers) sendline(u, line);
}

void lognotice(std::uint32_t mask, std::string_view text)
{
    writelog(text);
    if (serverstarted) sendsnotice(mask, text);
}

void sendtoservers(const tuser* source, std::string_view line)
{
    const std::int32_t origin = sourcelinkslot(source);
    for (std::int32_t i = 1; i <= lastlinkslot(); ++i) {
        if (i == origin) continue;
        if (const tuser* link = linkuser(i)) sendline(link, line);
    }
}
