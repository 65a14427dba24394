#pragma once

#include <memory>
#include <string>

#include "net/stream.h"

namespace zolmer::net {

// WithPrefix returns a stream that reads `prefix` first and then from `stream`; writes and closes
// go to `stream`. It gives back bytes that were read ahead, such as those a server buffered
// after an HTTP request that upgrades the connection.
std::unique_ptr<Stream> WithPrefix(std::string prefix, std::unique_ptr<Stream> stream);

}  // namespace zolmer::net
