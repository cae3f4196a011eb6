// The transport's ports as the framework hands them out, in a runtime folder
// of the test's own, and a connected pair of channels made through them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "durev/Object.h"
#include "remote/Remote.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

class PortObjects : public ::testing::Test {
 protected:
  // The port of address under interface I, asked of the factory by name.
  template <class I>
  static FacePtr<I> Make(const BaseString& address) {
    using namespace Object::Remote;
    return Object::CreateObjectByName(kProtocolNpipe2, kProtocolNpipe2, I::IID, address)
        .template Cast<I>();
  }

  struct Connected {
    FacePtr<Object::Remote::Channel> client;
    FacePtr<Object::Remote::Channel> server;
    BaseString peerIdentity;
    uint32_t protocol = 0;
  };
  // One connection from client to server, accepted on a thread of its own.
  static Connected Connect(Object::Remote::ClientPort& client, Object::Remote::ServerPort& server,
                           uint32_t protocol = 2) {
    Connected c;
    std::thread serving([&] { c.server = server.Accept(c.peerIdentity, c.protocol); });
    c.client = client.Connect(protocol);
    serving.join();
    return c;
  }

  TestSupport::TempDir tmp_{"port-objects-test"};
  TestSupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", tmp_.Path()};
  // The display the client announces is the test's to set.
  TestSupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", ""};
  TestSupport::ScopedEnv display_{"DISPLAY", ""};
};
