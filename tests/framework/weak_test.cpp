// Weak containers, the clean-up manager and the object manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "durev/Cleanup.h"
#include "durev/Object.h"
#include "durev/ObjectManager.h"
#include "durev/Weak.h"

namespace {

// Id lets the tests tell objects apart; Extra gives ThingImpl a second interface.
struct Thing : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::WeakThing";
  using Base = BaseFace;
  virtual int Id() = 0;
};
struct Extra : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::WeakExtra";
  using Base = BaseFace;
};

// Each ThingImpl takes the next count as its id, so ids stay distinct across threads.
std::atomic<int> g_made{0};

class ThingImpl : public Object::Impl<ThingImpl, Extra, Thing> {
 public:
  ThingImpl() : id_(++g_made) {}
  int Id() override { return id_; }

 private:
  int id_;
};

// Makes the class id used by the object manager test create ThingImpl.
Module::FactoryRegistration g_reg{{u"CID_Test::WeakThing", &Object::CreatorOf<ThingImpl>}};

// Removes itself from a map when it dies, as registered runtime objects do.
class SelfRemoving : public Object::Impl<SelfRemoving, Thing> {
 public:
  SelfRemoving(WeakMap<uint32_t, SelfRemoving>& map, uint32_t key) : map_(map), key_(key) {}
  // Passing this removes the entry only while it still names this object, so a successor under the
  // same key survives.
  ~SelfRemoving() override { map_.Remove(key_, this); }
  int Id() override { return int(key_); }

 private:
  WeakMap<uint32_t, SelfRemoving>& map_;
  uint32_t key_;
};

}  // namespace

TEST(WeakMap, EntriesNameObjectsWithoutKeepingThem) {
  WeakMap<BaseString, Thing> map;
  FacePtr<Thing> a = MakeObject<ThingImpl>();
  map.Set(u"a", a);
  EXPECT_EQ(map.Find(u"a").get(), a.get());
  EXPECT_FALSE(map.Find(u"b"));
  const int id = a->Id();
  a.Reset();  // gone: the entry counts as absent
  EXPECT_FALSE(map.Find(u"a"));
  // A dead entry still counts in GetSize until Cleanup drops it. Cleanup returns true only when it
  // removed something.
  EXPECT_EQ(map.GetSize(), 1u);
  EXPECT_TRUE(map.Cleanup());
  EXPECT_EQ(map.GetSize(), 0u);
  EXPECT_FALSE(map.Cleanup());
  (void)id;
}

TEST(WeakMap, SetReplacesAndConditionalRemoveSparesTheSuccessor) {
  WeakMap<uint32_t, Thing> map;
  FacePtr<Thing> first = MakeObject<ThingImpl>();
  FacePtr<Thing> second = MakeObject<ThingImpl>();
  map.Set(7u, first);
  map.Set(7u, second);
  EXPECT_EQ(map.Find(7u).get(), second.get());
  EXPECT_EQ(map.GetSize(), 1u);
  // Remove with an object succeeds only while the entry still names that object.
  EXPECT_FALSE(map.Remove(7u, first.get()));  // no longer its entry
  EXPECT_EQ(map.Find(7u).get(), second.get());
  EXPECT_TRUE(map.Remove(7u, second.get()));
  EXPECT_FALSE(map.Find(7u));
}

TEST(WeakMap, KeysOfEveryKind) {
  FacePtr<Thing> t = MakeObject<ThingImpl>();
  int marker;
  WeakMap<const void*, Thing> byPointer;
  byPointer.Set(&marker, t);
  EXPECT_TRUE(byPointer.Find(&marker));
  // Pointer keys compare by address, so a different address finds nothing.
  EXPECT_FALSE(byPointer.Find(&t));
  WeakMap<Value, Thing> byValue;
  byValue.Set(Value(u"k"), t);
  byValue.Set(Value(3u), t);
  EXPECT_TRUE(byValue.Find(Value(u"k")));
  EXPECT_TRUE(byValue.Find(Value(3u)));
  // Value keys compare type and datum, so the string "3" is not the number 3.
  EXPECT_FALSE(byValue.Find(Value(u"3")));
  // One object under two keys counts as two live entries.
  EXPECT_EQ(byValue.GetLive().size(), 2u);
}

