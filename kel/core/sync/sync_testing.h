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

}  // namespace kel
