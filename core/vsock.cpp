#include "core/vsock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>

#include "core/vbanmask.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vconfline.h"
#include "core/vdns.h"
#include "core/vhooks.h"
#include "core/vipcheck.h"
#include "core/vlog.h"
#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vtime.h"
#include "core/vtraffic.h"
#include "core/vuser.h"
#include "core/vutil.h"

tsc* sc = nullptr;
std::vector<tconnection> conntable;
std::int32_t conntablelen = 0;
std::int32_t maxlocalclients = 0;
std::int32_t connhighest = 0;
std::int32_t connfreehint = 0;
std::array<std::int32_t, 100> classcount{};
std::array<std::unique_ptr<listenobject>, maxlisteners> listeners;

namespace {

// Input lines are taken while the flood clock is at most this far ahead.
constexpr std::int64_t floodclockahead = 8;

bool validslot(std::int32_t n) { return n >= 0 && n < conntablelen; }

// Task relays of a slot: the slot and its generation travel as the
// parameters, so a slot that moved on to a newer connection is left alone.
void freeslottask(std::int32_t slot, std::int32_t generation)
{
    releaseslot(slot, static_cast<std::uint32_t>(generation));
}

void destroyusertask(std::int32_t slot, std::int32_t generation)
{
    destroyslotuser(slot, static_cast<std::uint32_t>(generation));
}

// The row of an event's socket: null unless the socket is the row's own and
// the row is in use.
tconnection* eventrow(tqasio* sender, std::int32_t& slot)
{
    slot = sender->Tag;
    if (!validslot(slot)) return nullptr;
    tconnection& row = conntable[slot];
    if (!row.inuse || row.socket != sender) return nullptr;
    return &row;
}

void quituser(tuser* user, const char* reason)
{
    user->quitreason = reason;
    destroyuser(user);
}

// Operators may be exempt from the input limits of registered clients.
bool floodexempt(const tuser* user) { return isglobaloper(user) && OperNoFlood; }

// Bytes after the last line end of the buffer.
std::size_t partiallinelength(const std::string& buffer)
{
    const std::size_t last = buffer.find_last_of("\r\n");
    return last == std::string::npos ? buffer.size() : buffer.size() - last - 1;
}

// Connections that no other input limit covers still may not grow one
// unterminated line without end.
bool partiallineexceeded(const tuser* user)
{
    const bool covered = (isunregistered(user) && !isoutgoing(user)) || (isclient(user) && !floodexempt(user));
    return !covered && partiallinelength(user->recvbuf) > static_cast<std::size_t>(maxpartialline);
}

// One raw ERROR line straight to a socket that gets no user record, then the
// socket goes.
void refuse(TQsocket* socket, std::string_view text)
{
    std::string line(text);
    line.append("\r\n");
    socket->sendstr(line);
    socket->close();
    socket->freelater();
}

// Where a listener listens, or a P line would: the local address after
// listenaddr and the port. Addresses compare as texts, as the lines write
// them.
struct tlistenat {
    std::string addr;
    std::int32_t port = 0;
    bool operator==(const tlistenat&) const = default;
};

tlistenat listenat(const tconfline& pline) { return {listenaddr(pline.field2), pline.num4}; }
tlistenat listenat(const listenobject& l) { return {l.bindaddr, l.port}; }

// The first P line of conflines with the listener's address and port.
const tconfline* findpline(const listenobject& l)
{
    for (tlinklist* p = conflines; p; p = p->next) {
        const auto* line = static_cast<const tconfline*>(p);
        if (line->kind == 'P' && listenat(*line) == listenat(l)) return line;
    }
    return nullptr;
}

}  // namespace

// ---- Connection table ------------------------------------------------------

namespace {

// Accept failures since the last notice of one, and when that was.
struct tacceptfailures {
    std::int32_t count = 0;
    std::int64_t lastnotice = 0;
    bool noticed = false;
};
tacceptfailures acceptfailures;
// Where the paused listeners' next turns begin: the slot after the one that
// took the last connection.
int nextturn = 0;

}  // namespace

void initconnectiontable()
{
    connhighest = 0;
    connfreehint = 0;
    maxlocalclients = localclientlimit();
    conntablelen = maxlocalclients + extrarows;
    conntable.clear();
    conntable.resize(static_cast<std::size_t>(conntablelen));
    acceptfailures = tacceptfailures{};
    nextturn = 0;
}

std::int32_t localclientlimit() { return std::clamp<std::int32_t>(MaxClients, 10, 16384); }

