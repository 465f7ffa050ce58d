#pragma once

// Large zero-filled blocks for bulk copies.

#include <cstddef>
#include <memory>

namespace vnk {

struct bulk_memory_release {
    std::size_t size = 0;
    void operator()(unsigned char* block) const;
};
using bulk_memory = std::unique_ptr<unsigned char[], bulk_memory_release>;

// `size` zero bytes, backed by large pages where the system has them: a copy through
// megabytes of small pages spends much of its time on address translation. Null when
// the memory cannot be had.
bulk_memory make_bulk_memory(std::size_t size);

}  // namespace vnk
