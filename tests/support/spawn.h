// Starts a helper program of the tests (the stand-in service, the storage
// endpoint) whose first output line is "port N", with its output going to
// a log file rather than a pipe that could fill up. The child ends with the
// test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum { SPAWN_WAIT_MS = 30000 };  // a loaded machine starts programs slowly

// Runs args[0] with args, output appended to log_path; waits (up to
// SPAWN_WAIT_MS) for its "port N" line. True with *pid and *port set; false when it ended
// or never said its port (it is then ended and *pid is -1).
bool spawn_with_port(const std::vector<std::string> &args, const std::string &log_path, pid_t *pid,
                     uint16_t *port);
