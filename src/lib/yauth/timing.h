#pragma once

// Every interval of the sign-in library (poll, refresh back-off, request
// time-outs, migration retry) passes through scaled_ms(), so that tests can
// run the library's timing many times faster than real time.
namespace yauth::timing {

// Sets the factor applied to every interval; 1.0 (real time) by default.
void set_scale(double factor);
double scale();
// The interval to use for a nominal one of ms milliseconds; at least 1 ms.
int scaled_ms(int ms);

} // namespace yauth::timing
