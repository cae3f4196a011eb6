/*
 * Implements the typed Value: accessors that return a default for Empty and throw for any other
 * mismatch, conversion, a total order, and archive transfer of the plain-data types. Serialization
 * writes no type tag, so DeserializeDataFrom must be given the type by its caller.
 */
#include "durev/Value.h"

#include "durev/Archive.h"
#include "durev/Error.h"

namespace {

constexpr const char* kTag = "remote";

// Always throws, so callers use it as the end of a path.
[[noreturn]] void BadType(uint32_t type) {
  throw Error::Internal(kTag, ErrorCode::Internal, "bad val type %d", static_cast<int>(type));
}

template <class T>
int Order(const T& a, const T& b) {
  // Needs only operator<: Order(3, 5) gives -1, Order(5, 5) gives 0.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

uint32_t Value::GetNumber() const {
  if (type_ == Empty) return 0;
  if (type_ != Number) BadType(Number);
  return number_;
}

BaseString Value::GetString() const {
  if (type_ == Empty) return {};
  if (type_ != String) BadType(String);
  return string_;
}

Binary Value::GetBinary() const {
  if (type_ == Empty) return {};
  if (type_ != BinaryData) BadType(BinaryData);
  return binary_;
}

FacePtr<BaseFace> Value::GetInterface() const {
  if (type_ == Empty) return {};
  if (type_ != Interface) BadType(Interface);
  return face_;
}

const void* Value::GetPointer() const {
  if (type_ == Empty) return nullptr;
  if (type_ != Pointer) BadType(Pointer);
  return pointer_;
}

Value Value::ConvertTo(Type wanted, bool loose) const {
  if (type_ == wanted) return *this;
  // Without loose, only an Empty value converts. With loose, any value converts but its content is
  // dropped: Number 7 wanted as String becomes an empty string.
  if (type_ != Empty && !loose) {
    throw Error::Internal(kTag, ErrorCode::Internal, "val-conv2(%d,%d)", static_cast<int>(type_),
                          static_cast<int>(wanted));
  }
  switch (wanted) {
    case Empty: return Value();
    case Number: return Value(uint32_t{0});
    case String: return Value(BaseString());
    case BinaryData: return Value(Binary());
    case Interface: return Value(FacePtr<BaseFace>());
    case Pointer: return FromPointer(nullptr);
  }
  // Reached only for a Type value outside the listed cases.
  BadType(wanted);
}

int Value::Compare(const Value& other) const {
  // Values of different types order by the numeric value of their Type, before any content is
  // looked at.
  if (type_ != other.type_) return type_ < other.type_ ? -1 : 1;
  switch (type_) {
    case Empty:
      return 0;
    case Number:
      return Order(number_, other.number_);
    case String:
      return Order(string_, other.string_);
    case BinaryData:
      return binary_.RawCompare(other.binary_.GetData(), other.binary_.GetSize());
    case Interface: {
      // Identity of the objects, not of the interface pointers.
      BaseFace* a = face_ ? face_->GetObject() : nullptr;
      BaseFace* b = other.face_ ? other.face_->GetObject() : nullptr;
      return Order(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
    }
    case Pointer:
      return Order(reinterpret_cast<uintptr_t>(pointer_), reinterpret_cast<uintptr_t>(other.pointer_));
  }
  return 0;
}

// Only Empty, Number, String and BinaryData go through an archive; Empty writes nothing, and any
// other type throws.
void Value::SerializeDataTo(WriteArchive& out) const {
  switch (type_) {
    case Empty: return;
    case Number: out.WriteU32(number_); return;
    case String: out.WriteString(string_); return;
    case BinaryData: out.WriteBinary(binary_); return;
    default: BadType(type_);
  }
}

Value Value::DeserializeDataFrom(ReadArchive& in, Type type) {
  switch (type) {
    case Empty: return Value();
    case Number: return Value(in.ReadU32());
    case String: return Value(in.ReadString());
    case BinaryData: return Value(in.ReadBinary());
    default: BadType(type);
  }
}
