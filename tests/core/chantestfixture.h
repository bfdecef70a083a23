// Shared fixture of the channel, mode-buffer and channel-mode tests: this
// server, local clients and server links on connection rows whose sockets
// keep every queued byte, remote clients behind the links, and channels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vconfig.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/qsocket.h"

// A socket that is never connected and keeps what the send unit queues.
class capturesocket : public TQsocket {
public:
    void queuedata(const char* data, int32_t len) override { out.append(data, static_cast<std::size_t>(len)); }
    std::string out;
};

class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        MaxClients = 10;
        MaxTotalSendq = 30000000;
        MaxBans = 45;
        ChanNameLen = 200;
        RelaxedChannelChars = false;
        HeadInSand = false;
        ResendModes = true;
        DelayedJoin = false;
        HalfOp = false;
        QnetModes = false;
        u21011features = true;
        TopicBurst = false;
        ShortNumerics = false;
        setchanmodeswitches();
        keepemptychannels = false;
        burstingservers = 0;
        irctime = 1700000000;
        totalsendq = 0;
        started = true;
        savedstarted = configseams.serverstarted;
        configseams.serverstarted = &started;
        channelseams = tchannelseams();
        initconnectiontable();
        modebufinit();

        me = tuser::create();
        me->setnick("irc.test.net");
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        me->route = me;
        me->connindex = -1;
        linkslots.fill(nullptr);
        linkslots[0] = me->server;
        highestlinkslot = 0;
    }

    void TearDown() override
    {
        modebufend(true);
        while (channellist) channellist->destroy();
        started = false;  // no exit notices
        // The rows go first, so the exits below touch no socket.
        for (std::int32_t i = 0; i < conntablelen; ++i) {
            unmarkflush(i);
            tconnection& row = conntable[static_cast<std::size_t>(i)];
            if (row.user) clearflags(row.user->flags, uflocal);
            row = tconnection();
        }
        for (bool servers : {false, true}) {
            for (tlinklist* n = userlist; n;) {
                auto* u = static_cast<tuser*>(n);
                n = n->next;
                if (u != me && isserver(u) == servers) destroyuser(u);
            }
        }
        destroyuser(me);
        me = nullptr;
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        sockets.clear();
        configseams.serverstarted = savedstarted;
        totalsendq = 0;
    }

    // A local connection whose socket captures its output.
    tuser* connection(const std::string& name, std::uint32_t flags)
    {
        const std::int32_t slot = findfreeslot();
        auto socket = std::make_unique<capturesocket>();
        socket->Tag = slot;
        tuser* u = tuser::create();
        u->setnick(name);
        u->flags = flags | uflocal;
        u->server = me->server;
        u->route = u;
        u->connindex = slot;
        tconnection& row = conntable[static_cast<std::size_t>(slot)];
        row.socket = socket.get();
        row.user = u;
        row.inuse = true;
        row.maxsendq = 1000000;
        sockets.push_back(std::move(socket));
        return u;
    }

    // A local client: nick!nick@nick.host, numeric AB + its number.
    tuser* local(const std::string& nick)
    {
        tuser* u = connection(nick, ufregistered);
        u->username = nick;
        u->host = nick + ".host";
        placeclient(u, me->server, ++localnumber);
        return u;
    }

    // A directly linked server on link slot linkslot.
    tuser* link(const std::string& name, std::int32_t numeric, std::int32_t linkslot)
    {
        tuser* u = connection(name, 0);
        tserver* s = newserver(u, numeric, 4095, me->server);
        s->slot = linkslot;
        linkslots[static_cast<std::size_t>(linkslot)] = s;
        if (highestlinkslot < linkslot) highestlinkslot = linkslot;
        return u;
    }

    // A client of the server link, with client number value.
    tuser* remote(const std::string& nick, tuser* server, std::uint32_t value)
    {
        tuser* u = tuser::create();
        u->setnick(nick);
        u->username = nick;
        u->host = nick + ".remote";
        u->flags = ufregistered;
        u->route = server->route;
        placeclient(u, server->server, value);
        return u;
    }

    // A channel with the given members (flags: mf... bits).
    tchannel* channel(const std::string& name, std::initializer_list<std::pair<tuser*, std::uint32_t>> members = {},
                      std::int64_t ts = 1600000000)
    {
        tchannel* c = newchannel();
        setchannelname(c, name);
        c->creationts = ts;
        for (const auto& [u, flags] : members) adduserchan(u, c)->flags = flags;
        return c;
    }

    // The lines u's connection received since the last call, without line ends.
    std::vector<std::string> lines(const tuser* u)
    {
        std::string& out = socketof(u)->out;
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
        out.clear();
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

    // The parameters of a MODE line "source channel words..."; count is set.
    static tparams modeparams(const tuser* source, const tchannel* c, std::initializer_list<std::string> words,
                              int& count)
    {
        tparams p;
        p[0] = source->numeric;
        p[1] = c->name;
        count = 2;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        return p;
    }

    void mode(tuser* link, tuser* source, tchannel* c, std::initializer_list<std::string> words, bool opmode = false)
    {
        int count = 0;
        const tparams p = modeparams(source, c, words, count);
        channelmode(c, link, source, count, p, opmode);
    }

    std::vector<std::unique_ptr<capturesocket>> sockets;

private:
    capturesocket* socketof(const tuser* u)
    {
        return static_cast<capturesocket*>(conntable[static_cast<std::size_t>(u->connindex)].socket);
    }

    static void placeclient(tuser* u, tserver* s, std::uint32_t value)
    {
        u->server = s;
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(s->numeric), 2) + inttobase64(value, 3));
        s->clients[static_cast<std::size_t>(u->index)] = u;
        ++s->clientcount;
    }

    bool started = true;
    const bool* savedstarted = nullptr;
    std::uint32_t localnumber = 0;
};
