// The admin listener's status page, made once from the facts that never change while it runs.
#pragma once

#include <string>

#include "status_history.hpp"

// The status page: one self-contained HTML document, titled with the listen address, that reads
// /status.json on load and then /status.json and /metrics every second.
std::string StatusPage(const StatusFacts& facts);
