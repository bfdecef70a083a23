/*
 * Checks how the settings file is read and written by loadini, parseiniline and writeini, and how
 * reply texts are stored in numerictexts. Option values are compared as text through
 * optionvaluestr, against a snapshot taken once before any test runs. Each test gets a fresh
 * scratch directory, and inifilename is pointed into it. SetUp and TearDown reload with
 * serverstarted false, so every test starts and ends on the defaults. An operator attached to a
 * captured connection row shows whether any server notices were sent.
 */
#include "core/vconfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/vircdunit.h"
#include "core/vnumeric.h"
#include "core/vsend.h"
#include "core/vsock.h"
#include "core/vuser.h"
#include "tests/core/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Gives every option's value as text, in option index order, so that two whole configurations can
// be compared with one EXPECT_EQ.
std::vector<std::string> optionsnapshot()
{
    std::vector<std::string> values;
    for (int i = 0; i < optioncount; ++i) values.push_back(optionvaluestr(i));
    return values;
}

// The option values as the process started, before any settings file.
std::vector<std::string> startvalues;

// A global environment's SetUp runs once, before the first test's fixture SetUp calls loadini. The
// snapshot therefore holds the values the process started with.
class StartValues : public ::testing::Environment {
public:
    void SetUp() override { startvalues = optionsnapshot(); }
};
::testing::Environment* const startvaluesenv = ::testing::AddGlobalTestEnvironment(new StartValues);

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// nothing is inserted into the stream.
std::string readfile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens in binary mode so that text such as "\r\n" reaches the file unchanged. Truncation replaces
// any earlier content.
void writefile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Does a linear, case-sensitive search of optiontable by exact name and returns -1 for an unknown
// name.
int findoption(const std::string& name)
{
    for (int i = 0; i < optioncount; ++i)
        if (name == optiontable[i].name) return i;
    return -1;
}

// An unknown name passes -1 to optionvaluestr, which gives an empty string, as OptionValueTexts
// checks.
std::string value(const std::string& name) { return optionvaluestr(findoption(name)); }

// Runs each test in a fresh directory (writelog writes "stdout.txt" into the
// working directory) with the settings file name pointing into it, and
// starts from the defaults. An operator on a connection row reads the server
// notices.
class ConfigTest : public ::testing::Test, public capturerows {
protected:
    // inifilename must point into the empty scratch directory before loadini runs. With no file
    // there and serverstarted false, the load sets every option and reply text back to its
    // default.
    void SetUp() override
    {
        scratch.emplace("vconfig_test.", true);
        dir = scratch->path();
        inifilename = (dir / "vircd.ini").string();
        serverstarted = false;
        loadini();

        initconnectiontable();
        me = tuser::create();
        me->setnick("irc.test.net");
        oper = tuser::create();
        oper->setnick("oper");
        // The operator counts as a registered local user whose route is itself, so messages meant
        // for it go to its own connection.
        oper->flags = ufregistered | uflocal;
        oper->route = oper;
        // The snomask and the attached row let lines(oper) later show whether any server notice
        // reached it.
        setsnomask(oper, snogeneral);
        attach(oper);
    }
    // serverstarted is cleared before the file is removed and reloaded. Otherwise the missing file
    // would keep this test's values for the next test instead of giving the defaults. The scratch
    // directory is dropped only after that reload, and the settings name then goes back to
    // "vircd.ini".
    void TearDown() override
    {
        serverstarted = false;
        release();
        while (userlist) destroyuser(userlist);
        me = nullptr;
        fs::remove(inifilename);
        loadini();
        scratch.reset();
        inifilename = "vircd.ini";
    }
    // Replaces the settings file with the given text and loads it, starting from the defaults.
    void load(const std::string& text)
    {
        writefile(inifilename, text);
        loadini();
    }
    // EXPECT, not ASSERT, because ASSERT only works in void functions. A failed write is recorded,
    // and whatever the file then holds is still returned.
    std::string written()
    {
        EXPECT_TRUE(writeini());
        return readfile(inifilename);
    }

