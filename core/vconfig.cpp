// Named server settings and the settings file.
#include "core/vconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/vlog.h"
#include "core/vnumeric.h"
#include "core/vreadtext.h"
#include "core/vutil.h"

// ---- Option variables, holding their defaults from the start ---------------

std::string ChannelMode = "nt";
// Each initializer in this block repeats the default of its row in optiontable; resetoptions
// writes the row defaults over these whenever loadini resets, so a default changed only here lasts
// until that reset, and one changed only in the table differs from what the server holds before
// its first load.
std::string AutoUserMode = "";
bool DNSlookup = true;
std::string DNSserver = "";
std::int32_t FloodBufSize = 1024;
bool Hub = true;
bool Ident = true;
bool IrcuLusers = true;
bool ListSecretChannels = false;
bool LookupNotice = true;
std::int32_t LookupTimeout = 12;
// MaxBans is built with intopt and no bounds rather than limitopt, so 0 or a negative value from
// the file is stored as it stands.
std::int32_t MaxBans = 45;
std::int32_t MaxClients = 512;
std::int32_t MaxJoins = 10;
std::int32_t MaxNick = 9;
std::int32_t MaxTopic = 160;
std::int32_t AwayLen = 160;
std::int32_t ChanNameLen = 200;
bool RelaxedChannelChars = false;
std::string NetworkName = "";
std::int32_t MaxTotalSendq = 30000000;
bool NoDie = false;
bool NoRestart = false;
bool NoSpoof = true;
bool NoThrottle = false;
bool NetriderKick = true;
bool GlobalOperFailed = false;
std::int32_t OperGline = 0;
bool OperModek = false;
bool OperNoFlood = false;
bool OperNoTargetLimit = true;
bool OperNoWhoLimit = false;
bool OperJoinOverride = true;
std::int32_t SnoDefaultOper = 1919;
bool Penalty = true;
bool QuitPrefix = true;
std::string RandSeed = "73519246";
bool ReliableClock = false;
bool ResendModes = true;
bool RestrictPrivate = false;
std::int32_t RestrictCreate = 0;
bool SecretNotices = true;
std::string SecretStats = "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ";
bool SecretWallops = true;
bool SecretUserip = false;
bool Send005 = true;
std::string SignalPort = "46789";
bool ShortMotd = false;
std::string ShortMotdStr = "";
bool ShortNumerics = false;
std::int32_t StartTargets = 10;
bool TopicBurst = true;
bool HalfOp = false;
bool HeadInSand = false;
std::string HeadInSandDesc = "my IRC network";
std::string HeadInSandName = "hidden.example.net";
std::string HeadInSandMapStr = "has been disabled";
bool HeadInSandKillWho = false;
bool HeadInSandGline = true;
bool u21011features = true;
bool Clearmode = true;
bool OpMode = true;
bool UserModeHacking = false;
std::int32_t AccountLen = 12;
bool QnetModes = false;
bool DelayedJoin = false;
std::string VhostAccountStr = ".users.example.net";
std::string VHostCryptStr = "blue lantern sky";
std::int32_t VHostStyle = 0;
std::string VHostQuitReason = "Registered";
std::string ServAliases = "";
std::int32_t SvsNick = 2;
std::int32_t SvsJoin = 0;
bool SetHost = false;
bool SetHostFreeform = false;
bool SetHostUser = false;
bool SetHostAuto = false;
std::string OperOnlyCmds = "";

// A relative name: open, mkostemp and rename resolve it against the current working directory, and
// syncdirectoryof syncs "." for it.
std::string inifilename = "vircd.ini";

// ---- Option table ----------------------------------------------------------

