// The small network that the channel tests and the fuzz targets build on:
// this server, local clients and server links on connection rows whose
// sockets keep every queued byte, remote clients behind the links, and
// channels. Free of GoogleTest, so the fuzz targets can use it.
//
// Ownership: the world owns every record it makes; endworld destroys the
// channels, the rows and the users, in that order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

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

class ttestworld : public capturerows {
public:
    // This server (numeric AB) named servername, on a fresh connection table
    // for MaxClients 10, at irctime 1700000000, with server start-up done.
    // The other settings are set first: the channel mode switches follow them.
    void startworld(const std::string& servername)
    {
        MaxClients = 10;
        setchanmodeswitches();
        keepemptychannels = false;
        burstingservers = 0;
        irctime = 1700000000;
        totalsendq = 0;
        savedstarted = serverstarted;
        serverstarted = true;
        initconnectiontable();
        modebufinit();

        me = tuser::create();
        me->setnick(servername);
        newserver(me, 1, 511, nullptr);
        me->server->uplink = me->server;
        me->route = me;
        me->connindex = -1;
        linkslots.fill(nullptr);
        linkslots[0] = me->server;
        highestlinkslot = 0;
        localnumber = 0;
    }

    // Destroys the channels, the rows and every user; serverstarted is as
    // startworld found it.
    void endworld()
    {
        modebufend(true);
        while (channellist) channellist->destroy();
        serverstarted = false;  // no exit notices
        // The rows go first, so the exits below touch no socket.
        release();
        destroyallusers();
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        serverstarted = savedstarted;
        totalsendq = 0;
    }

    // A local connection whose socket captures its output.
    tuser* connection(const std::string& name, std::uint32_t flags)
    {
        tuser* u = tuser::create();
        // Flags first: naming sets ufinhash, which the exit needs to unhash it.
        u->flags = flags | uflocal;
        u->setnick(name);
        u->server = me->server;
        u->route = u;
        attach(u);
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
        u->flags = ufregistered;
        u->setnick(nick);
        u->username = nick;
        u->host = nick + ".remote";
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

private:
    static void placeclient(tuser* u, tserver* s, std::uint32_t value)
    {
        u->server = s;
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(s->numeric), 2) + inttobase64(value, 3));
        s->clients.set(static_cast<std::size_t>(u->index), u);
        ++s->clientcount;
    }

    bool savedstarted = false;
    std::uint32_t localnumber = 0;
};
