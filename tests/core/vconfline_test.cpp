/*
 * Tests the ircd.conf loader and rehash. The file's lines are parsed into the conflines and klines
 * lists, and the code covers quoting, file order, the built-in lines, the M line's server numeric
 * and name, and lookups against the loaded lines. The Conf fixture writes ircd.conf and vircd.ini
 * inside a scratch directory and resets the global server state in SetUp and TearDown. Its helpers
 * build this server, links, clients and a watching operator whose queued notices some tests
 * compare byte for byte. makeme must run before makeserver, makeclient or makewatcher, because all
 * of them read me.
 */
#include "core/vconfline.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/vchanmode.h"
#include "core/vcommand.h"
#include "core/vconfig.h"
#include "core/vhooks.h"
#include "core/vircdunit.h"
#include "core/vmotdcache.h"
#include "core/vsend.h"
#include "core/vserver.h"
#include "core/vsock.h"
#include "core/vtime.h"
#include "core/vuser.h"
#include "core/vutil.h"
#include "eventloop/dnsproto.h"
#include "tests/core/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Opens in binary with truncation, so each call replaces the whole file and the bytes are written
// exactly as given, with no newline translation.
void writefile(const std::string& name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the whole file as raw bytes; the log checks below compare this text exactly.
std::string readfile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Walks the next chain from head and casts each node to tconfline, which assumes every node of
// conflines and klines is one; the result keeps list order, not file order.
std::vector<const tconfline*> listof(const tconfline* head)
{
    std::vector<const tconfline*> lines;
    for (const tlinklist* n = head; n; n = n->next) lines.push_back(static_cast<const tconfline*>(n));
    return lines;
}

// Collects the strings of the unicks list in list order, which is the order in which the tests
// compare them.
std::vector<std::string> reservednicks()
{
    std::vector<std::string> nicks;
    for (const tlinklist* n = unicks; n; n = n->next) nicks.push_back(static_cast<const tstringlinklist*>(n)->s);
    return nicks;
}

// A line's contents as one comparable text.
std::string describe(const tconfline* l)
{
    // For "Y:2:120:300:100:1000000" this gives "Y|2|120|300|100|100|1000000": the kind, four text
    // fields, then num4 and num5, both printed through inttostr.
    return std::string(1, l->kind) + "|" + l->field1 + "|" + l->field2 + "|" + l->field3 + "|" + l->field4 + "|" +
           inttostr(l->num4) + "|" + inttostr(l->num5);
}

std::vector<std::string> describeall(const tconfline* head)
{
    std::vector<std::string> out;
    for (const tconfline* l : listof(head)) out.push_back(describe(l));
    return out;
}

// Checks every part of a parsed ban mask, comparing the address both by family and by
// comparebinip; context names the config line in each failure message.
void expectsamemask(const tbanmask& got, const tbanmask& want, const std::string& context)
{
    EXPECT_EQ(got.address.family, want.address.family) << context;
    EXPECT_TRUE(comparebinip(got.address, want.address)) << context;
    EXPECT_EQ(got.user, want.user) << context;
    EXPECT_EQ(got.host, want.host) << context;
    EXPECT_EQ(got.prefixlen, want.prefixlen) << context;
    EXPECT_EQ(got.hostisname, want.hostisname) << context;
    EXPECT_EQ(got.anyuser, want.anyuser) << context;
}

// An empty address leaves ip as a default tbinip, so the target has no usable address.
tbanmask target(const std::string& user, const std::string& host, const std::string& address)
{
    tbinip ip;
    if (!address.empty()) strtobinip(address, ip);
    tbanmask t;
    makebantarget(t, user, host, ip);
    return t;
}

// Gives all bits set when no row has that name, so a misspelt name passes every "flag is set"
// check and fails every "flag is clear" check.
std::uint32_t rowflags(const std::string& name)
{
    for (const tcmdtable& row : cmdtable)
        if (row.name == name) return row.flags;
    return ~0u;
}

// Read by glinecovers so that a test can switch the G-line answer on and off without replacing the
// hook.
bool glinehit = false;
// Installed in hooks.glinecovers by the ban test; it reports a hit with a fixed reason only while
// glinehit is true.
bool glinecovers(const tbanmask&, std::string& reason)
{
    if (glinehit) reason = "gline reason";
    return glinehit;
}

class Conf : public ::testing::Test, public capturerows {
protected:
    // Every test starts with an empty vircd.ini, no started server, empty hooks, G-line misses and
    // a zero clock offset, with the defaults loaded by initconf and loadini.
    void SetUp() override
    {
        // Made before any file is written, so that the relative file names below are created
        // inside the scratch directory.
        scratch.emplace("vconfline-", true);

        conffilename = "ircd.conf";
        inifilename = "vircd.ini";
        writefile(inifilename, "");
        serverstarted = false;
        hooks = thooks{};
        glinehit = false;
        // Saves each command row's flags, because rehash rewrites them from the settings
        // (OperOnlyCmds, SvsNick and others); TearDown puts them back.
        for (int i = 0; i < cmdcount; ++i) savedflags[i] = cmdtable[i].flags;
        highestlinkslot = 0;
        clockoffset = 0;
        initconf();
        loadini();
    }

    void TearDown() override
    {
        // Connections are released and the tables cleared before the users are destroyed, so that
        // no connection row still points at a freed user.
        release();
        conntable.clear();
        conntablelen = 0;
        connhighest = 0;
        destroyallusers();
        linkslots.fill(nullptr);
        highestlinkslot = 0;
        for (int i = 0; i < cmdcount; ++i) cmdtable[i].flags = savedflags[i];
        initconf();
        // Empties the file cache, which tests fill through getcachedfile, so that no cached file
        // text reaches the next test.
        clearfilecache();
        serverstarted = false;
        hooks = thooks{};
        hooks = thooks{};
        clockoffset = 0;
        setargnumeric("");
        // The scratch directory goes before the final loadini, which then restores the default
        // settings for whatever test runs next.
        scratch.reset();
        loadini();
        setchanmodeswitches();
    }

    // Replaces ircd.conf with text and returns loadconf's result, so each call loads only that
    // text.
    tconfload load(const std::string& text)
    {
        writefile(conffilename, text);
        return loadconf();
    }

    // This server's records with server numeric n.
    void makeme(std::int32_t n)
    {
        me = tuser::create();
        me->setnick("me.test.net");
        newserver(me, n, 511, nullptr);
        me->server->uplink = me->server;
        me->route = me;
        linkslots[0] = me->server;
    }

    // A server linked directly to me takes link slot slot and raises highestlinkslot to it; any
    // other server is routed through its uplink's user.
    tuser* makeserver(const std::string& name, std::int32_t n, tserver* uplink, std::int32_t slot)
    {
        tuser* u = tuser::create();
        u->setnick(name);
        tserver* s = newserver(u, n, 511, uplink);
        s->slot = slot;
        u->route = u;
        if (uplink == me->server) {
            linkslots[slot] = s;
            if (highestlinkslot < slot) highestlinkslot = slot;
        } else {
            u->route = uplink->user;
        }
        return u;
    }

    // The client index is the base64 value of the numeric's last three characters, for example
    // "AAB" of "ABAAB". The client is entered in the server's table only when that index fits, and
    // clients on me's server are flagged local.
    tuser* makeclient(const std::string& nick, tserver* server, const std::string& numeric)
    {
        tuser* u = tuser::create();
        u->flags = ufregistered;
        if (server == me->server) u->flags |= uflocal;
        u->setnick(nick);
        u->server = server;
        u->numeric = numeric;
        u->index = base64toint(numeric.substr(numeric.size() - 3));
        if (u->index >= 0 && static_cast<std::size_t>(u->index) < server->clients.size()) {
            server->clients.set(u->index, u);
            ++server->clientcount;
        }
        return u;
    }

    // A local operator with notice mask 1, whose queued lines watched()
    // returns.
    void makewatcher()
    {
        // Needs makeme first: the watcher's numeric is me's numeric followed by "AAA", and the
        // connection table must exist before attach.
        initconnectiontable();
        watcher = makeclient("watcher", me->server, me->numeric + "AAA");
        watcher->route = watcher;
        setsnomask(watcher, snogeneral);
        attach(watcher);
    }

    // Takes the bytes queued for the watcher so far.
    std::string watched() { return raw(watcher); }

    // The running configuration as one text, for "nothing changed" checks.
    std::string confsnapshot() const
    {
        std::string out;
        for (const std::string& line : describeall(conflines)) out += line + "\n";
        for (const std::string& line : describeall(klines)) out += line + "\n";
        for (const std::string& nick : reservednicks()) out += nick + "\n";
        out += servername + "|" + serverip + "|" + serverdesc + "|" + inttostr(servernumeric);
        for (const std::string& text : adminlines) out += "|" + text;
        return out;
    }

    // A running server on goodconf, with a watching operator.
    void startongoodconf();

    // Held in an optional so that SetUp can make a fresh directory for each test and TearDown can
    // remove it before reloading the settings.
    std::optional<tscratchdir> scratch;
    // One saved flag word per command row, indexed like cmdtable.
    std::array<std::uint32_t, cmdcount> savedflags{};
    tuser* watcher = nullptr;
};

// ---- Line kinds ------------------------------------------------------------

struct kindcase {
    // One config line, the list it must land in, its describe() text and the ban mask it must
    // parse to.
    const char* line;
    bool kline;          // lands in klines, else in conflines
    const char* fields;  // describe() of the stored line
    const char* mask;    // the mask text it must hold parsed; null: no mask
};

TEST_F(Conf, EveryLineKindIsStoredWithItsFieldsAndMask)
{
    // K lines build their mask from the user and host fields: "K:10.0.0.*:spam:*" and
    // "K:10.0.0.*:spam:" both give "*@10.0.0.*". Fields that are not numbers give 0, as in
    // "Y:3:x:y:many:lots".
    const kindcase cases[] = {
        {"C:10.0.0.1:linkpw:hub.test.net:4400:2", false, "C|10.0.0.1|linkpw|hub.test.net|4400|4400|2", "10.0.0.1"},
        {"H:*.test.net::hub.test.net", false, "H|*.test.net||hub.test.net||0|0", nullptr},
        {"I:*@10.0.0.0/8:3:*@*::1", false, "I|*@10.0.0.0/8|3|*@*||0|1", "*@10.0.0.0/8"},
        {"K:10.0.0.*:spam:*", true, "K|10.0.0.*|spam|*||0|0", "*@10.0.0.*"},
        {"K:10.0.0.*:spam:", true, "K|10.0.0.*|spam|||0|0", "*@10.0.0.*"},
        {"K:*.bad.net:go away:joe", true, "K|*.bad.net|go away|joe||0|0", "joe@*.bad.net"},
        {"N:192.168.1.0/24:pw:leaf.test.net::3", false, "N|192.168.1.0/24|pw|leaf.test.net||0|3", "192.168.1.0/24"},
        {"O:*@*.test.net:secret:alice::10", false, "O|*@*.test.net|secret|alice||0|10", "*@*.test.net"},
        {"o:bob@host.test.net:secret:bob::11", false, "o|bob@host.test.net|secret|bob||0|11", "bob@host.test.net"},
        {"P:*:127.0.0.1:CS:6668", false, "P|*|127.0.0.1|CS|6668|6668|0", nullptr},
        {"S:vhost.test.net:pw:*.isp.net:joe", false, "S|vhost.test.net|pw|*.isp.net|joe|0|0", "joe@*.isp.net"},
        {"S:vhost.test.net:pw::", false, "S|vhost.test.net|pw|||0|0", "*@*"},
        {"T:*.fr:motd.fr", false, "T|*.fr|motd.fr|||0|0", "*.fr"},
        {"U:services.test.net:NickServ", false, "U|services.test.net|NickServ|||0|0", nullptr},
        {"Y:2:120:300:100:1000000", false, "Y|2|120|300|100|100|1000000", nullptr},
        {"Y:3:x:y:many:lots", false, "Y|3|x|y|many|0|0", nullptr},
    };
    // Each case runs alone after initconf, so both lists start empty and exactly one line must
    // appear in the expected list.
    for (const kindcase& c : cases) {
        initconf();
        ASSERT_EQ(load(std::string(c.line) + "\n"), tconfload::loaded) << c.line;
        const tconfline* head = c.kline ? klines : conflines;
        ASSERT_EQ(listof(head).size(), 1u) << c.line;
        EXPECT_EQ(listof(c.kline ? conflines : klines).size(), 0u) << c.line;
        EXPECT_EQ(describe(head), c.fields) << c.line;
        // A null mask in the case means the stored mask must equal a default tbanmask, that is,
        // nothing was parsed.
        expectsamemask(head->mask, c.mask ? parsebanmask(std::string(c.mask)) : tbanmask(), c.line);
    }
}

TEST_F(Conf, LinesOfNoKnownKindAreIgnored)
{
    // Dropped are a blank line, a '#' comment, the unknown kind X, the two-letter kind YY, a
    // leading space, an empty kind, a lower-case y and a quoted kind; only "Y:7:90" is kept.
    ASSERT_EQ(load("\n#Y:1:90:0:10:100\nX:a:b\nYY:1:90\n Y:1:90\n:1:90\ny:1:90\n\"\":1\nY:7:90\n"), tconfload::loaded);
    EXPECT_EQ(describeall(conflines), std::vector<std::string>{"Y|7|90|||0|0"});
    EXPECT_EQ(klines, nullptr);
}

TEST_F(Conf, AdminLineSetsTheThreeTexts)
{
    // The A line fills the admin texts and adds nothing to conflines.
    ASSERT_EQ(load("A:First line:Second line:admin@test.net\n"), tconfload::loaded);
    EXPECT_EQ(adminlines, (std::array<std::string, 3>{"First line", "Second line", "admin@test.net"}));
    EXPECT_EQ(conflines, nullptr);
}

// ---- Quoting ---------------------------------------------------------------

struct quotecase {
    std::string line;
    std::string field1, field2, field3;
};

TEST_F(Conf, QuotedFieldsKeepColonsAndLoseTheirQuotes)
{
    const std::string a600(600, 'a');
    // Each case is loaded alone. The P line's field1, field2 and field3 show how quotes, colons,
    // field length and field count are handled.
    const quotecase cases[] = {
        {"P:\"2001:db8::1\":\"\":\"CS\":7000", "2001:db8::1", "", "CS"},
        {"P:*:\"::1\":S:7000", "*", "::1", "S"},
        // A field without a leading quote still loses a trailing one.
        {"P:a\"b\":x:CS:7000", "a\"b", "x", "CS"},
        // Only a field that opens with a quote is cut to 500 bytes.
        {"P:\"" + a600 + "\":x:y:1", std::string(500, 'a'), "x", "y"},
        {"P:" + a600 + ":x:y:1", a600, "x", "y"},
        // Forty fields: the kind and thirty more are kept, the rest dropped.
        {"P:1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21:22:23:24:25:26:27:28:29:30:31:32:33:34:35:36:"
         "37:38:39",
         "1", "2", "3"},
    };
    for (const quotecase& c : cases) {
        initconf();
        ASSERT_EQ(load(c.line + "\n"), tconfload::loaded) << c.line;
        ASSERT_EQ(listof(conflines).size(), 1u) << c.line;
        EXPECT_EQ(conflines->field1, c.field1) << c.line;
        EXPECT_EQ(conflines->field2, c.field2) << c.line;
        EXPECT_EQ(conflines->field3, c.field3) << c.line;
    }
    // After the loop conflines still holds the forty-field case, whose field "4" gives num4 4.
    EXPECT_EQ(conflines->num4, 4);
}

TEST_F(Conf, ColonInQuotedMLineDescriptionDoesNotSplit)
{
    // The quoted description keeps its colon, so the numeric still lands in the fifth field and
    // reads 12.
    ASSERT_EQ(load("M:me.test.net::\"Test: the server\"::12\n"), tconfload::loaded);
    EXPECT_EQ(serverdesc, "Test: the server");
    EXPECT_EQ(servernumeric, 12);
}

// ---- File order ------------------------------------------------------------

TEST_F(Conf, ListsRunInReverseFileOrderSoTheLastMatchingLineWins)
{
    // Both lists grow at the head, so the last line of the file comes first. findyline(1)
    // therefore finds the later Y:1 (ping 120), and a client matched by both K:* lines gets the
    // reason "newer".
    ASSERT_EQ(load("I:*@*:first:*@*::1\n"
                   "Y:1:60:0:10:1000\n"
                   "I:*@10.*:second:*@*::2\n"
                   "Y:1:120:0:20:2000\n"
                   "K:*:older:*\n"
                   "K:*:newer:*\n"),
              tconfload::loaded);
    EXPECT_EQ(describeall(conflines), (std::vector<std::string>{"Y|1|120|0|20|20|2000", "I|*@10.*|second|*@*||0|2",
                                                                "Y|1|60|0|10|10|1000", "I|*@*|first|*@*||0|1"}));
    ASSERT_NE(findyline(1), nullptr);
    EXPECT_EQ(findyline(1)->field2, "120");

    // This user is covered by both "K:*" lines; the reason shows which line was tested first.
    tuser* u = tuser::create();
    u->username = "joe";
    u->host = "host.test.net";
    strtobinip("10.0.0.5", u->ip);
    std::string reason;
    EXPECT_TRUE(bannedclient(u, reason));
    EXPECT_EQ(reason, "newer");
    destroyuser(u);
}

// ---- Built-in lines and loading errors --------------------------------------

TEST_F(Conf, MissingFileAtStartUpGivesTheBuiltInLines)
{
    // Clears the numeric so that the load must choose one; the checks below only bound it to
    // 0..4095.
    servernumeric = 0;
    ASSERT_EQ(loadconf(), tconfload::loaded);  // no file was written
    EXPECT_EQ(describeall(conflines),
              (std::vector<std::string>{"I|*@*|3|*@*||0|1", "Y|1|90|0|500|500|80000", "P||||6667|6667|0"}));
    EXPECT_EQ(klines, nullptr);
    EXPECT_EQ(unicks, nullptr);
    EXPECT_EQ(servername, "irc.example.net");
    EXPECT_EQ(serverdesc, "<insert catchy phrase here>");
    EXPECT_GE(servernumeric, 0);
    EXPECT_LE(servernumeric, 4095);
    // No parsed mask: the address test of the access line admits nobody.
    for (const tconfline* l : listof(conflines)) expectsamemask(l->mask, tbanmask(), describe(l));
    EXPECT_FALSE(banmaskmatch(listof(conflines)[0]->mask, target("joe", "x", "10.0.0.1")));
    const std::string log = readfile("stdout.txt");
    // Skips the log's first line. If the log has no newline, find gives npos, npos + 1 wraps to 0
    // and the whole log is compared.
    EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())),
              "   ircd.conf is missing: the built-in lines stand in (P::::6667, Y:1:90:0:500:80000, I:*@*:3:*@*::1), "
              "and irc.example.net stands in for the server name\n");
}