TEST(WeakMap, FindOrCreateMakesOneObjectForConcurrentCallers) {
  WeakMap<uint32_t, Thing> map;
  std::atomic<int> created{0};
  std::vector<FacePtr<Thing>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Four threads ask for the same key at once. The creator must run once and every caller must
      // get that object; yield widens the window in which a race would show.
      results[i] = map.FindOrCreate(1u, [&]() -> FacePtr<Thing> {
        ++created;
        std::this_thread::yield();
        return MakeObject<ThingImpl>();
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  for (auto& r : results) EXPECT_EQ(r.get(), results[0].get());
}

TEST(WeakList, LiveObjectsInOrderAndDeadOnesDropped) {
  WeakList<Thing> list;
  FacePtr<Thing> a = MakeObject<ThingImpl>();
  FacePtr<Thing> b = MakeObject<ThingImpl>();
  FacePtr<Thing> c = MakeObject<ThingImpl>();
  list.Add(a);
  list.Add(b);
  list.Add(c);
  b.Reset();
  auto live = list.GetLive();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].get(), a.get());
  EXPECT_EQ(live[1].get(), c.get());
  // Cleanup is expected to raise the change counter once per walk, however many entries it drops.
  const uint32_t before = list.Contents().GetChangeCounter();
  EXPECT_TRUE(list.Cleanup());
  EXPECT_EQ(list.Contents().GetChangeCounter(), before + 1);  // once per walk
  EXPECT_EQ(list.GetSize(), 2u);
  EXPECT_TRUE(list.Remove(a));
  EXPECT_FALSE(list.Remove(a));
  EXPECT_EQ(list.GetLive().size(), 1u);
}

TEST(WeakList, DeadEntriesDoNotPileUpWithoutCleanup) {
  WeakList<Thing> list;
  // Each object dies at once, so Add is expected to drop dead entries itself and keep the list
  // under 100.
  for (int i = 0; i < 1000; ++i) list.Add(MakeObject<ThingImpl>());
  EXPECT_LT(list.GetSize(), 100u);
}

// A cleaner thread walks the map while workers create objects whose destructors remove their own
// entries. Each worker reuses 17 keys of its own, so Set keeps replacing entries whose previous
// objects are dying.
TEST(WeakMap, CleanupRacesWithObjectsThatRemoveThemselves) {
  WeakMap<uint32_t, SelfRemoving> map;
  std::atomic<bool> stop{false};
  std::thread cleaner([&] {
    while (!stop) map.Cleanup();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t key = uint32_t(w) * 100000 + i % 17;
        auto object = MakeObject<SelfRemoving>(map, key);
        map.Set(key, object.get());
        // A found object must be the one stored under this key.
        if (auto found = map.Find(key)) {
          EXPECT_EQ(found->Id(), int(key));
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  cleaner.join();
  // Every object has died by now, so one more Cleanup must leave the map empty.
  map.Cleanup();
  EXPECT_EQ(map.GetSize(), 0u);
}

TEST(CleanupManager, CleanupAllReachesRegisteredContainers) {
  auto manager = Cleanup::Manager::Get();
  ASSERT_TRUE(manager);
  // Get returns the same shared manager on every call.
  EXPECT_TRUE(manager.SameObject(Cleanup::Manager::Get()));
  WeakList<Thing> list;
  list.Add(MakeObject<ThingImpl>());  // dies at once
  EXPECT_EQ(list.GetSize(), 1u);
  // CleanupAll reaches this local list, which the manager knows about without any call in the
  // test.
  EXPECT_TRUE(manager->CleanupAll());
  EXPECT_EQ(list.GetSize(), 0u);
  const size_t items = manager->GetItemCount();
  { WeakList<Thing> shortLived; EXPECT_EQ(manager->GetItemCount(), items + 1); }
  EXPECT_EQ(manager->GetItemCount(), items);  // held weakly
}

TEST(ObjectManager, CreatesByClassAndKeepsNamedObjectsWhileTheyLive) {
  auto manager = Object::Create<Object::Manager>(u"CID_Object::Manager");
  ASSERT_TRUE(manager);
  auto plain = manager->CreateObject(u"CID_Test::WeakThing", Thing::IID);
  ASSERT_TRUE(plain);
  // An unknown class, or an interface the class lacks, yields an empty result.
  EXPECT_FALSE(manager->CreateObject(u"CID_Test::None", nullptr));
  EXPECT_FALSE(manager->CreateObject(u"CID_Test::WeakThing", u"IID_Test::Missing"));

  const Value key(u"Win32::PROTOCOL_NPIPE2|srv");
  auto first = manager->CreateNamedObject(key, u"CID_Test::WeakThing", Thing::IID);
  // The same key returns the existing object, even when another interface is asked for, instead of
  // creating a new one.
  auto again = manager->CreateNamedObject(key, u"CID_Test::WeakThing", Extra::IID);
  ASSERT_TRUE(first && again);
  EXPECT_TRUE(first.SameObject(again));
  EXPECT_FALSE(first.SameObject(plain));
  const int id = static_cast<Thing*>(first.get())->Id();
  // Once every reference is gone the name no longer keeps the object, so the next call creates a
  // new one with a new id.
  first.Reset();
  again.Reset();
  auto fresh = manager->CreateNamedObject(key, u"CID_Test::WeakThing", Thing::IID);
  ASSERT_TRUE(fresh);
  EXPECT_NE(static_cast<Thing*>(fresh.get())->Id(), id);
}
