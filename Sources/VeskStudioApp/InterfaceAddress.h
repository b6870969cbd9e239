#pragma once
#include <string>
#include <string_view>

namespace vesk::app {

// The interface's address as the log shows it. The whole address is for the user alone (printed,
// loaded into the window): its fragment carries the launch's token ("veskToken", full control of
// the interface) and a take's query its key ("key"). The log also reaches the system log, which
// others may read, so there both are left out; everything else stays as it is.
std::string addressWithoutSecrets(std::string_view address);

}  // namespace vesk::app
