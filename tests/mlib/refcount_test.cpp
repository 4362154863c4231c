// Reference counts and the two smart pointers.
#include <gtest/gtest.h>

#include "mlib/refcount.h"

namespace {

// Counts its destructions into a counter the test owns.
class Counted : public RefCountedObject {
 public:
  explicit Counted(int& destroyed) : m_destroyed(destroyed) {}
  ~Counted() override { ++m_destroyed; }
  TRefPointer<Counted> m_rpNext;

 private:
  int& m_destroyed;
};

class Derived : public Counted {
 public:
  using Counted::Counted;
};

TEST(RefPointerTest, CountsHoldersAndDestroysOnce) {
  int destroyed = 0;
  {
    TRefPointer<Counted> rpFirst(new Counted(destroyed));
    EXPECT_EQ(rpFirst->RefCount(), 1);
    {
      TRefPointer<Counted> rpSecond(rpFirst);
      EXPECT_EQ(rpFirst->RefCount(), 2);
    }
    EXPECT_EQ(rpFirst->RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefPointerTest, AssignmentKeepsCountsRight) {
  int destroyed = 0;
  TRefPointer<Counted> rpA(new Counted(destroyed));
  Counted* a = rpA;

  rpA = a;  // the object it already holds
  EXPECT_EQ(a->RefCount(), 1);
  rpA = rpA;  // itself
  EXPECT_EQ(a->RefCount(), 1);

  TRefPointer<Counted> rpEmpty;
  rpEmpty = rpA;  // onto null: only a reference is added
  EXPECT_EQ(a->RefCount(), 2);
  rpEmpty = static_cast<Counted*>(nullptr);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_TRUE(!rpEmpty);
  rpEmpty.Reset();  // on null: nothing
  EXPECT_EQ(destroyed, 0);

  rpA = static_cast<Counted*>(nullptr);  // the last reference
  EXPECT_EQ(destroyed, 1);
}

TEST(RefPointerTest, AssigningAnObjectKeptAliveOnlyByTheOldOneIsSafe) {
  // A chain 1 -> 2 -> 3 held only through its head; walking it with rp = rp->m_rpNext releases each
  // node while the next one is being taken. Release-before-add would free the next node first.
  int destroyed = 0;
  TRefPointer<Counted> rp(new Counted(destroyed));
  rp->m_rpNext = new Counted(destroyed);
  rp->m_rpNext->m_rpNext = new Counted(destroyed);
  rp = rp->m_rpNext;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(rp->RefCount(), 1);
  rp = rp->m_rpNext;
  EXPECT_EQ(destroyed, 2);
  // A self-assignment through the chain's own member.
  rp->m_rpNext = new Counted(destroyed);
  rp->m_rpNext = rp->m_rpNext;
  EXPECT_EQ(rp->m_rpNext->RefCount(), 1);
  rp.Reset();
  EXPECT_EQ(destroyed, 4);
}

TEST(RefPointerTest, ConversionToBaseAndMoveKeepOneCountPerHolder) {
  int destroyed = 0;
  TRefPointer<Derived> rpDerived(new Derived(destroyed));
  TRefPointer<Counted> rpBase = rpDerived;
  EXPECT_EQ(rpDerived->RefCount(), 2);
  TRefPointer<Counted> rpMoved(std::move(rpBase));
  EXPECT_TRUE(!rpBase);
  EXPECT_EQ(rpMoved->RefCount(), 2);
  rpDerived.Reset();
  rpMoved.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCountedObjectTest, CopyStartsWithItsOwnCount) {
  int destroyed = 0;
  TRefPointer<Counted> rp(new Counted(destroyed));
  Counted copy(*rp);
  EXPECT_EQ(copy.RefCount(), 0);
}

TEST(AutoPointerTest, OwnsAloneAndGivesAway) {
  int destroyed = 0;
  {
    TAutoPointer<Counted> apObject(new Counted(destroyed));
    apObject = apObject.Get();  // the same object: kept
    EXPECT_EQ(destroyed, 0);
    apObject = new Counted(destroyed);  // the old one is destroyed
    EXPECT_EQ(destroyed, 1);

    Counted* taken = apObject.Detach();
    EXPECT_TRUE(!apObject);
    TAutoPointer<Counted> apReceiver(taken);
    TAutoPointer<Counted> apMoved(std::move(apReceiver));
    EXPECT_TRUE(!apReceiver);
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
