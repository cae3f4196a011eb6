// The identity store library, loaded at run time: where it is looked for and
// the entry points the holder needs from it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vendor/zembrol/zembrol.h"

namespace Tolmarine {

// Module tag and code of the layer raised when no usable library is found.
inline constexpr const char kZembrolModuleTag[] = "authzm";

class ZembrolLibrary {
 public:
  // Loads the first candidate that dlopen accepts. That library must have
  // every entry point below but the optional ones, else it is closed again.
  // When none loads, or the one that loaded lacks an entry point, raises the
  // internal layer "Failed to load Zembrol.dll" (0xE7210001, tag "authzm").
  static std::shared_ptr<const ZembrolLibrary> Load(const std::vector<std::string>& candidates);

  // Where the module looks, in order: orrindale/libzembrol.so in the module's
  // own folder (the build tree) and in the folder above it (the installed
  // <libdir>/safearchive/ next to <libdir>/orrindale/), in the folder of the
  // LibPaths setting (only an absolute one), then the bare name for dlopen's
  // own search.
  static std::vector<std::string> DefaultCandidates();

  ~ZembrolLibrary();
  ZembrolLibrary(const ZembrolLibrary&) = delete;
  ZembrolLibrary& operator=(const ZembrolLibrary&) = delete;

  ZM_Init_t Init = nullptr;
  ZM_GetIdentity_t GetIdentity = nullptr;
  ZM_Execute_t Execute = nullptr;
  ZM_Id_GetCard_t IdGetCard = nullptr;
  ZM_Id_CreateCard_t IdCreateCard = nullptr;
  ZM_Card_GetProperty_t CardGetProperty = nullptr;
  ZM_Card_SetProperty_t CardSetProperty = nullptr;
  ZM_Card_Delete_t CardDelete = nullptr;
  ZM_Card_Release_t CardRelease = nullptr;
  ZM_Id_Release_t IdRelease = nullptr;
  ZM_Free_t Free = nullptr;
  // Optional (null in a library older than the entry point): the prompt
  // function asked before the library's own sources.
  ZM_SetPrompt_t SetPrompt = nullptr;

 private:
  explicit ZembrolLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace Tolmarine
