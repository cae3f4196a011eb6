// The connected sides of the process: every connection's channel manager,
// by its identity ("Object::Remote::CLIENT|<port identity>" for a connection
// this process opened, "Object::Remote::SERVER|<peer identity>" for one it
// accepted). Held weakly: a client side lives while proxies of it do, a
// server side while its server thread serves it.
//
// Also the server names this process serves, so that a client address that
// leads back into this process creates its objects here.
#pragma once
#include "durev/BaseFace.h"
#include "durev/BaseString.h"

namespace Object::Remote {

class ChannelManager;

namespace ConnectedSides {

FacePtr<ChannelManager> Find(const BaseString& identity);
void Add(const FacePtr<ChannelManager>& side);

void AddServedName(const BaseString& serverName);
void RemoveServedName(const BaseString& serverName);
bool IsServedHere(const BaseString& serverName);

}  // namespace ConnectedSides
}  // namespace Object::Remote
