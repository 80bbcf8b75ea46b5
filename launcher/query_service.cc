#include "launcher/query_service.h"

namespace strovan {

void QueryServer() {}

}  // namespace strovan
