/*
 * Checks parseidentreply for a connection with ports 6193 and 6667. A name is returned only from a
 * USERID reply with exactly four colon-separated fields and both ports matching. The name is
 * trimmed, has unwanted bytes dropped and is cut to 10 characters. Any other reply, or one with
 * nothing usable left, yields an empty string.
 */
#include "core/vident.h"

#include <gtest/gtest.h>

#include <string>

TEST(Ident, RepliesThatNameTheUser)
{
    struct testcase {
        const char* reply;
        const char* name;  // "" when the reply is not used
    };
    const testcase cases[] = {
        {"6193 , 6667 : USERID : UNIX : alice", "alice"},
        {"6193,6667: USERID :UNIX:  alice  ", "alice"},
        {"6193 , 6667 : USERID : UNIX : averyveryverylongname", "averyveryv"},  // cut to 10
        {"6193 , 6667 : USERID : UNIX : al ice\x01@x", "alicex"},               // bytes dropped as for USER
        {"6193 , 6667 : ERROR : NO-USER", ""},
        {"6193 , 6667 : USERID : UNIX : ali:ce", ""},  // five fields
        {"6193 , 6667 : USERID : UNIX", ""},           // three fields
        {"6193 , 6667 : userid : UNIX : alice", ""},
        {"6194 , 6667 : USERID : UNIX : alice", ""},  // another connection's answer
        {"6193 , 6668 : USERID : UNIX : alice", ""},
        {"6193 : USERID : UNIX : alice", ""},
        {"06193x , 6667 : USERID : UNIX : alice", ""},
        {"6193 , 6667 : USERID : UNIX :    ", ""},  // nothing usable
        {"6193 , 6667 : USERID : UNIX : ~~~", ""},
    };
    for (const testcase& c : cases) EXPECT_EQ(parseidentreply(c.reply, 6193, 6667), c.name) << c.reply;
}
