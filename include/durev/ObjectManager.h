// "CID_Object::Manager": creates objects of this process by class and
// interface identifier, optionally keeping one object per key.
#pragma once
#include "durev/BaseFace.h"
#include "durev/Value.h"

namespace Object {

struct Manager : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Manager";
  using Base = BaseFace;
  // A new object of clsid cast to iid (null iid: its primary interface); null
  // when the class is unknown or lacks the interface.
  virtual FacePtr<BaseFace> CreateObject(const char16_t* clsid, const char16_t* iid) = 0;
  // The object kept under key while it lives (cast to iid); otherwise a new one
  // of clsid, which is then kept under key. The manager holds it weakly: it
  // lives as long as its callers hold it. Two callers never both create.
  virtual FacePtr<BaseFace> CreateNamedObject(const Value& key, const char16_t* clsid,
                                              const char16_t* iid) = 0;
};

}  // namespace Object