namespace {

// Clients that fit in limit descriptors beside the held ones at
// perconnection each; 0..clients. The kernel hands out every descriptor
// there is, so no row is kept back for the extra rows.
std::int64_t clientsfitting(std::uint64_t limit, std::int64_t held, std::int64_t perconnection, std::int32_t clients)
{
    const std::int64_t spare = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, fdsetsize)) - held;
    return std::clamp<std::int64_t>(spare / perconnection, 0, clients);
}

// The descriptors open in this process within the descriptor range (none
// past it is ever handed to a connection).
std::int32_t opendescriptors()
{
    std::int32_t open = 0;
    for (int fd = 0; fd < fdsetsize; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++open;
    return open;
}

}  // namespace

tdescriptorplan plandescriptors(std::int32_t clients, std::int32_t held, std::uint64_t soft, std::uint64_t hard)
{
    const auto need = static_cast<std::uint64_t>(
        (static_cast<std::int64_t>(clients) + extrarows) * descriptorsperconnection + held + rehashdescriptors);
    const auto range = static_cast<std::uint64_t>(fdsetsize);

    tdescriptorplan plan;
    plan.soft = std::min({std::max(soft, need), hard, range});
    const auto remark = [&](std::uint64_t limit, const std::string& which) {
        plan.remarks.push_back("MaxClients=" + inttostr(clients) + " needs up to " +
                               inttostr(static_cast<std::int64_t>(need)) + " descriptors, " + which + ": that allows " +
                               inttostr(clientsfitting(limit, held, descriptorsperconnection, clients)) +
                               " clients connecting at once in the worst case (every one at its lookups), up to " +
                               inttostr(clientsfitting(limit, held, 1, clients)) + " registered");
    };
    if (need > range) remark(range, "beyond the descriptor range 0.." + inttostr(fdsetsize - 1));
    if (need > hard && hard < range) remark(hard, "but the hard limit is " + inttostr(static_cast<std::int64_t>(hard)));
    if (clientsfitting(plan.soft, held, 1, clients) == 0)
        plan.failure = "the descriptor limit of " + inttostr(static_cast<std::int64_t>(plan.soft)) +
                       " leaves no descriptor for a connection: the server holds " + inttostr(held) + " itself";
    return plan;
}

std::string fitdescriptorlimit(std::int32_t passing)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const tdescriptorplan plan =
        plandescriptors(maxlocalclients, opendescriptors() - passing, limit.rlim_cur, limit.rlim_max);
    if (plan.soft != limit.rlim_cur) {
        limit.rlim_cur = plan.soft;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            writelog(std::string("cannot set the descriptor limit: ") + std::strerror(errno));
    }
    for (const std::string& remark : plan.remarks) writelog(remark);
    return plan.failure;
}

std::int32_t findfreeslot()
{
    for (std::int32_t i = std::max<std::int32_t>(connfreehint, 0); i < conntablelen; ++i) {
        tconnection& row = conntable[i];
        if (row.user || row.socket || row.inuse || row.releasequeued) continue;
        if (connhighest < i) connhighest = i;
        connfreehint = i + 1;
        ++row.generation;
        return i;
    }
    return -1;
}

TQsocket* getsocket(const tuser* user)
{
    tconnection* row = connectionrow(user->connindex);
    return row && row->user == user ? row->socket : nullptr;
}

tconnection* connectionrow(std::int32_t n) { return validslot(n) ? &conntable[n] : nullptr; }

void schedulefreeslot(std::int32_t n)
{
    if (!validslot(n)) return;
    tconnection& row = conntable[n];
    if (row.releasequeued) return;
    row.releasequeued = true;
    queuetask(freeslottask, nullptr, n, static_cast<std::int32_t>(row.generation));
}

void scheduledestroyuser(std::int32_t n)
{
    if (!validslot(n)) return;
    queuetask(destroyusertask, nullptr, n, static_cast<std::int32_t>(conntable[n].generation));
}

void releaseslot(std::int32_t n, std::uint32_t gen)
{
    if (!validslot(n) || conntable[n].generation != gen) return;
    unmarkflush(n);
    tconnection& row = conntable[n];
    if (n < connfreehint) connfreehint = n;
    if (row.socket) {
        // Stale events of the socket find no row any more.
        row.socket->Tag = -1;
        row.socket->freelater();
    }
    row = tconnection{};
    row.generation = gen + 1;
}

void destroyslotuser(std::int32_t n, std::uint32_t gen)
{
    if (!validslot(n) || conntable[n].generation != gen) return;
    tuser* user = conntable[n].user;
    if (!user) return;
    conntable[n].user = nullptr;
    destroyuser(user);
}

