#pragma once

#include "platform/Storage.h"

#include <cstdint>
#include <new>

namespace tessel {

/// A list node could not be allocated: reported as the matrix storage failure is, and the
/// process ends with a failure code (the list has no way to carry on without the node).
[[noreturn]] void ListNodeAllocationFailed();

}  // namespace tessel

/// A boundary pixel: column, then row.
struct IntPair {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const IntPair&) const = default;
};

/// The two end points of a pixel edge: column and row of the first, then of the second.
struct IntQuad {
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
    std::int32_t x2 = 0;
    std::int32_t y2 = 0;
    bool operator==(const IntQuad&) const = default;
};

/// Node of LinkList<T>, holding its value by value.
template <class T>
struct LinkNode {
    LinkNode() = default;
    LinkNode(const LinkNode&) = delete;
    LinkNode& operator=(const LinkNode&) = delete;
    // The partition code deletes nodes one by one; cleared links make a stale pointer obvious.
    ~LinkNode()
    {
        next = nullptr;
        prev = nullptr;
    }

    LinkNode* next = nullptr;
    LinkNode* prev = nullptr;
    T value{};
};

/// Doubly linked list that grows at the tail, walked with one built-in cursor (GetFirst, then
/// GetNext until false). The cursor is shared: a nested walk, Find, or serving as the source of
/// an assignment moves it. The list owns its nodes; the fields are open to the partition code,
/// which unlinks and deletes nodes itself.
template <class T>
class LinkList {
public:
    LinkList() = default;
    /// Deep copy in order; neither list's cursor is used (the copy's starts null).
    LinkList(const LinkList& src)
    {
        for (const LinkNode<T>* n = src.head; n != nullptr; n = n->next) {
            Append(n->value);
        }
    }
    /// Nothing on self-assignment; otherwise Clear, then every value of src appended in order,
    /// walking src with its own cursor, which is left null.
    LinkList& operator=(LinkList& src)
    {
        if (&src == this) {
            return *this;
        }
        Clear();
        T v{};
        for (bool more = src.GetFirst(v); more; more = src.GetNext(v)) {
            Append(v);
        }
        return *this;
    }
    ~LinkList() { Clear(); }

    void Clear()
    {
        LinkNode<T>* n = head;
        while (n != nullptr) {
            LinkNode<T>* following = n->next;
            n->next = nullptr;
            n->prev = nullptr;
            delete n;
            n = following;
        }
        head = nullptr;
        cursor = nullptr;
        tail = nullptr;
        count = 0;
    }

    /// New node at the tail holding a copy of v; the cursor does not move. A node that cannot be
    /// allocated ends the process (tessel::ListNodeAllocationFailed).
    void Append(const T& v)
    {
        LinkNode<T>* node =
            tessel::InjectedAllocationFailure() ? nullptr : new (std::nothrow) LinkNode<T>;
        if (node == nullptr) {
            tessel::ListNodeAllocationFailed();
        }
        node->value = v;
        if (head == nullptr) {
            head = node;
        } else {
            tail->next = node;
            node->prev = tail;
        }
        tail = node;
        ++count;
    }

    /// Puts the cursor on the head; false for an empty list.
    bool GetFirst(T& out)
    {
        cursor = head;
        if (cursor == nullptr) {
            return false;
        }
        out = cursor->value;
        return true;
    }

    /// Moves the cursor on; false once it has passed the tail (or never started), and from then
    /// on until the next GetFirst or Find.
    bool GetNext(T& out)
    {
        if (cursor == nullptr) {
            return false;
        }
        cursor = cursor->next;
        if (cursor == nullptr) {
            return false;
        }
        out = cursor->value;
        return true;
    }

    /// Cursor on the first node holding v (a following GetNext continues after it), or null and
    /// false when v is absent.
    bool Find(const T& v)
    {
        for (cursor = head; cursor != nullptr; cursor = cursor->next) {
            if (cursor->value == v) {
                return true;
            }
        }
        return false;
    }

    LinkNode<T>* head = nullptr;
    /// The node of the last successful GetFirst, GetNext or Find; null after the end.
    LinkNode<T>* cursor = nullptr;
    LinkNode<T>* tail = nullptr;
    std::int32_t count = 0;
};
