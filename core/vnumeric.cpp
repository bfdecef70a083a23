/*
 * Holds the text of each numeric reply and formats the trailing parameter of reply lines.
 * numericdefaults fixes the slot of each numeric, and numerictexts starts as a copy that
 * resetnumerictexts can restore. buildnumerictables runs during this unit's static initialization:
 * it maps each numeric 0..999 to its slot and precomputes its three-digit code. numerictext reads
 * through that map, and rpl and rpl1..rpl3 put ':' in front and fill the "%s" places one argument
 * at a time.
 */
#include "core/vnumeric.h"

namespace {

// Replaces the first "%s" of r with arg, keeping at most 512 bytes after it.
// A text without "%s" is left unchanged. arg is inserted as it is.
void fillfirst(std::string& r, std::string_view arg)
{
    // Only the first place is filled; the next call in the rpl chain finds the next one.
    const std::size_t p = r.find("%s");
    if (p == std::string::npos) return;
    // At most 512 bytes after the place are kept. Example: "Server Up %s days, %s" with "3"
    // becomes "Server Up 3 days, %s".
    std::string rest = r.substr(p + 2, 512);
    r.resize(p);
    r.append(arg);
    r.append(rest);
}

const std::string undefinedtext = "undefined";

}  // namespace

// Row order need not follow numeric order (338 sits after 382), because lookups go through
// numericindex and not by position. A numeric listed twice would map to its later row.
const std::array<tnumericdefault, numericcount> numericdefaults = {{
    {1, "Welcome to the Internet Relay Network %s"},
    {5, "are supported by this server"},
    {8, ": Server notice mask (%s)"},
    {17, "End of /MAP"},
    {218, "End of G-line List"},
    {219, "End of /STATS report"},
    {242, "Server Up %s days, %s"},
    {250, "Highest connection count: %s (%s clients)"},
    {251, "There are %s users and %s invisible on %s servers"},
    {252, "operator(s) online"},
    {253, "unknown connection(s)"},
    {254, "channels formed"},
    {255, "I have %s clients and %s servers"},
    {256, "Administrative info"},
    {265, "Current local users: %s  Max: %s"},
    {266, "Current global users: %s  Max: %s"},
    {272, "End of Silence List"},
    {281, "End of G-line List"},
    {305, "You are no longer marked as being away"},
    {306, "You have been marked as being away"},
    {313, "is an IRC Operator"},
    {315, "End of /WHO list."},
    {317, "seconds idle, signon time"},
    {318, "End of /WHOIS list."},
    {323, "End of /LIST"},
    {330, "is logged in as"},
    {331, "No topic is set"},
    {347, "End of Invite List"},
    {365, "End of /LINKS list."},
    {366, "End of /NAMES list."},
    {368, "End of channel ban list"},
    {369, "End of WHOWAS"},
    {374, "End of /INFO list."},
    {375, "- %s Message of the day"},
    {376, "End of /MOTD command."},
    {381, "You are now an IRC Operator"},
    {382, "Rehashing"},
    {338, "Actual user@host, Actual IP"},
    {396, "is now your hidden host"},
    {401, "No such nick"},
    {402, "No such server"},
    {403, "No such channel"},
    {404, "Cannot send to channel"},
    {405, "you have joined too many channels"},
    {406, "There was no such nickname"},
    {411, "No recipient given (%s)"},
    {412, "No text to send"},
    {416, "Too many lines in the output, restrict your query"},
    {421, "Unknown command"},
    {422, "MOTD File is missing"},
    {431, "No nickname given"},
    {423, "No administrative info available"},
    {432, "Erroneus nickname"},
    {433, "Nickname is already in use"},
    {437, "Cannot change nickname while banned on channel"},
    {438, "Nick change too fast. Please wait %s seconds."},
    {439, "Target change too fast. Please wait %s seconds."},
    {441, "They aren't on that channel"},
    {442, "You're not on that channel"},
    {443, "is already on channel"},
    {451, "Register first."},
    {461, "Not enough parameters"},
    {462, "You may not reregister"},
    {464, "Password incorrect"},
    {465, "You are banned from this server"},
    {467, "Channel key already set"},
    {471, "Cannot join channel (+l)"},
    {472, "is unknown mode char to me"},
    {473, "Cannot join channel (+i)"},
    {474, "Cannot join channel (+b)"},
    {475, "Cannot join channel (+k)"},
    {477, "Cannot join channel (+r)"},
    {478, "Channel ban/ignore list is full"},
    {479, "Cannot join channel (access denied on this server)"},
    {481, "Permission Denied: Insufficient privileges"},
    {482, "You're not channel operator"},
    {483, "You cant kill a server!"},
    {484, "Cannot kill, kick or deop channel service"},
    {486, "You must be authed in order to message this user"},
    {489, "You're neither voiced nor channel operator"},
    {491, "No O-lines for your host"},
    {501, "Unknown MODE flag"},
    {502, "Cant change mode for other users"},
    {511, "Your silence list is full"},
    {513, "To connect, type /QUOTE PONG %s"},
    {517, "Command disabled."},
    {519, "Too many users affected by mask"},
    {520, "Mask is too wide"},
    {550, "Invalid username/hostmask"},
    {551, "sethost not found"},
}};