// ---- Texts -----------------------------------------------------------------

std::string ipstr(const tbinip& ip)
{
    std::string text = binipstr(ip);
    // A user without an address shows what the N line relays for it.
    if (text.empty()) return std::string(noaddress);
    if (text.front() == ':') text.insert(text.begin(), '0');
    return text;
}

std::string listenaddr(std::string_view text)
{
    if (text.empty() || text == "*") return std::string();
    return std::string(text);
}

std::string dialaddress(const TQsocket* socket)
{
    if (!socket) return std::string();
    const tsocktarget& t = socket->targetview();
    tbinip ip = tobinip(t.sockaddr);
    if (ip.family == 0 && !strtobinip(t.addr, ip)) return t.addr.empty() ? std::string() : t.addr + ":" + t.port;
    if (ip.family == AF_INET6) return "[" + ipstr(ip) + "]:" + t.port;
    return ipstr(ip) + ":" + t.port;
}

std::string socketerrorstr(std::int32_t code)
{
    switch (code) {
    case 0: return "Read error: EOF from client";
    case 24: return "too many open files";
    case 32:
    case 10032: return "Broken pipe";
    case 54:
    case 104:
    case 10053:
    case 10054: return "Read error: Connection reset by peer";
    case 110:
    case 10060: return "Connection timed out";
    case 111:
    case 10061: return "Connection refused";
    case 113:
    case 10065: return "Read error: No route to host";
    case 10022: return "Invalid argument";
    case 10050: return "Read error: Network is down";
    case 10051: return "Read error: Network is unreachable";
    case 10064: return "Read error: Host is down";
    default: return "socket error " + inttostr(code);
    }
}

// ---- Listeners -------------------------------------------------------------

std::function<void(const TQsocket&)> beforelisten;

listenobject::~listenobject()
{
    if (socket) {
        socket->close();
        socket->freelater();
    }
}

bool listenobject::listening() const { return socket && socket->state == wsListening; }

void setlistenflags(listenobject& listener, const std::string& mask, std::string_view flags)
{
    listener.masktext = mask.empty() ? std::string("*") : mask;
    const bool c = flags.find('C') != std::string_view::npos;
    const bool s = flags.find('S') != std::string_view::npos;
    listener.clients = c || !s;
    listener.servers = s || !c;
    listener.hflag = flags.find('H') != std::string_view::npos;
    parsebanmask(listener.mask, mask);
}

const listenobject* findlistener(std::string_view bindaddr, std::int32_t port)
{
    const tlistenat at{std::string(bindaddr), port};
    for (const auto& l : listeners)
        if (l && l->listening() && listenat(*l) == at) return l.get();
    return nullptr;
}

namespace {

// Why a listener could not be opened.
struct listenfailure {
    std::string place;  // "<address> <port>", the address canonical once looked up
    std::string text;   // the "Listen failed, ..." line
    int error = 0;      // the system's error number, 0 when there is none
};

std::string listenplace(const TQsocket& socket)
{
    const tsocktarget& target = socket.targetview();
    return target.addr + " " + target.port;
}

// Listens on the socket's target; false, with failure filled, when that fails.
bool listenon(TQsocket& socket, listenfailure& failure)
{
    socket.lasterror = 0;  // an accept leaves its EAGAIN behind
    try {
        if (beforelisten) beforelisten(socket);
        socket.listen();
        return true;
    } catch (const std::exception& e) {
        failure.place = listenplace(socket);
        failure.error = socket.lasterror;
        failure.text = "Listen failed, " + failure.place + ", " + e.what();
        // The number alone tells an operator little.
        if (failure.error != 0) failure.text += std::string(" (") + std::strerror(failure.error) + ")";
        return false;
    }
}

// openlistener, with the failure handed back instead of reported.
bool tryopenlistener(const tconfline& pline, listenfailure& failure)
{
    int n = 0;
    while (n < maxlisteners && listeners[n]) ++n;
    if (n == maxlisteners) {
        // Not looked up: the address as the line gives it.
        failure.place = (pline.field2.empty() ? std::string("*") : pline.field2) + " " + inttostr(pline.num4);
        failure.text =
            "Listen failed, " + failure.place + ", no free listener slot (" + inttostr(maxlisteners) + " in use)";
        return false;
    }

    auto listener = std::make_unique<listenobject>();
    auto* socket = new TQsocket;
    listener->socket = socket;
    socket->Tag = n;
    tsocktarget& target = socket->target();
    target.proto = "tcp";
    target.port = inttostr(pline.num4);
    target.addr = listenaddr(pline.field2);
    // Listening turns addr into its canonical text; P lines compare as written.
    listener->bindaddr = target.addr;
    socket->onsessionavailable = tsc::onsessionavailable;
    if (!listenon(*socket, failure)) return false;  // the listener frees its socket
    setlistenflags(*listener, pline.field1, pline.field3);
    listener->port = pline.num4;
    listeners[n] = std::move(listener);
    return true;
}

bool anylistener()
{
    return std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return l && l->listening(); });
}

