// The factory "Win32::PROTOCOL_NPIPE2": ports by address, what they say they
// are, the client port of an address as one object while anyone holds it,
// addresses that differ in case and options, and names and interfaces it
// does not answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "durev/Error.h"
#include "tests/transport/ExpectError.h"
#include "tests/transport/PortObjects.h"
#include "transport/ClientPort.h"
#include "transport/ClientPortRegistry.h"
#include "transport/PortImpls.h"

using namespace Object::Remote;
using Win32::RpNp2::ClientPortRegistry;

namespace {

// The fixture adds nothing. The private runtime folder and the cleared display variables come from
// PortObjects.
class Factory : public PortObjects {};

TEST_F(Factory, MakesPortsThatConnect) {
  auto server = Make<ServerPort>(u"Vault");
  auto client = Make<ClientPort>(u"vault");
  ASSERT_TRUE(server);
  ASSERT_TRUE(client);
  // An identity is the protocol name, "|", and the lower-cased server name, so "Vault" gives
  // "...|vault" for both ports.
  EXPECT_EQ(server->GetIdentity(), BaseString(u"Win32::PROTOCOL_NPIPE2|vault"));
  EXPECT_EQ(client->GetIdentity(), BaseString(u"Win32::PROTOCOL_NPIPE2|vault"));

  Connected c = Connect(*client, *server, 2);
  // The process registry hands back the same port the factory made, since client still holds it.
  // With pid 4242 and serial 1, base is "vault:4242:1", the first connection is "vault:4242:1:1"
  // and the second ends in ":2".
  const uint32_t serial = ClientPortRegistry::Process().Get(u"vault")->Inner().Serial();
  const std::string base = "vault:" + std::to_string(::getpid()) + ":" + std::to_string(serial);
  EXPECT_EQ(Narrow(c.peerIdentity), "Win32::PROTOCOL_NPIPE2|" + base);
  EXPECT_EQ(c.protocol, 2u);
  EXPECT_EQ(Narrow(c.client->GetName()), base + ":1");
  EXPECT_EQ(c.server->GetName(), c.client->GetName());
  EXPECT_TRUE(c.client->GetPort().SameObject(client));
  EXPECT_TRUE(c.server->GetPort().SameObject(server));

  // The protocol the client asks for reaches the server as given, here 1 instead of 2.
  Connected second = Connect(*client, *server, 1);
  EXPECT_EQ(second.protocol, 1u);
  EXPECT_EQ(Narrow(second.server->GetName()), base + ":2");
}

TEST_F(Factory, AnswersOnlyItsNameAndThePortInterfaces) {
  const struct {
    const char16_t* name;
    const char16_t* iid;
  } cases[] = {
      {kClient, ClientPort::IID},
      {kProtocolLocal, ServerPort::IID},
      {nullptr, ClientPort::IID},
      {kProtocolNpipe2, Channel::IID},
      {kProtocolNpipe2, Port::IID},
      {kProtocolNpipe2, BaseFace::IID},
      {kProtocolNpipe2, nullptr},
  };
  // Each case differs from a valid request in one respect: a wrong or null class name, or an
  // interface that is not one of the two port interfaces, or null. Each must yield an empty
  // pointer.
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.name ? c.name : u"(null)") + " " + Narrow(c.iid ? c.iid : u"(null)"));
    EXPECT_FALSE(Object::CreateObjectByName(c.name, kProtocolNpipe2, c.iid, u"vault"));
  }
  // None of them took the server name.
  EXPECT_TRUE(Make<ServerPort>(u"vault"));
}

TEST_F(Factory, ClientPortOfAnAddressIsOneObjectWhileAnyoneHoldsIt) {
  auto first = Make<ClientPort>(u"vault");
  EXPECT_TRUE(Make<ClientPort>(u"VAULT").SameObject(first));
  EXPECT_FALSE(Make<ClientPort>(u"vault$switchdesktop=0").SameObject(first));
  EXPECT_FALSE(Make<ClientPort>(u"other").SameObject(first));

  // A channel holds its port: the address keeps its port (and the numbering
  // of its connections) while the channel lives.
  auto server = Make<ServerPort>(u"vault");
  Connected c = Connect(*first, *server);
  BaseFace::WeakReference watch;
  watch.AttachObject(first.get());
  first.Reset();
  // The live channel holds the port, so the address still returns the same object after first has
  // been dropped.
  EXPECT_TRUE(Make<ClientPort>(u"vault").SameObject(watch.LockObject()));
  c.client.Reset();
  EXPECT_FALSE(watch.LockObject()) << "nothing holds the port any more";
  EXPECT_TRUE(Make<ClientPort>(u"vault"));
}

TEST_F(Factory, CapitalsAndOptionsReachTheSameServerAndSwitchTheDisplayOff) {
  TestSupport::ScopedEnv display("DISPLAY", ":7");
  auto server = Make<ServerPort>(u"vault");
  auto client = Make<ClientPort>(u"VAULT$SwitchDesktop=0");
  EXPECT_EQ(client->GetIdentity(), BaseString(u"Win32::PROTOCOL_NPIPE2|vault"));
  // The option does not change the server name: "VAULT$SwitchDesktop=0" lower-cases to "vault",
  // which is already served, so it is refused.
  ExpectError([] { Make<ServerPort>(u"VAULT$SwitchDesktop=0"); }, ErrorCode::Internal,
              "srvdup(vault)");

  Connected c = Connect(*client, *server);
  c.client->Send(Binary::FromString("call"));
  EXPECT_EQ(c.server->Receive(), Binary::FromString("call"));
  // DISPLAY is ":7" here, yet the client's switchdesktop=0 keeps it from being announced.
  EXPECT_EQ(c.server->GetPeerDisplay(), BaseString()) << "switchdesktop=0 announces no display";
}

TEST_F(Factory, ServerLetGoStopsListeningWhileItsConnectionsGoOn) {
  auto server = Make<ServerPort>(u"vault");
  auto client = Make<ClientPort>(u"vault");
  Connected c = Connect(*client, *server);
  server.Reset();
  // Once the server port is dropped, the accepted channel no longer reports a port. New connects
  // fail with NoServer, and the tag "rpnp2" is passed explicitly because ExpectError expects no
  // tag for codes other than Internal.
  EXPECT_FALSE(c.server->GetPort());
  ExpectError([&] { client->Connect(1); }, ErrorCode::NoServer, "no-svr(vault)", "rpnp2");
  EXPECT_TRUE(Make<ServerPort>(u"vault")) << "the name is free again";

  // The connection accepted earlier still carries messages.
  c.client->Send(Binary::FromString("still here"));
  EXPECT_EQ(c.server->Receive(), Binary::FromString("still here"));
}

}  // namespace
