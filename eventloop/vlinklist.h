// Intrusive doubly linked list nodes: every collection of the server is a
// chain of objects derived from tlinklist, threaded through links that live
// inside the objects. A list is just its head pointer, kept by the list's
// owner; there is no list object, count or tail. The owner creates the nodes,
// unlinks them and deletes them; destroying a node never unlinks it.
#pragma once

#include <string>
#include <type_traits>

class tlinklist {
public:
    tlinklist() = default;
    virtual ~tlinklist();
    // A node is a position in a list: copying it would corrupt the list.
    tlinklist(const tlinklist&) = delete;
    tlinklist& operator=(const tlinklist&) = delete;

    tlinklist* next = nullptr;  // toward the tail, null at the tail
    tlinklist* prev = nullptr;  // toward the head, null at the head
};

// A node that sits in two independent lists at once (a membership is in both
// its user's and its channel's list); next2/prev2 are the second list's links.
class tlinklist2 : public tlinklist {
public:
    tlinklist2* next2 = nullptr;
    tlinklist2* prev2 = nullptr;
};

// A node carrying one pointer it does not own.
class tplinklist : public tlinklist {
public:
    void* p = nullptr;
};

class tstringlinklist : public tlinklist {
public:
    std::string s;
};

// A named node: the base of users (nick or server name) and channels.
class tthing : public tlinklist {
public:
    std::string name;
};

// The head insert and unlink of every intrusive list, on the pair of links
// named by prev and next (members of the link class L). Lists whose nodes carry
// their own typed links (timers, descriptor objects, signal components) use
// them directly.

// Inserts node at the head. node must not already be in this list.
template <class H, class L>
void linkathead(H*& head, std::type_identity_t<H>* node, L* L::*prev, L* L::*next)
{
    L* n = node;
    n->*prev = nullptr;
    n->*next = head;
    if (head) static_cast<L*>(head)->*prev = n;
    head = node;
}

// Unlinks node from the list. node's own links keep their values, so a walk
// that removes the node it stands on may still step to its next.
template <class H, class L>
void unlinknode(H*& head, std::type_identity_t<H>* node, L* L::*prev, L* L::*next)
{
    L* n = node;
    if (static_cast<L*>(head) == n) head = static_cast<H*>(n->*next);
    if (n->*prev) (n->*prev)->*next = n->*next;
    if (n->*next) (n->*next)->*prev = n->*prev;
}

// The same on the links of a tlinklist. The head may be declared as any class
// derived from tlinklist (tuser* users); the node converts to the head's type.
template <class H>
void linklistadd(H*& head, std::type_identity_t<H>* node)
{
    static_assert(std::is_base_of_v<tlinklist, H>);
    linkathead(head, node, &tlinklist::prev, &tlinklist::next);
}

template <class H>
void linklistdel(H*& head, std::type_identity_t<H>* node)
{
    static_assert(std::is_base_of_v<tlinklist, H>);
    unlinknode(head, node, &tlinklist::prev, &tlinklist::next);
}

// Unlinks and deletes every node of the list (which owns them); head ends null.
template <class H>
void linklistfree(H*& head)
{
    while (head) {
        H* node = head;
        linklistdel(head, node);
        delete node;
    }
}

// An owning list head: frees its nodes with itself, hands them on when moved.
template <class H>
struct townedlist {
    H* head = nullptr;

    townedlist() = default;
    townedlist(townedlist&& other) noexcept : head(other.head) { other.head = nullptr; }
    townedlist& operator=(townedlist&& other) noexcept
    {
        if (this != &other) {
            linklistfree(head);
            head = other.head;
            other.head = nullptr;
        }
        return *this;
    }
    ~townedlist() { linklistfree(head); }
};

// The same on the second pair of links of a tlinklist2.
template <class H>
void linklistadd2(H*& head, std::type_identity_t<H>* node)
{
    static_assert(std::is_base_of_v<tlinklist2, H>);
    linkathead(head, node, &tlinklist2::prev2, &tlinklist2::next2);
}

template <class H>
void linklistdel2(H*& head, std::type_identity_t<H>* node)
{
    static_assert(std::is_base_of_v<tlinklist2, H>);
    unlinknode(head, node, &tlinklist2::prev2, &tlinklist2::next2);
}