// What the command line puts in place of the file's lines is named as what
// is used, never the built-in line or the placeholder it replaces.
TEST_F(Conf, TheStartRemarkNamesWhatNameAndPortGive)
{
    // One start-up case: an optional ircd.conf text, the -port and -name values, and the one
    // remark the log must show.
    struct tcase {
        std::optional<std::string> conf;  // none: no file
        std::int32_t port;                // "-port"; 0: none
        std::string name;                 // "-name"; empty: none
        std::string remark;
    };
    const std::string missing = "ircd.conf is missing: the built-in lines stand in (";
    const std::vector<tcase> cases = {
        {std::nullopt, 5000, "",
         missing + "P::::5000 from -port, Y:1:90:0:500:80000, I:*@*:3:*@*::1), and irc.example.net stands in for the "
                   "server name"},
        {std::nullopt, 0, "a.b.example",
         missing + "P::::6667, Y:1:90:0:500:80000, I:*@*:3:*@*::1), and the server name is a.b.example from -name"},
        {std::nullopt, 5000, "a.b.example",
         missing + "P::::5000 from -port, Y:1:90:0:500:80000, I:*@*:3:*@*::1), and the server name is a.b.example "
                   "from -name"},
        {"I:*@*:5:*@*::1\n", 0, "a.b.example",
         "ircd.conf has no M:line (M:<server name>::<description>::<numeric>): the server name is a.b.example from "
         "-name"},
    };
    // Each case removes ircd.conf, writes it only when conf is set, empties the log, and sets
    // -port and -name only for the loadconf call, clearing them before the checks so later cases
    // start without them.
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.remark);
        fs::remove(conffilename);
        if (c.conf) writefile(conffilename, *c.conf);
        writefile("stdout.txt", "");
        loglastwrite = 0;
        argport = c.port;
        argservername = c.name;
        const tconfload loaded = loadconf();
        argport = 0;
        argservername.clear();
        EXPECT_EQ(loaded, tconfload::loaded);
        const std::string log = readfile("stdout.txt");
        EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())), "   " + c.remark + "\n");
        // The lines loaded are the built-in ones all the same: the start
        // puts "-port"'s listener in place of the P: line.
        if (!c.conf) {
            EXPECT_EQ(describeall(conflines),
                      (std::vector<std::string>{"I|*@*|3|*@*||0|1", "Y|1|90|0|500|500|80000", "P||||6667|6667|0"}));
        }
    }
}

