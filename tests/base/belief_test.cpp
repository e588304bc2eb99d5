// The ledger of beliefs: what a write promises becomes known only when its frame is committed,
// a rolled-back frame leaves it unknown, and outside a frame a write is known once it returns.
#include "base/belief.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Ledger, AFrameCommitsOrForgetsWhatItWrote) {
  struct Case {
    const char* what;
    bool commit;
    bool known_after;
  };
  for (const auto& c : {Case{"committed", true, true}, Case{"rolled back", false, false}}) {
    SCOPED_TRACE(c.what);
    hx::Ledger ledger;
    hx::Belief<int> held{0};
    int sent = 0;
    ledger.begin();
    EXPECT_TRUE(ledger.write(held, 5, [&] { ++sent; }));
    EXPECT_FALSE(held.known()) << "in flight until the frame ends";
    EXPECT_TRUE(ledger.write(held, 5, [&] { ++sent; })) << "in flight is not held: sent again";
    c.commit ? ledger.commit() : ledger.rollback();
    EXPECT_EQ(held.known(), c.known_after);
    EXPECT_EQ(held.holds(5), c.known_after);
    EXPECT_TRUE(held.may_hold(5));
    // The next frame sends only what the game is not known to hold.
    ledger.begin();
    EXPECT_EQ(ledger.write(held, 5, [&] { ++sent; }), !c.known_after);
    ledger.commit();
    EXPECT_TRUE(held.holds(5));
    EXPECT_EQ(sent, c.known_after ? 2 : 3);
  }
}

TEST(Ledger, OutsideAFrameAWriteIsKnownWhenItReturnsAndUnknownWhenItThrows) {
  hx::Ledger ledger;
  hx::Belief<bool> on{false};
  EXPECT_FALSE(ledger.write(on, false, [] { FAIL() << "known: nothing to send"; }));
  EXPECT_TRUE(ledger.write(on, true, [] {}));
  EXPECT_TRUE(on.holds(true));
  EXPECT_THROW(ledger.write(on, false, [] { throw std::runtime_error("link lost"); }),
               std::runtime_error);
  EXPECT_FALSE(on.known());
  EXPECT_TRUE(on.may_hold(true));
  EXPECT_TRUE(on.may_hold(false));
}

TEST(Ledger, AWriteThatThrowsInAFrameIsNotCommittedWithIt) {
  hx::Ledger ledger;
  hx::Belief<int> a{0}, b{0};
  ledger.begin();
  ledger.write(a, 1, [] {});
  EXPECT_ANY_THROW(ledger.write(b, 2, [] { throw std::runtime_error("refused"); }));
  ledger.commit();
  EXPECT_TRUE(a.holds(1));
  EXPECT_FALSE(b.known());
}

}  // namespace
