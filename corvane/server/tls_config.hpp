// The TLS server configuration of an HTTPS server, built once at start-up from the configured PEM files and shared
// read-only by every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace corvane {

// A TLS 1.2 and 1.3 server context serving the certificate chain of `cert_path` (every CERTIFICATE block in file
// order; the first is the server's own) with the first private key of `key_path` (PKCS#1 RSA, PKCS#8 or SEC1 EC):
// no client certificates, no ALPN; TLS 1.2 limited to ECDHE suites with AES-GCM or ChaCha20-Poly1305, everything
// else at the library's defaults. Touches no socket. Throws jix::Error:
//   "Failed to read SSL cert file '<path>': <reason>" when the certificate file cannot be opened;
//   "Failed to parse SSL cert file '<path>': <reason>" when it cannot be read or a certificate cannot be decoded;
//   "Failed to read SSL key file '<path>': <reason>" when the key file cannot be opened or read, holds no private
//     key block or its PEM text cannot be decoded;
//   "Failed to build TLS config: <reason>" when there is no certificate, the key cannot be loaded, is not a key TLS
//     can sign with (RSA, ECDSA on P-256, P-384 or P-521, Ed25519) or does not belong to the first certificate.
boost::asio::ssl::context build_tls_context(const std::string& cert_path, const std::string& key_path);

}  // namespace corvane
