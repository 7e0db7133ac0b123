// SPDX-License-Identifier: MIT
// The server's files beside its key files, relative to its working directory.
#pragma once

// The key pair, loaded or created at start-up.
inline const char* const kServerPublicKeyFile = "bin/public.key";
inline const char* const kServerPrivateKeyFile = "bin/private.key";
// The TLS identity, an Ed25519 pair, made at the first start that listens
// for TLS; a server that never speaks TLS has none.
inline const char* const kServerTlsPublicKeyFile = "bin/tls_public.key";
inline const char* const kServerTlsPrivateKeyFile = "bin/tls_private.key";
// The digests of the client session-key blocks accepted under the key pair.
inline const char* const kReplayRecordFile = "bin/seen_key_blocks";
// Optional: the fingerprints of the only clients that are served.
inline const char* const kAuthorizedClientsFile = "bin/authorized_clients";
// Left in place of the replay records once they have been taken into the
// replay store: it names the store, and a start on the file record is
// refused while it is there.
inline const char* const kReplayRecordInStoreFile = "bin/seen_key_blocks.in-store";
