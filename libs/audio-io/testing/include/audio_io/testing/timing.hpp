// What a test that judges real-time behaviour needs beside its sound server:
// its own audio thread at a real-time priority, as the engine's processing
// thread runs, and the machine's load to print beside the figures it judged.
#pragma once
#include <string>

namespace audio_io::testing {

// Moves the calling thread to SCHED_FIFO at the engine's priority; false
// where the machine does not allow it (the thread then stays as it was).
bool run_current_thread_at_realtime_priority();

// The load averages over 1, 5 and 15 minutes as /proc/loadavg gives them
// ("12.40 9.87 6.02"), or "unknown".
std::string load_average();

}  // namespace audio_io::testing
