// Fuzz target of the properties file (PersistentProperties over an INI-style
// file).
//
// Input: the file's content. Section "Fuzz\1.0" of it is opened; reading it
// never fails. Then changes go through the file and each is read back: a value
// set again unchanged leaves the section as it was, a new value reads back as
// set and its removal restores the section, the whole section written anew
// reads back the same, and a cleared section reads back empty.
#include <fstream>

#include "durev/Properties.h"
#include "fuzz/FuzzCheck.h"

namespace {

constexpr char16_t kSection[] = u"Fuzz\\1.0";

void Check(bool ok, const char* what) {
  if (!ok) FuzzCheck::Fault(what);
}

void Reread(PersistentProperties& set, const Binary& expected, const char* what) {
  set.Reload();
  Check(set.Export() == expected, what);
}

void SetAgain(PersistentProperties& set, const BaseString& name) {
  switch (set.GetType(name)) {
    case Properties::String: set.SetString(name, set.GetString(name)); break;
    case Properties::Number: set.SetNumber(name, set.GetNumber(name)); break;
    case Properties::BinaryData: set.SetBinary(name, set.GetBinary(name)); break;
    case Properties::Handle: set.SetHandle(name, set.GetHandle(name)); break;
    case Properties::None: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzCheck::TempFolder folder("sa-fuzz-properties");
  const std::string file = folder.Path() + "/properties.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) FuzzCheck::Fault("cannot write " + file);
  }
  FuzzCheck::Refusable("the properties file", [&] {
    PersistentProperties set;
    set.OpenFile(file, kSection);
    const Binary read = set.Export();
    Reread(set, read, "the section reads differently a second time");

    const std::vector<BaseString> names = set.EnumProperties();
    for (size_t i = 0; i < names.size() && i < 3; ++i) {
      SetAgain(set, names[i]);
      Reread(set, read, "a value set again unchanged changed the section");
    }

    const BaseString added = u" \"odd\"=name[";
    if (set.GetType(added) == Properties::None) {
      const Binary bytes = Binary::FromString(std::string("\0\n\r\"\\x", 6));
      set.SetBinary(added, bytes);
      set.Reload();
      Check(set.GetType(added) == Properties::BinaryData && set.GetBinary(added) == bytes,
            "a value set does not read back");
      set.Delete(added);
      Reread(set, read, "a value set and removed changed the section");
    }

    set.Import(read);
    Reread(set, read, "the section written anew reads differently");
    set.Clear();
    set.Reload();
    Check(set.EnumProperties().empty(), "a cleared section is not empty");
  }, {});
  return 0;
}
