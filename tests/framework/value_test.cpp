/*
 * Tests Value, a tagged datum whose type numbers show up in error texts: 1 number, 2 string, 3
 * binary, 4 interface, 5 pointer, with the empty value ordered before them all. The tests cover
 * the strict typed readers and conversion. They also cover the ordering used by Compare and by map
 * keys, identity comparison of interfaces, and archive serialisation of types 1 to 3. Failures are
 * Internal errors whose first layer carries a text code and the module tag "remote", which
 * ExpectInternal checks.
 */
#include <gtest/gtest.h>

#include <functional>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Impl.h"
#include "durev/Value.h"

namespace {

// Two interfaces so that one ThingImpl object exposes two distinct interface pointers.
struct Thing : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Thing";
  using Base = BaseFace;
};
struct Other : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Test::Other";
  using Base = BaseFace;
};
class ThingImpl : public Object::Impl<ThingImpl, Thing, Other> {};

// Fails the test when f throws nothing; otherwise checks the code, the text and the module tag.
void ExpectInternal(const std::function<void()>& f, const std::string& textCode) {
  try {
    f();
    ADD_FAILURE() << "no error, wanted " << textCode;
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), ErrorCode::Internal);
    EXPECT_EQ(e.GetTextCode(0), textCode);
    EXPECT_EQ(e.GetLayers()[0].moduleTag, "remote");
  }
}

}  // namespace

// An empty value reads as the empty datum of every type. A typed value read as another type
// throws, and the number in the text is the type that was requested.
TEST(Value, StrictReadersGiveEmptyDatumOrRaiseBadValType) {
  const Value empty;
  EXPECT_EQ(empty.GetNumber(), 0u);
  EXPECT_TRUE(empty.GetString().empty());
  EXPECT_TRUE(empty.GetBinary().IsEmpty());
  EXPECT_FALSE(empty.GetInterface());
  EXPECT_EQ(empty.GetPointer(), nullptr);

  const Value n(7u);
  EXPECT_EQ(n.GetNumber(), 7u);
  ExpectInternal([&] { n.GetString(); }, "bad val type 2");
  ExpectInternal([&] { n.GetBinary(); }, "bad val type 3");
  ExpectInternal([&] { Value(u"x").GetNumber(); }, "bad val type 1");
  ExpectInternal([&] { Value(u"x").GetInterface(); }, "bad val type 4");
  ExpectInternal([&] { n.GetPointer(); }, "bad val type 5");
}

TEST(Value, ConversionLooseAndStrict) {
  struct Case {
    Value held;
    Value::Type wanted;
    bool loose;
    const char* error;  // null: converts
    Value expected;
  };
  // Strict conversion works from the same type or from empty. Loose conversion also turns a
  // mismatch into the empty datum of the wanted type, so "s" becomes 0. A strict mismatch names
  // the held type and then the wanted type.
  const Case cases[] = {
      {Value(5u), Value::Number, false, nullptr, Value(5u)},
      {Value(), Value::String, false, nullptr, Value(u"")},
      {Value(), Value::Number, false, nullptr, Value(0u)},
      {Value(), Value::BinaryData, false, nullptr, Value(Binary())},
      {Value(u"s"), Value::Number, true, nullptr, Value(0u)},
      {Value(9u), Value::BinaryData, true, nullptr, Value(Binary())},
      {Value(u"s"), Value::Number, false, "val-conv2(2,1)", {}},
      {Value(Binary::FromString("b")), Value::String, false, "val-conv2(3,2)", {}},
  };
  for (const Case& c : cases) {
    if (c.error) {
      ExpectInternal([&] { c.held.ConvertTo(c.wanted, c.loose); }, c.error);
    } else {
      Value v = c.held.ConvertTo(c.wanted, c.loose);
      EXPECT_EQ(v.GetType(), c.wanted);
      EXPECT_EQ(v, c.expected);
    }
  }
}

TEST(Value, CompareOrdersByTypeThenDatum) {
  EXPECT_EQ(Value().Compare(Value()), 0);
  EXPECT_LT(Value().Compare(Value(0u)), 0);
  EXPECT_GT(Value(u"").Compare(Value(0xFFFFFFFFu)), 0);  // type 2 after type 1
  EXPECT_LT(Value(1u).Compare(Value(2u)), 0);
  EXPECT_GT(Value(0x80000000u).Compare(Value(1u)), 0);  // unsigned
  EXPECT_LT(Value(u"ab").Compare(Value(u"b")), 0);
  EXPECT_LT(Value(u"Z").Compare(Value(u"a")), 0);  // code units, case-sensitive
  EXPECT_LT(Value(Binary::FromString("ab")).Compare(Value(Binary::FromString("abc"))), 0);
  EXPECT_EQ(Value(Binary::FromString("ab")).Compare(Value(Binary::FromString("ab"))), 0);
  // Pointers compare by address: equal for the same address, unequal otherwise.
  int x, y;
  EXPECT_EQ(Value::FromPointer(&x).Compare(Value::FromPointer(&x)), 0);
  EXPECT_NE(Value::FromPointer(&x).Compare(Value::FromPointer(&y)), 0);
}

TEST(Value, InterfacesCompareByObjectIdentity) {
  auto object = MakeObject<ThingImpl>();
  FacePtr<BaseFace> asThing = Object::AsBase(object);
  FacePtr<BaseFace> asOther = FacePtr<BaseFace>::Adopt(object->Cast(Other::IID));
  ASSERT_NE(asThing.get(), asOther.get());  // different sub-objects
  // Values holding interfaces are equal when they reach the same object, even through different
  // sub-object pointers.
  EXPECT_EQ(Value(asThing), Value(asOther));
  auto another = MakeObject<ThingImpl>();
  EXPECT_NE(Value(asThing), Value(Object::AsBase(another)));
  // Usable as a map key.
  std::map<Value, int> m;
  m[Value(asThing)] = 1;
  m[Value(asOther)] = 2;
  m[Value(7u)] = 3;
  // asThing and asOther fall on one key, so only two keys remain.
  EXPECT_EQ(m.size(), 2u);
}

TEST(Value, SerializationCarriesTypesOneToThree) {
  const Value values[] = {Value(), Value(0xDEADBEEFu), Value(u"h\u00e9llo"), Value(u""),
                          Value(Binary::FromString(std::string("\0\1\2", 3)))};
  WriteArchive out;
  // Only the datum is written, without its type, so the reader must pass each type back in the
  // same order.
  for (const Value& v : values) v.SerializeDataTo(out);
  ReadArchive in(out.Finish());
  for (const Value& v : values) {
    Value back = Value::DeserializeDataFrom(in, v.GetType());
    EXPECT_EQ(back.GetType(), v.GetType());
    EXPECT_EQ(back, v);
  }
  // The reads consumed exactly what was written.
  EXPECT_TRUE(in.AtEnd());

  WriteArchive bad;
  // Pointers and interfaces cannot be serialised, and the error names the held type.
  ExpectInternal([&] { Value::FromPointer(&bad).SerializeDataTo(bad); }, "bad val type 5");
  ExpectInternal([&] { Value(Object::AsBase(MakeObject<ThingImpl>())).SerializeDataTo(bad); },
                 "bad val type 4");
  WriteArchive one;
  one.WriteU32(1);
  ReadArchive r(one.Finish());
  // An unknown type number is refused, with that number in the text.
  ExpectInternal([&] { Value::DeserializeDataFrom(r, Value::Type(9)); }, "bad val type 9");
}
