/*
 * Tests for the linked-list helpers, whose nodes carry their own next and prev links through
 * inheritance from tlinklist. linklistadd puts a node at the head and linklistdel unlinks it while
 * updating the head pointer passed by reference. linklistadd2 and linklistdel2 do the same on a
 * second set of links, next2 and prev2. Each test builds nodes on the stack or heap, links them
 * and checks the chain in both directions.
 */
#include "eventloop/vlinklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct item : tthing {
    explicit item(std::string n) { name = std::move(n); }
};

struct member : tlinklist2 {
    explicit member(int i) : id(i) {}
    int id;
};

// Walks the next links from head. The cast assumes every node in the chain is an item.
std::vector<std::string> names(item* head)
{
    std::vector<std::string> out;
    for (tlinklist* n = head; n; n = n->next) out.push_back(static_cast<item*>(n)->name);
    return out;
}

// Goes to the tail by next links, then walks back by prev links. A prev link left stale would show
// up as a different order here.
std::vector<std::string> namesbackward(item* head)
{
    tlinklist* tail = head;
    while (tail && tail->next) tail = tail->next;
    std::vector<std::string> out;
    for (tlinklist* n = tail; n; n = n->prev) out.push_back(static_cast<item*>(n)->name);
    return out;
}

TEST(vlinklist, AddInsertsAtTheHead)
{
    item a("a"), b("b"), c("c");
    item* head = nullptr;
    linklistadd(head, &a);
    linklistadd(head, &b);
    linklistadd(head, &c);
    EXPECT_EQ(head, &c);
    EXPECT_EQ(c.prev, nullptr);
    EXPECT_EQ(names(head), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(namesbackward(head), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(vlinklist, DelRelinksNeighboursAndKeepsTheRemovedNodesLinks)
{
    struct {
        const char* remove;
        std::vector<std::string> left;
    } cases[] = {
        {"c", {"b", "a"}},  // the head: the head moves to its next
        {"b", {"c", "a"}},  // a middle node
        {"a", {"c", "b"}},  // the tail
    };
    for (const auto& t : cases) {
        item a("a"), b("b"), c("c");
        item* head = nullptr;
        for (item* i : {&a, &b, &c}) linklistadd(head, i);
        // Maps the case's name to the node with that name, falling back to c.
        item* victim = t.remove == std::string("a") ? &a : t.remove == std::string("b") ? &b : &c;
        tlinklist* oldnext = victim->next;
        tlinklist* oldprev = victim->prev;
        linklistdel(head, victim);
        EXPECT_EQ(names(head), t.left) << t.remove;
        EXPECT_EQ(namesbackward(head), (std::vector<std::string>(t.left.rbegin(), t.left.rend())));
        // A walk standing on the removed node can still step on.
        EXPECT_EQ(victim->next, oldnext);
        EXPECT_EQ(victim->prev, oldprev);
    }
}

TEST(vlinklist, RemovingTheOnlyNodeEmptiesTheList)
{
    item a("a");
    item* head = nullptr;
    linklistadd(head, &a);
    linklistdel(head, &a);
    EXPECT_EQ(head, nullptr);
}

// The walk reads next before it deletes the node. Adding 0 to 5 at the head gives 5 4 3 2 1 0, and
// removing the even ones leaves 5 3 1.
TEST(vlinklist, RemovingWhileWalking)
{
    std::vector<item*> all;
    item* head = nullptr;
    for (int i = 0; i < 6; ++i) {
        all.push_back(new item(std::to_string(i)));
        linklistadd(head, all.back());
    }
    for (tlinklist* n = head; n;) {
        item* it = static_cast<item*>(n);
        n = n->next;
        if (std::stoi(it->name) % 2 == 0) {
            linklistdel(head, it);
            delete it;
        }
    }
    EXPECT_EQ(names(head), (std::vector<std::string>{"5", "3", "1"}));
    // Frees what remains by removing the head each time until the list is empty.
    while (head) {
        item* it = head;
        linklistdel(head, it);
        delete it;
    }
}

TEST(vlinklist, SecondLinksFormAnIndependentList)
{
    member m1(1), m2(2), m3(3);
    member* first = nullptr;
    member* second = nullptr;
    for (member* m : {&m1, &m2, &m3}) {
        linklistadd(first, m);
        linklistadd2(second, m);
    }
    // The second list is 3 2 1. Removing both of its ends leaves 2 alone, with both second links
    // null.
    linklistdel2(second, &m3);
    linklistdel2(second, &m1);
    EXPECT_EQ(second, &m2);
    EXPECT_EQ(m2.next2, nullptr);
    EXPECT_EQ(m2.prev2, nullptr);
    // The first list is untouched.
    std::vector<int> ids;
    for (tlinklist* n = first; n; n = n->next) ids.push_back(static_cast<member*>(n)->id);
    EXPECT_EQ(ids, (std::vector<int>{3, 2, 1}));
}

// A head typed as the base tlinklist takes nodes of the derived tplinklist and tstringlinklist
// types.
TEST(vlinklist, BaseTypedHeadTakesDerivedNodes)
{
    tplinklist p;
    tstringlinklist s;
    s.s = "text";
    tlinklist* head = nullptr;
    linklistadd(head, &p);
    linklistadd(head, &s);
    EXPECT_EQ(head, &s);
    EXPECT_EQ(s.next, &p);
    EXPECT_EQ(p.p, nullptr);
}

}  // namespace
