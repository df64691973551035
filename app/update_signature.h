#pragma once
// Ed25519 signatures of update archives.

#include <QByteArray>

namespace update_signature {

// True when `signature` (64 bytes) is a valid Ed25519 signature of `data` by `publicKey` (32 raw
// bytes). Any malformed input is false.
bool verify(const QByteArray& data, const QByteArray& signature, const QByteArray& publicKey);

// The public key that signs this application's updates (32 raw bytes).
QByteArray releasePublicKey();

}  // namespace update_signature
