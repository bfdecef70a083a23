#include "core/vdnscache.h"

#include "core/vircdunit.h"
#include "core/vtime.h"

tdnscache* dnscache = nullptr;

namespace {

constexpr std::int32_t expireticks = 16;

}  // namespace

tdnscache* dnscachefind(const tbinip& address)
{
    for (tlinklist* n = dnscache; n; n = n->next) {
        auto* e = static_cast<tdnscache*>(n);
        if (comparebinip(e->ip, address)) return e;
    }
    return nullptr;
}

void dnscacheadd(const tbinip& address, const std::string& host)
{
    if (dnscachefind(address)) return;
    auto* e = new tdnscache;
    e->host = host;
    e->ip = address;
    e->expire = unixtime + dnscachetime;
    linklistadd(dnscache, e);
}

void dnscacheexpire()
{
    if (tickcount % expireticks != 0) return;
    for (tlinklist* n = dnscache; n;) {
        auto* e = static_cast<tdnscache*>(n);
        n = n->next;
        if (e->expire <= unixtime) {
            linklistdel(dnscache, e);
            delete e;
        }
    }
}

void cleardnscache()
{
    while (dnscache) {
        tdnscache* e = dnscache;
        linklistdel(dnscache, e);
        delete e;
    }
}
