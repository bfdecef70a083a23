/*
 * Tests the name hash and the bucketed table built on it. hashname maps a string to a bucket
 * index, and hashadd files a key and record under that bucket. hashfind returns the newest record
 * whose key matches byte for byte, and hashremove unlinks only the record it is given. The cases
 * cover fixed bucket values, keys that share a bucket, duplicate keys, removals that find nothing
 * and the bucket number each item keeps.
 */
#include "core/vsearchtree.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(HashName, KnownBuckets)
{
    EXPECT_EQ(hashname(""), 0);
    EXPECT_EQ(hashname("A"), 65);
    EXPECT_EQ(hashname("AB"), 4098);
    EXPECT_EQ(hashname("NICKSERV"), 3742);
    EXPECT_EQ(hashname("IRC.EXAMPLE.COM"), 9777);
    // High bytes count as unsigned.
    std::string high(40, '\xff');
    // Forty bytes above 127 must still give an index from 0 up to, but not including, hashbuckets.
    EXPECT_GE(hashname(high), 0);
    EXPECT_LT(hashname(high), hashbuckets);
}

class HashTable : public ::testing::Test {
protected:
    // Big enough that a table on the stack is unwise.
    std::unique_ptr<thashtable> table = std::make_unique<thashtable>();
    tthing a, b, c;
};

TEST_F(HashTable, FindIsByteForByte)
{
    hashadd(*table, "NICK", &a);
    EXPECT_EQ(hashfind(*table, "NICK"), &a);
    EXPECT_EQ(hashfind(*table, "nick"), nullptr);  // callers upper-case
    EXPECT_EQ(hashfind(*table, "NIC"), nullptr);
}

TEST_F(HashTable, SameBucketDifferentKeys)
{
    // The test needs the two keys to collide, so the assertion stops it at once if they no longer
    // share a bucket.
    ASSERT_EQ(hashname("AAA"), hashname("EAA"));
    hashadd(*table, "AAA", &a);
    hashadd(*table, "EAA", &b);
    EXPECT_EQ(hashfind(*table, "AAA"), &a);
    EXPECT_EQ(hashfind(*table, "EAA"), &b);
    hashremove(*table, "EAA", &b);
    EXPECT_EQ(hashfind(*table, "AAA"), &a);
    EXPECT_EQ(hashfind(*table, "EAA"), nullptr);
}

TEST_F(HashTable, RemoveTakesTheGivenRecordOfEqualKeys)
{
    hashadd(*table, "NICK", &a);
    // Both records now sit under one key in one bucket, so the removals below show that hashremove
    // matches the record pointer and not just the key.
    hashadd(*table, "NICK", &b);  // newest first: b is found
    EXPECT_EQ(hashfind(*table, "NICK"), &b);

    hashremove(*table, "NICK", &a);  // the older, further down the bucket
    EXPECT_EQ(hashfind(*table, "NICK"), &b);
    hashremove(*table, "NICK", &b);
    EXPECT_EQ(hashfind(*table, "NICK"), nullptr);

    hashadd(*table, "NICK", &a);
    hashadd(*table, "NICK", &b);
    hashremove(*table, "NICK", &b);  // the head
    EXPECT_EQ(hashfind(*table, "NICK"), &a);
}

TEST_F(HashTable, RemoveOfAbsentKeyOrRecordChangesNothing)
{
    hashadd(*table, "NICK", &a);
    hashremove(*table, "OTHER", &a);
    hashremove(*table, "NICK", &c);  // right key, record not under it
    EXPECT_EQ(hashfind(*table, "NICK"), &a);
    hashremove(*table, "NICK", &a);
    hashremove(*table, "NICK", &a);  // already gone
    EXPECT_EQ(hashfind(*table, "NICK"), nullptr);
}

TEST_F(HashTable, ItemsCarryTheirBucket)
{
    hashadd(*table, "IRC.EXAMPLE.COM", &a);
    // The bucket is read straight from the table at the index hashname gave for this key above.
    thashitem* item = table->buckets[9777];
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->bucket, 9777);
    EXPECT_EQ(item->key, "IRC.EXAMPLE.COM");
    EXPECT_EQ(item->obj, &a);
}

}  // namespace