// closelistener for a listener out of its entry. Rows whose exit is still
// to come let go of it first, so no row reaches the freed listener.
void closelistener(std::unique_ptr<listenobject> listener)
{
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        tconnection& row = conntable[i];
        if (row.listener != listener.get()) continue;
        row.listener = nullptr;
        if (serverstarted && row.inuse && row.user) quituser(row.user, "Listen port is closed");
    }
}

// A listener that no P line lists any more, out of its entry while the new
// lines open.
struct asidelistener {
    int slot;                                // the entry it left, or the one it came back to
    std::unique_ptr<listenobject> listener;  // null once back in an entry
    std::string madefor;                     // the place it stopped listening for; empty while it listens
};

int freeslots() { return static_cast<int>(std::count(listeners.begin(), listeners.end(), nullptr)); }

// A listener aside back in an entry: its own when free, else the first free
// one (the caller makes sure there is one).
void takeback(asidelistener& a)
{
    if (listeners[a.slot])
        a.slot = static_cast<int>(std::find(listeners.begin(), listeners.end(), nullptr) - listeners.begin());
    a.listener->socket->Tag = a.slot;
    listeners[a.slot] = std::move(a.listener);
}

// Opens the lines, making room on a port where needed. When a line fails
// after room was made for it, the listeners that made it take an entry back
// at once, so no later line takes the one they need.
void openlines(const std::vector<const tconfline*>& lines, std::vector<asidelistener>& aside)
{
    std::vector<std::pair<const tconfline*, listenfailure>> blocked;
    for (const tconfline* line : lines) {
        listenfailure failure;
        if (tryopenlistener(*line, failure)) continue;
        const bool held = std::any_of(aside.begin(), aside.end(),
                                      [&](const asidelistener& a) { return a.listener->port == line->num4; });
        if (failure.error == EADDRINUSE && held)
            blocked.emplace_back(line, failure);
        else
            lognotice(snogeneral, failure.text);
    }
    for (const auto& [line, first] : blocked) {
        std::vector<asidelistener*> room;
        for (asidelistener& a : aside)
            if (a.madefor.empty() && a.listener->port == line->num4) room.push_back(&a);
        if (std::ssize(room) > freeslots()) {
            lognotice(snogeneral, first.text);
            continue;
        }
        for (asidelistener* a : room) {
            a->listener->socket->close();
            a->madefor = first.place;
            lognotice(snogeneral,
                      "Listener " + listenplace(*a->listener->socket) + " closed to make room for " + first.place);
        }
        listenfailure failure;
        if (tryopenlistener(*line, failure)) continue;
        lognotice(snogeneral, failure.text);
        for (asidelistener* a : room) takeback(*a);
    }
}

// A listener back in its entry after making room for a line that could not
// listen: it listens again, or keeps its connections without listening and
// is freed with the last of them (at once when it has none).
void listenagain(const asidelistener& a)
{
    listenobject& l = *listeners[a.slot];
    listenfailure failure;
    if (listenon(*l.socket, failure)) {
        lognotice(snogeneral,
                  "Listener " + listenplace(*l.socket) + " reopened: " + a.madefor + " could not be listened on");
        return;
    }
    lognotice(snogeneral, failure.text);
    if (l.conncount == 0) {
        listeners[a.slot].reset();
        return;
    }
    lognotice(snogeneral, "Listener " + listenplace(*l.socket) + " no longer listens; its " + inttostr(l.conncount) +
                              (l.conncount == 1 ? " connection stays" : " connections stay"));
}

}  // namespace

bool openlistener(const tconfline& pline)
{
    listenfailure failure;
    if (tryopenlistener(pline, failure)) return true;
    lognotice(snogeneral, failure.text);
    return false;
}

