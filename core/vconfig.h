// Named server settings: one global per option, the option table that
// describes them, and the settings file reader and writer.
//
// Every setting is a plain global read directly by the rest of the server.
// Values change only through loadini (start-up, REHASH, SIGHUP); the option
// table holds non-owning pointers to these globals.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// ---- Option variables (defaults as set by loadini) -------------------------

extern std::string ChannelMode;       // "nt"
extern std::string AutoUserMode;      // ""
extern bool DNSlookup;                // 1
extern std::string DNSserver;         // ""
extern std::int32_t FloodBufSize;     // 1024
extern bool Hub;                      // 1
extern bool Ident;                    // 1
extern bool IrcuLusers;               // 1
extern bool ListSecretChannels;       // 0
extern bool LookupNotice;             // 1
extern std::int32_t LookupTimeout;    // 12
extern std::int32_t MaxBans;          // 45
extern std::int32_t MaxClients;       // 512
extern std::int32_t MaxJoins;         // 10
extern std::int32_t MaxNick;          // 9, clamped to 9..30
extern std::int32_t MaxTopic;         // 160
extern std::int32_t AwayLen;          // 160
extern std::int32_t ChanNameLen;      // 200
extern bool RelaxedChannelChars;      // 0
extern std::string NetworkName;       // ""
extern std::int32_t MaxTotalSendq;    // 30000000
extern bool NoDie;                    // 0
extern bool NoRestart;                // 0
extern bool NoSpoof;                  // 1
extern bool NoThrottle;               // 0
extern bool NetriderKick;             // 1
extern bool GlobalOperFailed;         // 0
extern std::int32_t OperGline;        // 0
extern bool OperModek;                // 0
extern bool OperNoFlood;              // 0
extern bool OperNoTargetLimit;        // 1
extern bool OperNoWhoLimit;           // 0
extern bool OperJoinOverride;         // 1
extern std::int32_t SnoDefaultOper;   // 1919
extern bool Penalty;                  // 1
extern bool QuitPrefix;               // 1
extern std::string RandSeed;          // "73519246"
extern bool ReliableClock;            // 0
extern bool ResendModes;              // 1
extern bool RestrictPrivate;          // 0
extern std::int32_t RestrictCreate;   // 0
extern bool SecretNotices;            // 1
extern std::string SecretStats;       // "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ"
extern bool SecretWallops;            // 1
extern bool SecretUserip;             // 0
extern bool Send005;                  // 1
extern std::string SignalPort;        // "46789" (kept in the file, acts on nothing)
extern bool ShortMotd;                // 0
extern std::string ShortMotdStr;      // ""
extern bool ShortNumerics;            // 0
extern std::int32_t StartTargets;     // 10
extern bool TopicBurst;               // 1 (a merge clears the losing side's topic; T lines restore it)
extern bool HalfOp;                   // 0
extern bool HeadInSand;               // 0
extern std::string HeadInSandDesc;    // "my IRC network"
extern std::string HeadInSandName;    // "hidden.example.net"
extern std::string HeadInSandMapStr;  // "has been disabled"
extern bool HeadInSandKillWho;        // 0
extern bool HeadInSandGline;          // 1
extern bool u21011features;           // 1
extern bool Clearmode;                // 1
extern bool OpMode;                   // 1
extern bool UserModeHacking;          // 0
extern std::int32_t AccountLen;       // 12
extern bool QnetModes;                // 0
extern bool DelayedJoin;              // 0
extern std::string VhostAccountStr;   // ".users.example.net"
extern std::string VHostCryptStr;     // "blue lantern sky"
extern std::int32_t VHostStyle;       // 0
extern std::string VHostQuitReason;   // "Registered"
extern std::string ServAliases;       // ""
extern std::int32_t SvsNick;          // 2
extern std::int32_t SvsJoin;          // 0
extern bool SetHost;                  // 0
extern bool SetHostFreeform;          // 0
extern bool SetHostUser;              // 0
extern bool SetHostAuto;              // 0
extern std::string OperOnlyCmds;      // ""

// ---- Option table ----------------------------------------------------------

// Option types of toptiontable::type.
constexpr std::int32_t optint = 1;
constexpr std::int32_t optbool = 2;
constexpr std::int32_t optstring = 3;

// One row of the option table. variable points at the option's global (not
// owned); it holds the pointer type that matches type.
struct toptiontable {
    std::variant<std::int32_t*, bool*, std::string*> variable;
    std::int32_t type;
    const char* name;
    const char* help;
    std::int32_t min;  // bounds apply only when both are non-zero
    std::int32_t max;
    const char* defaulttext;  // default of a string option
    std::int32_t defaultnum;  // default of an integer option, 0/1 for a boolean
    bool positive = false;    // a size, count or time: a value below 1 keeps the default
};

constexpr int optioncount = 78;
extern const std::array<toptiontable, optioncount> optiontable;

// The settings file name; "-ini" on the command line replaces it.
extern std::string inifilename;

// ---- Settings file ---------------------------------------------------------

// How a load of the settings file ended; the rehash reports it.
struct tiniload {
    bool kept = false;    // no file after start-up: nothing changed
    std::string problem;  // a read error that cut the file short (a log line)
    // Lines not taken as they stand, as "<file> line <n>: " + why.
    std::vector<std::string> remarks;
};

// Resets every option and reply text to its default and reads inifilename.
// After start-up a missing file changes nothing (kept).
tiniload loadini();

// Applies one line of the settings file (an option or an "RPL" reply text).
// Returns why the line was not taken as it stands: an unknown name, a
// value the option cannot read (it keeps its value), a line that is no
// setting; the empty text for a line taken, a comment or an empty line.
std::string parseiniline(std::string_view line);

// Writes the whole option table and the changed reply texts to inifilename,
// atomically and readable only by the owner (it holds RandSeed and
// VHostCryptStr). Returns false, after logging why, when the file could not
// be written; the caller ends the process with a non-zero code.
bool writeini();

// The value of option row i as text: decimal, "0"/"1", or the string itself.
std::string optionvaluestr(int i);
