// Login sessions, by audit session number (/proc/<pid>/sessionid), following
// their connection and logon state through the session notifications
// (include/system/SystemNotification.h) and republishing each change to
// their own subscribers as "session/..." events with the properties
// "session", "conn-state" and "logon-state".
#pragma once
#include <cstdint>

#include "durev/BaseFace.h"
#include "durev/Event.h"
#include "durev/Mt.h"
#include "durev/Value.h"

namespace System {

inline constexpr char16_t kSessionCreatorClsid[] = u"CID_System::Session_Creator";
// The thread context slot that names the current session of a thread (a number).
inline constexpr char16_t kSessionSlot[] = u"TID_System::Session";

enum ConnectionState : uint32_t { ConnectedLocal = 0, ConnectedRemote = 1, Disconnected = 2 };
enum LogonState : uint32_t { LoggedOff = 0, LoggedOn = 1, Locked = 2 };

struct Session : BaseFace {
  static constexpr const char16_t IID[] = u"IID_System::Session";
  using Base = BaseFace;

  // A queue of the session's state changes to wait on: signalled while it
  // holds a change; Take hands them out in order. Holds at most 64 changes;
  // when full, the oldest is dropped.
  struct Blocker : Mt::Blocker {
    static constexpr const char16_t IID[] = u"IID_System::Session::Blocker";
    using Base = Mt::Blocker;
    // The oldest change not taken yet; false when there is none.
    virtual bool Take(uint32_t& connectionState, uint32_t& logonState) = 0;
  };

  // "CID_System::Session_Creator": an empty Value for the current session
  // (the thread's "TID_System::Session" context, else the process's), a
  // number for that session; any other type raises "bad val type %d" (tag
  // "session"). One object per session while somebody holds it.
  struct Creator : BaseFace {
    static constexpr const char16_t IID[] = u"IID_System::Session::Creator";
    using Base = BaseFace;
    virtual FacePtr<Session> Create(const Value& which) = 0;
  };

  virtual uint32_t GetId() = 0;
  virtual FacePtr<Blocker> CreateBlocker() = 0;
  // The session's own event source (the session follows the notifications
  // from this call on).
  virtual FacePtr<Event::Source> GetEventSource() = 0;
  // An empty filter means "session". Returns the subscription's cookie.
  virtual uint32_t Subscribe(const FacePtr<Event::Observer>& observer, const BaseString& filter) = 0;
  // 0 the session number; 1 the client's host name (from logind's RemoteHost;
  // empty Value when there is none); 2 the client protocol, 0 local and 2
  // remote (empty when logind does not know the session). Others raise
  // "bad-sess-prop(%d)" (tag "session").
  virtual Value GetProperty(uint32_t number) = 0;
  // The states as they stand now.
  virtual void GetStates(uint32_t& connectionState, uint32_t& logonState) = 0;
};

}  // namespace System
