// e2e_process: starting the real binaries (and tools such as cp or rsync)
// from end-to-end tests, with their output in files and a generous, bounded
// wait for their end.
#pragma once
#include <string>
#include <vector>
#include <sys/types.h>

namespace e2e {

// Starts args[0] (a path) with standard input from in_path and standard
// output and error into the two files, in dir when it is not empty. The
// process id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out_path,
            const std::string& err_path, const std::string& in_path = "/dev/null");

// Waits for a child up to ms; kills it when it overstays. The exit status,
// or -1 when it was killed (or ended by a signal).
int wait_for(pid_t pid, int ms);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to 0, read, let
// go); 0 when none could be had.
int free_port();

} // namespace e2e
