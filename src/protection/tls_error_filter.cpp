#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/event_log.h"
#include "core/fd_write.h"
#include "core/format.h"
#include "http/address.h"
#include "protection/protection.h"

namespace qs::protection {
namespace {

constexpr std::string_view kMarker = "TLS handshake error from ";

void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace

TlsErrorFilter::TlsErrorFilter(BanList& bans, InfractionCounter& infractions, EventLog& log)
    : bans_(bans), infractions_(infractions), log_(log) {}

std::string TlsErrorFilter::classify(const std::string& errorText) {
  // First match wins, so a text naming both an SSLv2 hello and an EOF counts as the probe.
  struct Rule {
    std::string_view fragment;
    const char* reason;
  };
  static constexpr Rule kRules[] = {
      {"not configured in HostWhitelist", "Invalid hostname / SNI scan"},
      {"unsupported SSLv2", "Outdated SSLv2 / exploit probe"},
      {"first record does not look like a TLS handshake", "HTTP request sent to HTTPS port"},
      {"EOF", "Abrupt handshake termination (EOF)"},
  };
  for (const Rule& r : kRules) {
    if (errorText.find(r.fragment) != std::string::npos) return r.reason;
  }
  return "Invalid TLS handshake";
}

std::string TlsErrorFilter::reasonFor(http::HandshakeErrc kind, const std::string& errorText) {
  switch (kind) {
    case http::HandshakeErrc::UnknownServerName: return "Invalid hostname / SNI scan";
    case http::HandshakeErrc::SSLv2Probe: return "Outdated SSLv2 / exploit probe";
    case http::HandshakeErrc::PlainHttp: return "HTTP request sent to HTTPS port";
    case http::HandshakeErrc::PeerClosed: return "Abrupt handshake termination (EOF)";
    case http::HandshakeErrc::Other: break;
  }
  return classify(errorText);
}

void TlsErrorFilter::handleHandshakeFailure(const http::HandshakeFailure& failure) {
  recordAndWarn(failure.host, reasonFor(failure.kind, failure.errorText), failure.errorText);
}

void TlsErrorFilter::handleHandshakeFailure(const std::string& host, const std::string& errorText) {
  recordAndWarn(host, classify(errorText), errorText);
}

void TlsErrorFilter::recordAndWarn(const std::string& host, const std::string& reason, const std::string& errorText) {
  if (host.empty()) return;
  infractions_.recordInfraction(host, reason);
  // A banned address is no longer worth a warning, whether this failure made the ban or an older one did.
  if (bans_.isIPBanned(host)) return;
  log_.logf("TLS-WARN", "Handshake error from %s: %s (%s)", host.c_str(), reason.c_str(), errorText.c_str());
}

void TlsErrorFilter::write(std::string_view line) {
  if (line.find(kMarker) != std::string_view::npos) {
    handleTLSHandshakeErrorLog(line);
    return;
  }
  writeStderr(line);
}

void TlsErrorFilter::handleTLSHandshakeErrorLog(std::string_view line) {
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return;
  const std::string_view rest = line.substr(at + kMarker.size());
  const auto sep = rest.find(": ");
  const std::string_view address = trimSpace(rest.substr(0, sep));
  const std::string_view errorText = sep == std::string_view::npos ? std::string_view{} : trimSpace(rest.substr(sep + 2));
  const std::string_view host = http::splitHost(address).value_or(address);
  if (host.empty()) return;
  handleHandshakeFailure(std::string(host), std::string(errorText));
}

}  // namespace qs::protection
