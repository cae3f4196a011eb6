// Fuzz target of the property-set blob reader (Properties::Import).
//
// Input: the blob. Import either refuses it as malformed and leaves the set
// as it was, or takes it; a set taken exports a blob that imports to the same
// set and exports the same bytes again.
#include "durev/Properties.h"
#include "fuzz/FuzzCheck.h"

namespace {

void SameSet(const Properties& a, const Properties& b, const char* what) {
  const auto names = a.EnumProperties();
  if (names != b.EnumProperties()) FuzzCheck::Fault(std::string(what) + ": other names");
  for (const BaseString& name : names) {
    const Properties::Type type = a.GetType(name);
    bool same = type == b.GetType(name);
    if (same) {
      switch (type) {
        case Properties::String: same = a.GetString(name) == b.GetString(name); break;
        case Properties::Number: same = a.GetNumber(name) == b.GetNumber(name); break;
        case Properties::BinaryData: same = a.GetBinary(name) == b.GetBinary(name); break;
        case Properties::Handle: same = a.GetHandle(name) == b.GetHandle(name); break;
        case Properties::None: same = false; break;
      }
    }
    if (!same) FuzzCheck::Fault(std::string(what) + ": other value of " + name.ToUtf8());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Binary blob = FuzzCheck::Input(data, size).Rest();
  MemoryProperties set;
  set.SetString(u"kept", u"until a blob is taken");
  MemoryProperties before;
  before.Import(set.Export());
  if (!FuzzCheck::Refusable("import", [&] { set.Import(blob); }, {ErrorCode::Malformed})) {
    SameSet(set, before, "a refused blob changed the set");
    return 0;
  }
  const Binary exported = set.Export();
  MemoryProperties again;
  FuzzCheck::Refusable("import of an exported set", [&] { again.Import(exported); }, {});
  SameSet(set, again, "an exported set imports changed");
  if (!(again.Export() == exported)) FuzzCheck::Fault("an exported set exports other bytes");
  return 0;
}