bool updatelisteners()
{
    // What a rehash (and the start) does with the listeners; this is the one
    // statement of it.
    // - A listening listener that a P line lists stays; the first line of its
    //   address and port gives its flags and mask.
    // - A line that no listening listener serves opens, once per address and
    //   port. One that cannot is logged with why and skipped.
    // - A listener that no line lists steps aside: it leaves its entry to the
    //   new lines but goes on listening, with its connections, while they
    //   open. Where a new line finds its port in use and listeners aside hold
    //   that port, they stop listening to make room and the line is tried
    //   again (a move to an overlapping address: 127.0.0.1 to every address).
    //   Room is made only where an entry is free for each of them to come
    //   back to; past the 32 entries one may find none, and stays aside.
    // - Then one aside that made room for a line that could not listen takes
    //   an entry back and listens again, with its connections, whatever else
    //   listens. The others close for good: their connections end with
    //   "Listen port is closed".
    // - Unless nothing at all listens after the opens: then every listener
    //   aside comes back ("Listeners kept: ..."), so a rehash keeps what it
    //   can.
    // - One that cannot listen again keeps its connections without listening
    //   and is freed with the last of them. A listener that no longer listens
    //   is in no plan: it only waits for its connections to end.
    // - A rehash that leaves nothing listening says so.
    std::vector<asidelistener> aside;
    for (int n = 0; n < maxlisteners; ++n)
        if (listeners[n] && listeners[n]->listening() && !findpline(*listeners[n]))
            aside.push_back({n, std::move(listeners[n]), std::string()});
    std::vector<const tconfline*> toopen;
    for (tlinklist* p = conflines; p; p = p->next) {
        const auto* line = static_cast<const tconfline*>(p);
        if (line->kind != 'P' || findlistener(listenaddr(line->field2), line->num4)) continue;
        if (std::none_of(toopen.begin(), toopen.end(),
                         [&](const tconfline* o) { return listenat(*o) == listenat(*line); }))
            toopen.push_back(line);
    }

    openlines(toopen, aside);
    const bool keepall = !anylistener();
    for (asidelistener& a : aside) {
        // Still aside: it made room for a line that opened, or none replaced it.
        if (a.listener) {
            if (!keepall) {
                closelistener(std::move(a.listener));
                continue;
            }
            takeback(a);  // its own entry: nothing opened
        }
        if (!a.madefor.empty()) listenagain(a);
    }
    if (keepall && anylistener())
        lognotice(snogeneral, "Listeners kept: no P:line of " + conffilename + " could be listened on");

    // A rehash changes flags and masks without reopening.
    for (auto& l : listeners)
        if (l && l->listening())
            if (const tconfline* line = findpline(*l)) setlistenflags(*l, line->field1, line->field3);
    const bool any = anylistener();
    if (!any && serverstarted) lognotice(snogeneral, "No listener is open: no client or server can connect");
    return any;
}

void closelistener(int n)
{
    if (n < 0 || n >= maxlisteners || !listeners[n]) return;
    closelistener(std::move(listeners[n]));
}

void closealllisteners()
{
    for (int n = 0; n < maxlisteners; ++n) closelistener(n);
}

void leavelistener(tconnection& row)
{
    listenobject* listener = row.listener;
    if (!listener) return;
    row.listener = nullptr;
    if (--listener->conncount > 0 || listener->listening()) return;
    // Only one that the slots own: one out of them is its caller's to free.
    for (auto& l : listeners)
        if (l.get() == listener) l.reset();
}

// ---- Socket events ---------------------------------------------------------

