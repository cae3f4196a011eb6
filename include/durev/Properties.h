// Property sets: named values of four kinds (string, 32-bit number, Binary,
// 64-bit handle). MemoryProperties live in memory only; PersistentProperties
// are one section of an INI-style properties file and write every change
// through to it. Export/Import carry a whole set as one Binary (the layout is
// in docs/PROPERTIES-EXPORT.md). Names are compared exactly (case-sensitive).
// All operations are thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "durev/BaseString.h"
#include "durev/Binary.h"

class Properties {
 public:
  enum Type : uint32_t { None = 0, String = 1, Number = 2, BinaryData = 3, Handle = 4 };

  Properties() = default;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;
  virtual ~Properties() = default;

  // Readers: false (or the fallback) when the name is missing; a name that holds
  // another kind raises "prop-type(%s,%d)" (name, kind held; tag "shared").
  bool TryGetString(const BaseString& name, BaseString& out) const;
  bool TryGetNumber(const BaseString& name, uint32_t& out) const;
  bool TryGetBinary(const BaseString& name, Binary& out) const;
  bool TryGetHandle(const BaseString& name, uint64_t& out) const;
  BaseString GetString(const BaseString& name, const BaseString& fallback = {}) const;
  uint32_t GetNumber(const BaseString& name, uint32_t fallback = 0) const;
  Binary GetBinary(const BaseString& name) const;
  uint64_t GetHandle(const BaseString& name, uint64_t fallback = 0) const;

  // Writers replace any value of the name, whatever its kind.
  void SetString(const BaseString& name, const BaseString& value);
  void SetNumber(const BaseString& name, uint32_t value);
  void SetBinary(const BaseString& name, const Binary& value);
  void SetHandle(const BaseString& name, uint64_t value);
  // False when the name was missing.
  bool Delete(const BaseString& name);
  Type GetType(const BaseString& name) const;
  // The names, in code-unit order.
  std::vector<BaseString> EnumProperties() const;
  void Clear();

  // The whole set as a versioned, length-prefixed blob.
  Binary Export() const;
  // Replaces the whole set with a blob's content. A blob that is malformed in
  // any way raises "prop-import(...)" with code 0xE7210004 and changes nothing.
  void Import(const Binary& blob);

 protected:
  struct Item {
    Type type = None;
    BaseString string;
    uint32_t number = 0;
    Binary binary;
    uint64_t handle = 0;
    friend bool operator==(const Item&, const Item&) = default;
  };
  using Items = std::map<BaseString, Item>;

  // Hooks for stores behind the set, called with the set's lock held: one name
  // changed (item null: deleted), or everything replaced.
  virtual void StoreOne(const BaseString& name, const Item* item) { (void)name, (void)item; }
  virtual void StoreAll(const Items& items) { (void)items; }

  void Put(const BaseString& name, Item item);
  mutable std::mutex mutex_;
  Items items_;

 private:
  const Item* Find(const BaseString& name, Type wanted) const;
};

class MemoryProperties final : public Properties {};

class PersistentProperties final : public Properties {
 public:
  // The per-user file ($XDG_CONFIG_HOME/tolmarine/properties.ini, XDG_CONFIG_HOME
  // defaulting to ~/.config) or the machine-wide one (the first folder of
  // $XDG_CONFIG_DIRS, default /etc/xdg, then tolmarine/properties.ini;
  // XDG_CONFIG_DIRS is ignored in set-uid programs).
  static std::string UserFile();
  static std::string MachineFile();

  // Opens section `path` (e.g. "Tolmarine\1.0") of the machine-wide file when
  // machine is true, else of the user's file. A missing file or section is an
  // empty set; the file and section are made by the first change.
  void Open(const BaseString& path, bool machine);
  // Same over an explicit file.
  void OpenFile(const std::string& file, const BaseString& section);
  // Reads the section again (changes other processes made since Open).
  void Reload();

  // A change that cannot be written raises "prop-write(%s,%d)" (file, errno).

 protected:
  void StoreOne(const BaseString& name, const Item* item) override;
  void StoreAll(const Items& items) override;

 private:
  std::string file_;
  BaseString section_;
  bool opened_ = false;
};
