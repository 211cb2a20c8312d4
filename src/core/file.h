// Whole files and descriptors: the one way every part of the daemon reads a file into
// memory or writes a buffer out.
#pragma once

#include <string>
#include <string_view>

// Appends everything `fd` gives until its end to `out`, going on after interruptions;
// 0, or the errno of the read that failed.
int readAll(int fd, std::string& out);

// The file at `path`, whole, in `out` (replaced); 0, or the errno of what failed:
// ENOENT when there is no such file.
int readWholeFile(const std::string& path, std::string& out);

// Writes all of `data`, going on after short writes and interruptions; false (errno
// set) when a write fails.
bool writeAll(int fd, std::string_view data);
