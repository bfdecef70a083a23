// LIST: channels with their member counts and topics. Named channels are
// answered at once; a full listing, optionally filtered by member count,
// channel age and topic age, is paced by the asker's send queue: it sends
// channel lines until more than listpause bytes wait on the connection and
// resumes when the connection reports its send buffer empty.
//
// Ownership: a user holds at most one listing (tuser::listing, owned), and
// every listing is also linked into listsinprogress, newest first. A
// listing's cursor points into the live channel list without owning it;
// listchanneldeleted moves it off a channel before that channel goes.
#pragma once

#include <cstdint>

#include "core/vutil.h"
#include "eventloop/vlinklist.h"

class tuser;
class tchannel;

// A listing pauses once more than this many bytes wait for its user.
constexpr std::int32_t listpause = 1250;

// Flag bit of tlistinprogress::flags: secret channels are included.
constexpr std::uint32_t listflagsecret = 1;

// One LIST in progress and its filters (every comparison strict).
class tlistinprogress : public tlinklist {
public:
    ~tlistinprogress() override;  // unlinks it from listsinprogress

    tuser* user = nullptr;       // the asker (not owned)
    tchannel* cursor = nullptr;  // next channel to examine; null at the end
    std::int32_t minusers = 0;
    std::int32_t maxusers = 2147483647;
    std::int32_t topicafter = -2147483647;
    std::int32_t topicbefore = 2147483647;
    std::int32_t createdafter = -2147483647;
    std::int32_t createdbefore = 2147483647;
    std::uint32_t flags = 0;  // listflag... bits
};

extern tlistinprogress* listsinprogress;

// LIST, LIST STOP, LIST <channel>[,<channel>...], LIST <filter>[,<filter>...]
// [<filter>...], from registered clients and operators.
void cmdlist(tuser* link, tuser* source, int count, const tparams& params);

// Sends the next lines of user's listing until the pause or the end (then
// listend). Nothing when user has no listing. Called by the connection's
// data-sent event.
void listcontinue(tuser* user);

// 323, the data-sent event detached, the listing freed.
void listend(tuser* user);

// Frees user's listing without 323 (the user's exit).
void freelisting(tuser* user);

// Moves every cursor standing on channel to the channel after it; run
// before the channel leaves the channel list.
void listchanneldeleted(tchannel* channel);

// The time bound of a C or T filter: n of 80000000 or more is a network
// time, smaller n minutes before now; kept inside the 32-bit range.
std::int32_t listtimearg(std::int64_t n);
