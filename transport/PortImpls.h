// The ports of the socket transport as the framework sees them: the objects
// behind Object::CreateObjectByName(u"Win32::PROTOCOL_NPIPE2", ...)
// (transport/Factory.cpp), over ServerPort and ClientPort. Each connection
// they make is a ChannelImpl (transport/ChannelImpl.h).
//
// Errors are those of the ports underneath (transport/ServerPort.h,
// transport/ClientPort.h).
#pragma once
#include <memory>

#include "durev/Impl.h"
#include "remote/Remote.h"

namespace Win32::RpNp2 {

class ClientPort;
class ServerPort;

// A server listening under one name while the object lives: "srvdup(%s)"
// from the constructor when the name is taken.
class ServerPortImpl final : public Object::Impl<ServerPortImpl, Object::Remote::ServerPort> {
 public:
  // serverName as ParseAddress gives it (lower case, no options).
  explicit ServerPortImpl(const BaseString& serverName);
  ~ServerPortImpl() override;

  // "Win32::PROTOCOL_NPIPE2|<server name>".
  BaseString GetIdentity() override;
  // peerIdentity "Win32::PROTOCOL_NPIPE2|<connection base>" and the protocol
  // number of the client's handshake.
  FacePtr<Object::Remote::Channel> Accept(BaseString& peerIdentity, uint32_t& protocol) override;

 private:
  std::unique_ptr<RpNp2::ServerPort> port_;  // qualified: the base is also ServerPort
};

// The client side of one address. Get the port of an address from
// ClientPortRegistry (transport/ClientPortRegistry.h), which keeps one per
// address while anyone holds it: its connections are then numbered in one
// sequence under one port serial, which keeps their names apart.
class ClientPortImpl final : public Object::Impl<ClientPortImpl, Object::Remote::ClientPort> {
 public:
  // address as the caller gives it; see ParseAddress.
  explicit ClientPortImpl(const BaseString& address);
  ~ClientPortImpl() override;

  // "Win32::PROTOCOL_NPIPE2|<server name>".
  BaseString GetIdentity() override;
  FacePtr<Object::Remote::Channel> Connect(uint32_t protocol) override;

  // The port underneath (its server name, options, serial).
  const RpNp2::ClientPort& Inner() const noexcept { return *port_; }

 private:
  std::unique_ptr<RpNp2::ClientPort> port_;
};

}  // namespace Win32::RpNp2