namespace {

// min and max take effect in applyoption only when both are non-zero; passing 0, 0 leaves the
// value unclamped.
constexpr toptiontable intopt(std::int32_t* variable, const char* name, const char* help, std::int32_t def,
                              std::int32_t min, std::int32_t max)
{
    // The braces follow toptiontable's field order (variable, type, name, help, min, max,
    // defaulttext, defaultnum); positive keeps its false default, and defaulttext is empty because
    // only string rows read it.
    return {variable, optint, name, help, min, max, "", def};
}

// An integer option whose value is a size, count or time: 0 or less would
// switch its limit off, so such a value keeps the default (and is logged).
constexpr toptiontable limitopt(std::int32_t* variable, const char* name, const char* help, std::int32_t def)
{
    // Bounds stay 0, 0, so nothing is clamped; positive makes applyoption replace any value below
    // 1 by def.
    toptiontable row = intopt(variable, name, help, def, 0, 0);
    row.positive = true;
    return row;
}

// def is stored as defaultnum, and resetoptions turns any non-zero value into true.
constexpr toptiontable boolopt(bool* variable, const char* name, const char* help, std::int32_t def)
{
    return {variable, optbool, name, help, 0, 0, "", def};
}

constexpr toptiontable stropt(std::string* variable, const char* name, const char* help, const char* def)
{
    // defaultnum stays 0: resetoptions and applyoption read defaulttext for a string row.
    return {variable, optstring, name, help, 0, 0, def, 0};
}

}  // namespace

