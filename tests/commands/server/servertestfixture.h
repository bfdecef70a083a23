// Fixture of the server-link unit tests: the channel fixture with servers
// introduced behind the links and a handler call as the dispatcher makes it.
#pragma once

#include <initializer_list>
#include <string>

#include "core/vserver.h"
#include "core/vuser.h"
#include "tests/core/chantestfixture.h"

class ServerFixture : public ChannelFixture {
protected:
    // A server behind uplink (a link or another remote server), with its
    // link timestamp.
    tuser* behind(tuser* uplink, const std::string& name, std::int32_t numeric, std::int64_t linkts)
    {
        tuser* u = tuser::create();
        u->setnick(name);
        u->route = uplink->route;
        u->hops = uplink->hops + 1;
        tserver* s = newserver(u, numeric, 4095, uplink->server);
        s->slot = uplink->server->slot;
        s->linkts = linkts;
        return u;
    }

    // A direct link with its link timestamp and hop count 1.
    tuser* linked(const std::string& name, std::int32_t numeric, std::int32_t slot, std::int64_t linkts)
    {
        tuser* u = link(name, numeric, slot);
        u->hops = 1;
        u->server->linkts = linkts;
        return u;
    }

    static void run(void (*handler)(tuser*, tuser*, int, const tparams&), tuser* link, tuser* source,
                    std::initializer_list<std::string> words)
    {
        tparams p;
        p[0] = source->numeric;
        int count = 1;
        for (const std::string& w : words) p[static_cast<std::size_t>(count++)] = w;
        handler(link, source, count, p);
    }

    static bool alive(const tuser* u)
    {
        for (const tlinklist* n = userlist; n; n = n->next)
            if (n == u) return true;
        return false;
    }
};