TEST_F(Conf, AChosenRandomNumericSurvivesLaterLoads)
{
    // With the numeric cleared, the first load, which has no M line, draws one; the loop checks
    // that three further loads keep that value.
    servernumeric = 0;
    ASSERT_EQ(load("Y:1:90:0:10:100\n"), tconfload::loaded);
    const std::int32_t chosen = servernumeric;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(load("Y:1:90:0:10:100\n"), tconfload::loaded);
        EXPECT_EQ(servernumeric, chosen);
    }
}

TEST_F(Conf, MLineSetsTheServerValues)
{
    makeme(1);
    servernumeric = 77;
    const std::string desc(60, 'd');
    // Numeric 5000 is out of range: 5000 & 4095 = 904 is what the server uses. The 60-character
    // description is kept whole in serverdesc, but only 50 characters reach me->realname.
    ASSERT_EQ(load("M:me.test.net:10.1.1.1:" + desc + "::5000\n"), tconfload::loaded);
    EXPECT_EQ(servername, "me.test.net");
    EXPECT_EQ(serverip, "10.1.1.1");
    EXPECT_EQ(serverdesc, desc);
    EXPECT_EQ(servernumeric, 5000 & 4095);
    EXPECT_EQ(me->realname, std::string(50, 'd'));

    // An empty or unreadable numeric keeps the one before.
    ASSERT_EQ(load("M:me.test.net::Desc:::\n"), tconfload::loaded);
    EXPECT_EQ(servernumeric, 5000 & 4095);
    ASSERT_EQ(load("M:me.test.net::Desc::abc\n"), tconfload::loaded);
    EXPECT_EQ(servernumeric, 5000 & 4095);
    EXPECT_EQ(me->realname, "Desc");

    // Without an M line the name and description fall back, the local
    // address and the numeric stay.
    ASSERT_EQ(load("A:x:y:z\n"), tconfload::loaded);
    EXPECT_EQ(servername, "irc.example.net");
    EXPECT_EQ(serverdesc, "<insert catchy phrase here>");
    EXPECT_EQ(serverip, "");  // the last M line gave an empty one
    ASSERT_EQ(load("M:me.test.net:10.2.2.2:Desc::5\n"), tconfload::loaded);
    ASSERT_EQ(load("A:x:y:z\n"), tconfload::loaded);
    EXPECT_EQ(serverip, "10.2.2.2");
    EXPECT_EQ(servernumeric, 5);
}

