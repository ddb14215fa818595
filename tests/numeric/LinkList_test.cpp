/*
 * Exercises a doubly linked list that carries its own read cursor, calling its methods and then
 * reading its nodes and fields directly. Walk collects values through GetFirst and GetNext and so
 * moves the list's one cursor, while ExpectConsistent follows the raw links and leaves the cursor
 * alone. Together they show that the values a caller reads agree with the chain underneath. The
 * last case arms a storage failure inside a death test's child process, so the setting does not
 * reach other tests.
 */
#include "numeric/LinkList.h"
#include "numeric/mcmcDiffusionRecord.h"
#include "platform/Storage.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Needs a non-const list, because reading moves the cursor stored in it. A caller's earlier
// position is lost and the cursor ends up past the last value.
template <class T>
std::vector<T> Walk(LinkList<T>& list)
{
    std::vector<T> values;
    T v{};
    for (bool more = list.GetFirst(v); more; more = list.GetNext(v)) {
        values.push_back(v);
    }
    return values;
}

LinkList<int>& Fill(LinkList<int>& list, const std::vector<int>& values)
{
    for (int v : values) {
        list.Append(v);
    }
    return list;
}

// Every node is linked both ways and the fields agree with the chain.
template <class T>
void ExpectConsistent(const LinkList<T>& list)
{
    int n = 0;
    const LinkNode<T>* previous = nullptr;
    for (const LinkNode<T>* node = list.head; node != nullptr; node = node->next) {
        // previous starts as null, so the first pass also demands that the head has no
        // predecessor.
        EXPECT_EQ(node->prev, previous);
        previous = node;
        ++n;
    }
    // For an empty list the loop does not run, which makes this a check for a null tail and,
    // below, a zero count.
    EXPECT_EQ(list.tail, previous);
    EXPECT_EQ(list.count, n);
}

}  // namespace

TEST(LinkList, EmptyListReportsTheEndAtOnce)
{
    LinkList<int> list;
    int v = 42;
    EXPECT_FALSE(list.GetNext(v));
    EXPECT_FALSE(list.GetFirst(v));
    EXPECT_EQ(list.cursor, nullptr);
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(list.Find(42));
    ExpectConsistent(list);
}

TEST(LinkList, CursorWalksInAppendOrderAndStaysAtTheEnd)
{
    LinkList<int> list;
    Fill(list, {5, 7, 5, 9});
    ExpectConsistent(list);
    EXPECT_EQ(Walk(list), (std::vector<int>{5, 7, 5, 9}));
    int v = -1;
    EXPECT_FALSE(list.GetNext(v));
    EXPECT_FALSE(list.GetNext(v));
    EXPECT_EQ(v, -1);  // a false result leaves the output alone

    // Appending does not move the cursor: a walk in progress sees the new tail later.
    ASSERT_TRUE(list.GetFirst(v));
    list.Append(11);
    EXPECT_EQ(list.cursor, list.head);
    EXPECT_EQ(Walk(list).back(), 11);
}

TEST(LinkList, FindPositionsTheCursorForGetNext)
{
    LinkList<int> list;
    Fill(list, {5, 7, 5, 9});
    int v = 0;
    // 5 sits in the first and third nodes. Reading 7 next proves the first was chosen, since 9
    // follows the third.
    ASSERT_TRUE(list.Find(5));
    EXPECT_EQ(list.cursor, list.head);  // the first node holding the value
    ASSERT_TRUE(list.GetNext(v));
    EXPECT_EQ(v, 7);

    ASSERT_TRUE(list.Find(9));
    EXPECT_EQ(list.cursor, list.tail);
    EXPECT_FALSE(list.GetNext(v));

    // A failed search resets the cursor instead of leaving it on the tail found just before.
    EXPECT_FALSE(list.Find(8));
    EXPECT_EQ(list.cursor, nullptr);
    EXPECT_FALSE(list.GetNext(v));
}

