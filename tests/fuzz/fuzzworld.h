// A small server for the fuzz targets that drive the core: this server, a
// local client and a server link on connection rows whose sockets keep what
// is sent, and a channel. Each input gets a fresh world, so a crash replays
// from its input alone.
//
// Ownership: the world owns every record it makes; its end destroys the
// channels, the rows and the users, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/vchanmode.h"
#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vircdunit.h"
#include "core/vmodebuf.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "tests/core/testsupport.h"

class tfuzzworld : public capturerows {
public:
    tfuzzworld()
    {
        static const bool once = [] {
            installhooks();
            buildcmdhash();
            return true;
        }();
        (void)once;
        MaxClients = 10;
        NoThrottle = true;
        DNSlookup = Ident = false;
        setchanmodeswitches();
        irctime = unixtime = 1700000000;
        totalsendq = 0;
        serverstarted = true;
        initconnectiontable();
        modebufinit();
        me = tuser::create();
        me->setnick("irc.fuzz.net");
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        me->route = me;
        me->connindex = -1;
        linkslots.fill(nullptr);
        linkslots[0] = me->server;
        highestlinkslot = 0;

        client = connection("alice", ufregistered | ufreading);
        client->username = "alice";
        client->host = "alice.host";
        place(client, me->server, 1);
        hub = connection("hub.fuzz.net", 0);
        tserver* s = newserver(hub, 2, 4095, me->server);
        s->slot = 1;
        linkslots[1] = s;
        highestlinkslot = 1;
        remote = tuser::create();
        remote->flags = ufregistered;
        remote->setnick("bob");
        remote->username = "bob";
        remote->host = "bob.remote";
        remote->route = hub;
        place(remote, s, 7);
        channel = newchannel();
        setchannelname(channel, "#fuzz");
        channel->creationts = 1600000000;
        adduserchan(client, channel)->flags = mfop;
        adduserchan(remote, channel);
    }

    ~tfuzzworld()
    {
        modebufend(true);
        while (channellist) channellist->destroy();
        serverstarted = false;
        release();
        destroyallusers();
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        totalsendq = 0;
    }

    tfuzzworld(const tfuzzworld&) = delete;
    tfuzzworld& operator=(const tfuzzworld&) = delete;

    tuser* client = nullptr;  // a registered local client, op on #fuzz
    tuser* hub = nullptr;     // a directly linked server
    tuser* remote = nullptr;  // a client behind hub, member of #fuzz
    tchannel* channel = nullptr;

private:
    tuser* connection(const std::string& name, std::uint32_t flags)
    {
        tuser* u = tuser::create();
        u->flags = flags | uflocal;
        u->setnick(name);
        u->server = me->server;
        u->route = u;
        attach(u);
        return u;
    }

    static void place(tuser* u, tserver* s, std::uint32_t value)
    {
        u->server = s;
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(s->numeric), 2) + inttobase64(value, 3));
        s->clients[static_cast<std::size_t>(u->index)] = u;
    }
};

// The input split at line ends (CR or LF), empty pieces dropped.
inline std::vector<std::string_view> fuzzlines(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string_view> out;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        if (end > start) out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