// Filled by an immediately called lambda at static initialization, copying numericdefaults, which
// is defined above it in this unit.
std::array<std::string, numericcount> numerictexts = [] {
    std::array<std::string, numericcount> t;
    for (int i = 0; i < numericcount; ++i) t[i] = numericdefaults[i].text;
    return t;
}();

// Zero-initialized until buildnumerictables fills it with -1 and the slots.
std::array<std::int32_t, 1000> numericindex;
std::array<std::string, 1000> numericcodes;

void buildnumerictables()
{
    numericindex.fill(-1);
    // Each default numeric lies in 0..999, so it indexes the table directly.
    for (int i = 0; i < numericcount; ++i) numericindex[numericdefaults[i].numeric] = i;
    for (int n = 0; n < 1000; ++n) {
        // Digits run from hundreds down: n = 42 gives '0', '4', '2', stored as "042".
        const char code[3] = {static_cast<char>('0' + n / 100), static_cast<char>('0' + n / 10 % 10),
                              static_cast<char>('0' + n % 10)};
        numericcodes[n].assign(code, 3);
    }
}

namespace {
// The tables are usable before the start-up code runs (tests, early callers).
[[maybe_unused]] const bool tablesbuilt = (buildnumerictables(), true);
}  // namespace

void resetnumerictexts()
{
    // Only numerictexts changes; numericindex and numericcodes depend on the defaults alone and
    // stay valid.
    for (int i = 0; i < numericcount; ++i) numerictexts[i] = numericdefaults[i].text;
}

const std::string& numerictext(int n)
{
    // The range check comes first, so numericindex is never indexed outside 0..999.
    if (n < 0 || n >= 1000 || numericindex[n] < 0) return undefinedtext;
    return numerictexts[numericindex[n]];
}

std::string rpl(int code)
{
    // Reply codes of numerics are 1000 + n: rpl(1433) reads numeric 433 and gives ":Nickname is
    // already in use". A code below 1000 gives a negative n and so "undefined".
    const std::string& t = numerictext(code - 1000);
    std::string r;
    // One extra byte for the leading ':'.
    r.reserve(t.size() + 1);
    r.push_back(':');
    r.append(t);
    return r;
}

std::string rpl1(int code, std::string_view a)
{
    std::string r = rpl(code);
    fillfirst(r, a);
    return r;
}

std::string rpl2(int code, std::string_view a, std::string_view b)
{
    // Each step fills the first place still left: rpl2(1265, "12", "40") gives ":Current local
    // users: 12  Max: 40".
    std::string r = rpl1(code, a);
    fillfirst(r, b);
    return r;
}

std::string rpl3(int code, std::string_view a, std::string_view b, std::string_view c)
{
    std::string r = rpl2(code, a, b);
    // When no "%s" remains, fillfirst leaves the text unchanged, so surplus arguments are dropped.
    fillfirst(r, c);
    return r;
}