// Row order is the order buildinitext writes the file in and the index optionvaluestr takes;
// parseiniline scans the rows in this order and applies the first whose name matches.
const std::array<toptiontable, optioncount> optiontable = {{
    stropt(&ChannelMode, "ChannelMode", "the modes which are set on a channel created by a local client", "nt"),
    stropt(&AutoUserMode, "AutoUserMode", "the user modes which are set on a connecting local client", ""),
    boolopt(&DNSlookup, "DNSlookup", "reverse DNS is done to get the hostname of a connection", 1),
    stropt(&DNSserver, "DNSserver",
           "contact DNS server directly, instead of windows DNS lookup (IP address comma list)", ""),
    limitopt(&FloodBufSize, "FloodBufSize", "max size of input buffer of client connections", 1024),
    boolopt(&Hub, "Hub", "This server can be hub", 1),
    boolopt(&Ident, "Ident", "identd lookup is performed to get a user's userid", 1),
    boolopt(&IrcuLusers, "IrcuLusers", "/lusers shows the \"Highest connection count\" line", 1),
    boolopt(&ListSecretChannels, "ListSecretChannels", "allow opers to see secret channels using \"list S\"", 0),
    boolopt(&LookupNotice, "LookupNotice", "the notices like \"*** looking up your hostname\"", 1),
    limitopt(&LookupTimeout, "LookupTimeout", "timeout/cancel DNS/ident lookups if it takes longer than nn seconds",
             12),
    intopt(&MaxBans, "MaxBans", "maximum size of a channel banlist (45)", 45, 0, 0),
    limitopt(&MaxClients, "MaxClients", "maximum number of local clients (needs restart!)", 512),
    intopt(&MaxJoins, "MaxJoins", "maximum channels a user can be member of (10)", 10, 0, 0),
    intopt(&MaxNick, "MaxNick", "maximum length of a nick", 9, 9, 30),
    intopt(&MaxTopic, "MaxTopic", "maximum length of topics, quit reasons, etc", 160, 0, 0),
    intopt(&AwayLen, "AwayLen", "maximum length of /away message", 160, 0, 0),
    intopt(&ChanNameLen, "ChanNameLen", "maximum length of channel names (200; older servers only allow 63)", 200, 0,
           0),
    boolopt(&RelaxedChannelChars, "RelaxedChannelChars", "allow control chars (below 32) in channel names", 0),
    stropt(&NetworkName, "NetworkName", "if non-null, name is shown as NETWORK= token. must not contain spaces.", ""),
    limitopt(&MaxTotalSendq, "MaxTotalSendq", "maximum size of all sendQ buffers combined", 30000000),
    boolopt(&NoDie, "NoDie", "/die can't be used", 0),
    boolopt(&NoRestart, "NoRestart", "/restart can't be used", 0),
    boolopt(&NoSpoof, "NoSpoof", "anti spoof (pingpong with hard to guess number) is done, for security", 1),
    boolopt(&NoThrottle, "NoThrottle", "disable throttling (anti attack) and anti-spam code.", 0),
    boolopt(&NetriderKick, "NetriderKick",
            "use kick to prevent someone from joining a channel with modes +i/k using a netsplit", 1),
    boolopt(&GlobalOperFailed, "GlobalOperFailed", "global notice (desync wallops) for failed oper attempt", 0),
    intopt(&OperGline, "OperGline", "opers can set/remove G-lines (0=disabed, 1=local G-lines only, 2=Global G-lines)",
           0, 0, 0),
    boolopt(&OperModek, "OperModek", "oper can set umode +k (network service)", 0),
    boolopt(&OperNoFlood, "OperNoFlood", "ircops don't excess flood", 0),
    boolopt(&OperNoTargetLimit, "OperNoTargetLimit", "ircops always have a free target", 1),
    boolopt(&OperNoWhoLimit, "OperNoWhoLimit", "unlimited /WHO reply for opers", 0),
    boolopt(&OperJoinOverride, "OperJoinOverride",
            "allow opers to join global channels walk through modes using \"OVERRIDE\" key", 1),
    intopt(&SnoDefaultOper, "SnoDefaultOper", "default oper server notice mask", 1919, 0, 0),
    boolopt(&Penalty, "Penalty", "enable flood protection (allow roughly 1 command per 2 seconds)", 1),
    boolopt(&QuitPrefix, "QuitPrefix", "\"Quit: \" prefix on user's quit reasons", 1),
    stropt(&RandSeed, "RandSeed", "fill in something random and hard to guess here; used for nospoof ping", "73519246"),
    boolopt(&ReliableClock, "ReliableClock",
            "set if the clock of this pc is kept at the exact time. leave disabled if in doubt.", 0),
    boolopt(&ResendModes, "ResendModes",
            "resend lower priority membership mode if higher priority mode is unset and lower is set (-o+v)", 1),
    boolopt(&RestrictPrivate, "RestrictPrivate", "disallow private chat", 0),
    intopt(&RestrictCreate, "RestrictCreate",
           "create channel restriction for users: 0=disabled, 1=can't create, 2=not chanop", 0, 0, 0),
    boolopt(&SecretNotices, "SecretNotices", "non-opers can't set mode +s (read server notices)", 1),
    stropt(&SecretStats, "SecretStats",
           "non-opers can't do /stats. include all chars you want to disallow. use \"1\" to get all default characters",
           "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ"),
    boolopt(&SecretWallops, "SecretWallops", "non-opers can't read wallops, only wallusers", 1),
    boolopt(&SecretUserip, "SecretUserip", "non-opers can't use the /userip command", 0),
    boolopt(&Send005, "Send005", "005 reply (ISUPPORT) sent to client to inform about server capabilities", 1),
    stropt(&SignalPort, "SignalPort", "UDP port (127.0.0.1 only) for rehash, restart, die \"signals\"", "46789"),
    boolopt(&ShortMotd, "ShortMotd", "send the short MOTD instead of the full MOTD to connecting clients", 0),
    stropt(&ShortMotdStr, "ShortMotdStr", "Short MOTD welcome string", ""),
    boolopt(&ShortNumerics, "ShortNumerics",
            "use short P10 numerics where possible (servers that only know extended numerics may not understand them)",
            0),
    intopt(&StartTargets, "StartTargets", "initial free targets", 10, 0, 0),
    boolopt(&TopicBurst, "TopicBurst", "on netburst, server sends channel topics", 1),
    boolopt(&HalfOp, "HalfOp", "enable support for \"half op\", channel mode +h nick", 0),
    boolopt(&HeadInSand, "HeadInSand", "\"CFV-165\" less relevant info is hidden to make life harder for attackers", 0),
    stropt(&HeadInSandDesc, "HeadInSandDesc", "server info to display in whois reply (if headinsand is enabled)",
           "my IRC network"),
    stropt(&HeadInSandName, "HeadInSandName", "server name to display in whois reply (if headinsand is enabled)",
           "hidden.example.net"),
    stropt(&HeadInSandMapStr, "HeadInSandMapStr", "/MAP and /LINKS has been disabled reply string",
           "has been disabled"),
    boolopt(&HeadInSandKillWho, "HeadInSandKillWho", "hide sender of KILL, also if it's not a server", 0),
    boolopt(&HeadInSandGline, "HeadInSandGline", "hide G-line reason in Quit", 1),
    boolopt(&u21011features, "u21011features", "enable channel mode +r and the ACCOUNT, OPMODE and CLEARMODE commands",
            1),
    boolopt(&Clearmode, "Clearmode", "enable CLEARMODE for IRCops on this server", 1),
    boolopt(&OpMode, "OpMode", "enable OPMODE for IRCops on this server", 1),
    boolopt(&UserModeHacking, "UserModeHacking", "allow services to change another user's modes", 0),
    intopt(&AccountLen, "AccountLen", "maximum length of a valid account name", 12, 0, 0),
    boolopt(&QnetModes, "QnetModes", "channel modes +cCNu no colors, no ctcp, no channel notices, no part/quit reasons",
            0),
    boolopt(&DelayedJoin, "DelayedJoin", "enable support for channel mode +D delayed join/auditorium mode", 0),
    stropt(&VhostAccountStr, "VhostAccountStr",
           "hidden host suffix string. also used for other vhost modes than \"account\"; change this if hosts look "
           "\"wrong\"",
           ".users.example.net"),
    stropt(&VHostCryptStr, "VHostCryptStr",
           "hard to guess \"seed\" string used for IP encryption. must be the same on all servers on the net.",
           "blue lantern sky"),
    intopt(&VHostStyle, "VHostStyle",
           "mode +x host style (0=disabled, 1=account name + VhostAccountStr, 2=encrypted IP, 3=VhostAccountStr only)",
           0, 0, 0),
    stropt(&VHostQuitReason, "VHostQuitReason",
           "the \"quit reason\" which appears to other users when one changes host for mode +x", "Registered"),
    stropt(&ServAliases, "ServAliases",
           "aliases such as /nickserv, syntax is semicolon (;) separated list of command;nick@server", ""),
    intopt(&SvsNick, "SvsNick", "/svsnick command supported (0=no, 1=for services and opers, 2=only for services)", 2,
           0, 0),
    intopt(&SvsJoin, "SvsJoin", "/svsjoin command supported (0=no, 1=for services and opers, 2=only for services)", 0,
           0, 0),
    boolopt(&SetHost, "SetHost", "enable the /sethost command and user mode +h", 0),
    boolopt(&SetHostFreeform, "SetHostFreeform",
            "allow opers to set any valid virtual user@host independent of S:lines", 0),
    boolopt(&SetHostUser, "SetHostUser", "non-opers can use the virtual hosts of S:lines too", 0),
    boolopt(&SetHostAuto, "SetHostAuto", "matching S:line applies to user on connecting", 0),
    stropt(&OperOnlyCmds, "OperOnlyCmds",
           "comma separated list of commands which can only be used by irc operators (without leading slash)", ""),
}};

