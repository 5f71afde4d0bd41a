// jemalloc's settings for the service, read at its first allocation. An
// operator's MALLOC_CONF is read after them and wins, setting by setting
// (docs/operations.md); so are those of /etc/malloc.conf.
//
// narenas:8 -- eight arenas, where jemalloc would make four per core (32 on the
// 8 cores measured). Each arena keeps the pages its threads freed for its own
// threads' reuse, so while many large requests run at once every arena holds a
// pool as large as its own busiest moment, and the sum of those is far above
// what the service uses at any one time. With 64 clients posting 2 MB bodies,
// 32 arenas peaked at 710 to 844 MB and 8 at 525 to 617 MB, about what the C
// library's own allocator took (582 to 624 MB; below it in five runs of six
// side by side), at the same CPU per request and about the same memory once
// idle (a median of 40.5 MB against 39.1, though some runs idled up to 13 MB
// higher). Fewer arenas peaked lower still, but 4 stayed 12 MB higher once idle
// and 2 cost more CPU; aging freed pages faster did not help, as an arena this
// busy reuses them long before they age (docs/benchmarks.md). Threads share the
// arenas; small blocks come from each thread's own cache either way. A machine
// with many more cores serving many requests at once may want more:
// MALLOC_CONF=narenas:N.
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
const char* malloc_conf = "narenas:8,oversize_threshold:0";
}
