// Serving a FUSE session on a pool of threads that keeps a lone stream of requests to a
// few warm ones.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>

// Serves the session's requests until the kernel ends the connection (an unmount, or the
// last handle of a detached folder closed).
void serve_fuse_session(fuse_session* session);
