#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "observability/trace.h"

namespace zolmer::observability {

// How traces are sent to a collector over OTLP/HTTP with protobuf bodies.
struct OtlpConfig {
  std::string url;  // the full traces URL
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
  std::string certificate;         // CA bundle file for the collector's certificate
  std::string client_certificate;  // file
  std::string client_key;          // file
};

// The exporter settings from the standard OTEL_EXPORTER_OTLP_* variables, the traces-specific
// variable winning over the general one. Fails on an endpoint that is not an http(s) URL, on a
// malformed header list, an unknown compression, a bad timeout or an unreadable file.
base::Result<OtlpConfig> OtlpConfigFromEnv();

// The protobuf ExportTraceServiceRequest for one batch: one resource, one scope.
std::string EncodeTraceRequest(const std::vector<Attribute>& resource, std::string_view scope,
                               const std::vector<SpanData>& spans);

// gzip of data.
std::string Gzip(std::string_view data);

// An exporter that posts each batch to the collector, retrying answers 429, 502, 503 and 504
// with backoff within the batch's deadline; other failures drop the batch.
base::Result<std::unique_ptr<SpanExporter>> NewOtlpExporter(OtlpConfig config, std::string scope,
                                                            std::vector<Attribute> resource);

// %XX sequences decoded; fails on a malformed one.
base::Result<std::string> PercentDecode(std::string_view s);

}  // namespace zolmer::observability