    // Kept in an optional so that TearDown can remove the directory at a chosen point with
    // reset().
    std::optional<tscratchdir> scratch;
    fs::path dir;
    tuser* oper = nullptr;
};

// Every option with its default, as writeini writes it.
const std::string defaultoptions = R"ini(
ChannelMode=nt
;the modes which are set on a channel created by a local client

AutoUserMode=
;the user modes which are set on a connecting local client

DNSlookup=1
;reverse DNS is done to get the hostname of a connection

DNSserver=
;contact DNS server directly, instead of windows DNS lookup (IP address comma list)

FloodBufSize=1024
;max size of input buffer of client connections

Hub=1
;This server can be hub

Ident=1
;identd lookup is performed to get a user's userid

IrcuLusers=1
;/lusers shows the "Highest connection count" line

ListSecretChannels=0
;allow opers to see secret channels using "list S"

LookupNotice=1
;the notices like "*** looking up your hostname"

LookupTimeout=12
;timeout/cancel DNS/ident lookups if it takes longer than nn seconds

MaxBans=45
;maximum size of a channel banlist (45)

MaxClients=512
;maximum number of local clients (needs restart!)

MaxJoins=10
;maximum channels a user can be member of (10)

MaxNick=9
;maximum length of a nick

MaxTopic=160
;maximum length of topics, quit reasons, etc

AwayLen=160
;maximum length of /away message

ChanNameLen=200
;maximum length of channel names (200; older servers only allow 63)

RelaxedChannelChars=0
;allow control chars (below 32) in channel names

NetworkName=
;if non-null, name is shown as NETWORK= token. must not contain spaces.

MaxTotalSendq=30000000
;maximum size of all sendQ buffers combined

NoDie=0
;/die can't be used

NoRestart=0
;/restart can't be used

NoSpoof=1
;anti spoof (pingpong with hard to guess number) is done, for security

NoThrottle=0
;disable throttling (anti attack) and anti-spam code.

NetriderKick=1
;use kick to prevent someone from joining a channel with modes +i/k using a netsplit

GlobalOperFailed=0
;global notice (desync wallops) for failed oper attempt

OperGline=0
;opers can set/remove G-lines (0=disabed, 1=local G-lines only, 2=Global G-lines)

OperModek=0
;oper can set umode +k (network service)

OperNoFlood=0
;ircops don't excess flood

OperNoTargetLimit=1
;ircops always have a free target

OperNoWhoLimit=0
;unlimited /WHO reply for opers

OperJoinOverride=1
;allow opers to join global channels walk through modes using "OVERRIDE" key

SnoDefaultOper=1919
;default oper server notice mask

Penalty=1
;enable flood protection (allow roughly 1 command per 2 seconds)

QuitPrefix=1
;"Quit: " prefix on user's quit reasons

RandSeed=73519246
;fill in something random and hard to guess here; used for nospoof ping

ReliableClock=0
;set if the clock of this pc is kept at the exact time. leave disabled if in doubt.

ResendModes=1
;resend lower priority membership mode if higher priority mode is unset and lower is set (-o+v)

RestrictPrivate=0
;disallow private chat

RestrictCreate=0
;create channel restriction for users: 0=disabled, 1=can't create, 2=not chanop

SecretNotices=1
;non-opers can't set mode +s (read server notices)

SecretStats=aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ
;non-opers can't do /stats. include all chars you want to disallow. use "1" to get all default characters

SecretWallops=1
;non-opers can't read wallops, only wallusers

SecretUserip=0
;non-opers can't use the /userip command

Send005=1
;005 reply (ISUPPORT) sent to client to inform about server capabilities

SignalPort=46789
;UDP port (127.0.0.1 only) for rehash, restart, die "signals"

