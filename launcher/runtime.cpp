/*
 * Sizes and owns the task pool, and turns escaped exceptions into text for printing or for error
 * results.
 */
#include "launcher/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace vnk {

namespace detail {

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void report_stray_exception(std::exception_ptr e) noexcept {
    // Building the text can throw; catching here keeps the noexcept function from terminating the
    // process.
    try {
        std::fprintf(stderr, "task ended with an exception: %s\n", exception_text(e).c_str());
    } catch (...) {
    }
}

}  // namespace detail

namespace {
std::size_t pool_size(std::size_t wanted) {
    // A reported concurrency of 0 or 1 still yields 2 threads; a request of 8 stays 8.
    if (wanted == 0) wanted = std::thread::hardware_concurrency();
    return std::max<std::size_t>(wanted, 2);
}
}  // namespace

runtime::runtime(std::size_t threads) : m_threads(pool_size(threads)), m_pool(m_threads) {}

runtime::~runtime() {
    m_pool.stop();
    m_pool.join();
}

bool runtime::on_worker_thread() noexcept { return m_pool.get_executor().running_in_this_thread(); }

}  // namespace vnk
