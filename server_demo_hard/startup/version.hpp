// The service's version: the project version of CMakeLists.txt, for --version, the metrics and the
// status page alike.
#pragma once

extern const char kVersion[];
