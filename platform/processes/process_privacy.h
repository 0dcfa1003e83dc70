// Keeping a process's secrets (passwords, keys, PINs) inside it: no core file is written,
// and the process is not dumpable, so neither a crash nor another process of the same user
// (a debugger, /proc/<pid>/mem) can read its memory. Programs we start do not inherit it.
#pragma once

// Called first thing in main by every program that may hold a secret. True when both took
// effect.
bool keep_secrets_private();
