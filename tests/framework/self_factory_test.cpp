/*
 * Tests SelfFactory, where a class acts as the factory for its own class identifier and hands out
 * its single instance. Two counter classes give that identifier either as a static array or as a
 * pointer to an array. The tests check the announced class list and that creation returns the same
 * instance with its state carried over. They also check that an unknown class or interface yields
 * nothing, that registration goes through the global factory list, and which lock the factory
 * holds.
 */
#include <gtest/gtest.h>

#include "durev/ModuleLock.h"
#include "durev/SelfFactory.h"

namespace {

// A test interface: IID is its identifier for Cast and CreateInstance, and Base names its parent
// interface.
struct Counter : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Counter";
  using Base = BaseFace;
  virtual int Next() = 0;
};

class CounterFactory final : public Object::SelfFactory<CounterFactory, Counter> {
 public:
  static constexpr const char16_t kClassId[] = u"CID_Test::SelfCounter";
  // Returns 1, 2, 3 on successive calls, so a second CreateInstance shows whether the same object
  // came back.
  int Next() override { return ++count_; }

 private:
  int count_ = 0;
};

// The identifier given as a pointer to an array defined elsewhere.
constexpr char16_t kOtherId[] = u"CID_Test::OtherSelfCounter";
class OtherCounterFactory final : public Object::SelfFactory<OtherCounterFactory, Counter> {
 public:
  static constexpr const char16_t* kClassId = kOtherId;
  int Next() override { return 7; }
};

}  // namespace

TEST(SelfFactory, AnnouncesExactlyItsOwnClass) {
  auto self = CounterFactory::Instance().Cast<Object::StaticFactory>();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->GetClassCount(), 1u);
  EXPECT_TRUE(WideEquals(self->GetClassId(0), u"CID_Test::SelfCounter"));
  // An index past the count returns null instead of failing.
  EXPECT_EQ(self->GetClassId(1), nullptr);
}

TEST(SelfFactory, HandsOutItselfForItsClassOnly) {
  FacePtr<BaseFace> instance = CounterFactory::Instance();
  auto factory = instance.Cast<Object::StaticFactory>();
  ASSERT_TRUE(factory);

  auto counter = factory->CreateInstance(u"CID_Test::SelfCounter", Counter::IID);
  ASSERT_TRUE(counter);
  EXPECT_TRUE(counter.SameObject(instance));
  EXPECT_EQ(static_cast<Counter*>(counter.get())->Next(), 1);
  // The same object every time: its state carries over.
  auto again = factory->CreateInstance(u"CID_Test::SelfCounter", Counter::IID);
  EXPECT_EQ(static_cast<Counter*>(again.get())->Next(), 2);

  // An unknown class and an unknown interface both give an empty result.
  EXPECT_FALSE(factory->CreateInstance(u"CID_Test::OtherSelfCounter", Counter::IID));
  EXPECT_FALSE(factory->CreateInstance(u"CID_Test::SelfCounter", u"IID_Test::Unknown"));
}

TEST(SelfFactory, RegisteredInstanceIsWhatCreateReturns) {
  FacePtr<BaseFace> instance = OtherCounterFactory::Instance();
  Object::RegisterFactory(instance);
  auto counter = Object::Create<Counter>(kOtherId);
  // The counter stays alive through its own reference after unregistering; after that, Create
  // finds no factory for the identifier.
  Object::UnregisterFactory(instance);
  ASSERT_TRUE(counter);
  EXPECT_TRUE(counter.SameObject(instance));
  EXPECT_EQ(counter->Next(), 7);
  EXPECT_FALSE(Object::Create<Counter>(kOtherId));
}

TEST(SelfFactory, HoldsTheFactoryLockNotTheModuleLock) {
  auto factory = MakeObject<CounterFactory>();
  // A fresh object made directly is expected to hold the module's factory lock.
  EXPECT_EQ(factory->HeldLock(), &Module::ThisFactoryLock());
}