TEST_F(Conf, ANumericOutsideTheRangeIsLoggedWithTheOneUsed)
{
    // The cases run in order and share servernumeric, so a "not a number" case keeps whatever the
    // previous case left. The "12x" and "99999999999" cases keep the 7 set by the -name case
    // before them.
    struct tcase {
        const char* argnumeric;  // "-name"'s, as written; "": none
        const char* numeric;     // of the M: line
        std::int32_t used;
        const char* remark;  // null: none
    } cases[] = {
        {"", "5000", 904, "M:line numeric 5000 is outside 0..4095: the server uses numeric 904"},
        {"", "4096", 0, "M:line numeric 4096 is outside 0..4095: the server uses numeric 0"},
        {"", "-1", 4095, "M:line numeric -1 is outside 0..4095: the server uses numeric 4095"},
        {"", "4095", 4095, nullptr},
        {"", "0", 0, nullptr},
        {"5000", "1", 904, "-name numeric 5000 is outside 0..4095: the server uses numeric 904"},
        {"7", "5000", 7, nullptr},  // the M: line's numeric is not used at all
        // A text that is no number keeps the numeric as it was.
        {"", "12x", 7, "M:line numeric \"12x\" is not a number: the server uses numeric 7"},
        {"", "99999999999", 7, "M:line numeric \"99999999999\" is not a number: the server uses numeric 7"},
        {"", "$1f", 31, nullptr},
        // "-name" with no number leaves the numeric to the M: line.
        {"12x", "5", 5, "-name numeric \"12x\" is not a number: the server uses numeric 5"},
        {"12x", "5000", 904,
         "M:line numeric 5000 is outside 0..4095: the server uses numeric 904\n"
         "   -name numeric \"12x\" is not a number: the server uses numeric 904"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.numeric + std::string(" -name ") + c.argnumeric);
        writefile("stdout.txt", "");
        loglastwrite = 0;
        // An empty text clears the -name numeric; "5000" and "12x" test its range and number
        // checks.
        setargnumeric(c.argnumeric);
        ASSERT_EQ(load("M:me.test.net::Desc::" + std::string(c.numeric) + "\nI:*@*:5:*@*::1\n"), tconfload::loaded);
        EXPECT_EQ(servernumeric, c.used);
        const std::string log = readfile("stdout.txt");
        EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())),
                  c.remark ? "   " + std::string(c.remark) + "\n" : std::string());
    }

    // At the start no numeric is there to keep: the one drawn is named.
    initconf();
    setargnumeric("");
    writefile("stdout.txt", "");
    loglastwrite = 0;
    ASSERT_EQ(load("M:me.test.net::Desc::12x\nI:*@*:5:*@*::1\n"), tconfload::loaded);
    EXPECT_GE(servernumeric, 0);
    EXPECT_LE(servernumeric, 4095);
    const std::string log = readfile("stdout.txt");
    EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())),
              "   M:line numeric \"12x\" is not a number: the server uses numeric " + inttostr(servernumeric) + "\n");
}

