// Local connections: the connection table (one row per socket of a client,
// a server link or a connection still registering), the listening ports of
// the P lines, the accept path with its refusals, the set-up of a new
// connection, the completion of outgoing links, the reaction to a closed
// socket, and the receive path with its flood limits and the ping checks.
//
// Ownership: conntable owns its rows. A row in use holds its socket (handed
// to the event loop for freeing when the row is released) and points at its
// user record without owning it (userlist owns users; the user's exit queues
// the row's release). listeners owns the listenobjects, each of which owns
// its listening socket; one that could not listen again stays, not
// listening, until the last connection accepted on it ends. A row is
// released only by its queued release task; every task queued for a row
// carries the row's generation and does nothing once the row has moved on to
// a newer connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/vbanmask.h"
#include "eventloop/ipaddr.h"
#include "eventloop/qsocket.h"
#include "eventloop/vlinklist.h"

class tuser;
class tdnsasync;
class tconfline;
class listenobject;

constexpr std::size_t linkbylen = 63;    // longest tconnection::linkby
constexpr std::size_t linknamelen = 31;  // longest tconnection::linkname
constexpr int maxlisteners = 32;
// Rows of the connection table beyond maxlocalclients: room for server links
// and connections still registering when the clients are at their limit.
constexpr std::int32_t extrarows = 24;

// Ping frequency of a connection that has not registered: never pinged.
constexpr std::int32_t unregpingfreq = 2147483647;
// Send-queue limit until registration.
constexpr std::int32_t unregmaxsendq = 100000;
// Seconds a connection may take to register.
constexpr std::int32_t registrationtimeout = 90;
// Bytes a connection still registering may send.
constexpr std::int32_t unregfloodlimit = 512;
// Longest unterminated input kept for any connection (server links and
// exempt operators included); past it the connection ends with "Excess Flood".
constexpr std::int32_t maxpartialline = 8192;

// One row of the connection table. All fields but generation zero in a free
// row; a row is free only once it has neither user nor socket and no release
// is pending, so its queued release can never hit a newer connection.
struct tconnection {
    tconnection() = default;
    tconnection(const tconnection&) = delete;
    tconnection& operator=(const tconnection&) = delete;
    tconnection(tconnection&&) = default;
    tconnection& operator=(tconnection&&) = default;

    TQsocket* socket = nullptr;        // freed through the row's release
    tuser* user = nullptr;             // not owned; none once the user is gone
    bool inuse = false;                // the row is active
    bool identok = false;              // the ident reply gave a user name
    bool writepending = false;         // a write of the send queue is under way
    bool dead = false;                 // send queue overflowed; next flush ends it
    TQsocket* identsocket = nullptr;   // the ident query (owned by the lookups)
    std::int32_t sendq = 0;            // bytes queued for sending
    std::int32_t unregbytes = 0;       // bytes received before registration
    std::int32_t requesterslot = 0;    // slot of the operator who asked for the link
    tuser* requester = nullptr;        // that operator, not owned
    std::string requesternumeric;      // its numeric: finds it again if still there
    std::string linkby;                // who caused an outgoing link, <= linkbylen
    std::string linkname;              // C-line server name of an outgoing link, <= linknamelen
    std::int64_t lastactive = 0;       // unix time of the last line counted as activity
    std::int64_t lastlinetime = 0;     // network time of the last received line
    std::int32_t recvbytes = 0;        // received bytes of a client not yet paid for
    std::int32_t classnum = 0;         // connection class (Y line)
    std::int32_t pingfreq = 0;         // idle seconds before a PING; 0: never checked
    std::int32_t maxsendq = 0;         // send-queue limit in bytes
    listenobject* listener = nullptr;  // accepting listener, not owned; none for outgoing links and after the exit
    std::int32_t localport = 0;        // local port, sent in the ident query
    tplinklist* flushnode = nullptr;   // entry in the flush list (owned by the send unit)
    std::uint32_t flushround = 0;      // the last flush round that wrote the row; 0: none
    tdnsasync* dns = nullptr;          // host-name lookup in progress (owned by the lookups)

    // Advanced by every hand-out and release of the row; tasks queued for the
    // row carry it and act only while it still matches.
    std::uint32_t generation = 0;
    // The row's release task is queued; the row is not handed out before it ran.
    bool releasequeued = false;
};

// One listening port opened from a P line. Owns its listening socket.
class listenobject : public tcomponent {
public:
    listenobject() = default;
    ~listenobject() override;  // frees the socket through the event loop

