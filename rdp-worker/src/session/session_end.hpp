#pragma once
// How a session ended, as the driver hands it to worker_main, which ends the process with the
// matching exit code. By the time the value exists, everything the host was to see of the end
// is out: the last frame written and flushed, the log event written. A session that failed
// otherwise returns its error chain instead.

namespace worker {

enum class SessionEnd {
    // Terminated, Shutdown or the end of input, with the SessionEnded frame written.
    normal,
    // The connect sequence failed; its ErrorText frame written or not.
    connect_failed,
    // A first line that is no Connect (its ErrorText frame written or not), a Connect of
    // another protocol_version or a second Connect (each with its ErrorText frame written).
    bad_handshake,
};

}  // namespace worker
