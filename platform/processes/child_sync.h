// Writing out a file system that this very process serves, from a short-lived child.
//
// A server that waits on its own FUSE mount (syncfs of a drive folder it serves, or of one
// whose server reads its disk files) keeps its FUSE connections open as long as that wait
// lasts: killed then, its other threads are gone, nothing answers the wait, and the process
// never finishes dying. A child that holds none of the server's descriptors waits instead;
// when the server dies, its connections end with it and the child's wait ends too.
#pragma once

#include <string>

// syncfs of the file system mounted at folder, run in a child process that holds no
// descriptor of this one. True when it ran and succeeded.
bool sync_file_system_in_child(const std::string& folder);
