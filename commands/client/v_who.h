// WHO: lists the users that match one or more masks (or the members of
// named channels), with match flags that choose the fields a mask is tested
// against and an optional field list that chooses the columns of an extended
// 354 reply in place of the classic 352 line. Invisible users, secret and
// private channels, hidden hosts and HeadInSand are respected, every user is
// listed at most once per command, and the replies are capped.
//
// One WHO runs at a time, from start to end within one line; the state below
// belongs to this unit and is rewritten by every WHO. Users are marked with
// ufnamesmark (examined for the current mask) and ufwhomark (listed by this
// WHO); both are clear outside a WHO. The unit remembers whom it marked, so
// clearing costs what the WHO examined, not the size of the network; the
// routines below that mark run within cmdwho only, whose end clears them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/vutil.h"

class tuser;
class tchannel;

// ---- Query flags (letters of the flag text) and columns (field letters) ----

constexpr std::uint32_t whoflagnick = 0x1;     // N
constexpr std::uint32_t whoflaguser = 0x2;     // U
constexpr std::uint32_t whoflaghost = 0x4;     // H
constexpr std::uint32_t whoflagip = 0x8;       // I
constexpr std::uint32_t whoflagserver = 0x10;  // S
constexpr std::uint32_t whoflagreal = 0x20;    // R
constexpr std::uint32_t whoflagmatchmask = 0x3f;
constexpr std::uint32_t whoflagdefaultmatch = whoflagnick | whoflaguser | whoflaghost | whoflagreal;
constexpr std::uint32_t whoflagoper = 0x100;       // O: only users seen as operators
constexpr std::uint32_t whoflagall = 0x200;        // X: operators see invisible users and secret channels
constexpr std::uint32_t whoflagrealhost = 0x400;   // Y: operators see the real host
constexpr std::uint32_t whoflagextended = 0x1000;  // a 354 reply

constexpr std::uint32_t whofieldchannel = 0x2000;      // C
constexpr std::uint32_t whofieldhops = 0x4000;         // D
constexpr std::uint32_t whofieldflags = 0x8000;        // F
constexpr std::uint32_t whofieldhost = 0x10000;        // H
constexpr std::uint32_t whofieldip = 0x20000;          // I
constexpr std::uint32_t whofieldidle = 0x40000;        // L
constexpr std::uint32_t whofieldnick = 0x80000;        // N
constexpr std::uint32_t whofieldreal = 0x100000;       // R
constexpr std::uint32_t whofieldserver = 0x200000;     // S
constexpr std::uint32_t whofieldquerytype = 0x400000;  // T
constexpr std::uint32_t whofielduser = 0x800000;       // U
constexpr std::uint32_t whofieldaccount = 0x1000000;   // A
// The columns of the classic 352 line.
constexpr std::uint32_t whofieldsclassic = 0xb9e000;

// ---- State of the running WHO ----------------------------------------------

extern std::int32_t whocount;     // replies sent so far
extern std::int32_t wholimit;     // the reply limit
extern std::string whoquerytype;  // echoed by column T

// ---- Interfaces ------------------------------------------------------------

// WHO [<mask>[,<mask>...] [<flags>[%<fields>[,<query type>]]] [<mask>]]:
// 352 or 354 per listed user, then 315 and, when the limit was passed, 416.
void cmdwho(tuser* link, tuser* source, int count, const tparams& params);

// One reply per listed member of channel (asker a member, or the channel
// neither +s nor +p, or flag X), until whocount passes wholimit; a hidden
// (delayed-join) member only where canseemembership allows.
void whochannel(tuser* asker, tchannel* channel, std::string_view mask, std::uint32_t flags);

// whochannel over every channel asker is on, in its membership order.
void whouserchannels(tuser* asker, std::string_view mask, std::uint32_t flags);

// Tests user (examined once per mask, listed once per WHO) and sends its
// reply line to asker, counting it in whocount. mask is upper-cased; channel
// (may be null) is the channel of this walk, onchannel whether asker is on it.
void sendwhoreply(tuser* asker, tuser* user, tchannel* channel, std::string_view mask, std::uint32_t flags,
                  bool onchannel);

// ufnamesmark: examined for the current mask.
void setnamesmark(tuser* user);
bool isnamesmarked(const tuser* user);
