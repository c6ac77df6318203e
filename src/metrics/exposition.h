#pragma once
// The Prometheus text exposition format, version 0.0.4: one "# HELP" and one "# TYPE" line per metric, then its
// samples.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"

namespace qs::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Exposition {
 public:
  // Starts a metric: its HELP and TYPE lines.
  void begin(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  // A counter family: one sample per label value.
  template <class E>
  void family(std::string_view name, std::string_view help, std::string_view label, const CounterFamily<E>& f) {
    begin(name, help, "counter");
    for (std::size_t i = 0; i < CounterFamily<E>::kSize; ++i) {
      const E e = static_cast<E>(i);
      sample(name, {{std::string(label), std::string(labelOf(e))}}, static_cast<double>(f.value(e)));
    }
  }
  void histogram(std::string_view name, std::string_view help, const Histogram& h);
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A sample value as the format spells it: integers without a fraction, NaN and the infinities by name.
std::string formatValue(double value);
// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

// The standard process_* metrics of this process (CPU seconds, resident and virtual memory, descriptors, start
// time), from /proc.
void appendProcessMetrics(Exposition& out);

}  // namespace qs::metrics
