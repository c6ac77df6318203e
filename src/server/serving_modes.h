#pragma once
// The three ways the server serves, each making its servers, logging its start lines, and opening and
// starting them. A failure that leaves nothing to serve fires the stop signal as a failure (exit status 1);
// a plain HTTP port beside HTTPS that cannot be bound is only a warning.
#include "http/http.h"

namespace qs {
class Clock;
class EventLog;
class StopSignal;
}  // namespace qs

namespace qs::server {

class ServerSet;
struct StartupPlan;

// What every mode takes from the common start; all of it lives until the process ends.
struct ModeContext {
  const StartupPlan& plan;
  ServerSet& servers;
  const http::Router& routes;  // what the automatic mode's HTTP port serves besides challenges and redirects
  StopSignal& stop;
  EventLog& log;
  const Clock& clock;
};

// Plain HTTP on the HTTP port only.
void servePlainHttp(const ModeContext& m);
// HTTPS with the plan's certificate files, and plain HTTP beside it.
void serveCertificateFiles(const ModeContext& m);
// HTTPS with certificates from the CA, obtained and renewed in the background; the HTTP port answers the CA's
// challenges and sends browsers on to HTTPS.
void serveAutomaticCertificates(const ModeContext& m);

}  // namespace qs::server
