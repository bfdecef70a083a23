// Shared fixture of the tests that need channels: the test world (this
// server, local clients and server links on connection rows whose sockets
// keep every queued byte, remote clients behind the links, and channels)
// with the settings the tests start from, and handler calls as the
// dispatcher makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/vchanmode.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vuser.h"
#include "tests/core/testworld.h"

class ChannelFixture : public ::testing::Test, public ttestworld {
protected:
    void SetUp() override
    {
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
        hooks = thooks{};
        startworld("irc.test.net");
    }

    void TearDown() override { endworld(); }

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
};
