// Value: a tagged datum (0 empty, 1 u32, 2 wide string, 3 Binary,
// 4 interface pointer, 5 pointer value).
#pragma once
#include <cstdint>
#include <map>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"

class WriteArchive;
class ReadArchive;

class Value {
 public:
  enum Type : uint32_t { Empty = 0, Number = 1, String = 2, BinaryData = 3, Interface = 4, Pointer = 5 };

  Value() = default;
  Value(uint32_t n) : type_(Number), number_(n) {}
  Value(const BaseString& s) : type_(String), string_(s) {}
  Value(const char16_t* s) : type_(String), string_(s) {}
  Value(const Binary& b) : type_(BinaryData), binary_(b) {}
  Value(const FacePtr<BaseFace>& p) : type_(Interface), face_(p) {}
  static Value FromPointer(const void* p) {
    Value v;
    v.type_ = Pointer;
    v.pointer_ = p;
    return v;
  }

  Type GetType() const noexcept { return type_; }
  bool IsEmpty() const noexcept { return type_ == Empty; }

  // Strict readers: the held type must be the wanted one, an empty value gives the
  // wanted type's empty datum; anything else raises "bad val type %d" (wanted type).
  uint32_t GetNumber() const;
  BaseString GetString() const;
  Binary GetBinary() const;
  FacePtr<BaseFace> GetInterface() const;
  const void* GetPointer() const;

  // Conversion to a wanted type: same type is copied, empty becomes the wanted
  // type's empty datum; a different non-empty type becomes that empty datum when
  // loose is true and raises "val-conv2(%d,%d)" (held, wanted) otherwise.
  Value ConvertTo(Type wanted, bool loose) const;

  // Negative, 0 or positive; values of different types order by type.
  int Compare(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.Compare(b) == 0; }
  friend bool operator<(const Value& a, const Value& b) { return a.Compare(b) < 0; }

  // Types 1 to 3 travel faithfully; 0 writes nothing; 4 and 5 cannot be serialized
  // (raise "bad val type %d").
  void SerializeDataTo(WriteArchive& out) const;
  static Value DeserializeDataFrom(ReadArchive& in, Type type);

 private:
  Type type_ = Empty;
  uint32_t number_ = 0;
  BaseString string_;
  Binary binary_;
  FacePtr<BaseFace> face_;
  const void* pointer_ = nullptr;
};

using PropertyMap = std::map<BaseString, Value>;
