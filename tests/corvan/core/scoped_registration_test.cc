/*
 * Checks that a ScopedRegistration runs its removal callable once, whether through Reset,
 * destruction or being assigned over, and that a move passes this duty on. The callable appends
 * its id to a vector owned by the test, so the contents show the number and the order of removals.
 */
#include "corvan/core/scoped_registration.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvan::core {
namespace {

// Records which registrations were removed, in order.
struct Recorded {
  void operator()() const noexcept { removed->push_back(id); }
  // Not owned: the vector is declared before the handles in each test so that it outlives their
  // destructors.
  std::vector<int>* removed;
  int id;
};

using Handle = ScopedRegistration<Recorded>;

TEST(ScopedRegistrationTest, RemovesOnceOnResetOrDestruction) {
  std::vector<int> removed;
  {
    Handle first(Recorded{&removed, 1});
    Handle second(Recorded{&removed, 2});
    EXPECT_TRUE(first.Active());
    first.Reset();
    EXPECT_FALSE(first.Active());
    first.Reset();
    EXPECT_EQ(removed, std::vector<int>{1});
  }
  // Leaving the scope adds only 2, since first was already reset and its destructor must do
  // nothing.
  EXPECT_EQ(removed, (std::vector<int>{1, 2}));
}

TEST(ScopedRegistrationTest, AMoveHandsTheRemovalOn) {
  std::vector<int> removed;
  Handle moved_to;
  {
    Handle original(Recorded{&removed, 1});
    moved_to = std::move(original);
    EXPECT_FALSE(original.Active());
    Handle constructed(std::move(moved_to));
    EXPECT_FALSE(moved_to.Active());
    EXPECT_TRUE(removed.empty());
    // The registration returns to the outer handle, so the scope ends with empty handles only and
    // removes nothing.
    moved_to = std::move(constructed);
  }
  EXPECT_TRUE(removed.empty());
  moved_to.Reset();
  EXPECT_EQ(removed, std::vector<int>{1});
}

TEST(ScopedRegistrationTest, AssigningOverALiveRegistrationRemovesItFirst) {
  std::vector<int> removed;
  Handle target(Recorded{&removed, 1});
  target = Handle(Recorded{&removed, 2});
  EXPECT_EQ(removed, std::vector<int>{1});
  Handle empty;
  // Assigning an empty handle still removes registration 2 and leaves the target inactive.
  target = std::move(empty);
  EXPECT_EQ(removed, (std::vector<int>{1, 2}));
  EXPECT_FALSE(target.Active());
}

}  // namespace
}  // namespace corvan::core
