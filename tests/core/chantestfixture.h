// Shared fixture of the tests that need channels: this server, local
// clients and server links on connection rows whose sockets keep every
// queued byte, remote clients behind the links, and channels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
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

class ChannelFixture : public ::testing::Test, public capturerows {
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
        savedstarted = serverstarted;
        serverstarted = true;
        hooks = thooks{};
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

    // Runs handler as the dispatcher would for a line of command row (or
    // reply code) row on link, spoken for source: params[0] is the source's
    // numeric, words follow from params[1].
    static void runcommand(tcmdhandler handler, std::int32_t row, tuser* link, tuser* source,
                           const std::vector<std::string>& words)
    {
        tparams p;
        p[0] = source->numeric;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        curcmd = row;
        handler(link, source, count, p);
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

private:
    static void placeclient(tuser* u, tserver* s, std::uint32_t value)
    {
        u->server = s;
        u->index = static_cast<std::int32_t>(value & static_cast<std::uint32_t>(s->mask));
        u->numeric = normalizenumeric(inttobase64(static_cast<std::uint32_t>(s->numeric), 2) + inttobase64(value, 3));
        s->clients[static_cast<std::size_t>(u->index)] = u;
        ++s->clientcount;
    }

    bool savedstarted = false;
    std::uint32_t localnumber = 0;
};