ShortMotd=0
;send the short MOTD instead of the full MOTD to connecting clients

ShortMotdStr=
;Short MOTD welcome string

ShortNumerics=0
;use short P10 numerics where possible (servers that only know extended numerics may not understand them)

StartTargets=10
;initial free targets

TopicBurst=1
;on netburst, server sends channel topics

HalfOp=0
;enable support for "half op", channel mode +h nick

HeadInSand=0
;"CFV-165" less relevant info is hidden to make life harder for attackers

HeadInSandDesc=my IRC network
;server info to display in whois reply (if headinsand is enabled)

HeadInSandName=hidden.example.net
;server name to display in whois reply (if headinsand is enabled)

HeadInSandMapStr=has been disabled
;/MAP and /LINKS has been disabled reply string

HeadInSandKillWho=0
;hide sender of KILL, also if it's not a server

HeadInSandGline=1
;hide G-line reason in Quit

u21011features=1
;enable channel mode +r and the ACCOUNT, OPMODE and CLEARMODE commands

Clearmode=1
;enable CLEARMODE for IRCops on this server

OpMode=1
;enable OPMODE for IRCops on this server

UserModeHacking=0
;allow services to change another user's modes

AccountLen=12
;maximum length of a valid account name

QnetModes=0
;channel modes +cCNu no colors, no ctcp, no channel notices, no part/quit reasons

DelayedJoin=0
;enable support for channel mode +D delayed join/auditorium mode

VhostAccountStr=.users.example.net
;hidden host suffix string. also used for other vhost modes than "account"; change this if hosts look "wrong"

VHostCryptStr=blue lantern sky
;hard to guess "seed" string used for IP encryption. must be the same on all servers on the net.

VHostStyle=0
;mode +x host style (0=disabled, 1=account name + VhostAccountStr, 2=encrypted IP, 3=VhostAccountStr only)

VHostQuitReason=Registered
;the "quit reason" which appears to other users when one changes host for mode +x

ServAliases=
;aliases such as /nickserv, syntax is semicolon (;) separated list of command;nick@server

SvsNick=2
;/svsnick command supported (0=no, 1=for services and opers, 2=only for services)

SvsJoin=0
;/svsjoin command supported (0=no, 1=for services and opers, 2=only for services)

SetHost=0
;enable the /sethost command and user mode +h

SetHostFreeform=0
;allow opers to set any valid virtual user@host independent of S:lines

SetHostUser=0
;non-opers can use the virtual hosts of S:lines too

SetHostAuto=0
;matching S:line applies to user on connecting

OperOnlyCmds=
;comma separated list of commands which can only be used by irc operators (without leading slash)

)ini";

// writeini puts this line after all options, and any stored reply texts follow it.
const std::string examplecomment =
    ";example and syntax for how to do custom reply messages:  RPL242=Server Up %s days, %s\n\n";

}  // namespace

// A value of 0 or less for FloodBufSize, MaxClients, LookupTimeout or MaxTotalSendq is refused.
// The variable keeps its default, and the load returns a single remark with "<line> is not a
// positive number".
TEST_F(ConfigTest, NoValueSwitchesALimitOff)
{
    struct tcase {
        const char* line;
        const std::int32_t* variable;
        std::int32_t expected;
    };
    // For example, "FloodBufSize=0" leaves 1024, while "FloodBufSize=5000" is stored and gives no
    // remark.
    const tcase cases[] = {
        {"FloodBufSize=-1", &FloodBufSize, 1024},   {"FloodBufSize=0", &FloodBufSize, 1024},
        {"FloodBufSize=5000", &FloodBufSize, 5000}, {"MaxTotalSendq=-30", &MaxTotalSendq, 30000000},
        {"MaxClients=0", &MaxClients, 512},         {"LookupTimeout=-3", &LookupTimeout, 12},
        {"LookupTimeout=0", &LookupTimeout, 12},    {"MaxTotalSendq=0", &MaxTotalSendq, 30000000},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.line);
        writefile(inifilename, std::string(c.line) + "\n");
        const tiniload outcome = loadini();
        EXPECT_EQ(*c.variable, c.expected);
        // The rehash logs what the load returns.
        const bool refused = c.expected != 5000;
        ASSERT_EQ(outcome.remarks.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_NE(outcome.remarks[0].find(std::string(c.line) + " is not a positive number"), std::string::npos);
        }
    }
}

