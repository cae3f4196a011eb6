// Remote objects: the interfaces a host sees of the transport, the clients
// and servers, and the stubs and proxies that carry calls between processes.
//
// A caller makes an object of another process with the client factory
// (Object::CreateObjectByName(u"Object::Remote::CLIENT", clsid, iid, address))
// and gets a proxy that implements the same interface. A process offers its
// objects by running a server (name "Object::Remote::SERVER"). Every call is
// carried as a message of remote/Message.h over a Channel of the transport.
#pragma once
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "durev/BaseFace.h"
#include "durev/BaseString.h"
#include "durev/Binary.h"

class ReadArchive;
class WriteArchive;

namespace Mt {
struct Blocker;
}

namespace Object::Remote {

// Names the dynamic factories answer (Object::CreateObjectByName).
inline constexpr char16_t kClient[] = u"Object::Remote::CLIENT";
inline constexpr char16_t kProtocolLocal[] = u"Object::Remote::PROTOCOL_LOCAL";
inline constexpr char16_t kProtocolBack[] = u"Object::Remote::PROTOCOL_BACK";
inline constexpr char16_t kServer[] = u"Object::Remote::SERVER";
inline constexpr char16_t kProtocolNpipe2[] = u"Win32::PROTOCOL_NPIPE2";
// Class identifiers of proxies and stubs: the role, '|', the interface identifier.
inline constexpr char16_t kProxyRole[] = u"Object::Remote::PROXY";
inline constexpr char16_t kStubRole[] = u"Object::Remote::STUB";
// The thread-context name under which a serving thread keeps its channel manager.
inline constexpr char16_t kChannelManagerContext[] = u"Object::Remote::CHANNEL_MANAGER_CONTEXT";
// The thread-context name under which a serving thread keeps its caller's
// display ($WAYLAND_DISPLAY or $DISPLAY of the caller), for the dialogs.
inline constexpr char16_t kDisplayContext[] = u"Object::Remote::DISPLAY_CONTEXT";

// ---- the transport ----------------------------------------------------------

struct Port : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::Port";
  using Base = BaseFace;
  // "<protocol>|<server name>" for a client port.
  virtual BaseString GetIdentity() = 0;
};

// What Channel::BeginCall hands out: the call's mutex, owned while it lives.
struct CallMutex : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::CallMutex";
  using Base = BaseFace;
  // The reply has come: letting go of the mutex now is not giving up the call.
  virtual void Complete() noexcept = 0;
};

// One connection. Carries whole messages both ways; one Send and one Receive
// may run at once on two threads, two of the same kind may not.
struct Channel : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::Channel";
  using Base = BaseFace;
  // Owns the call mutex of an outgoing call for as long as the result lives.
  // Raises "call-busy(%s)" when that call is still running.
  virtual FacePtr<CallMutex> BeginCall(uint32_t callId) = 0;
  // The call mutex of a call the peer made, open but not owned: acquiring it
  // means the caller no longer waits for its reply.
  virtual FacePtr<Mt::Blocker> WatchCall(uint32_t callId) = 0;
  // Sends one message. Raises "br-conn" when the peer has gone.
  virtual void Send(const Binary& message) = 0;
  // Waits for the next message. The wait for its first byte is interruptible
  // (0xE7210003); a message once begun is read whole. "br-conn" when the peer
  // has gone, 0xE7210004 for a frame that cannot be a message.
  virtual Binary Receive() = 0;
  virtual FacePtr<Port> GetPort() = 0;
  // Signalled once the peer has hung up; never consumed by a wait.
  virtual FacePtr<Mt::Blocker> GetHangUp() = 0;
  // Signalled while a message (or the hang-up) waits to be received.
  virtual FacePtr<Mt::Blocker> GetReadable() = 0;
  // Ends the connection both ways; a Receive that waits wakes with "br-conn".
  virtual void Close() noexcept = 0;
  // The display the peer announced last (empty when none); a serving thread
  // takes it as its own while it serves.
  virtual BaseString GetPeerDisplay() = 0;
  // The connection's name "<server>:<pid>:<port serial>:<number>".
  virtual BaseString GetName() = 0;
  // Sends one message given as pieces that follow one another
  // (WriteArchive::FinishPieces), without joining them first. As Send.
  virtual void SendPieces(std::span<const Binary> pieces) = 0;
};

