// What the process keeps alive until it has ended.
//
// When the process ends, threads of its own may still be ending too: idle
// queue and pool workers woken by the queues' static destructors, connection
// threads leaving after their idle time, detached senders. A thread that has
// used the TLS library (a mail over STARTTLS, a TLS connection, random bytes)
// frees that library's state of its own as it ends. The library's exit
// handler frees the same state of every thread without a lock, so a thread
// ending beside it frees a block twice and the process dies at exit with a
// corrupted heap, after all its work went well.
#pragma once

namespace tarvo::core {

// Keeps the TLS library's state until the process has ended instead of
// freeing it at exit (the system takes it back with the rest of the process).
// Takes effect only as the process's first use of the library, and libraries
// the program links may use it while they load: a program that links this
// (call it from main) has it run before any library starts. Calling again
// does nothing.
void keep_tls_library_through_exit();

}  // namespace tarvo::core