// ---- Reading ---------------------------------------------------------------

namespace {

void resetoptions()
{
    for (const toptiontable& row : optiontable) {
        switch (row.type) {
        // Each std::get names the alternative that the row's type implies; a row whose variant
        // held another pointer type would throw std::bad_variant_access here, and the helpers
        // above keep type and pointer paired.
        case optint: *std::get<std::int32_t*>(row.variable) = row.defaultnum; break;
        case optbool: *std::get<bool*>(row.variable) = row.defaultnum != 0; break;
        // The default branch takes optstring and any other type value, so every string row is
        // reset here.
        default: *std::get<std::string*>(row.variable) = row.defaulttext; break;
        }
    }
}

// Sets the option from the value text; returns why the text was not taken
// as it stands (the option keeps its value), or the empty text.
std::string applyoption(const toptiontable& row, std::string_view value)
{
    // Quoting the offending text makes an empty or blank value visible in the remark.
    const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
    switch (row.type) {
    case optint: {
        std::int32_t& variable = *std::get<std::int32_t*>(row.variable);
        // Two defaults tell a number from a text that reads as none.
        if (strtointdef(value, 0) == 0 && strtointdef(value, 1) == 1)
            return std::string(row.name) + " needs a number, not " + quoted(value) + "; it stays " + inttostr(variable);
        // Example: "abc" yields 0 and then 1 and is refused above; "0" yields 0 both times and
        // reaches this line as a number.
        std::int32_t v = strtointdef(value, variable);
        std::string problem;
        // Unlike the refusal above, which keeps the current value, this branch sets the default:
        // with FloodBufSize at 2048, a line FloodBufSize=0 leaves it at 1024 and returns a remark.
        if (row.positive && v < 1) {
            problem = std::string(row.name) + "=" + std::string(value) + " is not a positive number, " +
                      std::to_string(row.defaultnum) + " used";
            v = row.defaultnum;
        }
        // Clamping returns no remark; in optiontable only MaxNick has both bounds set, so
        // MaxNick=40 becomes 30 and MaxNick=5 becomes 9 without a word.
        if (row.min != 0 && row.max != 0) {
            if (v < row.min) v = row.min;
            if (v > row.max) v = row.max;
        }
        variable = v;
        return problem;
    }
    case optbool: {
        bool& variable = *std::get<bool*>(row.variable);
        // Only the exact texts "0" and "1" are taken: "true", "yes" or "Hub= 1" (the blank after
        // "=" is kept) are refused and the option keeps its value.
        if (value == "0")
            variable = false;
        else if (value == "1")
            variable = true;
        else
            return std::string(row.name) + " needs 0 or 1, not " + quoted(value) + "; it stays " +
                   (variable ? "1" : "0");
        return {};
    }
    // The value is stored verbatim, leading blanks included; "AutoUserMode=" sets the empty string
    // without a remark.
    default: std::get<std::string*>(row.variable)->assign(value); return {};
    }
}

}  // namespace

