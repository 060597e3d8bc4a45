#ifndef TAVORIN_SERVER_METRICS_H
#define TAVORIN_SERVER_METRICS_H

// The server's counters, as Prometheus text: requests and errors by
// endpoint and status, a latency histogram by endpoint, and gauges the
// caller supplies when the text is made (catalogue size, busy and waiting
// workers, uptime). Endpoints are the route patterns ("POST /find",
// "GET /objects/{object}"), never a request's own path, so that the number
// of series stays fixed.

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tavorin_server {

struct MetricsGauges {
  size_t objects = 0;
  size_t keypoints = 0;
  size_t workers = 0;
  size_t busy = 0;
  size_t waiting = 0;
  double uptimeSeconds = 0.0;
};

class ServerMetrics {
public:
  // One answered request: its endpoint, status and the seconds it took.
  void record(const std::string& endpoint, int status, double seconds);
  std::string render(const MetricsGauges& gauges);

private:
  // Upper bounds of the latency buckets, seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1,  0.25,
                                                      0.5,   1.0,  2.5,   5.0,  10.0, 30.0};
  struct Latency {
    std::array<unsigned long long, kBuckets.size()> buckets{};
    unsigned long long count = 0;
    double sum = 0.0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, unsigned long long> requests_;
  std::map<std::string, unsigned long long> errors_;
  std::map<std::string, Latency> latency_;
};

}  // namespace tavorin_server

#endif