struct brokencase {
    const char* line;
    const char* error;
};

// A field is missing after the description in the first two lines, and the third has an empty
// description; each line gives its own error text.
const brokencase brokenmlines[] = {
    {"M:new.test.net:10.9.9.9:New desc", "M:line has not enough fields, check colons."},
    {"M:new.test.net:10.9.9.9:New desc::", "M:line has not enough fields, check colons."},
    {"M:new.test.net:10.9.9.9:::7", "empty server info field in M:line"},
};

const char* goodconf =
    "M:me.test.net:10.1.1.1:Old desc::1\n"
    "A:admin one:admin two:admin three\n"
    "Y:1:90:0:10:1000\n"
    "U:services.test.net:NickServ\n"
    "K:*.bad.net:go away:*\n";

void Conf::startongoodconf()
{
    // makeme comes before the load, so the M line's name and numeric apply to an existing server;
    // serverstarted then makes later loads rehashes of a running server.
    makeme(1);
    ASSERT_EQ(load(goodconf), tconfload::loaded);
    serverstarted = true;
    makewatcher();
}

// What a rehash on startongoodconf's server with these remarks sends to the
// watcher and writes to the log after the date line, in order. This server
// has no listener, which every rehash says last.
std::pair<std::string, std::string> rehashremarks(std::vector<std::string> remarks)
{
    remarks.push_back("No listener is open: no client or server can connect");
    std::pair<std::string, std::string> expected;
    for (const std::string& remark : remarks) {
        expected.first += ":me.test.net NOTICE * :*** Notice -- " + remark + "\r\n";
        expected.second += "   " + remark + "\n";
    }
    return expected;
}

TEST_F(Conf, BrokenMLineAtStartUpEndsTheStartWithALogLine)
{
    // Not started yet: a broken M line makes rehash return false and logs the error, even with a
    // valid Y line after it.
    for (const brokencase& c : brokenmlines) {
        writefile("stdout.txt", "");
        loglastwrite = 0;
        writefile(conffilename, std::string(goodconf) + c.line + "\nY:9:1:1:1:1\n");
        EXPECT_FALSE(rehash()) << c.line;
        EXPECT_NE(readfile("stdout.txt").find(std::string("   ") + c.error + "\n"), std::string::npos) << c.line;
    }
}

TEST_F(Conf, BrokenMLineAtRehashKeepsTheRunningConfiguration)
{
    startongoodconf();
    const std::string before = confsnapshot();

    for (const brokencase& c : brokenmlines) {
        writefile("stdout.txt", "");
        loglastwrite = 0;
        writefile(inifilename, "OperOnlyCmds=STATS\n");
        // The file starts with lines that would change the configuration (a Y class, a K line for
        // everyone and a U line). The unchanged snapshot shows the whole file is rejected, not
        // just the M line.
        writefile(conffilename, std::string("Y:9:1:1:1:1\nK:*:all:*\nU:*:X\n") + c.line + "\nY:8:1:1:1:1\n");
        // On a running server rehash still returns true; the file's lines are rejected, but
        // vircd.ini is applied.
        EXPECT_TRUE(rehash()) << c.line;

        EXPECT_EQ(confsnapshot(), before) << c.line;
        EXPECT_EQ(me->server->numeric, 1);
        EXPECT_NE(readfile("stdout.txt").find(std::string("   ") + c.error + "\n"), std::string::npos) << c.line;
        const std::string notices = watched();
        EXPECT_NE(notices.find(":me.test.net NOTICE * :*** Notice -- Error in ircd.conf: " + std::string(c.error)),
                  std::string::npos)
            << notices;
        // The settings file was valid: the rest of the rehash applied it.
        EXPECT_TRUE(rowflags("STATS") & cmdflagoperonly) << c.line;
        // The watcher is not K-lined by the rejected "K:*:all:*".
        EXPECT_TRUE(conntable[0].inuse);
    }
}

TEST_F(Conf, RehashReportsSettingsLinesAndWhatTheMLineMeansForTheName)
{
    startongoodconf();
    // Drops the notices queued by start-up so that each case sees only its own.
    watched();
    const std::string admitting = std::string(goodconf) + "I:*@*:5:*@*::1\n";
    const std::string renamed = admitting;
    // Finds the name in the M line; it is 11 characters long, which is the length the replace
    // calls below cut out.
    const std::size_t at = renamed.find("me.test.net");
    ASSERT_NE(at, std::string::npos);
    struct tcase {
        std::string conf;
        std::string ini;
        std::vector<std::string> remarks;  // logged and noticed, in order
    };
    const std::string noaccess =
        "ircd.conf has no I:line (I:<user@address mask>:<password or limit>:<user@host mask>::<class>): no client is "
        "admitted";
    // The cases run in order against one running server, so whether a rename remark appears
    // depends on the case before it: it appears on the first change only, and not again when the
    // name comes back.
    const std::vector<tcase> cases = {
        {admitting,
         "Hub=yes\nNoThrotle=1\n",
         {"vircd.ini line 1: Hub needs 0 or 1, not \"yes\"; it stays 1",
          "vircd.ini line 2: unknown setting \"NoThrotle\""}},
        {std::string(renamed).replace(at, 11, "new.test.net"),
         "",
         {"M:line renames the server to new.test.net: the new name takes effect at restart (me.test.net until "
          "then)"}},
        // Said once per change; and not at all when the name comes back.
        {std::string(renamed).replace(at, 11, "new.test.net"), "", {}},
        {admitting, "", {}},
        {"Y:1:90:0:10:1000\n",
         "",
         {"ircd.conf has no M:line (M:<server name>::<description>::<numeric>): irc.example.net stands in for the "
          "server name",
          noaccess}},
        {goodconf, "", {noaccess}},
        // A mistyped kind letter is no I: line.
        {std::string(goodconf) + "I*@*:5:*@*::1\n", "", {noaccess}},
        {admitting, "", {}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.conf + c.ini);
        writefile("stdout.txt", "");
        loglastwrite = 0;
        writefile(conffilename, c.conf);
        writefile(inifilename, c.ini);
        ASSERT_TRUE(rehash());
        const auto [expectednotices, expectedlog] = rehashremarks(c.remarks);
        EXPECT_EQ(watched(), expectednotices);
        const std::string log = readfile("stdout.txt");
        EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())), expectedlog);
        // No case renames the running server: its name stays as it was at the start.
        EXPECT_EQ(me->name, "me.test.net");
    }
}