std::string parseiniline(std::string_view line)
{
    // Empty lines and lines opening with ";" or a blank are skipped without a remark; a line
    // opening with a tab is not skipped.
    if (line.empty() || line[0] == ';' || line[0] == ' ') return {};
    // The first byte is not a blank, so something survives the cut.
    line = line.substr(0, line.find_last_not_of(' ') + 1);

    std::string name;
    std::string_view value;
    // Only the first "=" splits, so a value may itself hold "=": "ServAliases=a=b" gives the value
    // "a=b".
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        // The name is upper-cased but not trimmed, so blanks before "=" stay part of it.
        name = ircupper(line.substr(0, eq));
        value = line.substr(eq + 1);
    }
    // Reached for a line with no "=" and for one that opens with "=", such as "=5".
    if (name.empty()) return "not a setting, name=value expected: \"" + std::string(line) + "\"";

    // The first row whose name ircequal matches decides, and applyoption's text becomes the line's
    // remark.
    for (const toptiontable& row : optiontable)
        if (ircequal(row.name, name)) return applyoption(row, value);

    // Custom reply text: "RPL" and up to three bytes of numeric.
    if (name.compare(0, 3, "RPL") == 0) {
        // "RPL242=text" gives the name "RPL242" and n = 242; a bare "RPL" leaves no number to read
        // and gets the default -1, so it falls through as unknown.
        const std::int32_t n = strtointdef(std::string_view(name).substr(3, 3), -1);
        // numericindex maps a numeric to its slot in numerictexts, negative where the numeric has
        // no text to set; the size check keeps n inside the index.
        if (n >= 0 && n < static_cast<std::int32_t>(numericindex.size()) && numericindex[n] >= 0) {
            numerictexts[numericindex[n]].assign(value);
            return {};
        }
    }
    // Here eq is always a real position, since a line without "=" left at the empty-name check;
    // the remark quotes the name as written in the file, not upper-cased.
    std::string problem = "unknown setting \"" + std::string(line.substr(0, eq)) + "\"";
    // The blanks belong to the name: say so when the rest of it is known.
    const std::size_t last = name.find_last_not_of(' ');
    // Example: "Hub =1" gives the name "HUB ", last = 2 and 3 < 4, so "HUB" is tried and found and
    // the remark gets the hint; the option is still not set.
    if (last != std::string::npos && last + 1 < name.size()) {
        const std::string_view trimmed = std::string_view(name).substr(0, last + 1);
        for (const toptiontable& row : optiontable)
            if (ircequal(row.name, trimmed)) return problem + " (no blanks before \"=\")";
    }
    return problem;
}

tiniload loadini()
{
    tiniload outcome;
    Treadtext reader;
    const bool opened = readtextopen(reader, inifilename);
    // After start-up a file that cannot be opened leaves every option and reply text as it is; at
    // start-up the code falls through and the server runs on defaults.
    if (!opened && serverstarted) {
        outcome.kept = true;
        return outcome;
    }
    // Resetting before reading makes a line deleted from the file bring its option back to the
    // default on the next load instead of keeping the old value.
    resetoptions();
    resetnumerictexts();
    if (!opened) return outcome;
    // number counts every line read, comments and blank lines included, so remarks name the file's
    // own line numbers.
    for (std::int32_t number = 1; !readtexteof(reader); ++number) {
        const std::string problem = parseiniline(readtextln(reader));
        if (!problem.empty()) outcome.remarks.push_back(inifilename + " line " + inttostr(number) + ": " + problem);
    }
    // The read problem is taken after the loop; options set by lines read before it stay applied
    // and their remarks are kept.
    outcome.problem = readtextproblem(reader);
    return outcome;
}

