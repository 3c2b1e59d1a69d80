#pragma once
// Real servers for the end-to-end tests, started by the scripts of tests/e2e/servers (the same
// ones the Python tests and scripts/demo use), on loopback only, and stopped by their pids.

#include <map>
#include <string>

namespace test_support {

// Runs tests/e2e/servers/<script> with the shell assignments `env` ("NAME='value' ...") before
// it and returns the KEY=VALUE lines it prints; empty when the script failed. The WORKDIR it
// names is removed when the test process ends, after the servers have been stopped.
std::map<std::string, std::string> start_servers(const std::string& script,
                                                 const std::string& env = "");

// The NT hash of `password` in lower-case hex, as winpr-hash gives it for the shadow server's
// SAM files; empty when winpr-hash did not run.
std::string nt_hash(const std::string& user, const std::string& password);

// Ends the processes `pids` (separated by spaces) with stop-servers.sh: politely first, then by
// force.
void stop_servers(const std::string& pids);

}  // namespace test_support
