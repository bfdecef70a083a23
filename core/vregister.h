// Registration: the last step of every local connection before it becomes a
// client (or, for a link this server dialled, before it introduces itself to
// the peer). tryregister runs whenever a pending step completes (the
// lookups, NICK, USER, the cookie PONG); once all are done it checks the
// connection against the access lines, bans, passwords, classes and
// connection limits, gives the client its numeric, announces it and sends
// the welcome lines. The unit also holds the validity checks of nicks,
// server names, host names and user names, and the ISUPPORT (005) lines.
//
// Ownership: nothing here owns a record. tryregister may destroy the user it
// is given (a refusal is a quit), so callers test the connection row's
// inuse flag afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class tuser;

// The version text of 002, 004 and VERSION.
inline constexpr const char* serverversion = "varnok1.5.7";

// The next registration starts its search for a free client number here
// (0 to 262143).
extern std::int32_t lastclientnumeric;

// Finishes the registration of a local connection when every pending step is
// done; does nothing otherwise. May destroy user (a refusal).
void tryregister(tuser* user);

// This server's SERVER line of a link handshake with linkts as the link
// timestamp: name, hop 1, start time, linkts, "J10", numeric and client mask,
// the flags word ("+h" with Hub, else "+") and the description.
std::string handshakeserverline(std::int64_t linkts);

// The two 005 lines to user (also sent by VERSION).
void sendisupport(tuser* user);

// n + 1, kept to 12 bits while short numerics are possible (ShortNumerics
// on, fewer than 3072 local clients, this server's numeric below 64), else
// to 18 bits.
std::int32_t nextusernumeric(std::int32_t n);

// True when text is a connection limit of an I line: empty (count 0), a
// number 0..99, or such a number, "/" and a prefix length 0..128. bits is
// -1 without a prefix length. Otherwise false with count -1.
bool parsecountprefix(std::string_view text, std::int32_t& count, std::int32_t& bits);

// 1 to 30 bytes; first a letter or one of [ \ ] ^ { | } ` _, then also
// digits and "-". (MaxNick is the NICK command's business.)
bool validnick(std::string_view nick);
// validnick for a text already in IRC upper case (no a-z, { | } ~).
bool validnickupper(std::string_view nick);
// 1 to 63 bytes of letters, digits, "-", "." and "*", with at least one ".".
bool validservername(std::string_view name);
// Why validservername refuses the name, as a sentence for an operator
// (a static text); null when it does not.
const char* servernameproblem(std::string_view name);
// 1 to 63 bytes of letters, digits, "-" and ".".
bool validhostname(std::string_view name);

// Longest user name.
constexpr std::size_t useridlen = 10;

// A byte a user name may hold inside: a letter, a digit, "-", "_" or ".".
bool useridbyte(char c);

// A clean user name of at most 10 bytes: letters and digits, with "-", "_"
// and "." inside, an optional leading "~"; mixed case lowered when the
// first byte is not a capital. Never empty: nothing usable gives "_".
std::string makeuserid(std::string_view text);
