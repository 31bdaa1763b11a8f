/*
 * Keeps one process-wide atomic factor and multiplies intervals by it, so it can be set and read
 * from different threads.
 */
#include "timing.h"

#include <atomic>
#include <cmath>

namespace yauth::timing {

namespace {
std::atomic<double> factor{1.0};
}

void set_scale(double f)
{
    factor.store(f > 0 ? f : 1.0);
}

double scale()
{
    return factor.load();
}

int scaled_ms(int ms)
{
    // Rounded up: with a factor of 0.01, 250 ms becomes 3 ms and 20 ms becomes 1 ms.
    const double scaled = std::ceil(ms * factor.load());
    return scaled < 1 ? 1 : static_cast<int>(scaled);
}

} // namespace yauth::timing
