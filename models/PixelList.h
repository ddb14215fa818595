#pragma once

#include "numeric/LinkList.h"

/// Pixels that changed hands in a boundary move: two lists of equal length walked in step, the
/// rows and the columns. Filled by the moves, read by the incremental energy updates.
struct PixelList {
    LinkList<int> rows;
    LinkList<int> cols;

    bool Empty() const { return rows.head == nullptr || cols.head == nullptr; }
    void Append(int row, int col)
    {
        rows.Append(row);
        cols.Append(col);
    }
    void Clear()
    {
        rows.Clear();
        cols.Clear();
    }
    /// Calls fn(row, col) for each pixel, without moving the lists' cursors; stops at the end
    /// of the shorter list.
    template <class Fn>
    void ForEach(Fn fn) const
    {
        const LinkNode<int>* r = rows.head;
        const LinkNode<int>* c = cols.head;
        for (; r != nullptr && c != nullptr; r = r->next, c = c->next) {
            fn(r->value, c->value);
        }
    }
};
