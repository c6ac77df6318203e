#pragma once
// The HTTP/2 library's allocations. Its large blocks, above all the 16 KiB output buffer every session keeps,
// get pages of their own, which count in the resident size only once written: a session that only ever sends
// small frames touches one page of it. From the heap, the same block would mostly come back already touched by
// earlier use (a handshake's buffers), and so cost its whole size for every connection, however idle.
#include <nghttp2/nghttp2.h>

namespace qs::http {

nghttp2_mem* http2Memory();

}  // namespace qs::http