// The connection table is made at the start: a rehash that changes
// MaxClients says it waits, once per change, and changes no limit.
TEST_F(Conf, RehashSaysThatANewMaxClientsTakesEffectAtRestart)
{
    startongoodconf();
    // 512 is the limit the table was made with; no rehash below changes it.
    ASSERT_EQ(maxlocalclients, 512);
    watched();
    struct tcase {
        std::string ini;
        std::string remark;  // empty: none
    };
    // Order matters: a value is reported only when it differs from the value seen before. Going
    // back to 512 and repeating 200 are silent, and a value below the floor, 9, is still reported.
    const std::vector<tcase> cases = {
        {"MaxClients=200\n", "MaxClients=200 takes effect at restart (512 in force)"},
        {"MaxClients=200\n", ""},
        {"MaxClients=16385\n", "MaxClients=16385 takes effect at restart (512 in force)"},
        {"", ""},  // back to the 512 in force
        {"MaxClients=512\n", ""},
        {"MaxClients=9\n", "MaxClients=9 takes effect at restart (512 in force)"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.ini);
        writefile("stdout.txt", "");
        loglastwrite = 0;
        writefile(conffilename, std::string(goodconf) + "I:*@*:5:*@*::1\n");
        writefile(inifilename, c.ini);
        ASSERT_TRUE(rehash());
        const auto [expectednotices, expectedlog] =
            rehashremarks(c.remark.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.remark});
        EXPECT_EQ(watched(), expectednotices);
        const std::string log = readfile("stdout.txt");
        EXPECT_EQ(log.substr(std::min(log.find('\n') + 1, log.size())), expectedlog);
        EXPECT_EQ(maxlocalclients, 512);
        // The table keeps its start-up size of 512 client rows plus extrarows.
        EXPECT_EQ(conntablelen, 512 + extrarows);
    }
}

// A table made from a MaxClients below the least it takes: a new value that
// gives the same table at a restart is no change.
TEST_F(Conf, RehashToAMaxClientsThatGivesTheSameTableSaysNothing)
{
    // MaxClients=5 is below the least the table takes and gives 10. MaxClients=8 also gives 10, so
    // it is silent, while 11 gives a new table size and is reported.
    writefile(inifilename, "MaxClients=5\n");
    loadini();
    startongoodconf();
    ASSERT_EQ(maxlocalclients, 10);
    watched();
    writefile(conffilename, std::string(goodconf) + "I:*@*:5:*@*::1\n");
    writefile(inifilename, "MaxClients=8\n");
    ASSERT_TRUE(rehash());
    EXPECT_EQ(watched(), rehashremarks({}).first);
    writefile(inifilename, "MaxClients=11\n");
    ASSERT_TRUE(rehash());
    EXPECT_EQ(watched(), rehashremarks({"MaxClients=11 takes effect at restart (10 in force)"}).first);
}

TEST_F(Conf, MissingFileAtRehashKeepsEveryLineBanAndClass)
{
    startongoodconf();
    const std::string before = confsnapshot();
    // With the file gone, the rehash must keep everything, which confsnapshot compares in full.
    fs::remove(conffilename);

    EXPECT_TRUE(rehash());
    EXPECT_EQ(confsnapshot(), before);
    const std::string notices = watched();
    EXPECT_NE(notices.find(":me.test.net NOTICE * :*** Notice -- Error opening ircd.conf\r\n"), std::string::npos)
        << notices;
}

TEST_F(Conf, MissingSettingsFileAtRehashIsReportedAndKeepsTheSettings)
{
    startongoodconf();
    // Sets a value that differs from the default, so that keeping it after the file is removed can
    // be told apart from a reset.
    writefile(inifilename, "MaxBans=3\n");
    ASSERT_TRUE(rehash());
    ASSERT_EQ(MaxBans, 3);
    watched();
    fs::remove(inifilename);

    EXPECT_TRUE(rehash());
    EXPECT_EQ(MaxBans, 3);
    const std::string notices = watched();
    EXPECT_NE(notices.find(":me.test.net NOTICE * :*** Notice -- Error opening vircd.ini\r\n"), std::string::npos)
        << notices;
}

// ---- Lookups ---------------------------------------------------------------

TEST_F(Conf, ULineReservesItsNicksAndMarksItsServers)
{
    // initconf (the fixture's start-up) answers the nick check's question.
    ASSERT_EQ(load("U:*.services.test:NickServ,ChanServ,,Op{x}\nU:other.test::\n"), tconfload::loaded);
    // Names are upper-cased with "{" and "}" mapped to "[" and "]"; the empty name between the
    // commas is skipped; the list runs last name first; the second U line's empty field adds no
    // nick.
    EXPECT_EQ(reservednicks(), (std::vector<std::string>{"OP[X]", "CHANSERV", "NICKSERV"}));
    EXPECT_TRUE(isreservednick("NICKSERV"));
    EXPECT_TRUE(isreservednick("OP[X]"));
    EXPECT_FALSE(isreservednick("OPERSERV"));
    // Nick checks ignore case and the bracket mapping: "op{X}" is unavailable because "OP[X]" is
    // reserved, while "nickserv2" is only a longer name.
    EXPECT_TRUE(nickunavailable("chanserv"));
    EXPECT_TRUE(nickunavailable("op{X}"));
    EXPECT_FALSE(nickunavailable("nickserv2"));

    // Server names match the U line masks without regard to case, but "*.services.test" does not
    // match "services.test" itself.
    EXPECT_TRUE(isuline("x.SERVICES.test"));
    EXPECT_TRUE(isuline("other.test"));
    EXPECT_FALSE(isuline("services.test"));
    EXPECT_FALSE(isuline("hub.test.net"));
}

TEST_F(Conf, RehashSetsTheULineFlagOfEveryServer)
{
    makeme(1);
    tuser* services = makeserver("x.services.test", 3, me->server, 1);
    tuser* hub = makeserver("hub.test.net", 4, me->server, 2);
    // The hub is flagged before the rehash so that the test shows rehash clears the flag on
    // servers no U line matches, not just sets it on those that match.
    setflags(hub->server->flags, sfuline);
    writefile(conffilename, "M:me.test.net::Desc::1\nU:*.services.test:NickServ\n");
    serverstarted = true;
    ASSERT_TRUE(rehash());
    EXPECT_TRUE(services->server->flags & sfuline);
    EXPECT_FALSE(hub->server->flags & sfuline);
    EXPECT_FALSE(me->server->flags & sfuline);
}

struct pingcase {
    const char* field;
    std::int32_t seconds;
};

