// The mode buffer: channel mode changes are collected while a handler applies
// them and sent, when the outermost level closes, as few MODE lines as
// possible: one set to the channel's local members (client form) and one to
// the other servers (P10 "M", or "OM" for OPMODE). A change and its opposite
// cancel when together they leave the channel as it was; otherwise the later
// change replaces the earlier one. With ResendModes a lower membership mode
// that a member still holds is shown again to clients after a higher one is
// taken away.
//
// One buffer for the whole server, for one channel at a time; it owns its
// entries. The source and the channel are not owned; a channel that is
// destroyed while the buffer holds it is flushed first (modebufchanneldying).
#pragma once

#include <cstdint>
#include <string>

#include "eventloop/vlinklist.h"

class tuser;
class tchannel;
class tuserchan;

// Audience bits of modebufbegin.
constexpr std::uint32_t modebuftoservers = 1;     // never for a "&" channel
constexpr std::uint32_t modebuftoclients = 2;     // the channel's local members
constexpr std::uint32_t modebuftosourceonly = 4;  // server lines from this server, to the source alone
constexpr std::uint32_t modebufopmode = 8;        // OPMODE form

// Lists of the buffer: removals and additions, each for clients and servers.
constexpr int modebufclientremovals = 0;
constexpr int modebufserverremovals = 1;
constexpr int modebufclientadditions = 2;
constexpr int modebufserveradditions = 3;

class tmodebufentry : public tlinklist {
public:
    char letter = 0;
    std::string param;    // nick (clients) or numeric (servers) for o, h, v
    bool resend = false;  // queued by the ResendModes rule
    // k and l: the value in force before the first change of this entry's
    // chain (empty: none); valid only with beforeknown.
    bool beforeknown = false;
    std::string before;
};

struct tmodebuf {
    tuser* source = nullptr;      // shown as the origin (not owned)
    tchannel* channel = nullptr;  // null while closed (not owned)
    int nesting = 0;
    tmodebufentry* lists[4] = {nullptr, nullptr, nullptr, nullptr};  // newest first
    bool toservers = false;
    bool toclients = false;
    bool tosourceonly = false;
    bool opmode = false;
};
extern tmodebuf modebuf;

// Opens a level for channel. Another channel's pending changes are flushed
// first; a nested open of the same channel keeps the outer source and flags.
void modebufbegin(tuser* source, tchannel* channel, std::uint32_t flags);
// Closes a level; the outermost (or a forced) close sends everything.
void modebufend(bool force);
// Sign 0 removes, any other value adds. toservers: the change goes to
// servers too (when the buffer's servers switch is set). Mode d never goes
// to servers. Nothing is queued while the buffer is closed.
void modebufsimplemode(int sign, bool toservers, char letter);
void modebufparammode(int sign, bool toservers, char letter, const std::string& param);
// A k or l change with the value in force before it (empty: none), so that
// it cancels against an opposite change exactly when the value comes back.
void modebufvaluemode(int sign, bool toservers, char letter, const std::string& param, const std::string& before);
// o, h or v of a member: servers get its numeric, clients its nick. Queue
// before changing the membership's flags (the ResendModes rule reads them).
void modebufmembermode(int sign, bool toservers, char letter, const tuserchan* membership);
// Queues the simple-mode rows whose bits differ between the two sets.
void modebufmodediff(std::uint32_t oldbits, std::uint32_t newbits, bool toservers);
// Sends the client audience, then the server audience, and empties the lists.
void modebufflush();
// A channel is being destroyed: when the buffer holds it, close it at once.
void modebufchanneldying(const tchannel* channel);
// Start-up: closed, nesting 0.
void modebufinit();
