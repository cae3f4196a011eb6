// Proxies and stubs as tables. An interface that travels between processes
// states, once, which method has which index:
//
//   template <> struct Object::Remote::RemoteInterface<Io::Thing> {
//     using Rows = Table<Row<1, &Io::Thing::Read>,
//                        Row<2, &Io::Thing::Probe, kOutOnly>>;
//   };
//
// Its stub is then StubImpl<Io::Thing>, with no code of its own, and its
// proxy overrides each method with one line that forwards to the table:
//
//   class ThingProxyImpl final : public ProxyImpl<ThingProxyImpl, Io::Thing> {
//     Binary Read(uint32_t n) override { return Forward<&Io::Thing::Read>(n); }
//   };
//
// and both are registered with Module::FactoryRegistration{
// ProxyEntry<Io::Thing, ThingProxyImpl>(), StubEntry<Io::Thing>()}.
//
// How a method travels. Arguments, in parameter order, are every parameter
// that is not a non-const reference, and every non-const reference (an
// in-out parameter) unless the row says kOutOnly. Results are the return
// value, then every non-const reference parameter in order. Items:
//   bool                u8, 0 or 1 (any other byte reads as true)
//   u32, i32, enums     u32
//   u64, i64            u64
//   BaseString, const char16_t*   wide string (a null pointer as "")
//   Binary              u32 length, then the bytes
//   std::vector<X>      u32 count, then the X items
//   FacePtr<I>          nothing in the archive: the object joins the call's
//                       queue of object references under "IID of I"; on
//                       arrival a reference of another interface is a
//                       malformed message (0xE7210004)
// A type of its own travels by a specialization of Marshal<T> with Write
// and Read (see the ones below).
//
// A stub that meets an index no row has writes no results.
#pragma once
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "durev/Archive.h"
#include "durev/Error.h"
#include "durev/Object.h"
#include "remote/Remote.h"

namespace Object::Remote {

// ---- items --------------------------------------------------------------------

// The object references of a call, read in order.
struct RefReader {
  const RefQueue& refs;
  size_t next = 0;
};

[[noreturn]] inline void MalformedItem() { throw Error(ErrorCode::Malformed, BaseString()); }

template <class T, class = void>
struct Marshal;

template <>
struct Marshal<bool> {
  static void Write(WriteArchive& a, RefQueue&, bool v) { a.WriteU8(v ? 1 : 0); }
  static bool Read(ReadArchive& a, RefReader&) { return a.ReadU8() != 0; }
};

template <class T>
struct Marshal<T, std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>) && sizeof(T) == 4>> {
  static void Write(WriteArchive& a, RefQueue&, T v) { a.WriteU32(static_cast<uint32_t>(v)); }
  static T Read(ReadArchive& a, RefReader&) { return static_cast<T>(a.ReadU32()); }
};

template <class T>
struct Marshal<T, std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 8>> {
  static void Write(WriteArchive& a, RefQueue&, T v) { a.WriteU64(static_cast<uint64_t>(v)); }
  static T Read(ReadArchive& a, RefReader&) { return static_cast<T>(a.ReadU64()); }
};

template <>
struct Marshal<BaseString> {
  static void Write(WriteArchive& a, RefQueue&, const BaseString& v) { a.WriteString(v); }
  static BaseString Read(ReadArchive& a, RefReader&) { return a.ReadString(); }
};

template <>
struct Marshal<Binary> {
  static void Write(WriteArchive& a, RefQueue&, const Binary& v) { a.WriteBinary(v); }
  static Binary Read(ReadArchive& a, RefReader&) { return a.ReadBinary(); }
};

template <class T>
struct Marshal<std::vector<T>> {
  static void Write(WriteArchive& a, RefQueue& refs, const std::vector<T>& v) {
    a.WriteU32(static_cast<uint32_t>(v.size()));
    for (const T& item : v) Marshal<T>::Write(a, refs, item);
  }
  static std::vector<T> Read(ReadArchive& a, RefReader& refs) {
    const uint32_t n = a.ReadU32();
    std::vector<T> v;
    // Every item takes at least one byte or one reference: a count that the
    // rest cannot hold is not believed before anything is reserved.
    if (n > a.Remaining() + (refs.refs.size() - refs.next)) MalformedItem();
    v.reserve(n);
    for (uint32_t i = 0; i < n; ++i) v.push_back(Marshal<T>::Read(a, refs));
    return v;
  }
};

template <class I>
struct Marshal<FacePtr<I>> {
  static void Write(WriteArchive&, RefQueue& refs, const FacePtr<I>& v) {
    refs.push_back(RefItem{FacePtr<BaseFace>(static_cast<BaseFace*>(v.get())), BaseString(I::IID)});
  }
  static FacePtr<I> Read(ReadArchive&, RefReader& refs) {
    if (refs.next >= refs.refs.size()) MalformedItem();
    const RefItem& item = refs.refs[refs.next++];
    if (!WideEquals(item.iid.c_str(), I::IID)) MalformedItem();
    if (!item.object) return {};
    FacePtr<I> r = item.object.template Cast<I>();
    if (!r) MalformedItem();
    return r;
  }
};

