#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "core/version.h"

namespace qs::metrics {

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // The shortest text that reads back as the same double; integers come out without a fraction or exponent
  // up to 2^53.
  if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, ec == std::errc{} ? end : buffer);
  }
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Exposition::begin(std::string_view name, std::string_view help, std::string_view type) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels,
                        double value) {
  text_.append(name);
  if (!labels.empty()) {
    text_ += '{';
    bool first = true;
    for (const auto& [key, v] : labels) {
      if (!first) text_ += ',';
      first = false;
      text_.append(key).append("=\"").append(escapeLabelValue(v)).append("\"");
    }
    text_ += '}';
  }
  text_.append(" ").append(formatValue(value)).append("\n");
}

void Exposition::histogram(std::string_view name, std::string_view help, const Histogram& h) {
  begin(name, help, "histogram");
  const Histogram::Snapshot s = h.snapshot();
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < s.bounds.size(); ++i)
    sample(bucket, {{"le", formatValue(s.bounds[i])}}, static_cast<double>(s.cumulative[i]));
  sample(bucket, {{"le", "+Inf"}}, static_cast<double>(s.cumulative.back()));
  sample(std::string(name) + "_sum", s.sum);
  sample(std::string(name) + "_count", static_cast<double>(s.cumulative.back()));
}

std::string Registry::render() const {
  Exposition out;
  out.begin("quillsparrow_build_info", "The server's version; always 1.", "gauge");
  out.sample("quillsparrow_build_info", {{"version", serverVersion}}, 1);
  out.family("quillsparrow_uploads_total", "Upload requests answered, by result.", "result", uploads);
  out.family("quillsparrow_downloads_total", "Download requests answered, by result.", "result", downloads);
  out.family("quillsparrow_received_bytes_total", "Request body bytes of uploads received, by protocol.", "protocol",
             receivedBytes);
  out.family("quillsparrow_sent_bytes_total", "Payload bytes of downloads sent, by protocol.", "protocol", sentBytes);
  out.histogram("quillsparrow_upload_duration_seconds", "Time from an upload's request to its stored answer.",
                uploadSeconds);
  out.histogram("quillsparrow_download_duration_seconds", "Time from a download's request to its delivery.",
                downloadSeconds);
  out.histogram("quillsparrow_upload_size_bytes", "Request body size of stored uploads.", uploadBytes);
  out.histogram("quillsparrow_download_size_bytes", "Payload size of delivered downloads.", downloadBytes);
  out.begin("quillsparrow_cleanup_expired_total", "Transfers and resumable uploads removed by the cleanup as expired.",
            "counter");
  out.sample("quillsparrow_cleanup_expired_total", static_cast<double>(cleanupExpired.value()));
  out.begin("quillsparrow_cleanup_orphans_total", "Payload files without a transfer removed by the cleanup.",
            "counter");
  out.sample("quillsparrow_cleanup_orphans_total", static_cast<double>(cleanupOrphans.value()));
  out.begin("quillsparrow_connections_open", "Client connections open on the transfer ports.", "gauge");
  out.sample("quillsparrow_connections_open", static_cast<double>(connectionsOpen.value()));
  out.family("quillsparrow_connections_refused_total", "Connections closed unread at accept, by reason.", "reason",
             connectionsRefused);
  out.family("quillsparrow_tls_handshakes_total", "TLS handshakes ended, by outcome or failure class.", "outcome",
             handshakes);
  out.family("quillsparrow_bans_total", "Addresses banned, by kind of ban.", "kind", bans);
  out.family("quillsparrow_certificate_renewals_total", "Certificate orders of the automatic mode, by outcome.",
             "outcome", renewals);
  out.begin("quillsparrow_store_errors_total", "Calls to the shared transfer store that failed.", "counter");
  out.sample("quillsparrow_store_errors_total", static_cast<double>(storeErrors.value()));
  out.begin("quillsparrow_store_outage", "1 while the shared transfer store cannot be reached.", "gauge");
  out.sample("quillsparrow_store_outage", storeOutage.load(std::memory_order_relaxed));

  std::vector<ScrapedGauges> gauges;
  {
    std::lock_guard lock(gaugesMutex_);
    gauges = gauges_;
  }
  for (const ScrapedGauges& read : gauges) {
    for (const ScrapedMetric& m : read()) {
      if (m.samples.empty()) continue;
      out.begin(m.name, m.help, m.type);
      for (const Sample& s : m.samples) out.sample(m.name, s.labels, s.value);
    }
  }
  appendProcessMetrics(out);
  return out.take();
}

}  // namespace qs::metrics
