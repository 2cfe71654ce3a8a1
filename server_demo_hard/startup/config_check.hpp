// --check: what start-up would do with a configuration, told without serving.
#pragma once

#include <string>

// Checks the configuration at `path` and its log directory as start-up does, and the listening
// addresses more strictly than start-up (which leaves some faults to the listener). Writes the
// file's absolute path first and the settings last, with the secrets masked, to standard output;
// warnings ("warning: " lines: unknown keys, a cache port that names no port, a drain notice
// without a drain) and the refusal to standard error. Returns the exit status: 0 when start-up
// would get as far as listening, else 1.
int RunCheck(const std::string& path);
