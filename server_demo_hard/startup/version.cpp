// The version text, compiled into this one file so that a new version rebuilds nothing else.
#include "version.hpp"

#ifndef SERVER_DEMO_HARD_VERSION
#error "SERVER_DEMO_HARD_VERSION comes from the project version in CMakeLists.txt"
#endif

const char kVersion[] = SERVER_DEMO_HARD_VERSION;