namespace {

// The listener whose socket this is; null for any other socket.
listenobject* listenerof(const TQsocket* socket)
{
    const std::int32_t n = socket->Tag;
    listenobject* listener = n >= 0 && n < maxlisteners ? listeners[n].get() : nullptr;
    return listener && listener->socket == socket ? listener : nullptr;
}

// Accepts a burst in one pass, but no more than this, so one busy listener
// cannot hold up the loop; the rest waits for the next pass.
constexpr int acceptsperpass = 64;

// The checks, limits and set-up of one accepted descriptor.
// ip: the peer's address as accept reported it.
void acceptconnection(TQsocket* listensocket, int fd, const tbinip& ip)
{
    TQsocket* socket = nullptr;
    tuser* user = nullptr;
    bool rowtaken = false;
    try {
        socket = new TQsocket;
        socket->Tag = -1;
        socket->attachfd(fd, true);
        socket->ondataavailable = tsc::ondataavailable;

        tipcheck* throttle = ipcheckaccept(ip);
        if (!throttle) {
            refuse(socket, "ERROR :Your host is trying to (re)connect too fast -- throttled");
            return;
        }

        listenobject* listener = listenerof(listensocket);
        if (listener && banmaskiscidr(listener->mask)) {
            tbanmask target;
            makebantarget(target, std::string(), std::string(), ip);
            if (!banmaskmatch(listener->mask, target)) {
                ipcheckrelease(throttle);
                refuse(socket, "ERROR :You can't connect to this port");
                return;
            }
        }

        const std::int32_t slot = findfreeslot();
        socket->Tag = slot;
        if (slot < 0) {
            ipcheckrelease(throttle);
            refuse(socket, "ERROR :No more connections");
            return;
        }
        socket->onsessionclosed = tsc::onsessionclosed;

        user = tuser::create();
        user->server = me ? me->server : nullptr;
        user->route = user;
        user->ipcheck = throttle;
        user->ip = ip;
        if (listener) ++listener->conncount;

        tconnection& row = conntable[slot];
        row.socket = socket;
        row.listener = listener;
        row.localport = listener ? listener->port : 0;
        row.user = user;
        row.inuse = true;
        user->connindex = slot;
        rowtaken = true;

        initconnection(user);
    } catch (const std::exception& e) {
        if (user) {
            // Before the row held it, the exit knows nothing of the socket.
            if (!rowtaken) user->connindex = -1;
            destroyuser(user);
        }
        if (socket && !rowtaken) {
            socket->Tag = -1;
            socket->freelater();
        }
        writelog(std::string("exception in accept2 ") + e.what());
        sendwallopsfromme(std::string("exception in onsessionavailable: \"") + e.what() + "\". tell varnok.");
    }
}

// The pending connection itself failed; the next one may well be fine.
bool connectionaccepterror(int error) { return error == EINTR || error == ECONNABORTED || error == EPROTO; }

// After accept raised: the listener is watched again at once when only that
// connection failed, else it pauses until the next tick (no descriptor left
// would fail again at every pass). Operators and the log hear of it at most
// once per acceptnoticeinterval, with the failures counted since.
void acceptfailed(TQsocket* listensocket, const std::exception& e)
{
    if (connectionaccepterror(listensocket->lasterror))
        listensocket->watchread(true);
    else if (listenobject* listener = listenerof(listensocket))
        listener->acceptpaused = true;
    ++acceptfailures.count;
    if (acceptfailures.noticed && unixtime - acceptfailures.lastnotice < acceptnoticeinterval) return;
    std::string text = e.what();
    if (acceptfailures.count > 1) text += " (" + inttostr(acceptfailures.count) + " failures since the last notice)";
    acceptfailures = tacceptfailures{0, unixtime, true};
    sendwallopsfromme("accept raised exception: " + text);
    writelog("exception in accept1 " + text);
}

}  // namespace

namespace {

enum class taccepted { connection, none, failed };

// One accept on a listener: the connection set up, nothing waiting, or a
// failure (judged by acceptfailed).
taccepted acceptnext(TQsocket* listensocket)
{
    int fd;
    tbinip ip;
    try {
        fd = listensocket->accept(&ip);
    } catch (const std::exception& e) {
        acceptfailed(listensocket, e);
        return taccepted::failed;
    }
    if (fd < 0) return taccepted::none;
    acceptconnection(listensocket, fd, ip);
    return taccepted::connection;
}

}  // namespace

void resumeaccepting()
{
    // Turns in slot order around the table, until a whole round passes
    // without a connection taken or the pass's worth is reached.
    int taken = 0;
    for (int n = nextturn % maxlisteners, idle = 0; idle < maxlisteners && taken < acceptsperpass;
         n = (n + 1) % maxlisteners) {
        ++idle;
        listenobject* l = listeners[n].get();
        if (!l || !l->acceptpaused) continue;
        // A listener that stopped listening meanwhile watches itself when it listens again.
        if (!l->listening()) {
            l->acceptpaused = false;
            continue;
        }
        switch (acceptnext(l->socket)) {
        case taccepted::connection:
            ++taken;
            idle = 0;
            nextturn = n + 1;
            break;
        case taccepted::none: l->acceptpaused = false; break;  // accept watches it again
        case taccepted::failed:
            ++taken;
            if (connectionaccepterror(l->socket->lasterror)) break;
            // Out of descriptors: an accept in these turns watched its listener again.
            for (const auto& paused : listeners)
                if (paused && paused->acceptpaused) paused->socket->watchread(false);
            return;
        }
    }
    for (const auto& l : listeners) {
        if (!l || !l->acceptpaused) continue;
        l->acceptpaused = false;
        if (l->listening()) l->socket->watchread(true);
    }
}

void tsc::onsessionavailable(tqasio* sender, std::uint16_t)
{
    auto* listensocket = static_cast<TQsocket*>(sender);
    for (int n = 0; n < acceptsperpass; ++n)
        if (acceptnext(listensocket) != taccepted::connection) return;
}

