// The server factory and its servers: one accepting thread per server, one
// serving thread per accepted connection.
//
// A server lives while its holder holds it (or until Stop): dropping the last
// reference stops accepting, ends every connection the server accepted and
// waits for their threads.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "durev/Error.h"
#include "durev/Mt.h"
#include "durev/Object.h"
#include "remote/ChannelManager.h"
#include "remote/ConnectedSides.h"
#include "remote/Errors.h"
#include "remote/ThisThread.h"
#include "remote/Remote.h"
#include "transport/Address.h"

namespace Object::Remote {

namespace {

constexpr char16_t kServerFactoryClass[] = u"CID_Object::Remote::ServerFactory";

// What the accepting thread and the server object share.
struct Connections {
  std::mutex mutex;
  bool stopping = false;
  struct Served {
    FacePtr<ChannelManager> side;
    FacePtr<Mt::Thread> thread;
  };
  std::vector<Served> served;

  void Prune() {
    served.erase(std::remove_if(served.begin(), served.end(),
                                [](Served& s) { return s.thread->HasEnded(); }),
                 served.end());
  }
};

// Serves one connection until it ends.
class ServerThread final : public Object::Impl<ServerThread, Mt::Runnable> {
 public:
  explicit ServerThread(FacePtr<ChannelManager> side) : side_(std::move(side)) {}
  void Started(const FacePtr<Mt::Thread>&) override {}
  void Run() override {
    try {
      side_->Serve();
    } catch (const Error&) {
      // Interrupted: the server stops.
    }
    side_->Shutdown(Error::Internal("rpnp2", ErrorCode::Internal, "br-conn"));
    side_.Reset();
  }

 private:
  FacePtr<ChannelManager> side_;
};

class AcceptLoop final : public Object::Impl<AcceptLoop, Mt::Runnable> {
 public:
  AcceptLoop(FacePtr<ServerPort> port, std::shared_ptr<Connections> connections)
      : port_(std::move(port)), connections_(std::move(connections)) {}
  void Started(const FacePtr<Mt::Thread>&) override {}
  void Run() override {
    auto& thread = ThisThread();
    for (;;) {
      BaseString peer;
      uint32_t protocol = 0;
      FacePtr<Channel> channel;
      try {
        channel = port_->Accept(peer, protocol);
      } catch (const Error& e) {
        if (e.HasCode(ErrorCode::Interrupted)) return;
        // The port cannot accept any more (its socket failed): stop serving.
        return;
      }
      if (protocol != 1 && protocol != 2) {
        // "bad-rem-proto-req(%d)": the client asked for a protocol this
        // server does not speak; it alone is turned away.
        channel->Close();
        continue;
      }
      auto side = MakeObject<ChannelManager>(ChannelManager::Side::Server, protocol, channel,
                                             BaseString(kServer) + BaseString(u"|") + peer,
                                             FacePtr<ChannelManager>());
      ConnectedSides::Add(side);
      std::lock_guard lock(connections_->mutex);
      if (connections_->stopping) {
        side->Shutdown(Error::Internal("rpnp2", ErrorCode::Internal, "br-conn"));
        return;
      }
      connections_->Prune();
      FacePtr<Mt::Thread> served;
      try {
        served = thread.Start(MakeObject<ServerThread>(side));
      } catch (const std::exception&) {
        // No thread for it (the process is short of threads or
        // descriptors): this connection alone is turned away.
        side->Shutdown(Error::Internal("rpnp2", ErrorCode::Internal, "br-conn"));
        continue;
      }
      connections_->served.push_back(Connections::Served{side, served});
    }
  }

 private:
  FacePtr<ServerPort> port_;
  std::shared_ptr<Connections> connections_;
};

class UserServer final : public Object::Impl<UserServer, Server> {
 public:
  UserServer(FacePtr<ServerPort> port, BaseString name)
      : name_(std::move(name)), connections_(std::make_shared<Connections>()) {
    ConnectedSides::AddServedName(name_);
    accepting_ = ThisThread().Start(MakeObject<AcceptLoop>(std::move(port), connections_));
  }
  ~UserServer() override {
    try {
      Stop();
    } catch (...) {
    }
  }

  BaseString GetName() override { return name_; }

  void Stop() override {
    if (!accepting_) return;
    accepting_->Interrupt();
    WaitEnded(accepting_);
    accepting_.Reset();
    std::vector<Connections::Served> served;
    {
      std::lock_guard lock(connections_->mutex);
      connections_->stopping = true;
      served.swap(connections_->served);
    }
    for (auto& s : served) {
      s.side->Shutdown(Error::Internal("rpnp2", ErrorCode::Internal, "br-conn"));
      s.thread->Interrupt();
    }
    for (auto& s : served) WaitEnded(s.thread);
    ConnectedSides::RemoveServedName(name_);
  }

  uint32_t GetConnectionCount() override {
    std::lock_guard lock(connections_->mutex);
    connections_->Prune();
    return uint32_t(connections_->served.size());
  }

 private:
  // Joins a thread; this thread's own interruption does not cut it short.
  static void WaitEnded(const FacePtr<Mt::Thread>& thread) {
    while (!thread->HasEnded()) {
      try {
        thread->Wait();
      } catch (const Error&) {
      }
    }
    try {
      thread->Wait();
    } catch (const Error&) {
    }
  }

  BaseString name_;
  std::shared_ptr<Connections> connections_;
  FacePtr<Mt::Thread> accepting_;
};

class ServerFactoryImpl final
    : public Object::Impl<ServerFactoryImpl, Object::StaticFactory, Object::DynamicFactory,
                          ServerFactory> {
 public:
  ServerFactoryImpl() { UseFactoryLock(); }

  size_t GetClassCount() noexcept override { return 1; }
  const char16_t* GetClassId(size_t index) noexcept override {
    return index == 0 ? kServerFactoryClass : nullptr;
  }
  FacePtr<BaseFace> CreateInstance(const char16_t* clsid, const char16_t* iid) override {
    if (!WideEquals(clsid, kServerFactoryClass)) return {};
    return FacePtr<BaseFace>::Adopt(Cast(iid));
  }

  FacePtr<BaseFace> CreateByName(const char16_t* name, const char16_t* clsid, const char16_t* iid,
                                 const BaseString& address) override {
    if (name == nullptr || !WideEquals(name, kServer)) return {};
    const BaseString protocol = clsid ? BaseString(clsid) : BaseString(kProtocolNpipe2);
    return FacePtr<BaseFace>::Adopt(CreateServer(protocol, address)->Cast(iid));
  }

  FacePtr<Server> CreateServer(const BaseString& protocol, const BaseString& address) override {
    const BaseString proto = protocol.empty() ? BaseString(kProtocolNpipe2) : protocol;
    FacePtr<ServerPort> port = FacePtr<ServerPort>::Adopt(static_cast<ServerPort*>(
        Object::CreateObjectByName(proto.c_str(), nullptr, ServerPort::IID, address).Detach()));
    if (!port) RaiseRemote("bad-crclnt-clsid(%s)", Narrow(proto).c_str());
    return MakeObject<UserServer>(std::move(port), Win32::RpNp2::ParseAddress(address).serverName);
  }
};

Module::FactoryRegistration g_server(AsBase(MakeObject<ServerFactoryImpl>()));

}  // namespace

}  // namespace Object::Remote