TEST_F(Conf, ClassLookupAndPingFrequencyWithItsFallback)
{
    // Any ping field that is not a positive whole number, such as "0", "-5", "12x" or an empty
    // field, falls back to 90 seconds.
    const pingcase cases[] = {
        {"120", 120}, {"1", 1}, {"abc", 90}, {"", 90}, {"0", 90}, {"-5", 90}, {"12x", 90},
    };
    for (const pingcase& c : cases) {
        initconf();
        ASSERT_EQ(load(std::string("Y:4:") + c.field + ":0:10:5000\n"), tconfload::loaded);
        const tconfline* y = findyline(4);
        ASSERT_NE(y, nullptr) << c.field;
        EXPECT_EQ(classpingfreq(*y), c.seconds) << c.field;
        EXPECT_EQ(y->num5, 5000);
    }
    EXPECT_EQ(findyline(5), nullptr);
    EXPECT_EQ(findyline(0), nullptr);
}

struct bancase {
    const char* user;
    const char* host;
    const char* address;
    bool banned;
    const char* reason;
};

TEST_F(Conf, BannedClientTestsGlinesFirstThenKLines)
{
    // The unquoted IPv6 line is split at its colons into fields that no test address matches; the
    // quoted copy holds the /32 mask.
    ASSERT_EQ(load("K:10.0.0.*:spam:*\n"
                   "K:*.bad.net:go away:joe\n"
                   // Unquoted, the colons of an IPv6 mask split it: a useless line.
                   "K:2001:db8::/32:v6 ban:\n"
                   "K:\"2001:db8::/32\":v6 ban:\n"),
              tconfload::loaded);
    const bancase cases[] = {
        {"amy", "host.test.net", "10.0.0.5", true, "spam"}, {"joe", "pc.bad.net", "192.0.2.1", true, "go away"},
        {"amy", "pc.bad.net", "192.0.2.1", false, ""},      {"amy", "v6.test.net", "2001:db8::7", true, "v6 ban"},
        {"amy", "host.test.net", "10.0.1.5", false, ""},
    };
    for (const bancase& c : cases) {
        tuser* u = tuser::create();
        u->username = c.user;
        u->host = c.host;
        strtobinip(c.address, u->ip);
        std::string reason;
        EXPECT_EQ(bannedclient(u, reason), c.banned) << c.user << "@" << c.host;
        if (c.banned) {
            EXPECT_EQ(reason, c.reason) << c.user << "@" << c.host;
        }

        // With the hook reporting a hit, every user is banned with the G-line's reason, even one
        // no K line covers.
        hooks.glinecovers = glinecovers;
        glinehit = true;
        EXPECT_TRUE(bannedclient(u, reason));
        EXPECT_EQ(reason, "gline reason");
        // With the hook present but reporting no hit, the K-line result is the same as without the
        // hook.
        glinehit = false;
        EXPECT_EQ(bannedclient(u, reason), c.banned);
        hooks.glinecovers = nullptr;
        destroyuser(u);
    }
}

// ---- Rehash ----------------------------------------------------------------

TEST_F(Conf, RehashAppliesTheSettings)
{
    writefile(conffilename, "Y:1:90:0:10:100\n");
    // StartTargets=50 comes out as 20 and 0 as 1. OperOnlyCmds names match without regard to case
    // and replace the whole oper-only set, which clears the flag set on GET beforehand.
    writefile(inifilename,
              "SvsNick=0\nSvsJoin=1\nSetHost=1\nu21011features=0\nOperOnlyCmds=stats,Links\n"
              "SecretStats=0\nStartTargets=50\nReliableClock=1\n");
    setflags(cmdtable[idxget].flags, cmdflagoperonly);
    // ReliableClock=1 zeroes the clock offset on rehash; the second rehash omits it, and the
    // offset set here survives.
    clockoffset = 100;
    ASSERT_TRUE(rehash());
    EXPECT_TRUE(rowflags("SVSNICK") & cmdflagdisabled);
    EXPECT_FALSE(rowflags("SVSJOIN") & cmdflagdisabled);
    EXPECT_FALSE(rowflags("SETHOST") & cmdflagdisabled);
    for (const char* name : {"ACCOUNT", "OPMODE", "CLEARMODE"}) EXPECT_TRUE(rowflags(name) & cmdflagdisabled) << name;
    EXPECT_TRUE(rowflags("STATS") & cmdflagoperonly);
    EXPECT_TRUE(rowflags("LINKS") & cmdflagoperonly);
    EXPECT_FALSE(rowflags("GET") & cmdflagoperonly);
    EXPECT_FALSE(rowflags("LUSERS") & cmdflagoperonly);
    EXPECT_EQ(SecretStats, "");
    EXPECT_EQ(StartTargets, 20);
    EXPECT_EQ(clockoffset, 0);

    // With SvsNick, SvsJoin, SetHost and u21011features absent, the rows go back to their
    // defaults. "STAT" names no command, so no row is made oper-only.
    writefile(inifilename, "SecretStats=1\nStartTargets=0\nOperOnlyCmds=STAT\n");
    clockoffset = 100;
    ASSERT_TRUE(rehash());
    EXPECT_FALSE(rowflags("SVSNICK") & cmdflagdisabled);
    EXPECT_TRUE(rowflags("SVSJOIN") & cmdflagdisabled);
    EXPECT_TRUE(rowflags("SETHOST") & cmdflagdisabled);
    for (const char* name : {"ACCOUNT", "OPMODE", "CLEARMODE"}) EXPECT_FALSE(rowflags(name) & cmdflagdisabled) << name;
    EXPECT_FALSE(rowflags("STATS") & cmdflagoperonly);
    EXPECT_FALSE(rowflags("LINKS") & cmdflagoperonly);
    EXPECT_EQ(SecretStats, "aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpPqQrRsStTUvVwWxXyYzZ");
    EXPECT_EQ(StartTargets, 1);
    EXPECT_EQ(clockoffset, 100);
}

// Counts and records the calls the setservaliases hook receives during the rehash.
int aliascalls = 0;
std::string aliastext;

TEST_F(Conf, RehashRunsTheLaterUnitsStepsAndEmptiesTheFileCache)
{
    aliascalls = 0;
    // The name-server list is read again by the next lookup.
    nameservers = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"192.0.2.1"});
    hooks.setservaliases = [](const std::string& text) {
        ++aliascalls;
        aliastext = text;
    };
    setchanmodeswitches();
    ASSERT_TRUE(chanmodetable[chanmoderowD].disabled);
    writefile(inifilename, "ServAliases=NickServ@services.test\nDelayedJoin=1\n");
    writefile(conffilename, "Y:1:90:0:10:100\n");
    writefile("motd.txt", "old text\n");
    // Puts the old text in the cache before the file changes; after the rehash the cache must hold
    // the new text, which shows the cache was emptied.
    ASSERT_EQ(getcachedfile("motd.txt").size(), 2u);
    writefile("motd.txt", "new text\nsecond line\n");
    ASSERT_TRUE(rehash());
    EXPECT_EQ(aliascalls, 1);
    EXPECT_EQ(aliastext, "NickServ@services.test");
    // DelayedJoin=1 enables channel mode row D, which setchanmodeswitches left disabled under the
    // default settings.
    EXPECT_FALSE(chanmodetable[chanmoderowD].disabled);  // the channel modes follow the settings
    EXPECT_EQ(nameservers, nullptr);
    const ttextlist& motd = getcachedfile("motd.txt");
    ASSERT_EQ(motd.size(), 3u);
    EXPECT_EQ(motd[1], ":- new text");
}