    // Its socket listens: it is open and takes connections.
    bool listening() const;

    TQsocket* socket = nullptr;  // its Tag is this listener's index in listeners
    bool servers = false;        // server links may connect
    bool clients = false;        // clients may connect
    bool hflag = false;          // flag H of the P line (kept for STATS)
    std::string masktext;        // the P line's address mask, "*" when empty
    tbanmask mask;               // the parsed address mask
    std::string bindaddr;        // local address after listenaddr (empty: all)
    std::int32_t port = 0;
    std::int32_t conncount = 0;  // accepted connections still open
    // Accepting failed for a cause that lasts (no descriptor left): the
    // socket is not watched until resumeaccepting, the waiting connections
    // stay queued in the backlog.
    bool acceptpaused = false;
};

// The socket events of the core. No state: the methods are static and are
// assigned directly to the sockets' events.
class tsc : public tcomponent {
public:
    static void onsessionavailable(tqasio* sender, std::uint16_t error);
    static void onsessionconnected(tqasio* sender, std::uint16_t error);
    static void onsessionclosed(tqasio* sender, std::uint16_t error);
    static void ondatasent(tqasio* sender, std::uint16_t error);
    static void ondataavailable(tqasio* sender, std::uint16_t error);
    static void onsenddata(tqasio* sender, std::int32_t bytessent);  // send unit
};
extern tsc* sc;  // never allocated

// ---- Global state ----------------------------------------------------------

extern std::vector<tconnection> conntable;  // conntablelen rows
extern std::int32_t conntablelen;
extern std::int32_t maxlocalclients;              // MaxClients clamped to 10..16384 at creation
extern std::int32_t connhighest;                  // highest slot that may be in use
extern std::int32_t connfreehint;                 // every free row lies at or after it
extern std::array<std::int32_t, 100> classcount;  // local connections per class 1..99
extern std::array<std::unique_ptr<listenobject>, maxlisteners> listeners;

// ---- Connection table ------------------------------------------------------

// Creates the table from MaxClients; every row zero; no accept failure counted.
// Run once at server start.
void initconnectiontable();

// The maxlocalclients that a table made now would take from MaxClients.
std::int32_t localclientlimit();

// The descriptors a connection may hold at once: its socket, and while they
// run the ident query's and the host-name lookup's (each lookup has a socket
// of its own).
constexpr std::int32_t descriptorsperconnection = 3;
// Room kept beside the table's need for a rehash, which reads its files
// (and resolves the names of its lines) one at a time: with every row
// holding all it can, the rehash still reads them.
constexpr std::int32_t rehashdescriptors = 1;

// The soft descriptor limit for the connection table, and what to remark
// when the limit is short of it.
struct tdescriptorplan {
    std::uint64_t soft = 0;            // the soft limit to set
    std::vector<std::string> remarks;  // for the start's log, each one line
    std::string failure;               // why the server cannot start; empty: it can
};
// clients: maxlocalclients; held: what the process holds for itself (the
// standard streams, the pid file, the loop's and the log's descriptors,
// the listeners); soft and hard: the limits found (hard may be
// RLIM_INFINITY). The soft limit rises, up to the hard limit, to what every
// row of the table can hold plus held and rehashdescriptors, and never
// passes the descriptor range (a soft limit above it comes down to it).
// When the range or the hard limit is below that need, a remark says how
// many clients it allows: connecting at once in the worst case (every one
// holding all it can) and registered (one descriptor each). A limit that
// leaves no descriptor for a single connection is a failure.
tdescriptorplan plandescriptors(std::int32_t clients, std::int32_t held, std::uint64_t soft, std::uint64_t hard);
// Sets the soft limit by plandescriptors for the table and the descriptors
// open now, less passing (those the start closes once it is done), and logs
// the remarks. Run at server start, once the listeners and the loop's own
// descriptors are open. Returns the plan's failure (not logged).
std::string fitdescriptorlimit(std::int32_t passing);

// A free row (no user, no socket, no release pending) at or after
// connfreehint; advances its generation. -1 when the table is full.
std::int32_t findfreeslot();

// The socket of user's slot; null when the slot does not hold user.
TQsocket* getsocket(const tuser* user);

// The row of slot n when n is a valid slot, else null.
tconnection* connectionrow(std::int32_t n);

// Queues the release of slot n (once per generation). Called by the user's
// exit after it closed the socket.
void schedulefreeslot(std::int32_t n);

