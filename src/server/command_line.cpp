#include "server/command_line.h"

#include <cstdio>
#include <vector>

#include "console/console_client.h"
#include "core/event_log.h"
#include "core/version.h"
#include "server/app.h"

namespace qs::server {

CommandLine parseCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return {};
  // One option at a time: none of them combines with another, and the server itself takes no operands.
  if (arguments.size() > 1) return {Mode::Invalid, "too many arguments"};
  const std::string_view a = arguments.front();
  if (a == "--help" || a == "-h") return {Mode::Help, {}};
  if (a == "--version") return {Mode::Version, {}};
  if (a == "--console") return {Mode::Console, {}};
  if (a.starts_with("-")) return {Mode::Invalid, "unknown option '" + std::string(a) + "'"};
  return {Mode::Invalid, "unexpected argument '" + std::string(a) + "'"};
}

std::string usageText() {
  return std::string("Usage: quillsparrow-server [--console | --help | --version]\n"
                     "\n") +
         kServerName + " v" + serverVersion +
         ", a relay for end-to-end encrypted file transfers. A sender uploads an already\n"
         "encrypted payload with a transfer token; the receiver fetches it once with the same token; payloads\n"
         "nobody fetches expire after 24 hours. Without options the server starts in the working directory,\n"
         "where it keeps all its files, and reads console commands on standard input and on ./console.sock.\n"
         "\n"
         "Options:\n"
         "  --console    attach to the console of the server running in the working directory; shows its\n"
         "               event log; end of input or Ctrl-D detaches, 'exit' stops the server\n"
         "  -h, --help   print this text and exit\n"
         "  --version    print the version and exit\n"
         "\n"
         "Environment:\n"
         "  HTTP_PORT, PORT          HTTP port (default 80)\n"
         "  HTTPS_PORT               HTTPS port (default 443)\n"
         "  DOMAIN                   domain for automatic certificates; none, off or disabled: plain HTTP\n"
         "  SSL_CERT, SSL_KEY        certificate and key files for HTTPS (also TLS_CERT, TLS_KEY)\n"
         "  CERT_DIR                 certificate cache directory (default ./certs)\n"
         "  SSL_EMAIL                contact address for the certificate authority (default: none)\n"
         "  QS_ACME_DIRECTORY        ACME directory URL (default: Let's Encrypt's production directory)\n"
         "  QS_ACME_CA_BUNDLE        CA bundle for ACME requests (default: the system trust store)\n"
         "  QS_TRANSFER_IDLE_TIMEOUT seconds a body or a reader may stand still (default 60)\n"
         "  QS_TRANSFER_MIN_BYTES    fewer bytes moved in such a window count as standing still (default 1024)\n"
         "  QS_WEB_CLIENT            on: \"/\" serves the browser client, its files under /app/ (default off)\n"
         "  QS_TRUSTED_PROXIES       proxies whose X-Forwarded-For names the client (default: loopback)\n"
         "  QS_TUS_MAX_PER_ADDRESS   resumable uploads in progress per client address (default 10)\n"
         "  QS_TUS_MAX_UPLOADS       resumable uploads in progress on the server (default 1000)\n"
         "  QS_METRICS_ADDR          host:port of the Prometheus endpoint /metrics (default: none)\n"
         "  QS_METRICS_TOKEN         bearer token it asks for; required beyond loopback\n"
         "  QS_DATABASE_URL          PostgreSQL URI: transfers in a table shared by several nodes\n"
         "                           (default: database.json)\n"
         "  QS_NODE_ID               this node's name in a shared upload directory (default: host name)\n"
         "  QS_UPDATE_URL            version document for 'update' and 'upgrade' (https:// only)\n"
         "  QS_UPDATE_CA_BUNDLE      CA bundle for update requests (default: the system trust store)\n"
         "  QS_RELEASE_PUBLIC_KEY    Ed25519 key that release signatures are checked against\n"
         "  QS_SELF_UPGRADE          off: 'upgrade' changes nothing, the package manager updates (default on)\n"
         "  INVOCATION_ID            set by systemd: after an upgrade exit with status 75 for a restart\n"
         "\n"
         "Files (in the working directory):\n"
         "  config.json              adjustable settings: logging, protection limits\n"
         "  database.json            waiting transfers (rewritten at most once a second)\n"
         "  database.json.journal    the changes since database.json was last rewritten\n"
         "  resumable.json           resumable uploads in progress\n"
         "  uploads/                 stored payloads\n"
         "  logs/                    daily event logs, when file logging is on\n"
         "  console.sock             the console socket (mode 0600, one client at a time)\n"
         "  cert.pem + key.pem, fullchain.pem + privkey.pem, server.crt + server.key\n"
         "                           certificate pairs looked for when no variable names one\n"
         "  certs/                   automatic mode: certificates and the ACME account key (mode 0700)\n"
         "\n"
         "Exit status: 0 after an orderly stop, 1 when the server could not start or serve, 2 for invalid\n"
         "options, 75 after a self-upgrade under systemd.\n";
}

int runMain(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const CommandLine line = parseCommandLine(arguments);
  switch (line.mode) {
    case Mode::Serve:
      return runServer(argc, argv);
    case Mode::Help:
      writeStdout(usageText());
      return 0;
    case Mode::Version:
      writeStdout(std::string(kServerName) + " v" + serverVersion + "\n");
      return 0;
    case Mode::Console:
      return console::runConsoleClient(console::kConsoleSocketName);
    case Mode::Invalid:
      break;
  }
  const std::string text = "quillsparrow-server: " + line.problem + "\n\n" + usageText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

}  // namespace qs::server
