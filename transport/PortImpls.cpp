/*
 * Adapts the transport's ServerPort and ClientPort to the framework's port interfaces: each method
 * forwards to the port it owns, and each connection it yields is wrapped in a ChannelImpl given
 * this object.
 */
#include "transport/PortImpls.h"

#include "transport/ChannelImpl.h"
#include "transport/ClientPort.h"
#include "transport/ServerPort.h"

namespace Win32::RpNp2 {

ServerPortImpl::ServerPortImpl(const BaseString& serverName)
    : port_(std::make_unique<RpNp2::ServerPort>(serverName)) {}

ServerPortImpl::~ServerPortImpl() = default;

BaseString ServerPortImpl::GetIdentity() {
  return BaseString(kProtocolName) + BaseString(u"|") + port_->ServerName();
}

FacePtr<Object::Remote::Channel> ServerPortImpl::Accept(BaseString& peerIdentity,
                                                        uint32_t& protocol) {
  Accepted accepted = port_->Accept();
  peerIdentity = RpNp2::ServerPort::PeerIdentity(accepted.handshake);
  protocol = accepted.handshake.protocol;
  // Both out-parameters come from the handshake alone; the channel gets the connection and this
  // port, with both flags false, where Connect passes true and the port's SwitchDesktop().
  return MakeObject<ChannelImpl>(std::move(accepted.connection), Self(), false, false);
}

ClientPortImpl::ClientPortImpl(const BaseString& address)
    : port_(std::make_unique<RpNp2::ClientPort>(address)) {}

ClientPortImpl::~ClientPortImpl() = default;

BaseString ClientPortImpl::GetIdentity() { return port_->Identity(); }

FacePtr<Object::Remote::Channel> ClientPortImpl::Connect(uint32_t protocol) {
  return MakeObject<ChannelImpl>(port_->Connect(protocol), Self(), true, port_->SwitchDesktop());
}

}  // namespace Win32::RpNp2
