// The server's counters as Prometheus text (see metrics.h).

#include "metrics.h"

#include <cstdio>
#include <sstream>

namespace tavorin_server {

// Counts answered requests in memory and writes the totals out as Prometheus text. record enters a
// request in maps keyed by endpoint, and render walks the same maps and adds the gauges its caller
// hands in. Both hold one mutex while they use the maps, so a rendered text has a request in all
// its totals or in none. An endpoint has no series until its first request is recorded.
constexpr std::array<double, 12> ServerMetrics::kBuckets;

namespace {

std::string number(double v) {
  char text[64];
  // Nine significant digits without trailing zeros, so the bounds read as 0.005, 1 and 30.
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

void ServerMetrics::record(const std::string& endpoint, int status, double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[std::make_pair(endpoint, status)];
  // An endpoint that has never failed gets no entry here, and so no error series at all.
  if (status >= 400) ++errors_[endpoint];
  Latency& l = latency_[endpoint];
  // Buckets are cumulative and their bounds inclusive: 0.03 s is added to 0.05 and every larger
  // bound, nine of the twelve. A request of 40 s falls in none and shows only in count.
  for (size_t b = 0; b < kBuckets.size(); ++b)
    if (seconds <= kBuckets[b]) ++l.buckets[b];
  ++l.count;
  l.sum += seconds;
}

std::string ServerMetrics::render(const MetricsGauges& gauges) {
  std::ostringstream out;
  std::lock_guard<std::mutex> lock(mutex_);
  out << "# HELP tavorin_requests_total Requests answered, by endpoint and status.\n"
      << "# TYPE tavorin_requests_total counter\n";
  // Label values are written unescaped, so endpoint names must hold no quote, backslash or line
  // feed.
  for (const auto& r : requests_)
    out << "tavorin_requests_total{endpoint=\"" << r.first.first << "\",status=\"" << r.first.second << "\"} "
        << r.second << "\n";
  out << "# HELP tavorin_request_errors_total Requests answered with a status of 400 or above, by endpoint.\n"
      << "# TYPE tavorin_request_errors_total counter\n";
  for (const auto& e : errors_) out << "tavorin_request_errors_total{endpoint=\"" << e.first << "\"} " << e.second << "\n";
  out << "# HELP tavorin_request_duration_seconds Time from a request's headers to its answer, by endpoint.\n"
      << "# TYPE tavorin_request_duration_seconds histogram\n";
  for (const auto& entry : latency_) {
    const std::string& endpoint = entry.first;
    const Latency& l = entry.second;
    // record has already made the buckets cumulative; summing them here would count requests
    // twice.
    for (size_t b = 0; b < kBuckets.size(); ++b)
      out << "tavorin_request_duration_seconds_bucket{endpoint=\"" << endpoint << "\",le=\"" << number(kBuckets[b])
          << "\"} " << l.buckets[b] << "\n";
    // The +Inf bucket must equal the count, as it takes in requests slower than the last bound.
    out << "tavorin_request_duration_seconds_bucket{endpoint=\"" << endpoint << "\",le=\"+Inf\"} " << l.count << "\n"
        << "tavorin_request_duration_seconds_sum{endpoint=\"" << endpoint << "\"} " << number(l.sum) << "\n"
        << "tavorin_request_duration_seconds_count{endpoint=\"" << endpoint << "\"} " << l.count << "\n";
  }
  out << "# HELP tavorin_catalogue_objects Objects in the catalogue.\n"
      << "# TYPE tavorin_catalogue_objects gauge\n"
      << "tavorin_catalogue_objects " << gauges.objects << "\n"
      << "# HELP tavorin_catalogue_keypoints Keypoints stored in the catalogue.\n"
      << "# TYPE tavorin_catalogue_keypoints gauge\n"
      << "tavorin_catalogue_keypoints " << gauges.keypoints << "\n"
      << "# HELP tavorin_workers Requests that may do their work at once.\n"
      << "# TYPE tavorin_workers gauge\n"
      << "tavorin_workers " << gauges.workers << "\n"
      << "# HELP tavorin_workers_busy Requests doing their work now.\n"
      << "# TYPE tavorin_workers_busy gauge\n"
      << "tavorin_workers_busy " << gauges.busy << "\n"
      << "# HELP tavorin_queue_waiting Requests waiting for a worker.\n"
      << "# TYPE tavorin_queue_waiting gauge\n"
      << "tavorin_queue_waiting " << gauges.waiting << "\n"
      << "# HELP tavorin_uptime_seconds Seconds since the server started.\n"
      << "# TYPE tavorin_uptime_seconds gauge\n"
      << "tavorin_uptime_seconds " << number(gauges.uptimeSeconds) << "\n";
  return out.str();
}

}  // namespace tavorin_server
