/*
 * These tests cover the object model. Interfaces name their IID and their Base, and Object::Impl
 * joins them into one object whose Cast finds an interface by IID, including base interfaces. The
 * tests also check creation by a registered class id and the module lock that live objects hold.
 * Weak references lock an object only while it lives, also in the window between the last release
 * and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "durev/Error.h"
#include "durev/Object.h"

namespace {

struct Animal : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Animal";
  using Base = BaseFace;
  virtual int Legs() = 0;
};
struct Dog : Animal {
  static constexpr const char16_t IID[] = u"IID_Test::Dog";
  using Base = Animal;
  virtual int Barks() = 0;
};
struct Named : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Named";
  using Base = BaseFace;
  virtual const char* Name() = 0;
};

std::atomic<int> g_destroyed{0};

class DogImpl : public Object::Impl<DogImpl, Dog, Named> {
 public:
  // The destruction counter lets tests check that a last release destroyed exactly one object.
  ~DogImpl() override { ++g_destroyed; }
  int Legs() override { return 4; }
  int Barks() override { return 2; }
  const char* Name() override { return "rex"; }
};

// The static registration maps the class id to DogImpl's creator, so Object::Create below can
// build it by name.
Module::FactoryRegistration g_reg{{u"CID_Test::Dog", &Object::CreatorOf<DogImpl>}};

}  // namespace

TEST(Object, CastFollowsInterfacesAndTheirBases) {
  FacePtr<DogImpl> dog = MakeObject<DogImpl>();
  FacePtr<Dog> asDog(dog.get());
  // Animal is reached through Dog's Base, and Named through the second interface listed in Impl.
  EXPECT_EQ(asDog.Cast<Animal>()->Legs(), 4);
  EXPECT_STREQ(asDog.Cast<Named>()->Name(), "rex");
  // Null and "IID_BaseFace" both give the primary interface.
  FacePtr<BaseFace> p1 = FacePtr<BaseFace>::Adopt(dog->Cast(nullptr));
  FacePtr<BaseFace> p2 = FacePtr<BaseFace>::Adopt(dog->Cast(u"IID_BaseFace"));
  EXPECT_EQ(p1.get(), p2.get());
  EXPECT_EQ(p1.get(), dog->GetObject());
  EXPECT_EQ(dog->Cast(u"IID_Test::Cat"), nullptr);
  // SameObject compares object identity, so two pointers of different interfaces to the one
  // DogImpl are equal.
  EXPECT_TRUE(asDog.Cast<Named>().SameObject(asDog));
}

namespace {
struct Cat : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Cat";
  using Base = BaseFace;
};
}  // namespace

TEST(Object, CheckedCastRaisesCastErrorAndNullGivesNull) {
  FacePtr<Dog> dog = MakeObject<DogImpl>();
  try {
    // The cast fails, so CheckedCast throws. The error's text code names the requested IID, and
    // its first layer carries the module tag passed in.
    dog.CheckedCast<Cat>("memory");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Internal);
    EXPECT_EQ(e.GetTextCode(0), "Cast<IID_Test::Cat>");
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "memory");
  }
  FacePtr<Dog> none;
  // A null pointer is not an error: CheckedCast returns null without throwing.
  EXPECT_FALSE(none.CheckedCast<Cat>("memory"));
}

TEST(Object, ObjectsHoldTheModuleLockUntilTheLastRelease) {
  // The low bit is masked off, so only the count part is compared.
  const uint32_t before = Module::ThisLock().Word() & ~1u;
  int destroyed = g_destroyed;
  {
    FacePtr<Dog> dog = MakeObject<DogImpl>();
    FacePtr<Dog> copy = dog;
    // Two pointers to one object add 2 only once, so the lock counts live objects, not references.
    EXPECT_EQ(Module::ThisLock().Word() & ~1u, before + 2);
  }
  EXPECT_EQ(g_destroyed, destroyed + 1);
  EXPECT_EQ(Module::ThisLock().Word() & ~1u, before);
}

TEST(Object, WeakReferenceIsUnboundBeforeTheObjectIsFreed) {
  BaseFace::WeakReference weak;
  {
    FacePtr<Dog> dog = MakeObject<DogImpl>();
    weak.AttachObject(dog->GetObject());
    FacePtr<Named> locked = weak.Lock<Named>();
    ASSERT_TRUE(locked);
    EXPECT_STREQ(locked->Name(), "rex");
  }
  EXPECT_FALSE(weak.LockObject());
}

TEST(Object, CastOfADyingObjectReturnsNull) {
  // Simulate the window between the last Release and destruction: the count
  // word has its destroying flag set, so AddRef fails and Cast gives null.
  FacePtr<DogImpl> dog = MakeObject<DogImpl>();
  BaseFace::WeakReference weak;
  weak.AttachObject(dog->GetObject());
  BaseFace::WeakReference probe;
  std::atomic<uint32_t>* count = dog->AttachWeak(&probe);  // address of the count word
  dog->DetachWeak(&probe);
  // Value 1 stands for the destroying flag described above; the saved word is stored back so the
  // real release at the end of the test still works.
  const uint32_t saved = count->exchange(1);
  EXPECT_EQ(dog->Cast(u"IID_Test::Named"), nullptr);
  EXPECT_FALSE(weak.LockObject());
  count->store(saved);
}

// Each round drops the only strong reference on the main thread while another thread keeps locking
// the weak reference. Any lock that succeeds must see a working object, and after the join no lock
// succeeds.
TEST(Object, WeakLockRacesWithReleaseSafely) {
  for (int round = 0; round < 200; ++round) {
    FacePtr<Dog> dog = MakeObject<DogImpl>();
    BaseFace::WeakReference weak;
    weak.AttachObject(dog->GetObject());
    std::thread t([&] {
      for (int i = 0; i < 50; ++i) {
        if (auto p = weak.Lock<Dog>()) {
          EXPECT_EQ(p->Legs(), 4);
        }
      }
    });
    dog.Reset();
    t.join();
    EXPECT_FALSE(weak.LockObject());
  }
}

TEST(Object, CreateObjectByClassIdentifier) {
  FacePtr<Named> named = Object::Create<Named>(u"CID_Test::Dog");
  ASSERT_TRUE(named);
  EXPECT_STREQ(named->Name(), "rex");
  // An unregistered class id gives null instead of throwing.
  EXPECT_FALSE(Object::Create<Named>(u"CID_Test::Unknown"));
  EXPECT_NE(GetSimpleStringHash(u"IID_A"), 0u);
  EXPECT_EQ(GetSimpleStringHash(u"IID_A"), GetSimpleStringHash(u"IID_A"));
}
