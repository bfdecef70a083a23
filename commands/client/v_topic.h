// TOPIC: shows a channel's topic to a client, lets a client set it, and
// carries topic changes between servers. Every setting goes through
// settopic, which cuts the text, stores it with its setter and time and
// tells the other servers and the channel's local members.
//
// Handlers take (link, source, count, params) as every command handler does
// and keep no state; the topic lives in the channel record.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/vutil.h"

class tuser;
class tchannel;

// Sets the topic of channel as source at network time (0: now). The text is
// cut to MaxTopic and so that the TOPIC line fits a client's line. A local
// client that sets the topic it already has sees only its own echo.
void settopic(tuser* source, tchannel* channel, std::int64_t time, std::string_view text);

// 332 and 333 of a channel that has a topic: the text, then its setter and
// time.
void sendtopicreplies(const tuser* target, const tchannel* channel);

// TOPIC <channel> [<text>] from a registered client or an operator: shows
// (331, or 332 and 333) or sets. Errors 461, 403, 442, 482.
void cmdtopic(tuser* link, tuser* source, int count, const tparams& params);

// One side's topic of a channel, as a server T line is judged: the
// channel's creation timestamp and the topic time (0: not known) and the
// text as it is or would be stored.
struct ttopicclaim {
    std::int64_t channelts = 0;
    std::int64_t topictime = 0;
    std::string_view text;
};

// Whether the topic a server carries replaces the stored one, decided in
// this order: the sender's channel is older: it does; the stored topic is
// newer: it does not; both have one time: only a carried text that sorts
// before the stored one bytewise does, so every server settles a tie alike
// and an equal text changes nothing; this server's channel is older: it
// does not; otherwise it does.
bool servertopicwins(const ttopicclaim& stored, const ttopicclaim& carried);

// "T <channel> [[<channel timestamp>] <topic time>] :<text>" from a server
// link: applied when servertopicwins says so; dropped without reply
// otherwise.
void cmdtopicserver(tuser* link, tuser* source, int count, const tparams& params);
