#include "launcher/data_service.h"

namespace strovan {

void OpenDataServer() {}

}  // namespace strovan
