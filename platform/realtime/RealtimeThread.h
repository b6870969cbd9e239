#pragma once

namespace vesk::realtime {

// A thread's scheduling as the kernel reports it (SCHED_OTHER 0 when no real-time was given).
struct Scheduling {
    int policy = 0;
    int priority = 0;
};

// Makes the calling thread real-time, at `priority` under SCHED_FIFO when the process may set that
// itself, else at what RTKit grants on the system bus (its policy, its highest priority at most),
// else not at all. Call it once as the thread starts, never on its cycle: it may wait for the bus.
// Says once per process and outcome what was obtained and why, on standard error; a refusal is
// no error, the thread then runs at normal priority. Returns the scheduling the thread has now.
Scheduling makeCurrentThreadRealtime(int priority);

// "SCHED_FIFO", "SCHED_RR", "SCHED_OTHER", ...
const char* policyName(int policy);

}  // namespace vesk::realtime
