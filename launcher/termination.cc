#include "launcher/termination.h"

namespace strovan {

void InstallTermination() {}

void StartTerminationHandler() {}

}  // namespace strovan
