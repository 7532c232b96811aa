#pragma once
// Pauses counted on the process uptime clock (common/Uptime.h), so that the
// clock tests install moves them as it moves every other interval. Ending
// a pause is its thread's owner's job: the pause is a Boost interruption
// point, and boost::thread_interrupted ends it at once. Any thread may call
// these.

// Returns once the uptime has moved on by seconds.
void rs_wait_uptime(unsigned seconds);
// Wakes every pause to read the clock again; whoever moves or replaces the
// clock source calls it, since no reading of a source moved by hand tells.
void rs_clock_moved();
// How many threads are inside rs_wait_uptime, each with its start read, so
// that a test moves the clock only once the pause it means has begun.
unsigned rs_uptime_waiters();