TEST_F(Conf, ShortNumericsChangeRewritesEveryNumeric)
{
    makeme(1);
    tuser* hub = makeserver("hub.test.net", 5, me->server, 1);
    tuser* local = makeclient("alice", me->server, "ABAAB");
    tuser* remote = makeclient("bob", hub->server, "AFAAC");
    writefile(conffilename, "M:me.test.net::Desc::1\n");
    // ShortNumerics=1 shortens server numerics to one character and client numerics to three:
    // "ABAAB" becomes "BAB" and "AFAAC" becomes "FAC"; emptying the file again restores the long
    // forms.
    writefile(inifilename, "ShortNumerics=1\n");
    serverstarted = true;
    ASSERT_TRUE(rehash());
    EXPECT_EQ(me->numeric, "B");
    EXPECT_EQ(hub->numeric, "F");
    EXPECT_EQ(local->numeric, "BAB");
    EXPECT_EQ(remote->numeric, "FAC");
    EXPECT_EQ(findbynumeric("BAB"), local);

    writefile(inifilename, "");
    ASSERT_TRUE(rehash());
    EXPECT_EQ(me->numeric, "AB");
    EXPECT_EQ(local->numeric, "ABAAB");
    EXPECT_EQ(remote->numeric, "AFAAC");
}

TEST_F(Conf, RehashMovesToANewFreeNumericAndDropsTheDirectLinks)
{
    makeme(1);
    tuser* hub = makeserver("hub.test.net", 5, me->server, 1);
    makeserver("leaf.test.net", 6, hub->server, 1);
    makeclient("bob", hub->server, "AFAAC");
    tuser* local = makeclient("alice", me->server, "ABAAB");
    tserver* own = me->server;
    // Numeric 2 is free, so this server is renumbered. The direct link, and everything behind it
    // (the leaf server and bob), is removed, while the local client's numeric is rebuilt from
    // "ABAAB" to "ACAAB".
    writefile(conffilename, "M:me.test.net::Desc::2\n");
    serverstarted = true;
    ASSERT_TRUE(rehash());

    EXPECT_EQ(own->numeric, 2);
    EXPECT_EQ(me->numeric, "AC");
    EXPECT_EQ(serversbynumeric[2], own);
    EXPECT_EQ(serversbynumeric[1], nullptr);
    EXPECT_EQ(finduser("hub.test.net"), nullptr);
    EXPECT_EQ(finduser("leaf.test.net"), nullptr);
    EXPECT_EQ(finduser("bob"), nullptr);
    EXPECT_EQ(local->numeric, "ACAAB");
    EXPECT_EQ(findbynumeric("ACAAB"), local);
}

TEST_F(Conf, TheNameOptionNumericHoldsThroughRehash)
{
    // A -name numeric wins over every M line, both at load and at rehash, and a running server on
    // it is neither renumbered nor unlinked.
    argnumeric = 7;
    ASSERT_EQ(loadconf(), tconfload::loaded);  // no file yet: no random choice either
    EXPECT_EQ(servernumeric, 7);
    writefile(conffilename, "M:me.test.net::Desc::1\n");
    ASSERT_TRUE(rehash());
    EXPECT_EQ(servernumeric, 7);

    // Started on it, with a link that knows this server as "AH".
    makeme(servernumeric);
    makeserver("hub.test.net", 5, me->server, 1);
    tuser* local = makeclient("alice", me->server, "AHAAB");
    serverstarted = true;
    for (const char* mline : {"M:me.test.net::Desc::1\n", "M:me.test.net::Desc::2\n"}) {
        writefile(conffilename, mline);
        ASSERT_TRUE(rehash()) << mline;
        EXPECT_EQ(servernumeric, 7) << mline;
        EXPECT_EQ(me->server->numeric, 7) << mline;
        EXPECT_EQ(me->numeric, "AH") << mline;
        EXPECT_NE(finduser("hub.test.net"), nullptr) << mline;
        EXPECT_EQ(local->numeric, "AHAAB") << mline;
    }
}

TEST_F(Conf, NumericHeldByAnotherServerChangesNothing)
{
    makeme(1);
    tuser* hub = makeserver("hub.test.net", 5, me->server, 1);
    // The leaf server already holds numeric 2, so the M line's change is refused: the numerics,
    // the index and the link all stay.
    tuser* leaf = makeserver("leaf.test.net", 2, hub->server, 1);
    tuser* local = makeclient("alice", me->server, "ABAAB");
    writefile(conffilename, "M:me.test.net::Desc::2\n");
    serverstarted = true;
    ASSERT_TRUE(rehash());
    EXPECT_EQ(me->server->numeric, 1);
    EXPECT_EQ(me->numeric, "AB");
    EXPECT_EQ(serversbynumeric[1], me->server);
    EXPECT_EQ(serversbynumeric[2], leaf->server);
    EXPECT_EQ(finduser("hub.test.net"), hub);
    EXPECT_EQ(local->numeric, "ABAAB");
}

TEST_F(Conf, RehashEndsLocalClientsThatANewKLineCovers)
{
    makeme(1);
    serverstarted = true;
    makewatcher();
    watcher->username = "oper";
    watcher->host = "good.test.net";
    tuser* victim = makeclient("victim", me->server, "ABAAC");
    victim->username = "joe";
    victim->host = "pc.bad.net";
    victim->route = victim;
    // The victim occupies connection row 1, with connhighest raised so that the rehash's scan of
    // local clients reaches it.
    victim->connindex = 1;
    conntable[1].user = victim;
    conntable[1].inuse = true;
    connhighest = 1;

    writefile(conffilename, "M:me.test.net::Desc::1\nK:*.bad.net:go away:*\n");
    // The new K line covers the victim's host, so the rehash removes that client; the watcher's
    // host is not covered and it stays.
    ASSERT_TRUE(rehash());
    EXPECT_EQ(finduser("victim"), nullptr);
    EXPECT_EQ(finduser("watcher"), watcher);
}

}  // namespace
