// admind_metrics.h - parley_admind's counts (ServerCounts) as its --metrics
// file shows them, in Prometheus' text exposition format.
#pragma once

#include <string>

#include "server.h"

namespace admind {

std::string metrics_text(const ServerCounts &c);

}  // namespace admind
