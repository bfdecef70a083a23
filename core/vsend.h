// Sending: every line the server sends goes through sendline, which queues
// it on the connection that leads to the addressee (tuser::route), adds the
// line end (CR LF for clients, LF for servers), keeps the per-connection and
// total send-queue accounts and decides when to write. Around it: replies
// and commands to one user, lines to a channel's local members or to the
// server links that carry members, lines to users sharing channels, server
// notices, lines to all server links, the 461 and 402 errors, and this
// server's own wallops and desynch notices.
//
// Ownership: the queued bytes live in each connection socket's send buffer
// (owned by the socket). The send unit owns the flush list and its nodes;
// a connection row points at its own node (tconnection::flushnode). The
// one-shot timer of a paused flush is the event loop's to free once it has
// fired. Users and channels passed in are never owned here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;
class tchannel;
class tuserchan;
class tplinklist;

// ---- Notice-mask bits (tuser::snomask) -------------------------------------

constexpr std::uint32_t snogeneral = 0x1;       // general notices
constexpr std::uint32_t snoservkill = 0x2;      // kills by servers, nick collisions
constexpr std::uint32_t snoopkill = 0x4;        // kills by operators
constexpr std::uint32_t snohack2 = 0x8;         // HACK(2)
constexpr std::uint32_t snohack3 = 0x10;        // HACK(3)
constexpr std::uint32_t snounauth = 0x20;       // unauthorized server connections
constexpr std::uint32_t snoconnect = 0x40;      // outgoing server connections
constexpr std::uint32_t snorejected = 0x80;     // clients refused at registration
constexpr std::uint32_t snohack4 = 0x100;       // HACK(4)
constexpr std::uint32_t snogline = 0x200;       // G-line changes and G-line kills
constexpr std::uint32_t snonetwork = 0x400;     // links, splits, bursts, link ping time-outs
constexpr std::uint32_t snoipmismatch = 0x800;  // forward and reverse DNS disagree
constexpr std::uint32_t snoclients = 0x4000;    // clients connecting and exiting
// Bits that only operators may hold.
constexpr std::uint32_t snooperonly = 0x2000 | snoclients;

// A write is made at once when this many bytes are queued (one segment).
constexpr std::int32_t immediatewrite = 1460;
// Longest line sent to a client, without its CR LF.
constexpr std::size_t maxclientline = 510;

// ---- Global state ----------------------------------------------------------

extern std::int32_t totalsendq;  // bytes queued on all connections together
extern std::int32_t peaksendq;   // highest totalsendq seen
extern tplinklist* flushlist;    // slots with data for the flush task, newest first
extern bool flushqueued;         // the flush task is queued, or waits out a pause

// ---- Prefixes --------------------------------------------------------------

// source's numeric + " " + token + " ".
std::string p10prefix(const tuser* source, std::string_view token);
// ":" + source's full name + " " + command + " ".
std::string clientprefix(const tuser* source, std::string_view command);

// ---- Queueing --------------------------------------------------------------

// Queues one line (without line end) on the connection of user's route. The
// line is cut at its first CR, LF or NUL, so it can never carry a second
// line; towards a client it is also cut to maxclientline bytes. Dropped
// silently when the route's row is free, released, not the route's, or dead.
// Never destroys a connection: an overflow only marks it dead.
void sendline(const tuser* user, std::string_view line);

// Bytes queued on the connection of user's route; 0 when it has none.
std::int32_t queuedbytes(const tuser* user);

// The row's queue overflowed: its data is dropped, no more lines are taken,
// and the next flush ends it with "Max SendQ exceeded".
void sendqexceeded(std::int32_t slot);
// While the total exceeds MaxTotalSendq, the registered client with the
// largest queue (lowest slot among equals) overflows. Server links and
// registering connections are never dropped for the total.
void checktotalsendq();

// Puts the row on the flush list (once) and queues the flush task (once).
void markflush(std::int32_t slot);
// Takes the row off the flush list; nothing when it is not on it.
void unmarkflush(std::int32_t slot);
// Writes what is queued on the row (one write turn; the event loop does the rest),
// or queues the end of a dead row.
void flushconnection(std::int32_t slot);
// The flush task: every server link first, then every marked row, most
// recently marked first.
void flushall();

// Paces the flush rounds. When every round writes the same rows (one busy
// channel of a thousand members), rounds back to back keep the loop writing
// without a break, and each write then costs more, since the other ends are
// still taking in the round before. So the next round waits for a third of
// the processor time a round took, in the share of its rows that the round
// before wrote as well: the loop writes at most three quarters of the time.
// Rounds that write other rows each time (many small channels, private
// messages) never pause. The trade, as measured: about a quarter less
// processor time for a busy channel, for a few milliseconds more median
// latency on its lines.
class tflushpacer {
public:
    using clock = std::chrono::steady_clock;
    // A shorter pause is not taken: the loop's wait counts whole
    // milliseconds and would make it longer.
    static constexpr clock::duration shortest = std::chrono::milliseconds(1);
    // A round of fewer marked rows is not timed and never pauses the next:
    // it takes far less than the three milliseconds a pause needs.
    static constexpr std::int32_t fewestrows = 64;

