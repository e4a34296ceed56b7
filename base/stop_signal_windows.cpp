#include "base/stop_signal.h"

namespace base {

void holdStopSignals() {}

void onStopSignal(std::function<void()>) {}

}  // namespace base
