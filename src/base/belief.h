// What the program believes the game holds at the places it writes only when the value it
// wants changes. A write is a promise until the emulator acknowledges the message that carried
// it: `Ledger::write` marks the belief in flight, and the ledger commits it once the frame's
// messages all went through, or forgets it when one of them failed, so the next frame writes
// again whatever it then wants. Outside a frame a write goes out on its own call and is
// committed as soon as that call returns. One ledger and its beliefs belong to one thread.
#pragma once

#include <cstddef>
#include <vector>

namespace hx {

class Ledger;

class BeliefBase {
 public:
  // Whether anything is known of the game's value.
  bool known() const { return known_; }
  // Nothing is known any more: the next write goes out whatever it carries.
  void forget() {
    known_ = false;
    pending_ = false;
  }

 protected:
  BeliefBase() = default;
  BeliefBase(const BeliefBase&) = default;
  BeliefBase& operator=(const BeliefBase&) = default;
  ~BeliefBase() = default;

  bool known_ = false;
  bool pending_ = false;

 private:
  friend class Ledger;
  virtual void settle() = 0;
};

template <class T>
class Belief final : public BeliefBase {
 public:
  Belief() = default;
  // Starts out known to hold `v` (what the game holds before anything was written).
  explicit Belief(const T& v) : value_(v) { known_ = true; }

  // True when the game is known to hold `v`.
  bool holds(const T& v) const { return known_ && value_ == v; }
  // True unless the game is known to hold something other than `v`.
  bool may_hold(const T& v) const { return !known_ || value_ == v; }
  // Records a value learned by reading the game, not by writing it.
  void learn(const T& v) {
    value_ = v;
    known_ = true;
    pending_ = false;
  }

 private:
  friend class Ledger;
  void start(const T& v) {
    known_ = false;
    pending_ = true;
    wanted_ = v;
  }
  void settle() override {
    if (!pending_) return;
    value_ = wanted_;
    known_ = true;
    pending_ = false;
  }

  T value_{};
  T wanted_{};
};

class Ledger {
 public:
  Ledger() { in_flight_.reserve(64); }
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Opens a frame: writes from now on are committed by commit() or forgotten by rollback().
  void begin() { open_ = true; }

  // Writes `v` through `write` unless the game is known to hold it already; true when it
  // wrote. A write that throws leaves the belief unknown and lets the error through.
  template <class T, class Fn>
  bool write(Belief<T>& belief, const T& v, Fn&& write) {
    if (belief.holds(v)) return false;
    belief.start(v);
    try {
      write();
    } catch (...) {
      belief.forget();
      throw;
    }
    if (open_) {
      in_flight_.push_back(&belief);
    } else {
      belief.settle();
    }
    return true;
  }

  // The frame's messages were all acknowledged: what they carried is what the game holds.
  void commit() {
    for (BeliefBase* b : in_flight_) b->settle();
    close();
  }
  // A message of the frame failed: nothing it may have carried is known.
  void rollback() {
    for (BeliefBase* b : in_flight_) b->forget();
    close();
  }

 private:
  void close() {
    in_flight_.clear();
    open_ = false;
  }

  std::vector<BeliefBase*> in_flight_;
  bool open_ = false;
};

}  // namespace hx