// ---- tables ---------------------------------------------------------------------

inline constexpr bool kOutOnly = true;

template <uint32_t Index, auto Method, bool OutOnly = false>
struct Row {
  static constexpr uint32_t index = Index;
  static constexpr auto method = Method;
  static constexpr bool outOnly = OutOnly;
};

template <class... Rows>
struct Table {};

// Specialized for each interface that travels: using Rows = Table<Row<...>...>.
template <class I>
struct RemoteInterface;

namespace detail {

template <class M>
struct MethodTraits;
template <class M>
struct MethodTraits<const M> : MethodTraits<M> {};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// How a parameter is held on the stub's side, and whether it is written back.
template <class P>
struct ParamTraits {
  using Stored = std::remove_cvref_t<P>;
  static constexpr bool isOut =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
};
template <>
struct ParamTraits<const char16_t*> {
  using Stored = BaseString;
  static constexpr bool isOut = false;
};

template <class P>
decltype(auto) Pass(typename ParamTraits<P>::Stored& stored) {
  if constexpr (std::is_same_v<P, const char16_t*>) {
    return stored.c_str();
  } else if constexpr (std::is_lvalue_reference_v<P>) {
    return static_cast<P>(stored);
  } else {
    return static_cast<typename ParamTraits<P>::Stored&&>(stored);
  }
}

// The row of Method. Matched as a template argument, since comparing pointers
// to virtual members is no constant expression.
template <class Rows, auto Method>
struct FindRow;
template <auto Method>
struct FindRow<Table<>, Method> {
  static constexpr bool found = false;
  static constexpr uint32_t index = 0;
  static constexpr bool outOnly = false;
};
template <uint32_t Index, bool OutOnly, class... Rest, auto Method>
struct FindRow<Table<Row<Index, Method, OutOnly>, Rest...>, Method> {
  static constexpr bool found = true;
  static constexpr uint32_t index = Index;
  static constexpr bool outOnly = OutOnly;
};
template <class First, class... Rest, auto Method>
struct FindRow<Table<First, Rest...>, Method> : FindRow<Table<Rest...>, Method> {};

template <class P, bool OutOnly, class V>
void WriteArgument(WriteArchive& args, RefQueue& refs, const V& value) {
  using T = ParamTraits<P>;
  if constexpr (T::isOut && OutOnly) {
    return;
  } else if constexpr (std::is_same_v<P, const char16_t*>) {
    args.WriteString(BaseString(value));
  } else {
    Marshal<typename T::Stored>::Write(args, refs, value);
  }
}

template <class P, class V>
void ReadBack(ReadArchive& results, RefReader& refs, V&& value) {
  if constexpr (ParamTraits<P>::isOut) {
    value = Marshal<typename ParamTraits<P>::Stored>::Read(results, refs);
  }
}

template <class I, class Row>
bool InvokeRow(I& object, uint32_t method, ReadArchive& args, const RefQueue& argRefs,
               WriteArchive& results, RefQueue& resultRefs) {
  if (method != Row::index) return false;
  using Traits = MethodTraits<decltype(Row::method)>;
  using Args = typename Traits::Args;
  constexpr size_t n = std::tuple_size_v<Args>;
  [&]<size_t... K>(std::index_sequence<K...>) {
    std::tuple<typename ParamTraits<std::tuple_element_t<K, Args>>::Stored...> values;
    [[maybe_unused]] RefReader in{argRefs};
    (
        [&] {
          using P = std::tuple_element_t<K, Args>;
          if constexpr (!(ParamTraits<P>::isOut && Row::outOnly)) {
            std::get<K>(values) = Marshal<typename ParamTraits<P>::Stored>::Read(args, in);
          }
        }(),
        ...);
    if constexpr (std::is_void_v<typename Traits::Result>) {
      (object.*Row::method)(Pass<std::tuple_element_t<K, Args>>(std::get<K>(values))...);
    } else {
      auto result = (object.*Row::method)(Pass<std::tuple_element_t<K, Args>>(std::get<K>(values))...);
      Marshal<std::remove_cvref_t<typename Traits::Result>>::Write(results, resultRefs, result);
    }
    (
        [&] {
          using P = std::tuple_element_t<K, Args>;
          if constexpr (ParamTraits<P>::isOut) {
            Marshal<typename ParamTraits<P>::Stored>::Write(results, resultRefs, std::get<K>(values));
          }
        }(),
        ...);
  }(std::make_index_sequence<n>{});
  return true;
}

template <class I, class... Rows>
void InvokeTable(Table<Rows...>, [[maybe_unused]] I& object, [[maybe_unused]] uint32_t method,
                 [[maybe_unused]] ReadArchive& args, [[maybe_unused]] const RefQueue& argRefs,
                 [[maybe_unused]] WriteArchive& results, [[maybe_unused]] RefQueue& resultRefs) {
  (void)(InvokeRow<I, Rows>(object, method, args, argRefs, results, resultRefs) || ...);
}

template <class Role>
const char16_t* RoleClassId(const char16_t* role, const char16_t* iid) {
  static const BaseString id = BaseString(role) + BaseString(u"|") + BaseString(iid);
  return id.c_str();
}

}  // namespace detail

