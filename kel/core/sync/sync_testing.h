// Fault injection for tests of code that uses the synchronisation objects.
//
// InjectSyncFailure(error) makes the next system call of a sync object made
// or used on the calling thread (creating one, or taking its internal lock in
// Lock, Wait, Set, Reset, Post or IsSet) fail with `error`, once. Other
// threads are not affected. Production code never calls it.
#pragma once

namespace kel {

void InjectSyncFailure(int error);
long SyncWakeups();
// Waiters asleep in a wait and not yet woken (a woken one that has not run yet
// does not count).
int SyncSleepingWaiters();

class xISyncLock;
// Threads in a mutex's Lock that found it held by another thread and have not
// got it yet.
int SyncBlockedLockers();
// Whether a thread of its own could take `lock` at once (it releases it again;
// an abandoned mutex is left abandoned). Tells whether anyone holds it.
bool SyncProbeLock(xISyncLock& lock);

}  // namespace kel