struct ServerPort : Port {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::ServerPort";
  using Base = Port;
  // Waits for the next client that completes the handshake and reports who it
  // is ("<protocol>|<connection base>") and the protocol number it asked for.
  // Interruptible. A client that fails the handshake is dropped and the wait
  // goes on.
  virtual FacePtr<Channel> Accept(BaseString& peerIdentity, uint32_t& protocol) = 0;
};

struct ClientPort : Port {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::ClientPort";
  using Base = Port;
  // Opens a new connection and performs the handshake with `protocol`.
  virtual FacePtr<Channel> Connect(uint32_t protocol) = 0;
};

// ---- clients and servers ----------------------------------------------------

// "CID_Object::Remote::ClientFactory".
struct ClientFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::ClientFactory";
  using Base = BaseFace;
  // Connects a client under `name` (an address of the protocol `clsid`, which
  // must be "Win32::PROTOCOL_NPIPE2") speaking `protocol` (1 or 2). Raises
  // "clnt-exists(%s)" when a client of that name is connected already,
  // "bad-crclnt-clsid(%s)" for another class and "bad-client-proto:(%d, %d)"
  // for another protocol number.
  virtual FacePtr<BaseFace> CreateClient(const BaseString& clsid, const BaseString& name,
                                         uint32_t protocol) = 0;
};

// A running server. It accepts clients until Stop or until its last holder
// lets it go; connections already accepted are served until they end.
struct Server : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::Server";
  using Base = BaseFace;
  virtual BaseString GetName() = 0;
  // Stops accepting and ends every connection of this server; waits until the
  // server threads have ended.
  virtual void Stop() = 0;
  // The number of connections being served.
  virtual uint32_t GetConnectionCount() = 0;
};

// "CID_Object::Remote::ServerFactory".
struct ServerFactory : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::ServerFactory";
  using Base = BaseFace;
  // Starts a server of `protocol` ("Win32::PROTOCOL_NPIPE2") under the server
  // name of `address`. Raises "srvdup(%s)" when the name is taken.
  virtual FacePtr<Server> CreateServer(const BaseString& protocol, const BaseString& address) = 0;
};

// ---- stubs and proxies ------------------------------------------------------

// The interface pointers a call's arguments or results mention, in order, each
// with the interface identifier under which it travels. A null pointer is
// allowed and travels as object identifier 0.
struct RefItem {
  FacePtr<BaseFace> object;
  BaseString iid;
};
using RefQueue = std::vector<RefItem>;

// The per-interface code on the side that owns the object.
struct Stub : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::Stub";
  using Base = BaseFace;
  // The object the stub calls (its interface pointer), null while the other
  // side holds it only weakly.
  virtual void SetTarget(const FacePtr<BaseFace>& object) = 0;
  // Calls method `method` with the arguments read from `args` and the objects
  // of `argRefs` (already turned into proxies, in order); writes the results
  // and queues the objects they mention. An unknown method writes nothing.
  virtual void Invoke(uint32_t method, ReadArchive& args, const RefQueue& argRefs,
                      WriteArchive& results, RefQueue& resultRefs) = 0;
};

// The per-interface code on the calling side.
struct Proxy : BaseFace {
  static constexpr const char16_t IID[] = u"IID_Object::Remote::Proxy";
  using Base = BaseFace;

  // What a proxy calls through: one remote object under one interface.
  struct Target : BaseFace {
    static constexpr const char16_t IID[] = u"IID_Object::Remote::Proxy::Target";
    using Base = BaseFace;
    // Another interface of the same object (null when it lacks it): a local
    // proxy when there is one, else asked of the other side.
    virtual FacePtr<BaseFace> RemoteCast(const char16_t* iid) = 0;
    // Sends a call and waits for its reply; returns the results' reader and
    // fills resultRefs with the objects they mention (as proxies, or the local
    // objects when they live in this process).
    virtual ReadArchive Call(uint32_t method, const WriteArchive& args, const RefQueue& argRefs,
                             RefQueue& resultRefs) = 0;
    // The object identifier on the other side and the interface.
    virtual uint64_t GetObjectId() noexcept = 0;
    virtual const BaseString& GetIid() noexcept = 0;
    // Asks the other side to hold the object strongly or weakly; returns
    // whether the object still exists there.
    virtual bool SetStrong(bool strong) = 0;
    // The primary interface of the proxy object (identity across the channel).
    virtual BaseFace* GetIdentity() noexcept = 0;
  };

  virtual void SetTarget(const FacePtr<Target>& target) = 0;
  virtual FacePtr<Target> GetTarget() = 0;
};

}  // namespace Object::Remote