void tsc::onsessionconnected(tqasio* sender, std::uint16_t error)
{
    const std::int32_t slot = sender->Tag;
    if (!validslot(slot)) return;
    tconnection& row = conntable[slot];
    tuser* user = row.user;
    if (!row.inuse || !user || row.socket != sender) return;
    auto* socket = static_cast<TQsocket*>(sender);

    if (error == 0) {
        row.localport = strtointdef(socket->getlocalport(), 0);
        // Named again when the peer's SERVER line is accepted.
        user->setnick(std::string());
        user->server = me ? me->server : nullptr;
        user->route = user;
        user->ip = socket->getpeeraddrbin();
        initconnection(user);
    } else {
        user->quitreason = socketerrorstr(error);
        row.inuse = false;
        destroyuser(user);
    }
}

void tsc::onsessionclosed(tqasio* sender, std::uint16_t error)
{
    std::int32_t slot;
    tconnection* row = eventrow(sender, slot);
    if (!row) return;
    row->inuse = false;
    sender->ondataavailable = nullptr;

    tuser* user = row->user;
    if (!user || (user->flags & uflinkclosing)) return;
    if (user->quitreason.empty()) {
        if (error != 0)
            user->quitreason = socketerrorstr(error);
        else if (isserver(user))
            user->quitreason = "Server " + user->name + " closed the connection";
        else if (isunregistered(user))
            user->quitreason = user->name + " closed the connection";
        else
            user->quitreason = socketerrorstr(0);
    }
    setflags(user->flags, uflinkclosing);
    sender->close();
    // Never inside the socket's own event.
    scheduledestroyuser(slot);
}

void tsc::ondatasent(tqasio* sender, std::uint16_t)
{
    std::int32_t slot;
    tconnection* row = eventrow(sender, slot);
    if (row && row->user && row->user->listing && hooks.listcontinue) hooks.listcontinue(row->user);
}

// ---- Connections -----------------------------------------------------------

void initconnection(tuser* user)
{
    if (!validslot(user->connindex)) return;
    tconnection& row = conntable[user->connindex];
    if (row.socket) row.socket->onsenddata = tsc::onsenddata;

    setflags(user->flags, uflocal);
    ++unknowncount;
    ++connectioncount;

    // ufpingsent keeps lastactive at this moment until registration, so the
    // registration limit counts from here.
    row.pingfreq = unregpingfreq;
    setflags(user->flags, ufpingsent);
    row.maxsendq = unregmaxsendq;

    user->host = ipstr(user->ip);
    row.lastactive = unixtime;
    row.lastlinetime = irctime;

    std::string reason;
    if (hooks.checkglines && hooks.checkglines(user, reason)) {
        sendfromme(user, 1465, ":*** " + reason + ".");
        quituser(user, "K-lined");
        return;
    }

    startlookups(user);
}

void tsc::ondataavailable(tqasio* sender, std::uint16_t)
{
    const std::int32_t slot = sender->Tag;
    if (!validslot(slot) || conntable[slot].socket != sender) {
        // Nobody reads it: drop it so that it is not delivered again.
        sender->recvq.discard(sender->recvq.size);
        return;
    }
    tconnection& row = conntable[slot];
    tuser* user = row.user;
    if (!row.inuse || !user) return;

    const std::int32_t n = sender->recvq.size;
    std::string& buffer = user->recvbuf;
    const std::size_t old = buffer.size();
    buffer.resize(old + static_cast<std::size_t>(n));
    buffer.resize(old + static_cast<std::size_t>(sender->receive(buffer.data() + old, n)));
    kbcountadd(trafficin, n);

    // A registering connection's limit is judged after its complete lines
    // have run: a peer may send PASS, SERVER and its burst in one write.
    // Until the lookups let the lines run, only what is kept is bounded.
    const bool registering = isunregistered(user) && !isoutgoing(user);
    if (registering) {
        row.unregbytes += n;
        if (!(user->flags & ufreading) && buffer.size() > static_cast<std::size_t>(maxpartialline)) {
            quituser(user, "Excess Flood");
            return;
        }
    } else if (isclient(user)) {
        // Saturated: only the pacing pays the account back, so without it
        // (Penalty off, an exempt operator) a long-lived client outgrows it.
        row.recvbytes = n < std::numeric_limits<std::int32_t>::max() - row.recvbytes
                            ? row.recvbytes + n
                            : std::numeric_limits<std::int32_t>::max();
        if (buffer.size() > static_cast<std::size_t>(FloodBufSize) && !floodexempt(user)) {
            quituser(user, "Excess Flood");
            return;
        }
    }

    if (user->flags & ufreading) {
        if (penaltyapplies(user)) {
            // Held back: the main timer resumes the lines.
            if (user->floodclock < unixtime + floodclockahead) {
                processlines(user);
                if (!row.inuse) return;
                if (row.recvbytes > FloodBufSize && isclient(user) && !floodexempt(user)) {
                    quituser(user, "Excess Flood");
                    return;
                }
            }
        } else {
            processlines(user);
            if (!row.inuse) return;
        }
    }

    if (registering && (user->flags & ufreading) && registeringflood(user)) return;
    if (partiallineexceeded(user)) quituser(user, "Excess Flood");
}

