/*
 * Runs the ident query of a connecting client. startident opens a socket to port 113 and tags it
 * with the connection index. onidentconnected then sends the port pair, and onidentdata gathers
 * the reply in the user's away text until a carriage return and parses it. Every end (a failed
 * connect, an over-long reply, an answer, a close) passes through cancelidentquery or
 * onidentclosed to finishident, which reports once and calls tryregister. freeidentsocket strips
 * the handlers first, so a connection's exit gives no report.
 */
#include "core/vident.h"

#include <exception>

#include "core/vregister.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/qsocket.h"

namespace {

std::string_view trimblanks(std::string_view s)
{
    const std::size_t begin = s.find_first_not_of(' ');
    if (begin == std::string_view::npos) return {};
    // For "  42 " this yields "42"; an all-blank text yields an empty view.
    return s.substr(begin, s.find_last_not_of(' ') - begin + 1);
}

// The row whose ident query socket is, while that row is in use.
tconnection* queryrow(tqasio* socket)
{
    // Tag holds the connection index set by startident; a row counts only while it is in use and
    // holds a user.
    tconnection* row = connectionrow(socket->Tag);
    return row && row->inuse && row->user ? row : nullptr;
}

// Reports the end of the query once; the user name came from the reply
// only when identok is set.
void finishident(tconnection& row)
{
    tuser* user = row.user;
    // The done flag stops a second report, since both cancelidentquery and the close event come
    // here.
    if (!row.inuse || !user || (user->flags & ufidentdone)) return;
    sendauthnotice(user, row.identok ? "Got ident response" : "No ident response");
    setflags(user->flags, ufidentdone);
    // The away text served as the reply buffer and is emptied before registration goes on.
    user->away.clear();
    tryregister(user);
}

void onidentconnected(tqasio* sender, std::uint16_t error)
{
    tconnection* row = queryrow(sender);
    // A socket that is no longer the row's identsocket belongs to a query that has already ended.
    if (!row || row->identsocket != sender) return;
    if (error != 0) {
        cancelidentquery(*row);
        return;
    }
    // Empties the buffer that onidentdata appends to.
    row->user->away.clear();
    // The client's port first: it is the client's service that is asked.
    sender->sendstr(std::to_string(clientport(*row)) + " , " + std::to_string(row->localport) + "\r\n");
}

void onidentdata(tqasio* sender, std::uint16_t)
{
    tconnection* row = queryrow(sender);
    if (!row || row->identsocket != sender) {
        sender->recvq.discard(sender->recvq.size);
        return;
    }
    tuser* user = row->user;
    std::string& reply = user->away;
    const std::size_t old = reply.size();
    reply.resize(old + static_cast<std::size_t>(sender->recvq.size));
    // The buffer grows by the queued byte count, then shrinks to the number of bytes actually
    // received.
    reply.resize(old + static_cast<std::size_t>(sender->receive(reply.data() + old, sender->recvq.size)));
    // A reply of 1001 bytes still without a line end ends the query with no name.
    if (reply.size() > maxidentreply) {
        cancelidentquery(*row);
        return;
    }
    const std::size_t cr = reply.find('\r');
    // No carriage return yet means waiting for more data; anything after the first one is ignored.
    if (cr == std::string::npos) return;
    const std::string name = parseidentreply(std::string_view(reply).substr(0, cr), clientport(*row), row->localport);
    if (!name.empty()) {
        user->username = name;
        row->identok = true;
    }
    // Ends the query whether or not a name came; identok picks the notice.
    cancelidentquery(*row);
}

void onidentclosed(tqasio* sender, std::uint16_t)
{
    tconnection* row = queryrow(sender);
    if (!row) return;
    // Freed here only while it is still the row's socket; cancelidentquery clears the field and
    // frees the sockets it closes.
    if (row->identsocket == sender) {
        row->identsocket = nullptr;
        sender->freelater();
    }
    // Unties the socket from the row's index before the report.
    sender->Tag = -1;
    finishident(*row);
}

bool portequal(std::string_view text, std::int32_t port)
{
    // Only one to five digits with blanks around them match: " 6667 " matches 6667, while "+80" or
    // an empty field never match.
    text = trimblanks(text);
    return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos &&
           strtointdef(text, -1) == port;
}

}  // namespace

std::int32_t clientport(const tconnection& row) { return row.socket ? strtointdef(row.socket->getpeerport(), 0) : 0; }

std::string parseidentreply(std::string_view line, std::int32_t clientport, std::int32_t serverport)
{
    tparams fields;
    // Expects four colon-separated fields: ports, USERID, system, user id, as in "6191 , 23 :
    // USERID : UNIX : name".
    if (splitfields(line, ':', fields) != 4 || trimblanks(fields[1]) != "USERID") return std::string();
    const std::string_view ports = fields[0];
    const std::size_t comma = ports.find(',');
    // The client's port must come before the comma and this server's local port after it.
    if (comma == std::string_view::npos || !portequal(ports.substr(0, comma), clientport) ||
        !portequal(ports.substr(comma + 1), serverport))
        return std::string();
    std::string name;
    // Bytes that useridbyte rejects are skipped rather than refusing the reply, and the name stops
    // growing at useridlen.
    for (const char c : trimblanks(fields[3]))
        if (useridbyte(c) && name.size() < useridlen) name += c;
    return name;
}

void startident(tuser* user)
{
    tconnection* row = connectionrow(user->connindex);
    // Only a row that still holds this user starts a query.
    if (!row || !row->inuse || row->user != user) return;
    sendauthnotice(user, "Checking Ident");

    auto* socket = new TQsocket;
    row->identsocket = socket;
    // Socket and row learn of each other before connect, so every handler can find the row.
    socket->Tag = user->connindex;
    tsocktarget& target = socket->target();
    target.addr = binipstr(user->ip);
    target.port = "113";
    target.proto = "tcp";
    // The query leaves from the address the client connected to.
    if (target.addr.compare(0, 4, "127.") == 0)
        target.localaddr = "127.0.0.1";
    else if (row->socket)
        target.localaddr = row->socket->getlocaladdr();
    socket->onsessionconnected = onidentconnected;
    socket->ondataavailable = onidentdata;
    socket->onsessionclosed = onidentclosed;
    try {
        socket->connect();
    } catch (const std::exception&) {
        // Not even started: over at once, as no answer.
        cancelidentquery(*row);
    }
}

void cancelidentquery(tconnection& row)
{
    // The field is cleared before close, so the close handler sees a different socket and leaves
    // the freeing to this code; finishident below reports when no close event has done so.
    if (TQsocket* socket = row.identsocket) {
        row.identsocket = nullptr;
        socket->close();  // its close event reports the end
        socket->freelater();
    }
    finishident(row);
}

void freeidentsocket(tconnection& row)
{
    TQsocket* s = row.identsocket;
    if (!s) return;
    row.identsocket = nullptr;
    // Tag and handlers are removed before close, so closing at exit reaches no handler here and
    // causes no notice or tryregister.
    s->Tag = -1;
    s->onsessionconnected = nullptr;
    s->ondataavailable = nullptr;
    s->onsessionclosed = nullptr;
    s->close();
    s->freelater();
}
