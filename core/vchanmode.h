// Channel modes: the two mode tables and the settings that switch rows off,
// the texts that announce them (004, CHANMODES, PREFIX), a channel's mode
// text, the parser that applies a MODE or OPMODE string to a channel, the
// reversal of a refused server MODE, the delayed-join rules (+D, +d) and the
// P10 "B" lines with which this server sends its channels to a new link.
//
// The tables and the cached texts belong to this unit; channels, members and
// users are owned elsewhere. Every change goes out through the mode buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;
class tchannel;
class tuserchan;

// ---- The mode tables -------------------------------------------------------

struct tchanmodetable {
    char letter;
    std::uint32_t bit;  // in tchannel::modes
    bool disabled;      // follows the settings at every rehash
    bool simple;        // applied by the parser's generic path
};

// Thirteen rows in their fixed order (r c C N u D d i m n p s t); the order
// never changes, so the rows' indexes are these constants.
constexpr int chanmoderowcount = 13;
constexpr int chanmoderowr = 0;
constexpr int chanmoderowD = 5;
constexpr int chanmoderowd = 6;
extern std::array<tchanmodetable, chanmoderowcount> chanmodetable;

struct tuserchanmodetable {
    char letter;
    char prefix;        // shown before the nick in NAMES
    std::uint32_t bit;  // in tuserchan::flags
    bool disabled;
};

// v, h, o in this order.
constexpr int userchanmoderowcount = 3;
constexpr int userchanmoderowh = 1;
extern std::array<tuserchanmodetable, userchanmoderowcount> userchanmodetable;

// The longest channel key kept.
constexpr std::size_t maxkeylen = 23;

// The rehash's part: r follows u21011features, c C N u follow QnetModes,
// D d follow DelayedJoin, h follows HalfOp; the cached texts are dropped.
void setchanmodeswitches();

// The 004 channel-mode letters: enabled rows of both tables and "bkl",
// sorted a to z with the lower-case letter of a pair first.
const std::string& allchanmodes();
// The CHANMODES value: "b,k,l," and the enabled rows in table order.
const std::string& isupportchanmodes();
// The PREFIX value: "(" enabled o h v ")" and their prefix characters.
std::string isupportprefix();

// Empty for a channel without modes, key and limit; else " +" and the
// letters, "k", "l"; with show, " " and the key (show 1) or "*" (any other
// non-zero show), and " " and the limit.
std::string chanmodestring(const tchannel* channel, int show);

// b and k always take a parameter, l only when adding, o h v always.
bool modehasparam(char letter, bool adding);

// A key as it may be stored: leading ":" dropped, cut at the first blank,
// comma or control byte, then cut to maxkeylen. Keys travel as middle
// parameters of M and B lines, so nothing else may reach tchannel::key.
std::string cleanchannelkey(std::string_view key);

// ---- Applying modes --------------------------------------------------------

// The MODE parser: params[1] the channel, [2] the mode string, mode
// parameters from [3]; count includes index 0. The caller has decided that
// source may change modes at all. Refusals are numerics to source (none
// towards servers) and never stop the walk. A local client uses at most six
// mode parameters.
void channelmode(tchannel* channel, tuser* link, tuser* source, int count, const tparams& params, bool opmode);

// Queues the reverse of a refused server MODE as an M line from this server
// back to the link it came from only; with deopsource, also "-o" for a
// client source that is a member. Nothing is applied, and the channel's
// timestamp is left as it is.
void bouncechannelmode(tchannel* channel, tuser* source, tuser* link, int count, const tparams& params,
                       bool deopsource);
inline void bouncechannelmode(tchannel* channel, tuser* source, int count, const tparams& params, bool deopsource)
{
    bouncechannelmode(channel, source, nullptr, count, params, deopsource);
}

// ---- Delayed join ----------------------------------------------------------

// +d is on exactly while hidden members remain and the channel lacks +D;
// a toggle is queued (for local clients only) when queue is set and the
// mode buffer is open.
void updatehiddenmode(tchannel* channel, bool queue);
// Shows a hidden member: its JOIN to the other local members, and +d kept
// in step.
void revealmember(tuserchan* membership);

// ---- Burst -----------------------------------------------------------------

// Queues on link the B lines (and, with TopicBurst, T lines) of every
// channel that is not local.
void burstchannels(tuser* link);
