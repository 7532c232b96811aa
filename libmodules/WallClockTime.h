#pragma once
// Turns a local wall-clock reading into the instant a schedule means by it,
// whatever the daylight-saving rules of the zone (TZ) do to that reading.
// The calendar's own normalisation applies first: day 31 of a 30-day month
// is the 1st of the next, hour 24 is midnight of the next day. Any thread
// that leaves TZ alone while it calls.

namespace WallClockTime {

// The first instant (seconds since 1970) at which the local clock shows the
// reading: the first of the two in a repeated hour, and for a reading the
// clock skips, the instant at which the skip ends.
long instantOf(int year, int mon, int mday, int hour, int minute);

}  // namespace WallClockTime
