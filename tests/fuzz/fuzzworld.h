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
#include <string_view>
#include <vector>

#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vtime.h"
#include "tests/core/testworld.h"

class tfuzzworld : public ttestworld {
public:
    tfuzzworld()
    {
        static const bool once = [] {
            installhooks();
            buildcmdhash();
            return true;
        }();
        (void)once;
        NoThrottle = true;
        DNSlookup = Ident = false;
        unixtime = 1700000000;
        startworld("irc.fuzz.net");

        client = local("alice");
        setflags(client->flags, ufreading);
        hub = link("hub.fuzz.net", 2, 1);
        remote = ttestworld::remote("bob", hub, 7);
        channel = ttestworld::channel("#fuzz", {{client, mfop}, {remote, 0}});
    }

    ~tfuzzworld() { endworld(); }

    tfuzzworld(const tfuzzworld&) = delete;
    tfuzzworld& operator=(const tfuzzworld&) = delete;

    tuser* client = nullptr;  // a registered local client, op on #fuzz
    tuser* hub = nullptr;     // a directly linked server
    tuser* remote = nullptr;  // a client behind hub, member of #fuzz
    tchannel* channel = nullptr;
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