bool registeringflood(tuser* user)
{
    const tconnection* row = connectionrow(user->connindex);
    if (!row || row->user != user || !isunregistered(user) || isoutgoing(user)) return false;
    if (row->unregbytes < unregfloodlimit) return false;
    quituser(user, "Excess Flood");
    return true;
}

void processlines(tuser* user)
{
    if (user->flags & ufinprocess) return;
    const std::int32_t slot = user->connindex;
    if (!validslot(slot)) return;
    const tconnection& row = conntable[slot];
    std::string& buffer = user->recvbuf;
    std::size_t pos = user->parsepos < 1 ? 0 : static_cast<std::size_t>(user->parsepos - 1);
    if (buffer.empty()) return;
    setflags(user->flags, ufinprocess);
    const bool server = isserver(user);

    std::size_t done = 0;  // bytes up to and including the last line end handled
    while (pos < buffer.size()) {
        const std::size_t end = buffer.find_first_of("\r\n", pos);
        if (end == std::string::npos) break;  // an incomplete line waits
        std::string_view line(buffer.data() + pos, end - pos);
        line = line.substr(0, line.find('\0'));
        user->parsepos = static_cast<std::int32_t>(end + 1);
        done = end + 1;
        pos = end + 1;
        if (line.empty()) continue;  // also the second half of CR LF

        if (server) {
            parseline(user, line);
            if (!row.inuse) return;  // the user may be gone
        } else {
            if (user->floodclock < unixtime) user->floodclock = unixtime;
            parseline(user, line);
            if (!row.inuse) return;
            if (penaltyapplies(user) && user->floodclock > unixtime + floodclockahead) break;
        }
    }

    buffer.erase(0, done);
    user->parsepos = 1;
    clearflags(user->flags, ufinprocess);
}

void pingtimer(std::int32_t tick)
{
    const std::int32_t phase = ((tick % 8) + 8) % 8;
    for (std::int32_t i = phase; i <= connhighest && i < conntablelen; i += 8) {
        tconnection& row = conntable[i];
        tuser* u = row.user;
        if (!row.inuse || !u) continue;
        // A quiet connection's input buffer goes back to the heap until its next line.
        if (u->recvbuf.empty()) u->recvbuf.shrink_to_fit();
        if (row.pingfreq == 0) continue;
        const std::int64_t idle = unixtime - row.lastactive;
        if (isunregistered(u)) {
            if (idle > registrationtimeout) quituser(u, "Ping Timeout");
            continue;
        }
        if (idle <= row.pingfreq) continue;
        // The PING goes out before any timeout: a class whose frequency is
        // shorter than the visit period is past twice it at the first visit,
        // and is then closed only at a later one, the PING still unanswered.
        if (!(u->flags & ufpingsent)) {
            setflags(u->flags, ufpingsent);
            const std::string myname = me ? me->name : std::string();
            if (isserver(u))
                sendline(u, p10prefix(me, "G") + ":" + myname);
            else
                sendline(u, "PING :" + myname);
        } else if (idle > 2 * static_cast<std::int64_t>(row.pingfreq)) {
            if (isserver(u)) sendsnotice(snonetwork, "No response from " + u->name + ", closing link");
            quituser(u, "Ping Timeout");
        }
    }

    if (tick % 2 != 0) return;
    std::int32_t highest = 0;
    for (std::int32_t i = std::min(connhighest, conntablelen - 1); i > 0; --i) {
        if (conntable[i].socket) {
            highest = i;
            break;
        }
    }
    connhighest = highest;
    // Input held back by the pacing.
    for (std::int32_t i = 0; i <= connhighest && i < conntablelen; ++i) {
        tconnection& row = conntable[i];
        tuser* u = row.user;
        if (row.inuse && u && !u->recvbuf.empty() && (u->flags & ufreading)) processlines(u);
    }
}
