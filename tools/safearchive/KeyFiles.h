// Users' key files: keygen writes a private key (the identity, mode 0600) and
// its public key (the recipient file); create, keys add and --identity read them.
//
// Both are text files: comment lines starting with '#', then one line
//   safearchive-identity-1 <base64 of the private key, RSA export type 0x200200>
//   safearchive-recipient-1 <base64 of the public key, RSA export type 0x200200>
// A key's identifier, under which an archive stores the data key wrapped for
// it, is the first 16 bytes of SHA-256 over the public key's export type 0x200201.
#pragma once
#include <string>
#include <vector>

#include "safearchive/FileArchive.h"

namespace Tool {

struct Invocation;

// The recipient in the file: (identifier, exported public key).
SafeArchive::UserKey ReadRecipientFile(Invocation& call, const std::string& path);
// The keys to open an archive with from an identity file: the private key under
// its identifier, and the same key under the empty identifier (archives whose
// keys were added without one).
std::vector<SafeArchive::UserKey> ReadIdentityFile(Invocation& call, const std::string& path);

// Makes a key pair of the given size and writes path (private, 0600) and
// path + ".pub"; refuses to replace existing files unless force. Returns the
// key's identifier.
Binary GenerateKeyFiles(Invocation& call, const std::string& path, uint32_t bits, bool force);

std::string KeyIdText(const Binary& id);

}  // namespace Tool
