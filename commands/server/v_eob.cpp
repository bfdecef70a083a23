/*
 * Handles the three server-link commands that close a server's burst, record its acknowledgement
 * and move the network clock. EB clears the source's bursting state once, lowers the shared
 * burstingservers count and passes EB on. EA sets a once-only acknowledgement flag. SETTIME checks
 * a time, relays it to the direct links and, unless ReliableClock is set, sets the local clock.
 */
#include "commands/server/v_eob.h"

#include <string>

#include "core/vchannel.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"

void cmdendofburst(tuser* link, tuser* source, int, const tparams&)
{
    // The sfbursting test makes a repeated EB a no-op, so burstingservers drops only once per
    // burst.
    if (!isserver(source) || !source->server || !(source->server->flags & sfbursting)) return;
    --burstingservers;
    freeemptychannels();
    // Only the directly linked server gets EA from this server; an EB relayed from further away is
    // answered by its own peer.
    if (source == link) sendline(link, p10prefix(me, "EA"));
    sendtoservers(source, p10prefix(source, "EB"));
    clearflags(source->server->flags, sfbursting | sfghost);
    sendsnotice(snonetwork, "Completed net.burst from " + source->name + ".");
}

void cmdeoback(tuser*, tuser* source, int, const tparams&)
{
    // sfeobacked makes any later EA from the same server a no-op.
    if (!isserver(source) || !source->server || (source->server->flags & sfeobacked)) return;
    // An EA that comes before EB is reported and dropped without setting sfeobacked, so a later EA
    // still counts.
    if (source->server->flags & sfbursting) {
        sendsnotice(snogeneral, source->name + " EA without EB");
        return;
    }
    setflags(source->server->flags, sfeobacked);
    sendtoservers(source, p10prefix(source, "EA"));
    sendsnotice(snonetwork, source->name + " acknowledged end of net.burst.");
}

void cmdsettime(tuser*, tuser* source, int count, const tparams& params)
{
    // A missing or empty time means the current irctime; a parse result of 0 is dropped on the
    // next line.
    const std::int64_t t = count < 2 || params[1].empty() ? irctime : readtimestamp(params[1]);
    if (t == 0) return;
    // With ReliableClock the relayed time is this server's own clock, so diff is 0 and the clock
    // is left unchanged.
    const std::int64_t ts = ReliableClock ? irctime : t;
    const std::int64_t diff = irctime - ts;
    // Times behind the clock pass if at least minvalidts; times ahead are bounded, e.g. irctime
    // 1000 and ts 9001001 give diff -9000001, which is dropped.
    if (ts < minvalidts || diff < -settimemaxahead) return;

    // The relay: every other direct link whose queue is not backed up.
    const std::string line = p10prefix(source, "SE") + inttostr(ts);
    for (int i = 1; i < linkslotcount; ++i) {
        const tserver* s = linkslots[static_cast<std::size_t>(i)];
        // The link the command arrived on (source->route) gets no copy back.
        if (!s || !s->user || s->user == source->route) continue;
        if (queuedbytes(s->user) >= settimequeuelimit) continue;
        sendline(s->user, line);
    }

    if (ReliableClock) {
        // The reported difference uses the requested t, though ts (this server's time) is what was
        // relayed.
        sendsnotice(snogeneral, "SETTIME from " + source->name + ", " + inttostr(t - irctime) + " seconds difference");
        return;
    }
    // A negative diff means ts is ahead: irctime 100 and ts 130 give diff -30, "30 seconds
    // forwards".
    const std::string text = diff < 0 ? "clock is set " + inttostr(-diff) + " seconds forwards"
                                      : "clock is set " + inttostr(diff) + " seconds backwards";
    sendsnotice(snogeneral, "SETTIME from " + source->name + ", " + text);
    if (!isserver(source)) sendfromme(source, idxnotice, ":" + text);
    // The clock moves only after the relay and notices, so they were built from the old irctime.
    settime(ts);
}
