// A connection of the socket transport as the framework sees it: an
// Object::Remote::Channel over a Connection (transport/Connection.h).
//
// Sends are serialized among themselves and receives among themselves, so the
// one-Send-one-Receive rule of the interface holds whatever the callers do;
// GetPeerDisplay, GetHangUp and the like never wait for either.
//
// The display: a client channel whose address leaves switchdesktop on tells
// the server which display its calls come from, as field 5 of a frame
// ($WAYLAND_DISPLAY, else $DISPLAY; nothing while neither is set). It is sent
// with the first message and then only when it has changed since the last one
// this channel announced; the receiving channel keeps the last one it got
// (GetPeerDisplay). A server channel announces nothing.
//
// Lifetimes: a client channel holds its port, so the port (and its place in
// the ClientPortRegistry) lives while any of its connections does; a server
// channel names its port only weakly, so that a server let go stops listening
// even while connections it accepted are still served (GetPort is then
// null). Releasing the channel ends the connection (the peer sees the hang-up
// at once); the blockers it handed out stay valid and keep the descriptor
// open until they are released too.
#pragma once
#include <memory>
#include <mutex>

#include "durev/Impl.h"
#include "remote/Remote.h"

namespace Win32::RpNp2 {

class Connection;

class ChannelImpl final : public Object::Impl<ChannelImpl, Object::Remote::Channel> {
 public:
  // For a client port: port is held, and announceDisplay is its switchdesktop
  // option. For a server port: port is named weakly, announceDisplay false.
  ChannelImpl(std::unique_ptr<Connection> connection, const FacePtr<Object::Remote::Port>& port,
              bool holdPort, bool announceDisplay);
  ~ChannelImpl() override;

  FacePtr<Object::Remote::CallMutex> BeginCall(uint32_t callId) override;
  FacePtr<Mt::Blocker> WatchCall(uint32_t callId) override;
  void Send(const Binary& message) override;
  void SendPieces(std::span<const Binary> pieces) override;
  Binary Receive() override;
  FacePtr<Object::Remote::Port> GetPort() override;
  FacePtr<Mt::Blocker> GetHangUp() override;
  FacePtr<Mt::Blocker> GetReadable() override;
  void Close() noexcept override;
  BaseString GetPeerDisplay() override;
  BaseString GetName() override;

 private:
  // Shared with the blockers handed out, which must not outlive the descriptor.
  std::shared_ptr<Connection> connection_;
  FacePtr<Object::Remote::Port> heldPort_;
  BaseFace::WeakReference weakPort_;
  const bool announceDisplay_;
  // Handed out as they are.
  FacePtr<Mt::Blocker> readable_;
  FacePtr<Mt::Blocker> hangUp_;
  // Receive's own wait, never handed out: it skips the checks a blocker of
  // the framework makes before and after its poll (two system calls a call).
  FacePtr<Mt::Blocker> firstByte_;

  std::mutex sendMutex_;
  BaseString lastDisplay_;  // the display last sent (empty: none yet); under sendMutex_

  std::mutex receiveMutex_;
  std::mutex peerDisplayMutex_;
  BaseString peerDisplay_;
};

}  // namespace Win32::RpNp2
