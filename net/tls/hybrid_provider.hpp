// The program's own OpenSSL provider, which teaches the TLS stack the hybrid
// key exchange of x25519_mlkem768.hpp. It is built into the program and
// loaded, beside OpenSSL's default provider, into the default library
// context; a TLS context only sees groups that were there when it was made.
#pragma once

namespace qv::net::tls {

// The provider's name as OpenSSL knows it.
inline constexpr char kProviderName[] = "qv-hybrid-kex";

// Loads the provider and the default provider once per process. Every
// caller that makes a TLS context calls this first; later calls return at
// once. A failure to load is a broken build and stops the operation.
void install_hybrid_provider();

// A stop (a failed random source) raised inside the provider cannot unwind
// through OpenSSL, so it fails the handshake and is kept; the code that ran
// the handshake calls this afterwards to raise it on its own thread.
void raise_pending_stop();

}  // namespace qv::net::tls
