/*
 * Holds the process-wide pointer through which count() reaches its counters.
 */
#include "base/meter.h"

namespace ct {
namespace {

// Not owned: replacing it frees nothing.
std::atomic<meter*> current{nullptr};

}  // namespace

meter* metered() noexcept { return current.load(std::memory_order_relaxed); }

void setmeter(meter* m) noexcept { current.store(m, std::memory_order_release); }

}  // namespace ct
