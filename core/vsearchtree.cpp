/*
 * Implements the chained name hash tables: hashname spreads a key over the buckets, and hashadd,
 * hashfind and hashremove each work only on that key's bucket list. Items are compared by key and,
 * on removal, also by object. The destructor frees every remaining item but none of the objects
 * they point at.
 */
#include "core/vsearchtree.h"

thashtable::~thashtable()
{
    for (thashitem*& head : buckets) {
        // Each pass unlinks the current head through the reference, so the bucket slot advances
        // until it is null.
        while (head) {
            thashitem* item = head;
            linklistdel(head, item);
            delete item;
        }
    }
}

std::int32_t hashname(std::string_view key)
{
    std::uint32_t h = 0;
    for (unsigned char b : key) h = (h << 6) ^ b;
    // Worked example: "AB" gives 65, then (65 << 6) ^ 66 = 4098; 4098 >> 16 is 0, so the bucket is
    // 4098.
    return static_cast<std::int32_t>((h ^ (h >> 16)) & (hashbuckets - 1));
}

void hashadd(thashtable& table, const std::string& key, tthing* obj)
{
    auto* item = new thashitem;
    item->bucket = hashname(key);
    item->key = key;
    item->obj = obj;
    linklistadd(table.buckets[item->bucket], item);
}

tthing* hashfind(const thashtable& table, std::string_view key)
{
    for (const tlinklist* n = table.buckets[hashname(key)]; n; n = n->next) {
        auto* item = static_cast<const thashitem*>(n);
        if (item->key == key) return item->obj;
    }
    return nullptr;
}

void hashremove(thashtable& table, std::string_view key, const tthing* obj)
{
    thashitem*& head = table.buckets[hashname(key)];
    for (tlinklist* n = head; n; n = n->next) {
        auto* item = static_cast<thashitem*>(n);
        // Two records may share a key for a moment (a nick collision): only
        // the item of this record goes.
        if (item->obj == obj && item->key == key) {
            linklistdel(head, item);
            delete item;
            // Returning at once matters: n points at the freed item, so the loop must not step on.
            return;
        }
    }
}