// Queues the destruction of slot n's user, so that it happens after the
// current event (socket closed, send queue overflowed).
void scheduledestroyuser(std::int32_t n);

// The bodies of the two queued tasks: nothing unless slot n still has
// generation gen. releaseslot takes the row off the flush list, lowers
// connfreehint, hands the socket to the event loop and zeroes the row
// (advancing its generation); destroyslotuser clears the row's user and
// destroys that user record.
void releaseslot(std::int32_t n, std::uint32_t gen);
void destroyslotuser(std::int32_t n, std::uint32_t gen);

// ---- Texts -----------------------------------------------------------------

// What an address of family 0 (a remote user introduced without one) is
// shown as: the unspecified address, which the N line relays as "AAAAAA".
constexpr std::string_view noaddress = "0.0.0.0";

// The address text every reply and notice shows: binipstr with "0" in front
// of a text that begins with ":", noaddress for family 0; so never empty and
// never taken for the trailing parameter.
std::string ipstr(const tbinip& ip);

// Empty for "" and "*", else the text.
std::string listenaddr(std::string_view text);

// Where an outgoing link's socket dials: its resolved address (ipstr, in
// brackets for IPv6), or the configured address while unresolved, then ":"
// and the port. Empty for a socket without a target address.
std::string dialaddress(const TQsocket* socket);

// The quit text for a socket error number (0: end of input).
std::string socketerrorstr(std::int32_t code);

// ---- Listeners -------------------------------------------------------------

// Sets the admitted kinds (letters C and S; neither or both admit both), the
// H flag and the address mask of a listener.
void setlistenflags(listenobject& listener, const std::string& mask, std::string_view flags);

// The open (listening) listener of a local address (after listenaddr) and
// port, or null.
const listenobject* findlistener(std::string_view bindaddr, std::int32_t port);

// Opens a listener for a P line (field 1 address mask, field 2 local
// address, field 3 flags, num4 port) in the first free entry; false when no
// entry is free or listening fails (each reported as "Listen failed, ...").
bool openlistener(const tconfline& pline);

// Reconciles the open listeners with the P lines of conflines (the start
// and every rehash); true when at least one listener listens afterwards.
// What it changes goes to the log, and to operators once the server has
// started. What stays, what moves and what comes back: the comment at the
// top of its body in vsock.cpp.
bool updatelisteners();

// Closes listener n for good (nothing when the entry is empty): once the
// server has started, every connection accepted on it ends with "Listen port
// is closed". The listener goes with its connections.
void closelistener(int n);
void closealllisteners();

// A connection accepted on row.listener ends (the user's exit; the listener
// is not closed): the listener counts it no more and the row lets go of it.
// A listener that no longer listens is freed with its last connection.
void leavelistener(tconnection& row);

// For tests only: when set, runs on a listener's socket just before it
// listens (a test takes the port there, as another program might). The
// server never sets it.
extern std::function<void(const TQsocket&)> beforelisten;

// The main timer's tick, about a second after a pause began: the paused
// listeners share the descriptors free now, one connection each in turn,
// starting after the one that took the last. A listener with nothing more
// waiting is watched again; a shortage ends the turns, and the listeners
// still paused wait for the next tick. Once one pass's worth of connections
// (64) went in without a shortage, the rest are watched again.
void resumeaccepting();

// Accept failures are told to the operators and the log at most once per
// this many seconds, with the count of those since the last notice.
constexpr std::int64_t acceptnoticeinterval = 30;

// ---- Connections -----------------------------------------------------------

// Sets up a new local connection (accepted, or an outgoing link once
// connected): flags, counters, limits, host text, G-line check, lookups.
// user may be destroyed on return (test the row's inuse).
void initconnection(tuser* user);

// A connection still registering (not an outgoing link), judged once its
// complete lines have had their turn: with unregfloodlimit bytes or more
// received it ends with "Excess Flood". True when it was ended.
bool registeringflood(tuser* user);

// Processes the complete lines of user's receive buffer at the paced rate.
// user may be destroyed on return (test the row's inuse).
void processlines(tuser* user);

// The per-tick connection check of the main timer, given the timer's tick
// count: registration limit, keep-alive PING and ping timeout for one eighth
// of the slots; on even ticks the resumption of held-back input. A
// connection idle past its ping frequency is pinged first; it times out at
// a later visit, past twice the frequency with the PING unanswered.
void pingtimer(std::int32_t tick);
