#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vnk {
namespace {

// Transparent huge pages cover only whole 2 MiB-aligned stretches of a mapping.
constexpr std::size_t huge_page = 2 * 1024 * 1024;

}  // namespace

void bulk_memory_release::operator()(unsigned char* block) const {
    if (block) ::munmap(block, size);
}

bulk_memory make_bulk_memory(std::size_t size) {
    if (size == 0) return bulk_memory(nullptr, bulk_memory_release{0});
    size = (size + huge_page - 1) & ~(huge_page - 1);
    const std::size_t mapped = size + huge_page;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return bulk_memory(nullptr, bulk_memory_release{0});

    // Anonymous pages come zero-filled; keep an aligned window and give the rest back.
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(std::uintptr_t{huge_page} - 1);
    const std::size_t head = aligned - start;
    const std::size_t tail = mapped - head - size;
    if (head) ::munmap(raw, head);
    if (tail) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    auto* block = reinterpret_cast<unsigned char*>(aligned);
    ::madvise(block, size, MADV_HUGEPAGE);  // advice only; small pages still work
    return bulk_memory(block, bulk_memory_release{size});
}

}  // namespace vnk