TEST(LinkList, AssignmentCopiesInOrderAndLeavesTheSourceCursorNull)
{
    LinkList<int> source;
    Fill(source, {1, 2, 3});
    LinkList<int> target;
    Fill(target, {8, 9});
    int v = 0;
    // Puts the source cursor on a node first, so that the null seen after the assignment is the
    // assignment's doing.
    ASSERT_TRUE(source.GetFirst(v));
    target = source;
    EXPECT_EQ(source.cursor, nullptr);
    EXPECT_EQ(Walk(target), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Walk(source), (std::vector<int>{1, 2, 3}));
    ExpectConsistent(target);
    EXPECT_NE(target.head, source.head);  // nodes of its own

    // Releasing the target's nodes before copying would lose the values here, as both sides are
    // one list.
    target = target;
    EXPECT_EQ(Walk(target), (std::vector<int>{1, 2, 3}));
    ExpectConsistent(target);

    LinkList<int> empty;
    target = empty;
    EXPECT_EQ(target.head, nullptr);
    ExpectConsistent(target);
}

TEST(LinkList, CopyConstructionIsDeepAndLeavesBothCursors)
{
    LinkList<int> source;
    Fill(source, {4, 6});
    int v = 0;
    ASSERT_TRUE(source.GetFirst(v));
    LinkList<int> copy(source);
    EXPECT_EQ(source.cursor, source.head);
    EXPECT_EQ(copy.cursor, nullptr);
    // Emptying the source would show up in the copy if the two shared nodes.
    source.Clear();
    EXPECT_EQ(Walk(copy), (std::vector<int>{4, 6}));
    ExpectConsistent(copy);
}

TEST(LinkList, ClearEmptiesEveryField)
{
    LinkList<int> list;
    Fill(list, {1, 2});
    int v = 0;
    list.GetFirst(v);
    list.Clear();
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.cursor, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
    // A tail left over from before Clear would hook this node onto a released one.
    list.Append(3);
    EXPECT_EQ(Walk(list), std::vector<int>{3});
}

TEST(LinkList, RecordsCompareByEveryField)
{
    LinkList<IntPair> pixels;
    pixels.Append({3, 4});
    pixels.Append({4, 3});
    EXPECT_TRUE(pixels.Find({4, 3}));
    EXPECT_EQ(pixels.cursor, pixels.tail);
    // 3 matches the first field of one record and the second field of the other, so comparing a
    // single field would wrongly succeed.
    EXPECT_FALSE(pixels.Find({3, 3}));
    EXPECT_EQ(Walk(pixels), (std::vector<IntPair>{{3, 4}, {4, 3}}));

    LinkList<IntQuad> edges;
    edges.Append({0, 0, 1, 0});
    edges.Append({0, 0, 0, 1});
    EXPECT_TRUE(edges.Find({0, 0, 0, 1}));
    EXPECT_FALSE(edges.Find({0, 0, 1, 1}));
    EXPECT_EQ(edges.count, 2);
}

TEST(LinkList, DiffusionRecordsAreHeldByValue)
{
    LinkList<mcmcDiffusionRecord> records;
    mcmcDiffusionRecord r;
    r.id_region = 3;
    r.id_node = 17;
    r.value = 5;
    records.Append(r);
    // Changing the local record after Append must not reach the stored one.
    r.id_node = 99;
    ASSERT_NE(records.head, nullptr);
    EXPECT_EQ(records.head->value.id_region, 3);
    EXPECT_EQ(records.head->value.id_node, 17);
    EXPECT_EQ(records.head->value.value, 5);
}

TEST(LinkList, FailedNodeAllocationEndsWithTheStorageFailure)
{
    // A silent exit 0 would let a caller's script take the failure for success.
    EXPECT_EXIT(
        {
            LinkList<int> list;
            list.Append(1);
            tessel::FailNthAllocation(1);
            list.Append(2);
        },
        testing::ExitedWithCode(255), "Memory allocation Error ! ");
}