// ---- Writing ---------------------------------------------------------------

std::string optionvaluestr(int i)
{
    // An index outside the table gives the empty text rather than an error.
    if (i < 0 || i >= optioncount) return {};
    const toptiontable& row = optiontable[i];
    switch (row.type) {
    case optint: return inttostr(*std::get<std::int32_t*>(row.variable));
    case optbool: return *std::get<bool*>(row.variable) ? "1" : "0";
    default: return *std::get<std::string*>(row.variable);
    }
}

namespace {

// Each option is written as "name=value", then its help on a line opening with ";" and an empty
// line, so parseiniline reads the help back as a comment and the file loads again through loadini.
std::string buildinitext()
{
    std::string text;
    // Only a capacity hint; the text grows past it when needed.
    text.reserve(12288);
    for (int i = 0; i < optioncount; ++i) {
        text += optiontable[i].name;
        text += '=';
        text += optionvaluestr(i);
        text += "\n;";
        text += optiontable[i].help;
        text += "\n\n";
    }
    // The example line opens with ";" too, so it is never applied when the file is read back.
    text += ";example and syntax for how to do custom reply messages:  RPL242=Server Up %s days, %s\n\n";
    for (int slot = 0; slot < numericcount; ++slot) {
        // Only reply texts that differ from their default are written, as "RPL" plus the slot's
        // numeric, the form parseiniline maps back to the same slot through numericindex.
        if (numerictexts[slot] == numericdefaults[slot].text) continue;
        text += "RPL";
        text += inttostr(numericdefaults[slot].numeric);
        text += '=';
        text += numerictexts[slot];
        text += '\n';
    }
    return text;
}

// Makes a finished rename survive a crash; failures here lose nothing.
void syncdirectoryof(const std::string& filename)
{
    const std::size_t slash = filename.rfind('/');
    // "vircd.ini" gives ".", "/vircd.ini" gives "/", and "conf/vircd.ini" gives "conf".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
    // Syncing the directory's own descriptor makes the name entry that rename changed durable; a
    // failure to open or sync it is ignored.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Replaces filename by data: a private temporary file in the same directory,
// renamed over the old file only once it is completely on disk. Returns 0,
// or the errno of the step that failed (the old file is then untouched).
int writefileatomically(const std::string& filename, std::string_view data)
{
    // mkostemp rewrites the six X in place in tempname, so its buffer must be writable; the
    // temporary sits in the target's directory so the rename never crosses file systems.
    std::string tempname = filename + ".XXXXXX";
    const int fd = ::mkostemp(tempname.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    // The mode is set to owner read and write before any data is written; the short-circuit stops
    // at the first failing step.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !writeall(fd, data) || ::fsync(fd) != 0) error = errno;
    // close runs even after a failure so the descriptor is never leaked; its error counts only
    // when no earlier step failed.
    if (::close(fd) != 0 && error == 0) error = errno;
    // rename replaces the old file in one step, so a reader sees either the old settings or the
    // complete new ones.
    if (error == 0 && ::rename(tempname.c_str(), filename.c_str()) != 0) error = errno;
    // Any failure removes the temporary file and leaves the old file as the only one.
    if (error != 0) {
        ::unlink(tempname.c_str());
        return error;
    }
    // The directory is synced only after a completed rename; its outcome does not change the
    // result.
    syncdirectoryof(filename);
    return 0;
}

}  // namespace

bool writeini()
{
    // The file is rebuilt from whatever the globals and reply texts hold now, not from what was
    // last loaded.
    const int error = writefileatomically(inifilename, buildinitext());
    if (error == 0) return true;
    // strerror turns the errno of the failing step into the logged reason; the false return tells
    // the caller to end the process.
    logstartfailure("unable to write " + inifilename + ": " + std::strerror(error));
    return false;
}
