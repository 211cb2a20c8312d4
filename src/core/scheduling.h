// How the kernel schedules the calling thread.
#pragma once

// Asks the kernel to run the calling thread as soon as it wakes: the shortest time
// slice (Linux 6.12 and later; older kernels ignore the request), at nice value
// `nice`. For threads that answer in microseconds and sleep the rest of the time, so
// that busy threads' slices do not hold them up. False when the kernel refused (a
// nice value below the current one needs privileges).
bool askForShortTimeSlices(int nice);

// Raises the calling thread's nice value by `steps`, so that other work on the machine
// runs first when the cores are busy. False when the kernel refused.
bool lowerPriority(int steps);

// The calling thread's nice value.
int currentNice();
