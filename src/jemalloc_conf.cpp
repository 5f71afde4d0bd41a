// jemalloc's settings for the service, read at its first allocation. An
// operator's MALLOC_CONF is read after them and wins, setting by setting
// (docs/operations.md); so are those of /etc/malloc.conf.
//
// oversize_threshold:0 -- blocks of 8 MiB and more (bodies near the 10 MiB
// limit, large window replies) come from each thread's arena like smaller
// ones. By default they go to an arena of their own that gives their pages
// back the moment they are freed, so every such reply would be faulted in
// anew, page by page. (The first thread's arena is set up before this is
// read and keeps the default; requests are served on other threads.)
//
// Everything else stays at jemalloc's defaults: freed pages are given back as
// they age over ten seconds, and the service's idle release hands back the
// rest once no request has come for a while (core/memory_release.hpp).
extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf = "oversize_threshold:0";
}