TEST_F(ConfigTest, LinesNotTakenAsWrittenAreReturnedWithTheirNumbers)
{
    writefile(inifilename,
              "; a comment\n"
              "NoThrotle=1\n"
              "Hub=yes\n"
              "NoThrottle = 1\n"
              "\n"
              "MaxBans=abc\n"
              "MaxBans=\n"
              "Junk\n"
              "=1\n"
              "RPL999=x\n"
              "RPL001=Hi %s\n"
              "Ident= 0\n"
              "  DNSlookup=0\n"
              "MaxNick=50\n");
    const tiniload outcome = loadini();
    // Each remark starts with the file name and " line N: ".
    const std::string file = inifilename + " line ";
    EXPECT_EQ(outcome.remarks, (std::vector<std::string>{
                                   file + "2: unknown setting \"NoThrotle\"",
                                   file + "3: Hub needs 0 or 1, not \"yes\"; it stays 1",
                                   file + "4: unknown setting \"NoThrottle \" (no blanks before \"=\")",
                                   file + "6: MaxBans needs a number, not \"abc\"; it stays 45",
                                   file + "7: MaxBans needs a number, not \"\"; it stays 45",
                                   file + "8: not a setting, name=value expected: \"Junk\"",
                                   file + "9: not a setting, name=value expected: \"=1\"",
                                   file + "10: unknown setting \"RPL999\"",
                                   file + "12: Ident needs 0 or 1, not \" 0\"; it stays 1",
                               }));
    // Each setting keeps its value; the lines that are fine still apply.
    EXPECT_TRUE(Hub);
    EXPECT_FALSE(NoThrottle);
    EXPECT_EQ(MaxBans, 45);
    EXPECT_TRUE(Ident);
    EXPECT_TRUE(DNSlookup);
    EXPECT_EQ(MaxNick, 30);
    EXPECT_EQ(numerictext(1), "Hi %s");
}

// substr(1) drops the newline that opens the raw string literal. The expected file is then every
// option line with its comment, then the example line, and no reply texts.
TEST_F(ConfigTest, DefaultFileIsWrittenByteForByte) { EXPECT_EQ(written(), defaultoptions.substr(1) + examplecomment); }

