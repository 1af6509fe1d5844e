// X.509 certificates binding an identity key to a user address, so two
// users can pin each other's identity out of band.
//
// Certificate: version 3, self-signed with the Ed25519 identity key, serial
// 128 random bits, subject = issuer = CN "zalvio", O the name, OU empty,
// UID the own address, description "<name> end-to-end encryption
// certificate"; valid from now for three years, or until the identity's
// expiry. Files are PEM. The private key is never written into a saved
// certificate.
#pragma once

#include <cstdint>

#include "e2e/e2e.h"

enum : uint32_t { E2E_CERT_VALIDITY_S = 94608000 };

// Writes the own certificate to `path` through a temporary file and a
// rename, mode 0600. 0; -1 without identity keys or when it cannot be made;
// -2 when the file cannot be written.
int e2e_save_certificate(E2eContext *ctx, const char *name, const char *path);
// Loads the own certificate with its private key; the identity is replaced
// when the key differs (ctx->changed). 0, or -1 (nothing changed).
int e2e_load_own_certificate(E2eContext *ctx, const char *path);
// Loads a peer's certificate: its key becomes the peer's pinned identity
// (kind 3) until the certificate ends. 0, or -1 (nothing changed).
int e2e_load_peer_certificate(E2eContext *ctx, E2ePeer *p, const char *path);