    // Sets the pause after a round: work is the processor time it took,
    // written the rows it wrote, rewritten those of them the round before
    // wrote too, ended when it ended.
    void roundended(clock::duration work, std::int32_t written, std::int32_t rewritten, clock::time_point ended);
    // How long a flush due at now still waits; zero when it may run.
    clock::duration wait(clock::time_point now) const;

private:
    clock::time_point resume{};
};

// ---- To one user -----------------------------------------------------------

// A reply or command (code: command row, or 1000 + numeric) from this server.
// Local target: ":me CODE nick text"; remote: "me-numeric TOKEN target-numeric
// text". The blank before text is written even when text is empty.
void sendfromme(const tuser* target, std::int32_t code, std::string_view text);
// The same from any source; the blank before text only when text is not empty.
void sendcmd(const tuser* source, const tuser* target, std::int32_t code, std::string_view text);
// Numeric reply n (0..999) from this server, its text from the numeric
// table: "<params> :<text>", or ":<text>" alone. Every numeric with a table
// text goes out through these.
void sendnumeric(const tuser* target, std::int32_t numeric);
void sendnumeric(const tuser* target, std::int32_t numeric, std::string_view params);
// Appends what sendfromme puts before its text (":me CODE nick" or
// "me-numeric TOKEN target-numeric", no blank after), for replies that
// build many lines on one head.
void appendreplyhead(std::string& line, const tuser* target, std::int32_t code);
// "NOTICE AUTH :*** " + text to a local client connection (LookupNotice on,
// not an outgoing link, its listener admits clients or it has none).
void sendauthnotice(const tuser* user, std::string_view text);

// 461 naming the command, to a local user that is not a server.
void errneedmoreparams(const tuser* user, std::int32_t code);
// True, after errneedmoreparams, when params[index] is missing or empty.
bool needmoreparams(const tuser* user, std::int32_t code, int index, int count, const tparams& params);
// 402 naming the server; a remote asker (route is a server link) sees "*".
void errnosuchserver(const tuser* user, std::string_view name);

// ---- Replies that list many items ------------------------------------------

// Longest line of a reply that lists many items, before its line end,
// counted in the client form (so a remote asker's lines fit there too).
constexpr std::size_t listreplyfill = 509;

// Builds a reply that lists many items (ISON, USERHOST, USERIP and the
// like): every line is the reply head, lead, and as many blank-separated
// items as fit in listreplyfill; an item that would pass it starts the next
// line. Full lines go out as they fill; finish sends the last one, also
// when it holds no item.
class tlistreply {
public:
    // lead follows the head after one blank (for example ":").
    tlistreply(const tuser* target, std::int32_t code, std::string_view lead);
    void add(std::string_view item);
    void finish();

private:
    const tuser* target;
    std::size_t headsize = 0;   // the head and lead, in the client form
    std::size_t linesize = 0;   // the line so far, in the client form
    std::size_t headbytes = 0;  // the head and lead, as queued
    std::string line;
    bool empty = true;
};

// ---- To channels (line is a complete line; local members only) -------------

// clientprefix(source, command) + text to every local member; when
// membership is given and hidden (delayed join), only to the source itself,
// and only when the source is a local client.
void sendchannelcmd(const tuser* source, const tchannel* channel, std::int32_t code, std::string_view text,
                    const tuserchan* membership);
void sendtochannel(const tchannel* channel, std::string_view line);
void sendtochannelbut(const tuser* except, const tchannel* channel, std::string_view line);
// ... and not to users with user mode d.
void sendtochannelbutdeaf(const tuser* except, const tchannel* channel, std::string_view line);
// Local members (but except) with any membership bit of mask (mfvoice,
// mfop, mfhalfop) and without mode d.
void sendtochannelprivs(const tuser* except, const tchannel* channel, std::uint32_t mask, std::string_view line);
// Once to each server link whose member counter of the channel is above 0,
// except the link source came through.
void sendtochannelservers(const tuser* source, const tchannel* channel, std::string_view line);
// Once to each server link carrying a member with a bit of mask and without
// mode d, except the link source came through.
void sendtochannelprivservers(const tuser* source, const tchannel* channel, std::uint32_t mask, std::string_view line);

// ---- To users sharing channels ---------------------------------------------

// To user itself when it is a local client, then sendtocommonchannels.
void sendtocommon(const tuser* user, std::string_view line);
// Once to every local client sharing a visible (not hidden) membership's
// channel with user; user itself excluded.
void sendtocommonchannels(const tuser* user, std::string_view line);

// ---- To operators and servers ----------------------------------------------

// ":me NOTICE * :*** Notice -- " + text to every registered local client
// whose notice mask has a bit of mask, in slot order.
void sendsnotice(std::uint32_t mask, std::string_view text);
// The log line, and once the server runs sendsnotice as well: for what an
// operator may look for later (configuration remarks, listeners, links).
void lognotice(std::uint32_t mask, std::string_view text);
// Once to every server link except the one source came through (none for
// this server and its own clients).
void sendtoservers(const tuser* source, std::string_view line);
// The text as a wallops (desynch notice) from this server, through the
// WALLOPS (DESYNCH) row's server handler. Defined with the dispatcher
// (core/vcommand.cpp), which runs rows.
void sendwallopsfromme(std::string_view text);
void senddesynchfromme(std::string_view text);
