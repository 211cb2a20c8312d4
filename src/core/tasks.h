// Threads: named tasks.
#pragma once

#include <functional>
#include <string>

// Starts a detached, named thread running `body`; an exception that leaves the body is
// logged with the task's name. When no thread can be made (the process or the machine
// is out of threads or memory) it logs one line and returns false: the caller gives
// back whatever it raised for the task and goes on.
bool startTask(std::string name, std::function<void()> body);

// Tests: the next `count` starts of tasks whose name begins with `namePrefix` fail as
// if the system had no thread to give.
void failTaskStartsForTesting(int count, std::string namePrefix = {});
// Names the calling thread (at most 15 characters are kept).
void nameThisThread(const std::string& name);
