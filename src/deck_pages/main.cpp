// The slide-deck importer's page worker (see canvas/page_worker.h): started by the importer only.
#include "canvas/page_worker.h"

#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C allocator and mappings (the PDF library maps its own heap), seen by the worker: an allocation
// refused under the address-space limit is noted, so that a PDF library giving up on it by crashing is
// reported as out of memory.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    if (!p && size) pelmor::PageWorker::allocationFailed();
    return p;
}
void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    if (!p && count && size) pelmor::PageWorker::allocationFailed();
    return p;
}
void* realloc(void* old, std::size_t size) {
    void* p = __libc_realloc(old, size);
    if (!p && size) pelmor::PageWorker::allocationFailed();
    return p;
}
void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    const long r = ::syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    if (r == -1) {
        if (errno == ENOMEM) pelmor::PageWorker::allocationFailed();
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(r);
}
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return mmap64(address, length, protection, flags, fd, offset);
}
void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    if (!p && size) pelmor::PageWorker::allocationFailed();
    return p;
}
}
#endif

int main(int argc, char** argv) { return pelmor::PageWorker::run(argc, argv); }
