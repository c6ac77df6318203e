#include "core/event_log.h"
#include "protection/protection.h"

namespace qs::protection {

TlsErrorFilter::TlsErrorFilter(BanList& bans, InfractionCounter& infractions, EventLog& log)
    : bans_(bans), infractions_(infractions), log_(log) {}

std::string TlsErrorFilter::reasonFor(http::HandshakeErrc kind) {
  switch (kind) {
    case http::HandshakeErrc::UnknownServerName: return "Invalid hostname / SNI scan";
    case http::HandshakeErrc::SSLv2Probe: return "Outdated SSLv2 / exploit probe";
    case http::HandshakeErrc::PlainHttp: return "HTTP request sent to HTTPS port";
    case http::HandshakeErrc::PeerClosed: return "Abrupt handshake termination (EOF)";
    // A name without a certificate yet is no sign of a scan: the client asked for the right host.
    case http::HandshakeErrc::NoCertificate:
    case http::HandshakeErrc::Other: break;
  }
  return "Invalid TLS handshake";
}

void TlsErrorFilter::handleHandshakeFailure(const http::HandshakeFailure& failure) {
  if (failure.host.empty()) return;
  const std::string reason = reasonFor(failure.kind);
  infractions_.recordInfraction(failure.host, reason);
  // A banned address is no longer worth a warning, whether this failure made the ban or an older one did.
  if (bans_.isIPBanned(failure.host)) return;
  log_.logf("TLS-WARN", "Handshake error from %s: %s (%s)", failure.host.c_str(), reason.c_str(),
            failure.errorText.c_str());
}

}  // namespace qs::protection
