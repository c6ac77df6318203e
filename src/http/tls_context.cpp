#include "http/tls_context.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

namespace qs::http {

namespace {

// The widely used "intermediate" server profile for TLS 1.2: ECDHE key exchange with AEAD ciphers only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL's own TLS 1.3 suites, with AES-128-GCM first as in the TLS 1.2 list: the server's preference decides,
// and AES-256 first cost every handshake and every byte more for no strength a 128-bit key lacks here.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Key exchange groups of the same profile, in the server's order of preference, which decides for TLS 1.2. Set
// here rather than taken from the system's OpenSSL configuration, which may put P-384 first: a TLS 1.2 handshake
// on P-384 costs the server several times the CPU of one on X25519.
constexpr const char* kGroups = "X25519:P-256:P-384";

// What a connection can go on to speak after its handshake; any other name in the settings is not offered, so
// no client negotiates a protocol that would only be closed.
constexpr std::string_view kServedProtocols[] = {"h2", "http/1.1", "acme-tls/1"};

int stateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Reads a big-endian 16-bit length and advances past it; false when the bytes run out.
bool take16(const unsigned char*& p, const unsigned char* end, std::size_t& out) {
  if (end - p < 2) return false;
  out = (static_cast<std::size_t>(p[0]) << 8) | p[1];
  p += 2;
  return true;
}

// The host name of a server_name extension: a list of {type, length, name}, of which type 0 is a host name.
std::string serverNameOf(const unsigned char* p, std::size_t len) {
  const unsigned char* end = p + len;
  std::size_t listLen = 0;
  if (!take16(p, end, listLen) || static_cast<std::size_t>(end - p) < listLen) return {};
  end = p + listLen;
  while (end - p >= 3) {
    const unsigned type = *p++;
    std::size_t nameLen = 0;
    take16(p, end, nameLen);
    if (static_cast<std::size_t>(end - p) < nameLen) return {};
    if (type == 0) {
      std::string name(reinterpret_cast<const char*>(p), nameLen);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!name.empty() && name.back() == '.') name.pop_back();
      return name;
    }
    p += nameLen;
  }
  return {};
}

// The protocols of an ALPN extension: a list of {length, name}.
std::vector<std::string> protocolsOf(const unsigned char* p, std::size_t len) {
  std::vector<std::string> out;
  const unsigned char* end = p + len;
  std::size_t listLen = 0;
  if (!take16(p, end, listLen) || static_cast<std::size_t>(end - p) < listLen) return out;
  end = p + listLen;
  while (p < end) {
    const std::size_t n = *p++;
    if (static_cast<std::size_t>(end - p) < n) break;
    out.emplace_back(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

int onClientHello(SSL* ssl, int* alert, void* arg) {
  auto* tls = static_cast<TlsContext*>(arg);
  CertificateSource* source = tls ? tls->source() : nullptr;
  auto* state = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, stateIndex()));
  if (!source || !state) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  state->waitFor.reset();
  if (SSL_client_hello_isv2(ssl)) state->sslv2 = true;
  ClientHello hello;
  const unsigned char* ext = nullptr;
  std::size_t extLen = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &extLen)) hello.serverName = serverNameOf(ext, extLen);
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &extLen))
    hello.protocols = protocolsOf(ext, extLen);

  CertificateChoice choice;
  // An exception must not unwind through OpenSSL's frames: the handshake is refused and its line says why.
  try {
    choice = source->choose(hello);
  } catch (const std::exception& e) {
    choice = CertificateChoice::refuse(HandshakeErrc::Other, std::string("certificate source failed: ") + e.what());
  } catch (...) {
    choice = CertificateChoice::refuse(HandshakeErrc::Other, "certificate source failed: unknown exception");
  }
  switch (choice.kind) {
    case CertificateChoice::Kind::Serve:
      if (choice.certificate && tls->present(ssl, choice.certificate)) return SSL_CLIENT_HELLO_SUCCESS;
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    case CertificateChoice::Kind::Wait:
      if (choice.ready) {
        state->waitFor = std::move(choice.ready);
        return SSL_CLIENT_HELLO_RETRY;
      }
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    case CertificateChoice::Kind::Refuse:
      break;
  }
  state->refused = true;
  state->refusal = choice.refusal;
  state->reason = std::move(choice.reason);
  *alert = choice.refusal == HandshakeErrc::UnknownServerName ? SSL_AD_UNRECOGNIZED_NAME : SSL_AD_HANDSHAKE_FAILURE;
  return SSL_CLIENT_HELLO_ERROR;
}

int onAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) {
  const auto* offered = static_cast<const std::vector<unsigned char>*>(arg);
  unsigned char* selected = nullptr;
  if (offered->empty() ||
      SSL_select_next_proto(&selected, outlen, offered->data(), static_cast<unsigned>(offered->size()), in, inlen) !=
          OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN, which means HTTP/1.1
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsContext::TlsContext(TlsSettings settings)
    : settings_(std::move(settings)), context_(boost::asio::ssl::context::tls_server) {
  for (const std::string& p : settings_.protocols) {
    if (std::find(std::begin(kServedProtocols), std::end(kServedProtocols), p) == std::end(kServedProtocols)) continue;
    alpnWire_.push_back(static_cast<unsigned char>(p.size()));
    alpnWire_.insert(alpnWire_.end(), p.begin(), p.end());
  }
  SSL_CTX* ctx = context_.native_handle();
  configure(ctx);
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, this);
}

TlsContext::~TlsContext() {
  for (auto& [key, entry] : contexts_) SSL_CTX_free(entry.context);
}

// Everything a handshake reads from its context after the hello, so a handshake moved to a certificate's context
// negotiates exactly as on the main one. Session tickets and the session cache stay with the main context, which
// OpenSSL keeps as the session context of every connection.
void TlsContext::configure(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
  SSL_CTX_set1_groups_list(ctx, kGroups);
  SSL_CTX_set_alpn_select_cb(ctx, onAlpn, &alpnWire_);
  // An idle connection holds no record buffers. Reading ahead takes a record's header and body in one socket
  // read instead of two; the buffer stays at one record's size, since OpenSSL moves what is left of a buffer
  // to its front before each record, which for a buffer of several records costs more than the reads it saves.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  // Resumption goes by session tickets, which need no state here. OpenSSL's own cache would store every TLS 1.2
  // session, under a lock, for clients that resume by session id, and hold up to 20,000 of them in memory.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
}

bool TlsContext::present(SSL* ssl, const std::shared_ptr<const ServedCertificate>& certificate) {
  std::lock_guard lock(contextsMutex_);
  auto it = contexts_.find(certificate.get());
  // A certificate freed and another built at its address finds the old entry expired.
  if (it == contexts_.end() || it->second.certificate.lock() != certificate) {
    // Certificates swapped out (renewals, challenge certificates) leave their contexts here until the next miss.
    std::erase_if(contexts_, [](auto& entry) {
      if (!entry.second.certificate.expired()) return false;
      SSL_CTX_free(entry.second.context);
      return true;
    });
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return false;
    configure(ctx);
    if (SSL_CTX_use_cert_and_key(ctx, certificate->leaf(), certificate->key(), certificate->chain(), 1) != 1) {
      SSL_CTX_free(ctx);
      return false;
    }
    it = contexts_.insert_or_assign(certificate.get(), CertificateContext{certificate, ctx}).first;
  }
  // The SSL object takes its own reference: the context outlives this entry for as long as the handshake needs it.
  return SSL_set_SSL_CTX(ssl, it->second.context) == it->second.context;
}

void TlsContext::attach(SSL* ssl, HandshakeState* state) { SSL_set_ex_data(ssl, stateIndex(), state); }

std::string TlsContext::negotiatedProtocol(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace qs::http