// ---- stubs ------------------------------------------------------------------------

template <class I>
class StubImpl final : public Object::Impl<StubImpl<I>, Stub> {
 public:
  void SetTarget(const FacePtr<BaseFace>& object) override { target_ = object.template Cast<I>(); }
  void Invoke(uint32_t method, ReadArchive& args, const RefQueue& argRefs, WriteArchive& results,
              RefQueue& resultRefs) override {
    FacePtr<I> target = target_;
    if (!target) return;
    detail::InvokeTable(typename RemoteInterface<I>::Rows{}, *target, method, args, argRefs,
                        results, resultRefs);
  }

 private:
  FacePtr<I> target_;
};

// ---- proxies ------------------------------------------------------------------------

namespace detail {
// The proxy of the root interface has no interface of its own beside Proxy.
template <class Derived, class I>
using ProxyBase = std::conditional_t<std::is_same_v<I, BaseFace>, Object::Impl<Derived, Proxy>,
                                     Object::Impl<Derived, I, Proxy>>;
}  // namespace detail

template <class Derived, class I>
class ProxyImpl : public detail::ProxyBase<Derived, I> {
  using Base = detail::ProxyBase<Derived, I>;

 public:
  void SetTarget(const FacePtr<Proxy::Target>& target) override { target_ = target; }
  FacePtr<Proxy::Target> GetTarget() override { return target_; }

  // The interfaces of I come from this proxy; "IID_BaseFace" and any other
  // interface of the remote object from its proxy object.
  BaseFace* Cast(const char16_t* iid) noexcept override {
    if (iid != nullptr && !WideEquals(iid, BaseFace::IID)) {
      if (BaseFace* mine = Base::Cast(iid)) return mine;
    }
    if (!target_) return nullptr;
    try {
      return target_->RemoteCast(iid).Detach();
    } catch (...) {
      return nullptr;
    }
  }
  BaseFace* GetObject() noexcept override {
    return target_ ? target_->GetIdentity() : Base::GetObject();
  }

 protected:
  // Sends the call of Method (a member of I listed in its table) with the
  // caller's arguments and returns its result, filling in-out parameters.
  template <auto Method, class... A>
  decltype(auto) Forward(A&&... a) {
    using Found = detail::FindRow<typename RemoteInterface<I>::Rows, Method>;
    static_assert(Found::found, "the method has no row in its interface's table");
    // A proxy class can be created by its class identifier like any other,
    // by a peer too; one that the runtime did not set up has nobody to call.
    if (!target_) throw Error::Internal("remote", ErrorCode::Internal, "prx-no-target");
    using Traits = detail::MethodTraits<decltype(Method)>;
    using Args = typename Traits::Args;
    using R = typename Traits::Result;
    WriteArchive args = WriteArchive::Nested();
    RefQueue argRefs;
    auto given = std::forward_as_tuple(a...);
    [&]<size_t... K>(std::index_sequence<K...>) {
      (detail::WriteArgument<std::tuple_element_t<K, Args>, Found::outOnly>(args, argRefs,
                                                                             std::get<K>(given)),
       ...);
    }(std::make_index_sequence<sizeof...(A)>{});
    RefQueue resultRefs;
    ReadArchive results = target_->Call(Found::index, args, argRefs, resultRefs);
    [[maybe_unused]] RefReader in{resultRefs};
    auto readBack = [&]<size_t... K>(std::index_sequence<K...>) {
      (detail::ReadBack<std::tuple_element_t<K, Args>>(results, in, std::get<K>(given)), ...);
    };
    if constexpr (std::is_void_v<R>) {
      readBack(std::make_index_sequence<sizeof...(A)>{});
    } else {
      auto result = Marshal<std::remove_cvref_t<R>>::Read(results, in);
      readBack(std::make_index_sequence<sizeof...(A)>{});
      return static_cast<R>(result);
    }
  }

  FacePtr<Proxy::Target> target_;
};

// The two class entries of an interface for Module::FactoryRegistration.
template <class I, class P>
std::pair<const char16_t*, Object::Creator> ProxyEntry() {
  return {detail::RoleClassId<P>(kProxyRole, I::IID), &Object::CreatorOf<P>};
}

template <class I>
std::pair<const char16_t*, Object::Creator> StubEntry() {
  return {detail::RoleClassId<StubImpl<I>>(kStubRole, I::IID), &Object::CreatorOf<StubImpl<I>>};
}

}  // namespace Object::Remote
