#pragma once

#include <string>
#include <string_view>

namespace zolmer::observability {

// The version the observability runtime reports in log lines and metric labels ("dev" until set).
std::string BuildVersion();

// Sets the reported version, unless v is blank after trimming white space.
void SetBuildVersion(std::string_view v);

}  // namespace zolmer::observability