// Loading a missing file before the start must give the same values the process began with.
// RandSeed is checked only for its form: eight decimal digits.
TEST_F(ConfigTest, ProcessStartsWithTheDefaults)
{
    EXPECT_EQ(startvalues, optionsnapshot());
    EXPECT_EQ(MaxNick, 9);
    EXPECT_TRUE(Hub);
    EXPECT_EQ(VHostCryptStr, "blue lantern sky");
    ASSERT_EQ(RandSeed.size(), 8u);
    EXPECT_EQ(RandSeed.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(ConfigTest, TableRowsMatchTheirVariables)
{
    for (const toptiontable& row : optiontable) {
        SCOPED_TRACE(row.name);
        // Each option type must match the variant alternative that holds its variable: int at
        // index 0, bool at 1, string at 2.
        const std::size_t expected = row.type == optint ? 0 : row.type == optbool ? 1 : 2;
        EXPECT_EQ(row.variable.index(), expected);
        // MaxNick is the only option with a min or max bound. Every other table row leaves both at
        // zero.
        EXPECT_EQ(row.min != 0 || row.max != 0, std::string(row.name) == "MaxNick");
    }
}

// Values are written as stored, even the negative MaxBans. Reply texts are written with their
// numeric without leading zeros, so RPL001 becomes RPL1.
TEST_F(ConfigTest, ChangedValuesAndReplyTextsAreWritten)
{
    load(
        "MaxBans=-7\n"
        "Hub=0\n"
        "NetworkName=Some Net\n"
        "RPL338=real host\n"
        "RPL382=Rehashing now\n"
        "RPL001=Hi %s\n");
    const std::string file = written();
    EXPECT_NE(file.find("MaxBans=-7\n;maximum size of a channel banlist (45)\n\n"), std::string::npos);
    EXPECT_NE(file.find("\nHub=0\n;This server can be hub\n\n"), std::string::npos);
    EXPECT_NE(file.find("\nNetworkName=Some Net\n;"), std::string::npos);
    // Reply texts follow the example in slot order (382 sits before 338),
    // written without leading zeros.
    EXPECT_EQ(file.substr(file.find(examplecomment)),
              examplecomment + "RPL1=Hi %s\nRPL382=Rehashing now\nRPL338=real host\n");
}

// Round trip: values are loaded, written, changed in memory, then loaded from the written file.
// Both option values and reply texts must come back exactly.
TEST_F(ConfigTest, WrittenFileLoadsBackToTheSameValues)
{
    load(
        "ChannelMode=\n"
        "AutoUserMode=+iw\n"
        "DNSlookup=0\n"
        "MaxNick=15\n"
        "MaxTotalSendq=-1\n"
        "NetworkName= leading blank, inner  blanks\n"
        "SecretStats=0\n"
        "u21011features=0\n"
        "ServAliases=nickserv;NickServ@services.example.net\n"
        "RPL1=Hi %s\n"
        "RPL551=no such vhost\n"
        "RPL017=\n");
    const std::vector<std::string> values = optionsnapshot();
    // The reply texts are copied by value so they can be compared after the reload.
    const auto texts = numerictexts;
    ASSERT_EQ(value("NetworkName"), " leading blank, inner  blanks");
    ASSERT_EQ(numerictext(17), "");

    ASSERT_TRUE(writeini());
    // Changing values after the write proves that the later loadini reads them back from the file
    // and does not simply leave memory as it was.
    parseiniline("MaxNick=20");
    parseiniline("RPL1=changed");
    loadini();
    EXPECT_EQ(optionsnapshot(), values);
    EXPECT_EQ(numerictexts, texts);
}

// Applies the lines in order with parseiniline, then checks one option. MaxNick is held between 9
// and 30. An unreadable or overflowing number keeps the earlier value. A leading "$" is read as
// hex, so "$10" gives 16. Trailing blanks are cut from string values, and the first "=" splits
// name from value.
TEST_F(ConfigTest, ParsesOptionLines)
{
    struct Case {
        std::vector<std::string> lines;
        std::string option;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Bounds of MaxNick; an unreadable number keeps what was there.
        {{"maxnick=50"}, "MaxNick", "30"},
        {{"MaxNick=5"}, "MaxNick", "9"},
        {{"MaxNick=-5"}, "MaxNick", "9"},
        {{"MaxNick=abc"}, "MaxNick", "9"},
        {{"MaxNick=12", "MaxNick=12x"}, "MaxNick", "12"},
        {{"MaxBans=0"}, "MaxBans", "0"},
        {{"MaxBans=$10"}, "MaxBans", "16"},
        {{"MaxBans=7", "MaxBans=99999999999"}, "MaxBans", "7"},
        {{"MaxBans=7", "MaxBans="}, "MaxBans", "7"},
        // 0 and less are taken as written here, though MaxJoins is a count and ChanNameLen a size.
        {{"MaxJoins=0"}, "MaxJoins", "0"},
        {{"ChanNameLen=-1"}, "ChanNameLen", "-1"},
        // Booleans take only "0" and "1".
        {{"Hub=yes"}, "Hub", "1"},
        {{"Hub=0"}, "Hub", "0"},
        {{"Hub=0", "Hub=true"}, "Hub", "0"},
        {{"Hub=0", "Hub=1"}, "Hub", "1"},
        // Names through the rfc1459 case mapping, values as written.
        {{"U21011FEATURES=0"}, "u21011features", "0"},
        {{"headinsandname=Hidden.Example.ORG"}, "HeadInSandName", "Hidden.Example.ORG"},
        {{"NetworkName=Some Net   "}, "NetworkName", "Some Net"},
        {{"NetworkName=a=b"}, "NetworkName", "a=b"},
        {{"ChannelMode="}, "ChannelMode", ""},
        {{"ChannelMode=   "}, "ChannelMode", ""},
        {{"ChannelMode=x", "ChannelMode=y"}, "ChannelMode", "y"},
        // Comments, blank-led lines and near misses change nothing.
        {{"  DNSlookup=0"}, "DNSlookup", "1"},
        {{";DNSlookup=0"}, "DNSlookup", "1"},
        {{"\tDNSlookup=0"}, "DNSlookup", "1"},
        {{"DNSlookup = 0"}, "DNSlookup", "1"},
        {{"DNSlookup =0"}, "DNSlookup", "1"},
        {{"DNSlookup"}, "DNSlookup", "1"},
        {{"=0"}, "DNSlookup", "1"},
        {{""}, "DNSlookup", "1"},
    };
    // Each case first reloads the missing file, so it starts from the defaults.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        loadini();
        for (const std::string& line : c.lines) parseiniline(line);
        EXPECT_EQ(value(c.option), c.expected);
    }
}

// Reply lines take "RPL" in any case, then up to three digits. Anything after three digits is
// skipped: "RPL0012" sets slot 1, and "RPL001 =x" is accepted. "RPL1 =x" has a blank right after
// its digits and is ignored.
TEST_F(ConfigTest, ParsesReplyTextLines)
{
    struct Case {
        std::string line;
        int numeric;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"RPL001=Hi %s", 1, "Hi %s"},
        {"RPL1=Hi %s", 1, "Hi %s"},
        {"rpl001=Hi %s", 1, "Hi %s"},
        {"RPL001=Hi %s  ", 1, "Hi %s"},
        {"RPL0012=x", 1, "x"},  // only three bytes of numeric are read
        {"RPL421=", 421, ""},
        {"RPL001 =x", 1, "x"},
        {"RPL1 =x", 1, "Welcome to the Internet Relay Network %s"},
        {"RPLx=x", 1, "Welcome to the Internet Relay Network %s"},
        {"RPL=x", 1, "Welcome to the Internet Relay Network %s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        loadini();
        parseiniline(c.line);
        EXPECT_EQ(numerictext(c.numeric), c.expected);
    }

    // Numerics without a text slot are ignored and touch no other text.
    loadini();
    const auto texts = numerictexts;
    parseiniline("RPL999=x");
    parseiniline("RPL515=x");
    parseiniline("RPL-1=x");
    EXPECT_EQ(numerictexts, texts);
    EXPECT_EQ(numerictext(999), "undefined");
}

// Each load starts from the defaults before reading. MaxBans, Hub, NetworkName and RPL001 from the
// first file all go back to their defaults even though the second file does not mention them.
TEST_F(ConfigTest, LoadResetsEverythingBeforeReading)
{
    load("MaxBans=3\nHub=0\nNetworkName=net\nRPL001=Hi\n");
    ASSERT_EQ(MaxBans, 3);
    load("MaxJoins=4\r\nAwayLen=5\r\n");  // CR LF ends lines too
    EXPECT_EQ(MaxJoins, 4);
    EXPECT_EQ(AwayLen, 5);
    EXPECT_EQ(MaxBans, 45);
    EXPECT_TRUE(Hub);
    EXPECT_EQ(NetworkName, "");
    EXPECT_EQ(numerictext(1), "Welcome to the Internet Relay Network %s");
}

// Before the start, a missing file gives the starting values and default reply texts, and sends
// the operator no notice.
TEST_F(ConfigTest, MissingFileGivesDefaultsWhileStarting)
{
    load("MaxBans=3\nRPL001=Hi\n");
    fs::remove(inifilename);
    loadini();
    EXPECT_EQ(optionsnapshot(), startvalues);
    EXPECT_EQ(numerictext(1), "Welcome to the Internet Relay Network %s");
    EXPECT_TRUE(lines(oper).empty());
}

// Once the server has started, a missing file leaves every value as it was and sets kept in the
// result. No notice is sent from here.
TEST_F(ConfigTest, MissingFileKeepsEverythingOnceStarted)
{
    load("MaxBans=3\nRPL001=Hi\n");
    fs::remove(inifilename);
    serverstarted = true;
    // The outcome goes back to the rehash, which tells operators.
    EXPECT_TRUE(loadini().kept);
    EXPECT_EQ(MaxBans, 3);
    EXPECT_EQ(numerictext(1), "Hi");
    EXPECT_TRUE(lines(oper).empty());

    // A readable file after the start is read as usual.
    writefile(inifilename, "MaxBans=4\n");
    loadini();
    EXPECT_EQ(MaxBans, 4);
    EXPECT_EQ(numerictext(1), "Welcome to the Internet Relay Network %s");
}

// Indexes outside 0 to optioncount-1 give an empty string.
TEST_F(ConfigTest, OptionValueTexts)
{
    load("MaxBans=-5\nHub=0\nIdent=1\nShortMotdStr=  hi there\n");
    EXPECT_EQ(value("MaxBans"), "-5");
    EXPECT_EQ(value("Hub"), "0");
    EXPECT_EQ(value("Ident"), "1");
    EXPECT_EQ(value("ShortMotdStr"), "  hi there");
    EXPECT_EQ(optionvaluestr(-1), "");
    EXPECT_EQ(optionvaluestr(optioncount), "");
}

// umask(0) makes sure the final 0600 mode comes from writeini and not from the process mask. The
// old file has 0644 and 20000 bytes. It must end up with 0600 and exactly the default content.
TEST_F(ConfigTest, FileIsPrivateAndReplacedWhole)
{
    const mode_t oldmask = umask(0);
    writefile(inifilename, std::string(20000, 'x'));
    fs::permissions(inifilename, fs::perms(0644));
    const bool ok = writeini();
    umask(oldmask);
    ASSERT_TRUE(ok);

    struct stat st {};
    ASSERT_EQ(stat(inifilename.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readfile(inifilename), defaultoptions.substr(1) + examplecomment);
    // Only the settings file remains: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// When a directory stands in the file's place, writeini returns false. It logs "unable to write
// <name>: " to stdout.txt and leaves the directory empty and in place.
TEST_F(ConfigTest, WriteFailureIsLoggedAndReported)
{
    // A directory in the file's place cannot be replaced by a file.
    fs::create_directory(inifilename);
    EXPECT_FALSE(writeini());
    EXPECT_TRUE(fs::is_directory(inifilename));
    EXPECT_TRUE(fs::is_empty(inifilename));
    const std::string log = readfile(dir / "stdout.txt");
    EXPECT_NE(log.find("unable to write " + inifilename + ": "), std::string::npos) << log;

    // Any regular file other than the log would be a leftover from the failed write.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        files += entry.is_regular_file() && entry.path().filename() != "stdout.txt";
    EXPECT_EQ(files, 0);
    fs::remove(inifilename);

    // A directory that does not exist.
    inifilename = (dir / "missing" / "vircd.ini").string();
    EXPECT_FALSE(writeini());
    EXPECT_NE(readfile(dir / "stdout.txt").find("unable to write " + inifilename + ": "), std::string::npos);
}
