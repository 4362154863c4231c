// The containers: ordering and growth rules, node links, and the string list's storage.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/bytearraystream.h"
#include "mlib/datastream.h"
#include "mlib/mstringlist"
#include "mlib/mtlist"
#include "mlib/mtmap.h"
#include "mlib/mtset.h"
#include "mlib/tvector.h"
#include "mlib_test_support.h"

namespace {

class Item : public RefCountedObject {
 public:
  Item(int id, int& destroyed) : m_id(id), m_destroyed(destroyed) {}
  ~Item() override { ++m_destroyed; }
  int m_id;

 private:
  int& m_destroyed;
};

std::vector<std::uint32_t> Values(const mTSet<>& set) {
  std::vector<std::uint32_t> values;
  for (const mTSet<>::Node* node = set.Begin(); node != nullptr; node = node->m_pNext) values.push_back(node->m_value);
  return values;
}

TEST(mTSetTest, KeepsValuesAscendingWithoutDuplicates) {
  struct Case {
    std::vector<std::uint32_t> inserted;
    std::vector<std::uint32_t> order;
  };
  const Case cases[] = {
      {{5, 1, 3, 3}, {1, 3, 5}},
      {{7}, {7}},
      {{0xFFFFFFFFu, 0, 0x80000000u}, {0, 0x80000000u, 0xFFFFFFFFu}},  // unsigned order
      {{4, 3, 2, 1, 2, 3, 4}, {1, 2, 3, 4}},
      {{1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    mTSet<> set;
    for (std::uint32_t v : c.inserted) ASSERT_EQ(set.Insert(v), MSUCCESS);
    EXPECT_EQ(Values(set), c.order);
    // The links run both ways.
    std::vector<std::uint32_t> backwards;
    for (const mTSet<>::Node* node = set.Tail(); node != nullptr; node = node->m_pPrev) backwards.insert(backwards.begin(), node->m_value);
    EXPECT_EQ(backwards, c.order);
  }
}

TEST(mTSetTest, FindAndRemoveAll) {
  mTSet<> set;
  EXPECT_EQ(set.Find(1), nullptr);
  ASSERT_EQ(set.Insert(5), MSUCCESS);
  EXPECT_EQ(set.Begin(), set.Tail());  // one node is head and tail
  ASSERT_EQ(set.Insert(1), MSUCCESS);
  ASSERT_EQ(set.Insert(3), MSUCCESS);
  EXPECT_EQ(set.Find(4), nullptr);
  EXPECT_EQ(set.Find(6), nullptr);
  ASSERT_NE(set.Find(3), nullptr);
  EXPECT_EQ(set.Find(3)->m_value, 3u);
  set.RemoveAll();
  EXPECT_EQ(set.Begin(), nullptr);
  EXPECT_EQ(set.Find(3), nullptr);
}

TEST(mTListTest, AppendHoldsReferencesAndRemoveAllDropsThem) {
  int destroyed = 0;
  mTList<Item> list;
  ASSERT_EQ(list.Append(TRefPointer<Item>(new Item(1, destroyed))), MSUCCESS);
  EXPECT_EQ((*list.Begin())->RefCount(), 1);
  TRefPointer<Item> rpKept(new Item(2, destroyed));
  ASSERT_EQ(list.Append(rpKept), MSUCCESS);
  EXPECT_EQ(rpKept->RefCount(), 2);
  TRefPointer<Item> rpMoved(new Item(3, destroyed));
  ASSERT_EQ(list.Append(std::move(rpMoved)), MSUCCESS);
  EXPECT_TRUE(!rpMoved);

  std::vector<int> ids;
  for (mTList<Item>::Iterator it = list.Begin(); it; ++it) ids.push_back((*it)->m_id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(rpKept->RefCount(), 1);
}

TEST(mTListTest, EraseRelinksNeighbours) {
  int destroyed = 0;
  mTList<Item> list;
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(list.Append(TRefPointer<Item>(new Item(id, destroyed))), MSUCCESS);

  mTList<Item>::Iterator head = list.Begin();
  mTList<Item>::Iterator next = list.Erase(head);
  EXPECT_TRUE(head.IsNull());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(list.Head(), next.GetNode());
  EXPECT_EQ(list.Head()->m_pPrev, nullptr);
  EXPECT_EQ((*next)->m_id, 2);

  mTList<Item>::Iterator tail(const_cast<mTList<Item>::Node*>(list.Tail()));
  EXPECT_TRUE(list.Erase(tail).IsNull());
  EXPECT_EQ(list.Tail(), list.Head());
  EXPECT_EQ(list.Tail()->m_pNext, nullptr);

  mTList<Item>::Iterator only = list.Begin();
  EXPECT_TRUE(list.Erase(only).IsNull());
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
  mTList<Item>::Iterator none;
  EXPECT_TRUE(list.Erase(none).IsNull());
  EXPECT_EQ(destroyed, 3);
}

TEST(mTListTest, DroppedListReleasesItsValues) {
  int destroyed = 0;
  {
    mTList<Item> list;
    ASSERT_EQ(list.Append(TRefPointer<Item>(new Item(1, destroyed))), MSUCCESS);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(mTMapTest, OrderedByKeyAndEqualKeysReplaced) {
  int destroyed = 0;
  mTMap<std::uint32_t, Item> map;
  for (std::uint32_t key : {30u, 10u, 20u}) ASSERT_EQ(map.Insert(key, new Item(static_cast<int>(key), destroyed)), MSUCCESS);
  ASSERT_EQ(map.Insert(20, new Item(21, destroyed)), MSUCCESS);
  EXPECT_EQ(destroyed, 1);  // the replaced value was released

  std::vector<std::pair<std::uint32_t, int>> entries;
  for (auto* node = map.Begin(); node != nullptr; node = node->m_pNext) entries.emplace_back(node->m_key, node->m_rpValue->m_id);
  EXPECT_EQ(entries, (std::vector<std::pair<std::uint32_t, int>>{{10, 10}, {20, 21}, {30, 30}}));

  TRefPointer<Item> rpFound;
  ASSERT_EQ(map.Find(20, rpFound), MSUCCESS);
  EXPECT_EQ(rpFound->m_id, 21);
  EXPECT_EQ(rpFound->RefCount(), 2);
  EXPECT_EQ(map.Find(15, rpFound), MERR_NOT_FOUND);
  EXPECT_EQ(map.Erase(15), MERR_NOT_FOUND);

  ASSERT_EQ(map.Erase(10), MSUCCESS);
  EXPECT_EQ(destroyed, 2);
  auto* after = map.Erase(map.Begin());  // 20, still held by rpFound
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->m_key, 30u);
  EXPECT_EQ(destroyed, 2);
  map.Clear();
  EXPECT_EQ(map.Begin(), nullptr);
  EXPECT_EQ(destroyed, 3);
}

class mTMapLogTest : public mlibtest::DeviceRootTest {};

TEST_F(mTMapLogTest, MissLogsAtInformationLevel) {
  StartLog(0x40);
  mTMap<std::uint32_t, Item> map;
  EXPECT_EQ(map.Erase(1), MERR_NOT_FOUND);
  EXPECT_TRUE(Logged("Level: 40 Msg: 00000000 TMap<T>::Erase did not find object"));
}

TEST(TVectorTest, GrowsToExactlyWhatIsAsked) {
  TVector<std::uint32_t> vector;
  EXPECT_EQ(vector.Capacity(), 0u);
  ASSERT_EQ(vector.Append(1), MSUCCESS);
  EXPECT_EQ(vector.Capacity(), 1u);
  ASSERT_EQ(vector.Append(2), MSUCCESS);
  EXPECT_EQ(vector.Capacity(), 2u);
  ASSERT_EQ(vector.Append(3), MSUCCESS);
  EXPECT_EQ(vector.Capacity(), 3u);
  ASSERT_EQ(vector.EnsureSize(10), MSUCCESS);
  EXPECT_EQ(vector.Capacity(), 10u);
  ASSERT_EQ(vector.EnsureSize(4), MSUCCESS);  // below the capacity: kept
  EXPECT_EQ(vector.Capacity(), 10u);
  EXPECT_EQ(vector.Count(), 3u);
  EXPECT_EQ(vector[2], 3u);
  vector.Clear();
  EXPECT_EQ(vector.Count(), 0u);
  EXPECT_EQ(vector.Capacity(), 10u);

  // An element of the vector itself, appended while the block moves.
  TVector<std::uint32_t> self;
  ASSERT_EQ(self.Append(42), MSUCCESS);
  ASSERT_EQ(self.Append(self[0]), MSUCCESS);
  EXPECT_EQ(self[1], 42u);
}

TEST(TVectorTest, VectorOfReferencesReleasesThem) {
  int destroyed = 0;
  TVector<TRefPointer<Item>> vector;
  for (int id = 0; id < 5; ++id) ASSERT_EQ(vector.Append(TRefPointer<Item>(new Item(id, destroyed))), MSUCCESS);
  EXPECT_EQ(vector[4]->RefCount(), 1);
  EXPECT_EQ(vector[0]->m_id, 0);
  vector.RemoveAll();
  EXPECT_EQ(destroyed, 5);
}

std::string Stored(const MStringList& list) {
  ConstByteArray bytes = list.GetByteArray();
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

std::vector<std::string> Strings(const MStringList& list) {
  std::vector<std::string> strings;
  for (MStringList::ConstIterator it = list.Begin(); !(it == list.End()); ++it)
    strings.emplace_back((*it).GetBuffer(), (*it).Length());
  return strings;
}

TEST(MStringListTest, StringsStoredBackToBack) {
  MStringList list;
  ASSERT_EQ(list.Add(TStringRef("abc")), MSUCCESS);
  ASSERT_EQ(list.Add(TStringRef("de")), MSUCCESS);
  EXPECT_EQ(Stored(list), std::string("abc\0de\0", 7));
  EXPECT_EQ(list.Count(), 2u);
  MStringList::ConstIterator it = list.Begin();
  MStringList::ConstIterator before = it++;
  EXPECT_STREQ((*before).CStr(), "abc");
  EXPECT_EQ((*it).Length(), 2u);
  EXPECT_EQ((*it).GetBuffer() - (*before).GetBuffer(), 4);  // offset 4
  ++it;
  EXPECT_TRUE(it == list.End());
  EXPECT_EQ((*list.End()).Length(), 0u);  // past the end: an empty string
  EXPECT_STREQ((*list.End()).CStr(), "");

  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  ASSERT_EQ(list.Add(TStringRef("x")), MSUCCESS);
  EXPECT_EQ(Stored(list), std::string("x\0", 2));
  EXPECT_EQ(Strings(list), std::vector<std::string>{"x"});
}

TEST(MStringListTest, StringsSurviveTheArrayMoving) {
  MStringList list;
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    expected.push_back("name-" + std::to_string(i));
    ASSERT_EQ(list.Add(TStringRef(expected.back().c_str())), MSUCCESS);
  }
  ASSERT_EQ(list.Add(*list.Begin()), MSUCCESS);  // a string of the list itself; duplicates are kept
  expected.push_back("name-0");
  EXPECT_EQ(Strings(list), expected);
  EXPECT_STREQ((*list.Find(TStringRef("name-42"))).CStr(), "name-42");
  EXPECT_TRUE(list.Find(TStringRef("name-4")) != list.End());
  EXPECT_TRUE(list.Find(TStringRef("name-")) == list.End());
}

TEST(MStringListTest, RoundTripThroughCopyAndStreams) {
  MStringList original;
  for (const char* s : {"ike", "", "all", "x"}) ASSERT_EQ(original.Add(TStringRef(s)), MSUCCESS);

  StatusCode status = MSUCCESS;
  MStringList copy(status, original);
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(Strings(copy), Strings(original));
  EXPECT_EQ(Stored(copy), Stored(original));
  EXPECT_EQ(copy.GetDynamicByteArray().Capacity(), Stored(original).size());

  // The stored form is the marshalled form of the strings: it reads back string by string.
  ByteArrayInputStream source(original.GetByteArray());
  DataInputStream input(&source);
  MStringList readBack;
  for (;;) {
    TDynamicString text;
    StatusCode read = input.ReadString(text, true);
    if (read == MERR_END_OF_DATA) break;
    ASSERT_EQ(read, MSUCCESS);
    ASSERT_EQ(readBack.Add(text), MSUCCESS);
  }
  EXPECT_EQ(Strings(readBack), Strings(original));
}

}  // namespace

namespace {

// Exposes the in-place reordering primitives, as a list class built on the template would use
// them.
class ReorderableList : public mTValueList<int> {
 public:
  using mTValueList<int>::LinkBefore;
  using mTValueList<int>::Unlink;
  Node* First() const { return const_cast<Node*>(Head()); }
};

// Both directions, so a broken previous link shows as well as a broken next link.
std::vector<int> Forwards(const mTValueList<int>& list) {
  std::vector<int> values;
  for (auto it = list.Begin(); it; ++it) values.push_back(*it);
  return values;
}
std::vector<int> Backwards(const mTValueList<int>& list) {
  std::vector<int> values;
  for (auto node = list.Tail(); node != nullptr; node = node->m_pPrev) values.insert(values.begin(), node->m_value);
  return values;
}

TEST(mTValueListTest, AppendEraseAndFilledAppend) {
  mTValueList<int> list;
  for (int v : {1, 2, 3, 4}) ASSERT_EQ(list.Append(v), MSUCCESS);
  EXPECT_EQ(list.Count(), 4u);
  auto it = list.Begin();
  ++it;
  EXPECT_EQ(*list.Erase(it), 3);  // a middle node
  auto tail = mTValueList<int>::Iterator(const_cast<mTValueList<int>::Node*>(list.Tail()));
  EXPECT_TRUE(list.Erase(tail).IsNull());
  EXPECT_EQ(Forwards(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(Backwards(list), Forwards(list));

  EXPECT_EQ(list.AppendFilled([](int& value) {
    value = 9;
    return MERR_MALFORMED;
  }),
            MERR_MALFORMED);  // a failed fill links nothing
  EXPECT_EQ(Forwards(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(list.AppendFilled([](int& value) {
    value = 7;
    return MSUCCESS;
  }),
            MSUCCESS);
  EXPECT_EQ(Forwards(list), (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(Backwards(list), Forwards(list));
}

TEST(mTValueListTest, UnlinkAndLinkBeforeReorderInPlace) {
  ReorderableList list;
  for (int v : {3, 1, 2}) ASSERT_EQ(list.Append(v), MSUCCESS);
  // An insertion sort that moves nodes: each node goes before the first greater one.
  ReorderableList::Node* node = list.First()->m_pNext;
  while (node != nullptr) {
    ReorderableList::Node* next = node->m_pNext;
    ReorderableList::Node* position = list.First();
    while (position != node && position->m_value <= node->m_value) position = position->m_pNext;
    if (position != node) {
      list.Unlink(node);
      list.LinkBefore(position, node);
    }
    node = next;
  }
  EXPECT_EQ(Forwards(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Backwards(list), Forwards(list));

  ReorderableList::Node* first = list.First();
  list.Unlink(first);  // the head to the tail
  list.LinkBefore(nullptr, first);
  EXPECT_EQ(Forwards(list), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(Backwards(list), Forwards(list));
}

}  // namespace
