// Helpers of the core unit tests: connection rows whose sockets are never
// connected and keep every byte the send unit queues, so that a test reads
// the lines a user's connection was sent; the end of every user record; and
// a scratch directory.
//
// Ownership: capturerows owns the sockets; release() empties the rows before
// they go, so no exit that follows touches a socket.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/vlog.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "eventloop/qsocket.h"

class capturesocket : public TQsocket {
public:
    void queuedata(const char* data, int32_t len) override { out.append(data, static_cast<std::size_t>(len)); }
    std::string out;
};

// Puts u with socket (not owned) on a free row of the connection table
// (made by initconnectiontable), in use; u becomes its own route. Returns
// the slot.
inline std::int32_t putonfreerow(tuser* u, TQsocket* socket)
{
    const std::int32_t slot = findfreeslot();
    socket->Tag = slot;
    u->route = u;
    u->connindex = slot;
    tconnection& row = conntable[static_cast<std::size_t>(slot)];
    row.socket = socket;
    row.user = u;
    row.inuse = true;
    return slot;
}

class capturerows {
public:
    // Puts u (directly connected) on a free row with a capturing socket.
    capturesocket* attach(tuser* u)
    {
        sockets.push_back(std::make_unique<capturesocket>());
        const std::int32_t slot = putonfreerow(u, sockets.back().get());
        conntable[static_cast<std::size_t>(slot)].maxsendq = 1000000;
        return sockets.back().get();
    }

    // The lines u's connection received since the last call, without line ends.
    std::vector<std::string> lines(const tuser* u)
    {
        const std::string out = raw(u);
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            result.push_back(line);
            start = end + 1;
        }
        return result;
    }

    // Everything u's connection received since the last call, as bytes.
    std::string raw(const tuser* u)
    {
        std::string out;
        out.swap(socketof(u)->out);
        return out;
    }

    void drain()
    {
        for (auto& s : sockets) s->out.clear();
    }

    // Empties every row (their users stop being local) and frees the sockets.
    void release()
    {
        for (std::int32_t i = 0; i < conntablelen; ++i) {
            unmarkflush(i);
            tconnection& row = conntable[static_cast<std::size_t>(i)];
            if (row.user) clearflags(row.user->flags, uflocal);
            row = tconnection();
        }
        sockets.clear();
    }

    std::vector<std::unique_ptr<capturesocket>> sockets;

private:
    static capturesocket* socketof(const tuser* u)
    {
        return static_cast<capturesocket*>(conntable[static_cast<std::size_t>(u->connindex)].socket);
    }
};

// Destroys every user record: clients and registering connections first, so
// that no server's exit has to take clients with it, then the servers, this
// server (me) last. me is null afterwards.
inline void destroyallusers()
{
    for (bool servers : {false, true}) {
        for (tlinklist* n = userlist; n;) {
            auto* u = static_cast<tuser*>(n);
            n = n->next;
            if (u != me && isserver(u) == servers) destroyuser(u);
        }
    }
    if (me) destroyuser(me);
    me = nullptr;
}

// A fresh directory under /tmp, removed with everything in it when the
// object goes. With enter it is the working directory meanwhile (the old
// one comes back first), and the log writer starts there as a fresh process
// would: its last-write time belongs to the log file it wrote to, so it is
// cleared on the way in and again on the way out, and no test finds what
// an earlier one left (a missing date line). Fixtures hold it in a
// std::optional to end it at a chosen point of their TearDown.
class tscratchdir {
public:
    tscratchdir(const std::string& prefix, bool enter)
    {
        std::string templ = "/tmp/" + prefix + "XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
        dir = templ;
        if (enter) {
            olddir = std::filesystem::current_path();
            std::filesystem::current_path(dir);
            loglastwrite = 0;
        }
    }
    ~tscratchdir()
    {
        std::error_code ignored;
        if (!olddir.empty()) {
            std::filesystem::current_path(olddir, ignored);
            loglastwrite = 0;
        }
        std::filesystem::remove_all(dir, ignored);
    }
    tscratchdir(const tscratchdir&) = delete;
    tscratchdir& operator=(const tscratchdir&) = delete;

    const std::string& path() const { return dir; }

private:
    std::string dir;
    std::filesystem::path olddir;  // empty when not entered
};

// A GoogleTest parameter name made of readable parts joined by "_": letters,
// digits and "_" stay, "+" and "-" are spelt out, any other byte becomes "x"
// and its hex code. The name says what the case is and is the same in every
// run (a case struct printed as bytes shows its padding, which is not).
inline std::string paramname(std::initializer_list<std::string_view> parts)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (const std::string_view part : parts) {
        if (!name.empty()) name += '_';
        for (const char c : part) {
            const auto b = static_cast<unsigned char>(c);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                name += c;
            else if (c == '+')
                name += "plus";
            else if (c == '-')
                name += "minus";
            else
                name += {'x', hex[b >> 4], hex[b & 15]};
        }
    }
    return name;
}
